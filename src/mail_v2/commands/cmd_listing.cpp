// Read-only listing commands: one store call on the active store, its records
// answered unchanged; a store failure is "INTERNAL" with the store's text.
#include "mail_v2/commands/args.hpp"
#include "mail_v2/commands/registry_parts.hpp"
#include "mail_v2/commands/state.hpp"

namespace mail_v2::commands {

namespace {

template <class R>
Outcome answer_store(R&& r) {
  if (!r) return Outcome::failed(MailErrorDto::internal(std::move(r).error()));
  return resolved(*r);
}

Outcome mail_list_accounts(CommandCall& c) {
  return answer_store(c.state->active_db()->list_accounts());
}

Outcome mail_list_folders(CommandCall& c) {
  std::optional<std::string> account_id;
  c.args.opt("account_id", account_id);
  if (!c.args.ok()) return Outcome::refused(c.args.error());
  return answer_store(c.state->active_db()->list_folders(account_id));
}

}  // namespace

void register_listing_commands(Registry& r) {
  r.add("mail_list_accounts", {mail_list_accounts});
  r.add("mail_list_folders", {mail_list_folders});
}

}  // namespace mail_v2::commands
