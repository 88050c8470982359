// What the synchronisation learns of changes made on the server by other
// clients: flags changed elsewhere, messages expunged elsewhere, and the window
// of mail a folder was filled for. A message whose local change still waits to
// be sent to the server keeps its local state: the pending change is newer than
// what the server reported.
#include <algorithm>

#include "mail_v2/db/internal.hpp"
#include "util/clock.hpp"

namespace mail_v2::db {

using internal::R;
using internal::Stmt;

namespace {

// The condition (on the row `messages`) that no local change of the message is
// still waiting to reach the server: no server operation kept for it. This is
// the one place that decides it for the synchronisation.
constexpr const char* kNoLocalChangeWaiting =
    "NOT EXISTS (SELECT 1 FROM server_ops o WHERE o.message_id = messages.id)";

// The condition is joined on with AND, so the statement handed in must already have a WHERE clause
// on the unaliased table messages, with no bare OR at its top level: AND binds tighter, and rows
// matching the other branch would escape the check.
std::string with_no_change_waiting(const std::string& sql) {
  return sql + " AND " + kNoLocalChangeWaiting;
}

}  // namespace

// Returns, in ascending UID order, what the store holds of one folder under one uid_validity, up
// to and including max_uid. With max_uid 50 a row with UID 51 is left out, and so are rows whose
// UID is not positive. Messages with a waiting local change are listed too; it is the two writing
// methods below that skip them.
DbResult<std::vector<KnownMessage>> MailDb::list_known_messages(std::string_view folder_id,
                                                                std::uint32_t uid_validity, std::uint32_t max_uid) {
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  auto st = Stmt::prepare(lock->raw(),
                          "SELECT id, imap_uid, is_unread, is_starred, is_answered FROM messages "
                          "WHERE folder_id = ?1 AND uid_validity = ?2 AND imap_uid > 0 AND imap_uid <= ?3 "
                          "ORDER BY imap_uid");
  if (!st) return util::err(st.error());
  st->bind_text(1, folder_id).bind_int(2, uid_validity).bind_int(3, max_uid);
  return internal::collect<KnownMessage>(*st, [](Stmt& s) {
    KnownMessage m;
    m.id = s.text(0);
    m.uid = s.uid(1);
    m.is_unread = s.flag(2);
    m.is_starred = s.flag(3);
    m.is_answered = s.flag(4);
    return m;
  });
}

// Runs one UPDATE per reported message and returns how many rows really changed. An entry counts
// as zero when its UID is not stored under this uid_validity, when its flags already agree, or
// when a local change is still waiting, so a result below flags.size() is normal.
DbResult<std::size_t> MailDb::apply_server_flags(std::string_view folder_id, std::uint32_t uid_validity,
                                                 const std::vector<ServerFlags>& flags) {
  if (flags.empty()) return std::size_t{0};
  // Read once, so that all rows changed by this call carry the same updated_at.
  const std::int64_t now = util::now_unix();
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  sqlite3* db = lock->raw();
  return internal::with_transaction(db, [&]() -> R<std::size_t> {
    // Only a row whose flags differ is written (and its updated_at moved).
    auto st = Stmt::prepare(
        db, with_no_change_waiting(
                "UPDATE messages SET is_unread = ?4, is_starred = ?5, is_answered = ?6, "
                "modseq = coalesce(?7, modseq), updated_at = ?8 "
                "WHERE folder_id = ?1 AND uid_validity = ?2 AND imap_uid = ?3 "
                "AND (is_unread <> ?4 OR is_starred <> ?5 OR is_answered <> ?6)"));
    if (!st) return util::err(st.error());
    std::size_t changed = 0;
    for (const auto& f : flags) {
      // One prepared statement serves the whole list, so the previous run must be cleared before
      // new values are bound.
      st->clear();
      std::optional<std::int64_t> modseq;
      // SQLite integers are signed 64-bit. A modseq above 9223372036854775807 is therefore left
      // empty, and coalesce then keeps the stored one while the flags are still applied. The
      // stored modseq moves only together with a flag, since the WHERE clause passes over rows
      // whose flags agree.
      if (f.modseq && *f.modseq <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        modseq = static_cast<std::int64_t>(*f.modseq);
      }
      st->bind_text(1, folder_id)
          .bind_int(2, uid_validity)
          .bind_int(3, f.uid)
          .bind_bool(4, f.is_unread)
          .bind_bool(5, f.is_starred)
          .bind_bool(6, f.is_answered)
          .bind_opt_int(7, modseq)
          .bind_int(8, now);
      if (auto r = st->run(); !r) return util::err(std::move(r).error());
      changed += static_cast<std::size_t>(st->changes());
    }
    return changed;
  });
}

// Deletes the rows of the given UIDs and returns how many went. A UID listed twice counts once,
// because the second DELETE finds nothing, and a message with a server operation still kept for it
// stays.
DbResult<std::size_t> MailDb::remove_expunged_messages(std::string_view folder_id, std::uint32_t uid_validity,
                                                       const std::vector<std::uint32_t>& uids) {
  if (uids.empty()) return std::size_t{0};
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  sqlite3* db = lock->raw();
  return internal::with_transaction(db, [&]() -> R<std::size_t> {
    // The last test makes a UID of 0 in the list match nothing, as only positive UIDs name
    // messages on the server.
    auto st = Stmt::prepare(db, with_no_change_waiting("DELETE FROM messages WHERE folder_id = ?1 AND "
                                                       "uid_validity = ?2 AND imap_uid = ?3 AND imap_uid > 0"));
    if (!st) return util::err(st.error());
    std::size_t gone = 0;
    for (std::uint32_t uid : uids) {
      st->clear();
      st->bind_text(1, folder_id).bind_int(2, uid_validity).bind_int(3, uid);
      if (auto r = st->run(); !r) return util::err(std::move(r).error());
      gone += static_cast<std::size_t>(st->changes());
    }
    return gone;
  });
}

// Finds the lowest server UID among messages received at or after since, passing over pinned and
// starred ones. If UIDs 10, 20 and 30 fall in that time and 10 is starred, the answer is 20.
DbResult<std::optional<std::uint32_t>> MailDb::oldest_prunable_uid_since(std::string_view folder_id,
                                                                std::uint32_t uid_validity, std::int64_t since) {
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  auto st = Stmt::prepare(lock->raw(),
                          "SELECT min(imap_uid) FROM messages WHERE folder_id = ?1 AND uid_validity = ?2 "
                          "AND imap_uid > 0 AND received_at >= ?3 AND is_pinned = 0 AND is_starred = 0");
  if (!st) return util::err(st.error());
  st->bind_text(1, folder_id).bind_int(2, uid_validity).bind_int(3, since);
  // min() without matching rows still yields one row, holding NULL, so the outer optional stands
  // for the row and the inner one for its value.
  auto row = internal::first_row<std::optional<std::int64_t>>(*st, [](Stmt& s) { return s.opt_int(0); });
  if (!row) return util::err(std::move(row).error());
  // The stars go through the result, the row and the value in turn, and the order of the tests
  // keeps each step from reading an empty one. Values outside 1 to 4294967295 also give no UID, so
  // the narrowing cast below cannot cut one short.
  if (!*row || !**row || ***row <= 0 || ***row > 0xFFFFFFFFll) return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(***row));
}

// Overwrites both values whatever they were, so the window can move either way. It is an UPDATE
// only: a folder without a row in sync_cursors gets none here, and that is not reported as an
// error.
DbResult<void> MailDb::record_sync_window(std::string_view folder_id, std::int64_t window_start, bool filled) {
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  auto st = Stmt::prepare(lock->raw(),
                          "UPDATE sync_cursors SET oldest_synced_at = ?2, full_history_synced = ?3 WHERE folder_id = ?1");
  if (!st) return util::err(st.error());
  st->bind_text(1, folder_id).bind_int(2, window_start).bind_bool(3, filled);
  return st->run();
}

}  // namespace mail_v2::db
