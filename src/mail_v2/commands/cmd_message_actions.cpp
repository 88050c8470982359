// Actions on a selection of messages: read or unread, star, archive, delete (to
// the trash or for good), move to a chosen folder, spam or not spam. Each
// changes the active store and answers at once; on the main store the change
// keeps its server operations in the same transaction, and a detached run
// repeats them on the server (propagation.hpp). Nothing is kept for the demo store.
#include "mail_v2/commands/args.hpp"
#include "mail_v2/engine/blob_sweep.hpp"
#include "mail_v2/engine/events.hpp"
#include "mail_v2/engine/propagation.hpp"
#include "mail_v2/commands/registry_parts.hpp"
#include "mail_v2/engine/state.hpp"
#include "mail_v2/imap/operations.hpp"

namespace mail_v2::commands {

namespace {

using Ids = std::vector<std::string>;

// The operation to keep with a change of the main store; none for the demo store.
const db::ServerOpRequest* kept(const MailState& state, const std::shared_ptr<db::MailDb>& store,
                             const db::ServerOpRequest& request) {
  return store == state.main_db() ? &request : nullptr;
}

// Starts the runs of the accounts the change touched (main store only).
void propagate(CommandCall& c, const std::shared_ptr<db::MailDb>& store, const std::vector<db::ServerTarget>& rows) {
  if (store != c.state->main_db() || rows.empty()) return;
  spawn_server_ops(c.services.app_ptr(), *c.state, accounts_of(rows));
}

Outcome answer(util::Result<void, MailErrorDto> r) {
  if (!r) return Outcome::failed(std::move(r).error());
  return ok_response();
}

Outcome mail_mark_read(CommandCall& c) {
  Ids ids;
  bool read = false;
  c.args.req("message_ids", ids);
  c.args.req("read", read);
  if (!c.args.ok()) return Outcome::refused(c.args.error());

  auto store = c.state->active_db();
  const db::ServerOpRequest request{"flags", std::string(read ? imap::kAddSeen : imap::kRemoveSeen), "", "", false};
  auto rows = store->mark_messages_read(ids, read, kept(*c.state, store, request));
  if (!rows) return Outcome::failed(MailErrorDto::internal(std::move(rows).error()));
  emit_folder_counts(c.services.app(), *store);
  propagate(c, store, *rows);
  return ok_response();
}

Outcome mail_toggle_star(CommandCall& c) {
  Ids ids;
  bool starred = false;
  c.args.req("message_ids", ids);
  c.args.req("starred", starred);
  if (!c.args.ok()) return Outcome::refused(c.args.error());

  auto store = c.state->active_db();
  const db::ServerOpRequest request{"flags", std::string(starred ? imap::kAddFlagged : imap::kRemoveFlagged), "", "", false};
  auto rows = store->toggle_messages_star(ids, starred, kept(*c.state, store, request));
  if (!rows) return Outcome::failed(MailErrorDto::internal(std::move(rows).error()));
  propagate(c, store, *rows);
  return ok_response();
}

Outcome mail_archive_messages(CommandCall& c) {
  Ids ids;
  c.args.req("message_ids", ids);
  if (!c.args.ok()) return Outcome::refused(c.args.error());
  return answer(move_messages_to_special_use(c.services.app_ptr(), *c.state, ids, "archive"));
}

Outcome mail_delete_messages(CommandCall& c) {
  Ids ids;
  std::optional<bool> permanent;
  c.args.req("message_ids", ids);
  c.args.opt("permanent", permanent);
  if (!c.args.ok()) return Outcome::refused(c.args.error());
  if (!permanent.value_or(false))
    return answer(move_messages_to_special_use(c.services.app_ptr(), *c.state, ids, "trash"));

  auto store = c.state->active_db();
  const db::ServerOpRequest request{"delete", "", "", "", false};
  auto rows = store->delete_messages_permanent(ids, kept(*c.state, store, request));
  if (!rows) return Outcome::failed(MailErrorDto::internal(std::move(rows).error()));
  emit_folder_counts(c.services.app(), *store);
  // Their raw messages and attachments, unless another row still names them.
  spawn_blob_sweep(*c.state);
  propagate(c, store, *rows);
  return ok_response();
}

Outcome mail_move_messages(CommandCall& c) {
  Ids ids;
  std::string target_id;
  c.args.req("message_ids", ids);
  c.args.req("target_folder_id", target_id);
  if (!c.args.ok()) return Outcome::refused(c.args.error());

  auto store = c.state->active_db();
  auto target = store->get_folder(target_id);
  if (!target) return Outcome::failed(MailErrorDto::internal(std::move(target).error()));
  if (!*target) return Outcome::failed(MailErrorDto::validation("Dossier de destination introuvable."));

  // A message moves only within its own account, and one already in the
  // target stays as it is (no provisional UID, no server move onto itself).
  Ids to_move;
  for (const auto& id : ids) {
    auto found = store->get_message_detail(id);
    if (!found || !*found) continue;
    if ((*found)->account_id == (*target)->account_id && (*found)->folder_id != (*target)->id)
      to_move.push_back((*found)->id);
  }
  const db::ServerOpRequest request{"move", "", (*target)->id, (*target)->remote_name, false};
  auto rows = store->move_messages_local(to_move, (*target)->id, kept(*c.state, store, request));
  if (!rows) return Outcome::failed(MailErrorDto::internal(std::move(rows).error()));
  emit_folder_counts(c.services.app(), *store);
  propagate(c, store, *rows);
  return ok_response();
}

Outcome mail_mark_spam(CommandCall& c) {
  Ids ids;
  bool is_spam = false;
  c.args.req("message_ids", ids);
  c.args.req("is_spam", is_spam);
  if (!c.args.ok()) return Outcome::refused(c.args.error());
  return answer(move_messages_to_special_use(c.services.app_ptr(), *c.state, ids, is_spam ? "junk" : "inbox"));
}

}  // namespace

void register_message_action_commands(Registry& r) {
  r.add("mail_mark_read", {mail_mark_read});
  r.add("mail_toggle_star", {mail_toggle_star});
  r.add("mail_archive_messages", {mail_archive_messages});
  r.add("mail_delete_messages", {mail_delete_messages});
  r.add("mail_move_messages", {mail_move_messages});
  r.add("mail_mark_spam", {mail_mark_spam});
}

}  // namespace mail_v2::commands
