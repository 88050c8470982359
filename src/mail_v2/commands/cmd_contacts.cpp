// The address book: search for the composer's autocompletion, the contacts
// dialog's list, save and delete, each one call on the active store. A failed
// save is a validation error whatever its cause.
#include "mail_v2/commands/args.hpp"
#include "mail_v2/commands/registry_parts.hpp"
#include "mail_v2/engine/state.hpp"

namespace mail_v2::commands {

namespace {

// An absent or null limit becomes 10. A limit of 0 counts as given and reaches the store as 0.
Outcome mail_search_contacts(CommandCall& c) {
  std::string query;
  std::optional<std::uint32_t> limit;
  c.args.req("query", query);
  c.args.opt("limit", limit);
  if (!c.args.ok()) return Outcome::refused(c.args.error());
  return answer_store(c.state->active_db()->search_contacts(query, limit.value_or(10)));
}

// The filter is passed on as an optional, so the store can tell a missing filter from an empty
// one.
Outcome mail_list_contacts(CommandCall& c) {
  std::optional<std::string> filter;
  c.args.opt("filter", filter);
  if (!c.args.ok()) return Outcome::refused(c.args.error());
  return answer_store(c.state->active_db()->list_contacts(filter));
}

// Only the email is required. The id and account_id stay optional down to the store, while absent
// texts become "" and absent flags become false. The store therefore cannot tell an omitted phone
// from one that was cleared: both arrive as "". The "manual" argument is fixed here and cannot be
// set by the caller.
Outcome mail_save_contact(CommandCall& c) {
  std::optional<std::string> id, account_id, display_name, company, phone, notes;
  std::string email;
  std::optional<bool> is_vip, allow_remote_images;
  c.args.opt("id", id);
  c.args.opt("account_id", account_id);
  c.args.req("email", email);
  c.args.opt("display_name", display_name);
  c.args.opt("company", company);
  c.args.opt("phone", phone);
  c.args.opt("notes", notes);
  c.args.opt("is_vip", is_vip);
  c.args.opt("allow_remote_images", allow_remote_images);
  if (!c.args.ok()) return Outcome::refused(c.args.error());

  auto saved = c.state->active_db()->upsert_contact(
      id, account_id, email, display_name.value_or(""), company.value_or(""), phone.value_or(""),
      notes.value_or(""), "manual", is_vip.value_or(false), allow_remote_images.value_or(false));
  if (!saved) return Outcome::failed(MailErrorDto::validation(std::move(saved).error()));
  return resolved(*saved);
}

// Whatever value the store returns on success is dropped, so the page gets only the plain ok
// answer, or an internal error with the store's text.
Outcome mail_delete_contact(CommandCall& c) {
  std::string contact_id;
  c.args.req("contact_id", contact_id);
  if (!c.args.ok()) return Outcome::refused(c.args.error());
  return answer_store_ok(c.state->active_db()->delete_contact(contact_id));
}

}  // namespace

// Entries that name only the handler keep the registry's defaults for state and pool. The handlers
// use c.state without a null test, so they depend on being called with one.
void register_contact_commands(Registry& r) {
  r.add("mail_search_contacts", {mail_search_contacts});
  r.add("mail_list_contacts", {mail_list_contacts});
  r.add("mail_save_contact", {mail_save_contact});
  r.add("mail_delete_contact", {mail_delete_contact});
}

}  // namespace mail_v2::commands
