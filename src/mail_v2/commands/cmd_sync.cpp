// "Synchroniser maintenant": the IPC face of the engine's manual
// synchronisation; it waits for the whole run on the long pool.
#include "mail_v2/commands/args.hpp"
#include "mail_v2/engine/manual_sync.hpp"
#include "mail_v2/commands/registry_parts.hpp"

namespace mail_v2::commands {

namespace {

Outcome mail_sync_now_cmd(CommandCall& c) {
  std::optional<std::string> account_id, folder_id;
  c.args.opt("account_id", account_id);
  c.args.opt("folder_id", folder_id);
  if (!c.args.ok()) return Outcome::refused(c.args.error());
  auto r = mail_sync_now(c.services.app(), *c.state, account_id, folder_id);
  if (!r) return Outcome::failed(std::move(r).error());
  return resolved(*r);
}

}  // namespace

void register_sync_commands(Registry& r) { r.add("mail_sync_now", {mail_sync_now_cmd, true, Pool::Long}); }

}  // namespace mail_v2::commands
