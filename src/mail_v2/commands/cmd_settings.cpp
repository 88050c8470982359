// Reading and changing the user's mail settings on the active store.
#include "mail_v2/commands/args.hpp"
#include "mail_v2/commands/registry_parts.hpp"
#include "mail_v2/engine/state.hpp"
#include "mail_v2/db/settings.hpp"

namespace mail_v2::commands {

namespace {

// Takes no arguments, so nothing can be refused; a store failure is answered as an internal error.
Outcome mail_get_settings(CommandCall& c) {
  auto s = c.state->active_db()->get_settings();
  if (!s) return Outcome::failed(MailErrorDto::internal(std::move(s).error()));
  return resolved(*s);
}

// The patch is required and is checked before the store is touched. The answer is the settings
// value that update_settings returns, not an echo of the patch.
Outcome mail_update_settings(CommandCall& c) {
  db::AppSettingsPatch patch;
  c.args.req("patch", patch);
  if (!c.args.ok()) return Outcome::refused(c.args.error());
  auto s = c.state->active_db()->update_settings(patch);
  if (!s) return Outcome::failed(MailErrorDto::internal(std::move(s).error()));
  return resolved(*s);
}

}  // namespace

void register_settings_commands(Registry& r) {
  r.add("mail_get_settings", {mail_get_settings});
  r.add("mail_update_settings", {mail_update_settings});
}

}  // namespace mail_v2::commands
