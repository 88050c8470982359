// Local drafts: the composer's saves and the deletion once a draft was sent or
// discarded. The drafts folder of an account counts its local drafts, so both
// operations recount after the lock is released.
#include "mail_v2/db/internal.hpp"
#include "util/clock.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace mail_v2::db {

using internal::R;
using internal::Stmt;

namespace {

// The id when a row with it exists in table, else none (also when the lookup fails).
std::optional<std::string> existing_id(sqlite3* db, const char* sql, const std::optional<std::string>& id) {
  // The caller holds the lock, and sql must select by ?1 alone. Only the presence of a row
  // matters, so the queries select a constant.
  if (!id) return std::nullopt;
  auto st = Stmt::prepare(db, sql);
  if (!st) return std::nullopt;
  st->bind_text(1, *id);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return id;
}

}  // namespace

// Inserts the draft or overwrites the one with the same id, then recounts the folders concerned.
// The answer is put together from the arguments and the values settled here, without reading the
// row back.
DbResult<DraftDto> MailDb::save_draft(const std::optional<std::string>& id, std::string_view account_id,
                                      const std::optional<std::string>& reply_to_message_id,
                                      std::string_view compose_mode, const std::vector<AddressEntry>& to,
                                      const std::vector<AddressEntry>& cc, const std::vector<AddressEntry>& bcc,
                                      std::string_view subject, std::string_view body_html,
                                      std::string_view body_text, const std::vector<AttachmentDto>& attachments,
                                      const std::optional<std::string>& signature_id) {
  const std::int64_t now = util::now_unix();
  DraftDto out;
  // A missing or blank id means a new draft. The caller must pass the answered id at the next
  // save, or that save makes a second draft.
  out.id = (id && !util::is_blank(*id)) ? *id : util::uuid_v7();
  out.account_id = std::string(account_id);
  // A mode other than the three listed is stored as "new"; the comparison is exact, so "Reply"
  // also becomes "new".
  out.compose_mode =
      (compose_mode == "reply" || compose_mode == "forward" || compose_mode == "reply_all") ? compose_mode : "new";
  const std::string to_json = internal::list_json(to);
  const std::string cc_json = internal::list_json(cc);
  const std::string bcc_json = internal::list_json(bcc);
  const std::string attachments_json = internal::list_json(attachments);

  // The account the draft belonged to before this save, when it changes account.
  std::optional<std::string> previous_account;
  {
    auto lock = lock_conn();
    if (!lock) return util::err(std::move(lock).error());
    internal::DurableCommits durable(lock->raw());
    sqlite3* db = lock->raw();
    // A signature or message that has been deleted in the meantime is stored as NULL, so the save
    // does not fail or keep a dead reference. The results go into out, which makes the answer
    // agree with the row.
    out.signature_id = existing_id(db, "SELECT 1 FROM signatures WHERE id = ?1", signature_id);
    out.reply_to_message_id = existing_id(db, "SELECT 1 FROM messages WHERE id = ?1", reply_to_message_id);

    // This has to run before the upsert, which overwrites the old account. A failed lookup does
    // not stop the save; it only leaves previous_account empty, and the old account is then not
    // recounted.
    if (auto st = Stmt::prepare(db, "SELECT account_id FROM drafts WHERE id = ?1")) {
      st->bind_text(1, out.id);
      auto row = internal::first_row<std::string>(*st, [](Stmt& s) { return s.text(0); });
      if (row && *row && **row != out.account_id) previous_account = std::move(**row);
    }

    // On a conflict everything but id and created_at is replaced, so an empty subject or body
    // clears the stored one. Both branches set is_dirty_remote to 1, whatever it was before.
    auto st = Stmt::prepare(
        db,
        "INSERT INTO drafts (id, account_id, reply_to_message_id, compose_mode, to_json, cc_json, bcc_json, subject, "
        "body_html, body_text, attachments_json, signature_id, is_dirty_remote, auto_saved_at, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 1, ?13, ?13, ?13) "
        "ON CONFLICT(id) DO UPDATE SET account_id = excluded.account_id, "
        "reply_to_message_id = excluded.reply_to_message_id, compose_mode = excluded.compose_mode, "
        "to_json = excluded.to_json, cc_json = excluded.cc_json, bcc_json = excluded.bcc_json, "
        "subject = excluded.subject, body_html = excluded.body_html, body_text = excluded.body_text, "
        "attachments_json = excluded.attachments_json, signature_id = excluded.signature_id, is_dirty_remote = 1, "
        "auto_saved_at = excluded.auto_saved_at, updated_at = excluded.updated_at");
    if (!st) return util::err(st.error());
    st->bind_text(1, out.id)
        .bind_text(2, out.account_id)
        .bind_opt_text(3, out.reply_to_message_id)
        .bind_text(4, out.compose_mode)
        .bind_text(5, to_json)
        .bind_text(6, cc_json)
        .bind_text(7, bcc_json)
        .bind_text(8, subject)
        .bind_text(9, body_html)
        .bind_text(10, body_text)
        .bind_text(11, attachments_json)
        .bind_opt_text(12, out.signature_id)
        .bind_int(13, now);
    if (auto r = st->run(); !r) return util::err(std::move(r).error());
  }
  // The block above ends first because recompute_folder_counts takes the lock itself. An error
  // from here on does not undo the save: the draft is already written.
  if (auto c = recompute_folder_counts(out.account_id); !c) return util::err(std::move(c).error());
  // A draft moved to another account leaves the old drafts folder one short.
  if (previous_account) {
    if (auto c = recompute_folder_counts(previous_account); !c) return util::err(std::move(c).error());
  }
  out.to = to;
  out.cc = cc;
  out.bcc = bcc;
  out.subject = std::string(subject);
  out.body_html = std::string(body_html);
  out.body_text = std::string(body_text);
  out.attachments = attachments;
  // The same now that was bound for the row, so the answered time equals the stored one.
  out.updated_at = now;
  return out;
}

DbResult<bool> MailDb::delete_draft(std::string_view draft_id) {
  std::int64_t deleted = 0;
  {
    auto lock = lock_conn();
    if (!lock) return util::err(std::move(lock).error());
    internal::DurableCommits durable(lock->raw());
    auto st = Stmt::prepare(lock->raw(), "DELETE FROM drafts WHERE id = ?1");
    if (!st) return util::err(st.error());
    st->bind_text(1, draft_id);
    if (auto r = st->run(); !r) return util::err(std::move(r).error());
    deleted = st->changes();
  }
  // Nothing was deleted, so the counters still hold and the recount is spared.
  if (deleted == 0) return false;
  // The draft's account was not read before the deletion, so the folders of all accounts are
  // recounted.
  if (auto c = recompute_folder_counts(std::nullopt); !c) return util::err(std::move(c).error());
  return true;
}

// Deletes the draft behind an outbox item, unless it was saved again after the item was queued.
// With a recorded revision of 7 and a latest save of 9 the draft stays; with 7 and 7 it goes. An
// outbox item that does not exist or names no draft matches nothing and answers false.
DbResult<bool> MailDb::delete_sent_draft(std::string_view outbox_id) {
  std::int64_t deleted = 0;
  {
    auto lock = lock_conn();
    if (!lock) return util::err(std::move(lock).error());
    internal::DurableCommits durable(lock->raw());
    // draft_revision: the draft's last save when the item was queued (0: none
    // recorded), -1 when no such draft existed then, NULL for items queued
    // before revisions existed (those delete their draft as before).
    auto st = Stmt::prepare(
        lock->raw(),
        "DELETE FROM drafts WHERE id = (SELECT draft_id FROM outbox WHERE id = ?1) AND ("
        "(SELECT draft_revision FROM outbox_send_state WHERE outbox_id = ?1) IS NULL OR "
        "(SELECT draft_revision FROM outbox_send_state WHERE outbox_id = ?1) = "
        "COALESCE((SELECT MAX(seq) FROM draft_saves WHERE draft_id = drafts.id), 0))");
    if (!st) return util::err(st.error());
    st->bind_text(1, outbox_id);
    if (auto r = st->run(); !r) return util::err(std::move(r).error());
    deleted = st->changes();
  }
  // False covers both a draft kept for its newer save and one that was already gone.
  if (deleted == 0) return false;
  if (auto c = recompute_folder_counts(std::nullopt); !c) return util::err(std::move(c).error());
  return true;
}

}  // namespace mail_v2::db
