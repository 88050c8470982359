// Outbox: the persistent send queue. Items move
//   undo_wait -> pending -> sending -> sent | pending (retry) | failed
// and "undo_wait", "pending" and "failed" items can be retried at once or
// cancelled back into a draft. "sent" and "cancelled" are final.
#include <limits>

#include "mail_v2/db/internal.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace mail_v2::db {

using internal::R;
using internal::Stmt;

namespace {

// The mappers read columns by position, so this order is a contract with map_outbox_row: a column
// added in the middle shifts every index after it. The text ends in a space so that callers can
// append their own WHERE clause directly.
constexpr const char* kOutboxSelect =
    "SELECT id, account_id, draft_id, message_id_hdr, to_json, cc_json, bcc_json, subject, body_html, body_text, "
    "in_reply_to, references_json, attachments_json, raw_rfc5322_relpath, status, attempts, max_attempts, "
    "next_retry_at, last_error_fr, appended_to_sent, sent_at, created_at, updated_at FROM outbox ";

// Stored in last_error_fr by fail_interrupted_outbox_sends. It asks the user to look in the Sent
// folder before sending again, because a send cut short may still have gone out.
constexpr std::string_view kInterruptedSendText =
    "Envoi interrompu : verifiez le dossier Envoyes avant de renvoyer.";

// map_outbox_row: the 23 columns in OutboxItemDto order.
OutboxItemDto map_outbox_row(Stmt& s) {
  OutboxItemDto o;
  o.id = s.text(0);
  o.account_id = s.text(1);
  // The opt_ readers are used for the columns that can hold NULL: an item need not come from a
  // draft or answer a message, and it has no error or sent time when it is queued.
  o.draft_id = s.opt_text(2);
  o.message_id_hdr = s.text(3);
  o.to = s.json_list<AddressEntry>(4);
  o.cc = s.json_list<AddressEntry>(5);
  o.bcc = s.json_list<AddressEntry>(6);
  o.subject = s.text(7);
  o.body_html = s.text(8);
  o.body_text = s.text(9);
  o.in_reply_to = s.opt_text(10);
  o.references = s.json_list<std::string>(11);
  o.attachments = s.json_list<AttachmentDto>(12);
  o.raw_rfc5322_relpath = s.text(13);
  o.status = s.text(14);
  o.attempts = s.int64(15);
  o.max_attempts = s.int64(16);
  o.next_retry_at = s.int64(17);
  o.last_error_fr = s.opt_text(18);
  o.appended_to_sent = s.flag(19);
  o.sent_at = s.opt_int(20);
  o.created_at = s.int64(21);
  o.updated_at = s.int64(22);
  return o;
}

// Reads one item under the caller's lock.
R<std::optional<OutboxItemDto>> read_item(sqlite3* db, std::string_view id) {
  // An unknown id gives a success holding an empty optional, while an error means that the
  // statement itself failed. Callers have to test both levels.
  auto st = Stmt::prepare(db, std::string(kOutboxSelect) + "WHERE id = ?1");
  if (!st) return util::err(st.error());
  st->bind_text(1, id);
  return internal::first_row<OutboxItemDto>(*st, map_outbox_row);
}

// The indexes follow the 13-column SELECT at the end of restore_draft_locked, so the two must be
// changed together.
DraftDto map_draft_row(Stmt& s) {
  DraftDto d;
  d.id = s.text(0);
  d.account_id = s.text(1);
  d.reply_to_message_id = s.opt_text(2);
  d.compose_mode = s.text(3);
  d.to = s.json_list<AddressEntry>(4);
  d.cc = s.json_list<AddressEntry>(5);
  d.bcc = s.json_list<AddressEntry>(6);
  d.subject = s.text(7);
  d.body_html = s.text(8);
  d.body_text = s.text(9);
  d.attachments = s.json_list<AttachmentDto>(10);
  d.signature_id = s.opt_text(11);
  d.updated_at = s.int64(12);
  return d;
}

// Writes the item's content back as a draft under the caller's lock (inside the
// caller's transaction) and answers the draft as stored. A draft that still
// exists under the item's draft id keeps its account, compose mode, reply target
// and signature: undoing the send of a reply gives back a reply. Otherwise a new
// draft "new" is made, under the item's draft id when it has one.
R<DraftDto> restore_draft_locked(sqlite3* db, const OutboxItemDto& item, std::int64_t now) {
  const std::string draft_id = item.draft_id ? *item.draft_id : util::uuid_v7();
  // On a conflict only the columns named after DO UPDATE are replaced. Besides the fields listed
  // above, created_at also survives, while the account, the NULL reply target and the 'new' mode
  // in VALUES count only for a fresh insert. Both paths set is_dirty_remote to 1, and ?10 serves
  // as each timestamp written.
  auto st = Stmt::prepare(
      db,
      "INSERT INTO drafts (id, account_id, reply_to_message_id, compose_mode, to_json, cc_json, bcc_json, subject, "
      "body_html, body_text, attachments_json, signature_id, is_dirty_remote, auto_saved_at, created_at, updated_at) "
      "VALUES (?1, ?2, NULL, 'new', ?3, ?4, ?5, ?6, ?7, ?8, ?9, NULL, 1, ?10, ?10, ?10) "
      "ON CONFLICT(id) DO UPDATE SET to_json = excluded.to_json, cc_json = excluded.cc_json, "
      "bcc_json = excluded.bcc_json, subject = excluded.subject, body_html = excluded.body_html, "
      "body_text = excluded.body_text, attachments_json = excluded.attachments_json, is_dirty_remote = 1, "
      "auto_saved_at = excluded.auto_saved_at, updated_at = excluded.updated_at");
  if (!st) return util::err(st.error());
  st->bind_text(1, draft_id)
      .bind_text(2, item.account_id)
      .bind_text(3, internal::list_json(item.to))
      .bind_text(4, internal::list_json(item.cc))
      .bind_text(5, internal::list_json(item.bcc))
      .bind_text(6, item.subject)
      .bind_text(7, item.body_html)
      .bind_text(8, item.body_text)
      .bind_text(9, internal::list_json(item.attachments))
      .bind_int(10, now);
  if (auto r = st->run(); !r) return util::err(std::move(r).error());

  // The draft is read back rather than built from the item, because an existing draft keeps
  // columns the item does not carry or may hold differently, such as its signature and account.
  auto rd = Stmt::prepare(db,
                          "SELECT id, account_id, reply_to_message_id, compose_mode, to_json, cc_json, bcc_json, "
                          "subject, body_html, body_text, attachments_json, signature_id, updated_at "
                          "FROM drafts WHERE id = ?1");
  if (!rd) return util::err(rd.error());
  rd->bind_text(1, draft_id);
  auto row = internal::first_row<DraftDto>(*rd, map_draft_row);
  if (!row) return util::err(std::move(row).error());
  // The row was written just above in the same transaction, so its absence is reported as an error
  // and not as an empty draft.
  if (!*row) return util::err(internal::no_row_text());
  return std::move(**row);
}

}  // namespace

DbResult<OutboxItemDto> MailDb::enqueue_outbox(
    std::string_view account_id, const std::optional<std::string>& draft_id, std::string_view message_id_hdr,
    const std::vector<AddressEntry>& to, const std::vector<AddressEntry>& cc, const std::vector<AddressEntry>& bcc,
    std::string_view subject, std::string_view body_html, std::string_view body_text,
    const std::optional<std::string>& in_reply_to, const std::vector<std::string>& references,
    const std::vector<AttachmentDto>& attachments, std::string_view raw_rfc5322_relpath,
    std::uint32_t undo_delay_secs) {
  const std::int64_t now = util::now_unix();
  const std::string id = util::uuid_v7();
  // A delay of 0 skips the undo window. At now = 1000, a delay of 10 gives "undo_wait" due at
  // 1010, and a delay of 0 gives "pending" due at 1000, which the next claim can take.
  const char* status = undo_delay_secs > 0 ? "undo_wait" : "pending";
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The test subtracts from the maximum instead of adding to now, because signed overflow is
  // undefined in C++. The delay has 32 bits, so the subtraction itself cannot overflow, and a sum
  // that would pass the maximum is held at it.
  const std::int64_t due = now > kMax - static_cast<std::int64_t>(undo_delay_secs)
                               ? kMax
                               : now + static_cast<std::int64_t>(undo_delay_secs);
  // The lists become JSON before the lock is taken, so the connection is not held during that
  // work.
  const std::string to_json = internal::list_json(to);
  const std::string cc_json = internal::list_json(cc);
  const std::string bcc_json = internal::list_json(bcc);
  const std::string references_json = internal::list_json(references);
  const std::string attachments_json = internal::list_json(attachments);

  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  // Declared after the lock, so it is destroyed first, while the connection it was given is still
  // held. The other writers here keep the same order.
  internal::DurableCommits durable(lock->raw());
  sqlite3* db = lock->raw();
  // An item starts with 0 attempts out of 5, and that limit is written only here;
  // mark_outbox_retry_or_failed later reads it from the row. next_retry_at holds the end of the
  // undo window at first and the time of the next attempt later.
  auto st = Stmt::prepare(
      db,
      "INSERT INTO outbox (id, account_id, draft_id, message_id_hdr, to_json, cc_json, bcc_json, subject, body_html, "
      "body_text, in_reply_to, references_json, attachments_json, raw_rfc5322_relpath, status, attempts, "
      "max_attempts, next_retry_at, last_error_fr, appended_to_sent, sent_at, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, 0, 5, ?16, NULL, 0, NULL, ?17, ?17)");
  if (!st) return util::err(st.error());
  st->bind_text(1, id)
      .bind_text(2, account_id)
      .bind_opt_text(3, draft_id)
      .bind_text(4, message_id_hdr)
      .bind_text(5, to_json)
      .bind_text(6, cc_json)
      .bind_text(7, bcc_json)
      .bind_text(8, subject)
      .bind_text(9, body_html)
      .bind_text(10, body_text)
      .bind_opt_text(11, in_reply_to)
      .bind_text(12, references_json)
      .bind_text(13, attachments_json)
      .bind_text(14, raw_rfc5322_relpath)
      .bind_text(15, status)
      .bind_int(16, due)
      .bind_int(17, now);
  // The item and the version of its draft it was built from, together.
  auto inserted = internal::with_transaction(db, [&]() -> R<void> {
    if (auto r = st->run(); !r) return util::err(std::move(r).error());
    // draft_revision has four cases: NULL when the item has no draft id, -1 when the id names no
    // stored draft, 0 when the draft exists without any row in draft_saves, and otherwise its
    // highest seq. A draft whose last save has seq 7 gives 7. It must run in the insert's
    // transaction, so that no save slips in between.
    auto rev = Stmt::prepare(
        db,
        "INSERT INTO outbox_send_state (outbox_id, draft_revision) VALUES (?1, CASE WHEN ?2 IS NULL THEN NULL "
        "WHEN EXISTS (SELECT 1 FROM drafts WHERE id = ?2) "
        "THEN COALESCE((SELECT MAX(seq) FROM draft_saves WHERE draft_id = ?2), 0) ELSE -1 END)");
    if (!rev) return util::err(rev.error());
    rev->bind_text(1, id).bind_opt_text(2, draft_id);
    return rev->run();
  });
  if (!inserted) return util::err(std::move(inserted).error());
  // Read under the same lock after the commit, so the answer also carries the values set by the
  // SQL text, such as max_attempts.
  auto item = read_item(db, id);
  if (!item) return util::err(std::move(item).error());
  if (!*item) return util::err(std::string("Element Outbox introuvable apres insertion"));
  return std::move(**item);
}

// Finds an item in any status, including the "sent" and "cancelled" ones that list_outbox leaves
// out.
DbResult<std::optional<OutboxItemDto>> MailDb::get_outbox_item(std::string_view id) {
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  return read_item(lock->raw(), id);
}

DbResult<std::vector<OutboxItemDto>> MailDb::list_outbox() {
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  // Only the two final states are hidden: failed items stay listed so that they can be retried or
  // cancelled, and so do those being sent. The newest come first.
  auto st = Stmt::prepare(lock->raw(), std::string(kOutboxSelect) +
                                           "WHERE status NOT IN ('sent', 'cancelled') ORDER BY created_at DESC");
  if (!st) return util::err(st.error());
  return internal::collect<OutboxItemDto>(*st, map_outbox_row);
}

// Hands out at most one item per call and leaves it in "sending". The caller must then report the
// outcome with mark_outbox_sent or mark_outbox_retry_or_failed, since no later claim picks up a
// "sending" row.
DbResult<std::optional<OutboxItemDto>> MailDb::claim_next_due_outbox(std::int64_t now) {
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  internal::DurableCommits durable(lock->raw());
  sqlite3* db = lock->raw();
  auto claimed = internal::with_transaction(db, [&]() -> R<std::optional<std::string>> {
    // Ends the undo windows that have run out, before the pick, so that such an item can be
    // claimed in this same call. An item due at 1010 is left alone at now = 1005 and promoted at
    // now = 1010.
    auto promote = Stmt::prepare(
        db, "UPDATE outbox SET status = 'pending', updated_at = ?1 WHERE status = 'undo_wait' AND next_retry_at <= ?1");
    if (!promote) return util::err(promote.error());
    promote->bind_int(1, now);
    if (auto r = promote->run(); !r) return util::err(std::move(r).error());

    // The longest overdue item goes first, and creation time settles ties. Items waiting for a
    // later retry do not match, so they cannot block the ones behind them.
    auto pick = Stmt::prepare(db,
                              "SELECT id FROM outbox WHERE status = 'pending' AND next_retry_at <= ?1 "
                              "ORDER BY next_retry_at ASC, created_at ASC LIMIT 1");
    if (!pick) return util::err(pick.error());
    pick->bind_int(1, now);
    auto id = internal::first_row<std::string>(*pick, [](Stmt& s) { return s.text(0); });
    if (!id) return util::err(std::move(id).error());
    // Nothing is due, which is a success. A row promoted above would have matched the pick, so no
    // status changed either.
    if (!*id) return std::optional<std::string>();

    // Committing "sending" before the item is returned is what prevents a double send: later
    // claims look only at "pending", and both retry and cancel refuse this status. The id alone is
    // enough here because the status was read in the same transaction.
    auto mark = Stmt::prepare(db, "UPDATE outbox SET status = 'sending', updated_at = ?2 WHERE id = ?1");
    if (!mark) return util::err(mark.error());
    mark->bind_text(1, **id).bind_int(2, now);
    if (auto r = mark->run(); !r) return util::err(std::move(r).error());
    return *id;
  });
  if (!claimed) return util::err(std::move(claimed).error());
  if (!*claimed) return std::optional<OutboxItemDto>();
  // Read after the commit, so the returned item already shows "sending".
  return read_item(db, **claimed);
}

// The update goes by id alone, whatever the status, and an id that matches no row still answers
// success. Clearing last_error_fr removes the message left by an earlier failed attempt.
DbResult<void> MailDb::mark_outbox_sent(std::string_view id, bool appended_to_sent) {
  const std::int64_t now = util::now_unix();
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  internal::DurableCommits durable(lock->raw());
  auto st = Stmt::prepare(lock->raw(),
                          "UPDATE outbox SET status = 'sent', appended_to_sent = ?2, sent_at = ?3, updated_at = ?3, "
                          "last_error_fr = NULL WHERE id = ?1");
  if (!st) return util::err(st.error());
  st->bind_text(1, id).bind_bool(2, appended_to_sent).bind_int(3, now);
  return st->run();
}

// A permanent error fails the item at once. Otherwise the attempt is counted and compared with the
// limit: with max_attempts 5, an item at 3 goes to 4 and back to "pending", while one at 4 reaches
// 5 and becomes "failed".
DbResult<OutboxItemDto> MailDb::mark_outbox_retry_or_failed(std::string_view id, bool permanent,
                                                            std::int64_t next_retry_at, std::string_view error_fr) {
  const std::int64_t now = util::now_unix();
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  internal::DurableCommits durable(lock->raw());
  sqlite3* db = lock->raw();
  // The right-hand sides see the row as it was before the update.
  auto st = Stmt::prepare(
      db, permanent ? "UPDATE outbox SET status = 'failed', attempts = attempts + 1, last_error_fr = ?3, "
                      "updated_at = ?4 WHERE id = ?1"
                    : "UPDATE outbox SET attempts = attempts + 1, "
                      "status = CASE WHEN attempts + 1 >= max_attempts THEN 'failed' ELSE 'pending' END, "
                      "next_retry_at = ?2, last_error_fr = ?3, updated_at = ?4 WHERE id = ?1");
  if (!st) return util::err(st.error());
  st->bind_text(1, id).bind_text(3, error_fr).bind_int(4, now);
  // Only the temporary-error statement uses ?2, so a permanent failure keeps the stored
  // next_retry_at. When the last attempt is used up the new time is still written, but claims
  // ignore it because the item is "failed".
  if (!permanent) st->bind_int(2, next_retry_at);
  if (auto r = st->run(); !r) return util::err(std::move(r).error());
  auto item = read_item(db, id);
  if (!item) return util::err(std::move(item).error());
  if (!*item) return util::err(std::string("Element Outbox introuvable"));
  return std::move(**item);
}

// Resetting attempts gives the item its full allowance again, and setting next_retry_at to now
// makes it due for the next claim. For an "undo_wait" item this ends the undo window early. The
// status filter keeps a message that is being sent, or was sent, from being queued a second time.
DbResult<void> MailDb::retry_outbox_now(std::string_view id) {
  const std::int64_t now = util::now_unix();
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  internal::DurableCommits durable(lock->raw());
  auto st = Stmt::prepare(lock->raw(),
                          "UPDATE outbox SET status = 'pending', attempts = 0, next_retry_at = ?2, updated_at = ?2, "
                          "last_error_fr = NULL WHERE id = ?1 AND status IN ('failed', 'pending', 'undo_wait')");
  if (!st) return util::err(st.error());
  st->bind_text(1, id).bind_int(2, now);
  if (auto r = st->run(); !r) return r;
  // No changed row means either an unknown id or a status outside the filter; both get the same
  // message.
  if (st->changes() == 0) return util::err(std::string("Message non relancable dans la file d'envoi."));
  return util::ok_void;
}

DbResult<DraftDto> MailDb::cancel_outbox_and_restore_draft(std::string_view id) {
  const std::int64_t now = util::now_unix();
  auto result = [&]() -> DbResult<DraftDto> {
    auto lock = lock_conn();
    if (!lock) return util::err(std::move(lock).error());
    internal::DurableCommits durable(lock->raw());
    sqlite3* db = lock->raw();
    // Status change and draft write commit together: a draft that cannot be
    // written leaves the item as it was, so the message is neither lost nor sent
    // behind the user's back.
    return internal::with_transaction(db, [&]() -> R<DraftDto> {
      auto item = read_item(db, id);
      if (!item) return util::err(std::move(item).error());
      if (!*item) return util::err(std::string("Envoi introuvable dans la boite d'envoi."));
      const OutboxItemDto& it = **item;
      // A "cancelled" item passes this test and is stopped by the status filter of the UPDATE
      // below, so the two checks together cover every state that cannot be cancelled.
      if (it.status == "sent" || it.status == "sending") {
        return util::err(std::string("Trop tard : ce message est deja en cours d'envoi ou envoye."));
      }
      auto st = Stmt::prepare(db,
                              "UPDATE outbox SET status = 'cancelled', updated_at = ?2 WHERE id = ?1 "
                              "AND status IN ('undo_wait', 'pending', 'failed')");
      if (!st) return util::err(st.error());
      st->bind_text(1, id).bind_int(2, now);
      if (auto r = st->run(); !r) return util::err(std::move(r).error());
      // Must come before the draft is written. Otherwise cancelling an item twice would overwrite
      // its draft again, or add another one under a new id when the item has no draft id.
      if (st->changes() == 0) return util::err(std::string("Impossible d'annuler cet envoi (deja transmis)."));
      return restore_draft_locked(db, it, now);
    });
  }();  // the lock goes here, before the recount
  // A failed cancellation changed nothing, so there is nothing to recount. The recount that
  // follows runs after the commit: an error from it is returned, but the cancellation and the
  // draft remain. It uses the draft's stored account, which an existing draft keeps even if the
  // item names another.
  if (!result) return result;
  // The drafts folder counts the account's local drafts.
  if (auto c = recompute_folder_counts(result->account_id); !c) return util::err(std::move(c).error());
  return result;
}

// Records the acceptance without touching the status, which stays "sending" until
// mark_outbox_sent. From then on the item is in list_accepted_outbox_sends and out of reach of
// fail_interrupted_outbox_sends.
DbResult<void> MailDb::mark_outbox_accepted(std::string_view id) {
  const std::int64_t now = util::now_unix();
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  internal::DurableCommits durable(lock->raw());
  // Selecting from outbox means that an unknown id inserts nothing. enqueue_outbox already made
  // the state row, so the usual path is the update, which leaves draft_revision as it was.
  auto st = Stmt::prepare(lock->raw(),
                          "INSERT INTO outbox_send_state (outbox_id, accepted_at) SELECT id, ?2 FROM outbox WHERE id = ?1 "
                          "ON CONFLICT (outbox_id) DO UPDATE SET accepted_at = excluded.accepted_at");
  if (!st) return util::err(st.error());
  st->bind_text(1, id).bind_int(2, now);
  return st->run();
}

// Items accepted but never marked as sent, oldest first. Together with
// fail_interrupted_outbox_sends this splits the "sending" rows into two groups that do not
// overlap, so either can run first.
DbResult<std::vector<OutboxItemDto>> MailDb::list_accepted_outbox_sends() {
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  auto st = Stmt::prepare(lock->raw(), std::string(kOutboxSelect) +
                                           "WHERE status = 'sending' AND id IN "
                                           "(SELECT outbox_id FROM outbox_send_state WHERE accepted_at IS NOT NULL) "
                                           "ORDER BY created_at");
  if (!st) return util::err(st.error());
  return internal::collect<OutboxItemDto>(*st, map_outbox_row);
}

// Applies to every unaccepted "sending" row, including one just claimed, so it must not run while
// a send is under way. The rows become "failed" and not "pending", so no claim sends them again
// until retry_outbox_now is called. The attempt count is left unchanged.
DbResult<std::uint64_t> MailDb::fail_interrupted_outbox_sends() {
  const std::int64_t now = util::now_unix();
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  internal::DurableCommits durable(lock->raw());
  auto st = Stmt::prepare(lock->raw(),
                          "UPDATE outbox SET status = 'failed', last_error_fr = ?1, updated_at = ?2 "
                          "WHERE status = 'sending' AND id NOT IN "
                          "(SELECT outbox_id FROM outbox_send_state WHERE accepted_at IS NOT NULL)");
  if (!st) return util::err(st.error());
  st->bind_text(1, kInterruptedSendText).bind_int(2, now);
  if (auto r = st->run(); !r) return util::err(std::move(r).error());
  return static_cast<std::uint64_t>(st->changes());
}

}  // namespace mail_v2::db
