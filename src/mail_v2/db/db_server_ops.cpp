// Server operations kept until the server has done them: written with the
// local change they repeat, read back in order by the engine, removed once
// answered or deferred after a failure.
#include <map>

#include "mail_v2/db/internal.hpp"
#include "util/clock.hpp"

namespace mail_v2::db {

using internal::R;
using internal::Stmt;

namespace internal {

// Works on the raw connection and takes no lock, so the caller must hold it. Whether the message
// already has an operation waiting decides how the new one is addressed: the first carries the
// message's present folder and UID, a later one is left without a place until complete_server_ops
// gives it one.
R<void> keep_server_op(sqlite3* db, const std::string& message_id, const ServerOpRequest& request, std::int64_t now) {
  auto st = Stmt::prepare(db,
                          "SELECT account_id, folder_id, imap_uid, size_bytes, message_id_hdr, "
                          "EXISTS (SELECT 1 FROM server_ops WHERE message_id = ?1) FROM messages WHERE id = ?1");
  if (!st) return util::err(st.error());
  st->bind_text(1, message_id);
  struct Row {
    std::string account_id, folder_id;
    std::int64_t uid = 0, size = 0;
    std::optional<std::string> hdr;
    bool pending = false;
  };
  auto row = first_row<Row>(*st, [](Stmt& s) {
    return Row{s.text(0), s.text(1), s.int64(2), s.int64(3), s.opt_text(4), s.flag(5)};
  });
  if (!row) return util::err(std::move(row).error());
  // Without a row in messages there is no account or place to take, so nothing is kept and the
  // call still succeeds.
  if (!*row) return util::ok_void;
  const Row& r = **row;
  // A UID below 1 is acceptable when an operation is pending, since finishing that one will supply
  // the real UID.
  if (!r.pending && r.uid < 1) return util::ok_void;  // only here: nothing to repeat

  auto ins = Stmt::prepare(db,
                           "INSERT INTO server_ops (account_id, message_id, kind, folder_id, uid, flag_query, "
                           "target_folder_id, target_remote, ensure_archive, size_bytes, message_id_hdr, created_at) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
  if (!ins) return util::err(ins.error());
  ins->bind_text(1, r.account_id).bind_text(2, message_id).bind_text(3, request.kind);
  // Take a message at UID 7 in folder A that is moved to B and then starred. The move is kept with
  // A and 7, the star with NULL and 0. When the move is answered with UID 42, the star's row
  // becomes B and 42. The 0 is the mark complete_server_ops looks for, so it must not be used for
  // anything else.
  if (r.pending) {
    ins->bind_null(4).bind_int(5, 0);  // placed by the operation before it
  } else {
    ins->bind_text(4, r.folder_id).bind_int(5, r.uid);
  }
  ins->bind_text(6, request.flag_query)
      .bind_text(7, request.target_folder_id)
      .bind_text(8, request.target_remote)
      .bind_bool(9, request.ensure_archive)
      .bind_int(10, r.size)
      .bind_opt_text(11, r.hdr)
      .bind_int(12, now);
  return ins->run();
}

}  // namespace internal

// Asks the same question as the condition in db_server_changes.cpp, namely whether any row of
// server_ops names the message; the two must stay in step. The statement comes from the
// connection's cache instead of being prepared on each call.
DbResult<bool> MailDb::has_pending_server_ops(std::string_view message_id) {
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  auto st = lock->statements().get(lock->raw(), "SELECT EXISTS (SELECT 1 FROM server_ops WHERE message_id = ?1)");
  if (!st) return util::err(st.error());
  (*st)->bind_text(1, message_id);
  auto row = internal::first_row<bool>(**st, [](Stmt& s) { return s.flag(0); });
  if (!row) return util::err(std::move(row).error());
  return row->value_or(false);
}

// Lists everything kept for the account by rising seq, so operations of one message come in the
// order they have to be carried out. Rows not yet due are included, as are rows still without a
// place, so the caller has to look at next_attempt_at and uid itself.
DbResult<std::vector<ServerOp>> MailDb::list_server_ops(std::string_view account_id) {
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  auto st = Stmt::prepare(lock->raw(),
                          "SELECT seq, account_id, message_id, kind, folder_id, uid, flag_query, target_folder_id, "
                          "target_remote, ensure_archive, size_bytes, message_id_hdr, target_uidnext, attempts, "
                          "next_attempt_at FROM server_ops WHERE account_id = ?1 ORDER BY seq");
  if (!st) return util::err(st.error());
  st->bind_text(1, account_id);
  return internal::collect<ServerOp>(*st, [](Stmt& s) {
    ServerOp op;
    op.seq = s.int64(0);
    op.account_id = s.text(1);
    op.message_id = s.text(2);
    op.kind = s.text(3);
    op.folder_id = s.opt_text(4);
    // 0 here means that an earlier operation of the same message has yet to say where the message
    // is.
    op.uid = s.uid(5);
    op.flag_query = s.text(6);
    op.target_folder_id = s.text(7);
    op.target_remote = s.text(8);
    op.ensure_archive = s.flag(9);
    op.size_bytes = s.int64(10);
    op.message_id_hdr = s.opt_text(11);
    op.target_uidnext = s.uid(12);
    op.attempts = s.int64(13);
    op.next_attempt_at = s.int64(14);
    return op;
  });
}

// An operation due exactly at now counts. Each row is judged by its own time alone, so an account
// may be named for an operation that still waits behind an earlier one of its message.
DbResult<std::vector<std::string>> MailDb::accounts_with_due_server_ops(std::int64_t now) {
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  auto st = Stmt::prepare(lock->raw(),
                          "SELECT DISTINCT account_id FROM server_ops WHERE next_attempt_at <= ?1 ORDER BY account_id");
  if (!st) return util::err(st.error());
  st->bind_int(1, now);
  return internal::collect<std::string>(*st, [](Stmt& s) { return s.text(0); });
}

// Takes each answer in turn: removes the operation, then either drops the message's later
// operations, if it can no longer be reached, or hands its new place to the next one. After the
// message's last move the local row gets its server UID as well. Answers are handled in the order
// given, all within one transaction.
DbResult<void> MailDb::complete_server_ops(const std::vector<ServerOpDone>& done) {
  if (done.empty()) return util::ok_void;
  const std::int64_t now = util::now_unix();
  // A map, so an account is recounted once however many of its rows were deleted.
  std::map<std::string, bool> recount;  // accounts that lost a duplicate row
  {
    // This block ends the hold on the connection before recompute_folder_counts is called, so the
    // recount runs outside both the lock and the transaction.
    auto lock = lock_conn();
    if (!lock) return util::err(std::move(lock).error());
    sqlite3* db = lock->raw();
    auto& cache = lock->statements();
    auto r = internal::with_transaction(db, [&]() -> R<void> {
      for (const auto& d : done) {
        // What is needed of the operation is read first, because its row is deleted a few lines
        // further on.
        auto get = cache.get(db, "SELECT message_id, kind, target_folder_id, account_id FROM server_ops WHERE seq = ?1");
        if (!get) return util::err(get.error());
        (*get)->bind_int(1, d.seq);
        struct Op {
          std::string message_id, kind, target, account;
        };
        auto op = internal::first_row<Op>(**get, [](Stmt& s) { return Op{s.text(0), s.text(1), s.text(2), s.text(3)}; });
        if (!op) return util::err(std::move(op).error());
        // The same happens to an operation dropped earlier in this batch: if seq 5 is answered as
        // gone, seq 6 of the same message is deleted with it, and an answer for 6 then finds
        // nothing.
        if (!*op) continue;  // answered twice
        const Op& o = **op;

        // The operation must be gone before the search for remaining moves below, or a finished
        // move would find itself and the row would never get its UID.
        auto del = cache.get(db, "DELETE FROM server_ops WHERE seq = ?1");
        if (!del) return util::err(del.error());
        (*del)->bind_int(1, d.seq);
        if (auto x = (*del)->run(); !x) return util::err(std::move(x).error());

        if (!d.folder_id || d.uid == 0) {
          // Gone, or nobody knows where: nothing later can reach it.
          auto drop = cache.get(db, "DELETE FROM server_ops WHERE message_id = ?1 AND seq > ?2");
          if (!drop) return util::err(drop.error());
          (*drop)->bind_text(1, o.message_id).bind_int(2, d.seq);
          if (auto x = (*drop)->run(); !x) return util::err(std::move(x).error());
          // Only a row still under a negative, provisional UID is forgotten. One that has a server
          // UID by now stays, even when the caller asks for it to go.
          if (d.forget_row) {
            auto forget = cache.get(db, "DELETE FROM messages WHERE id = ?1 AND imap_uid < 0");
            if (!forget) return util::err(forget.error());
            (*forget)->bind_text(1, o.message_id);
            if (auto x = (*forget)->run(); !x) return util::err(std::move(x).error());
            if ((*forget)->changes() > 0) recount[o.account] = true;
          }
          continue;
        }
        // The next operation of the message starts where this one left it.
        auto next = cache.get(db,
                              "UPDATE server_ops SET folder_id = ?2, uid = ?3 WHERE seq = (SELECT MIN(seq) FROM "
                              "server_ops WHERE message_id = ?1 AND seq > ?4) AND uid = 0");
        if (!next) return util::err(next.error());
        (*next)->bind_text(1, o.message_id).bind_text(2, *d.folder_id).bind_int(3, d.uid).bind_int(4, d.seq);
        if (auto x = (*next)->run(); !x) return util::err(std::move(x).error());

        // Other kinds of operation do not give the local row a new place. A move reported in a
        // folder other than its target leaves the row alone too, as the UID would belong to
        // another folder.
        if (o.kind != "move" || *d.folder_id != o.target) continue;
        // Only the message's last move says where its row is on the server. A
        // row moved on locally meanwhile (even back into this same folder) gets
        // its UID from the move still kept for it: this one's UID is already
        // stale, and acting on it later could reach another message.
        auto later = cache.get(db, "SELECT EXISTS (SELECT 1 FROM server_ops WHERE message_id = ?1 AND kind = 'move')");
        if (!later) return util::err(later.error());
        (*later)->bind_text(1, o.message_id);
        auto moves_on = internal::first_row<bool>(**later, [](Stmt& s) { return s.flag(0); });
        if (!moves_on) return util::err(std::move(moves_on).error());
        if (moves_on->value_or(false)) continue;
        // The row takes the server's UID whether it still waits under its
        // provisional one or a synchronisation gave it a copy's UID meanwhile
        // (adopted by Message-ID while the move was on its way: possibly an
        // earlier copy the moves still waiting then carried elsewhere).
        auto moved = cache.get(db, "SELECT 1 FROM messages WHERE id = ?1 AND folder_id = ?2");
        if (!moved) return util::err(moved.error());
        (*moved)->bind_text(1, o.message_id).bind_text(2, o.target);
        auto here = (*moved)->step();
        if (!here) return util::err(std::move(here).error());
        // The answer is kept and the cached statement cleared before the writes, so that no open
        // read on messages is left behind in the cache.
        const bool still_there = *here;
        (*moved)->clear();
        if (!still_there) continue;
        // A synchronisation may have stored the moved message as a new row before this answer
        // came. Say m1 waits in B under -3 and m2 was added there with UID 42: on the answer 42,
        // m2 is deleted and m1 takes 42. Deleting first means that two rows never share one UID,
        // and the test on id spares m1 if it has 42 already.
        auto dup = cache.get(db,
                             "DELETE FROM messages WHERE folder_id = ?1 AND uid_validity = ?2 AND imap_uid = ?3 "
                             "AND id <> ?4");
        if (!dup) return util::err(dup.error());
        (*dup)->bind_text(1, o.target).bind_int(2, d.uid_validity).bind_int(3, d.uid).bind_text(4, o.message_id);
        if (auto x = (*dup)->run(); !x) return util::err(std::move(x).error());
        if ((*dup)->changes() > 0) recount[o.account] = true;
        auto up = cache.get(db, "UPDATE messages SET imap_uid = ?2, uid_validity = ?3, updated_at = ?4 WHERE id = ?1");
        if (!up) return util::err(up.error());
        (*up)->bind_text(1, o.message_id).bind_int(2, d.uid).bind_int(3, d.uid_validity).bind_int(4, now);
        if (auto x = (*up)->run(); !x) return util::err(std::move(x).error());
      }
      return util::ok_void;
    });
    if (!r) return r;
  }
  // The operations are finished by now, so an error here concerns the folder counts only and does
  // not bring them back.
  for (const auto& [account, _] : recount)
    if (auto c = recompute_folder_counts(account); !c) return util::err(std::move(c).error());
  return util::ok_void;
}

// Keeps the operations in their place in the order, as seq does not change, and only moves the
// time of the next try. The error text replaces the one from the try before, and a seq that no
// longer exists is passed over.
DbResult<void> MailDb::defer_server_ops(const std::vector<std::int64_t>& seqs, std::int64_t next_at,
                                        std::string_view error) {
  if (seqs.empty()) return util::ok_void;
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  sqlite3* db = lock->raw();
  return internal::with_transaction(db, [&]() -> R<void> {
    auto st = Stmt::prepare(db,
                            "UPDATE server_ops SET attempts = attempts + 1, next_attempt_at = ?2, last_error = ?3 "
                            "WHERE seq = ?1");
    if (!st) return util::err(st.error());
    for (auto seq : seqs) {
      st->clear();
      st->bind_int(1, seq).bind_int(2, next_at).bind_text(3, error);
      if (auto x = st->run(); !x) return x;
    }
    return util::ok_void;
  });
}

// Notes the target folder's next UID for the moves about to be sent, and only the first such note
// holds. If the first try notes 120 and a retry sees 125, 120 stays: under IMAP's rules a copy
// made by the first try has a UID of at least 120, and could lie below 125. As 0 stands for not
// noted, a target_uidnext of 0 is ignored.
DbResult<void> MailDb::note_server_move_sending(const std::vector<std::int64_t>& seqs, std::uint32_t target_uidnext) {
  if (seqs.empty() || target_uidnext == 0) return util::ok_void;
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  sqlite3* db = lock->raw();
  return internal::with_transaction(db, [&]() -> R<void> {
    auto st = Stmt::prepare(db, "UPDATE server_ops SET target_uidnext = ?2 WHERE seq = ?1 AND target_uidnext = 0");
    if (!st) return util::err(st.error());
    for (auto seq : seqs) {
      st->clear();
      st->bind_int(1, seq).bind_int(2, target_uidnext);
      if (auto x = st->run(); !x) return x;
    }
    return util::ok_void;
  });
}

// Takes rows of any uid_validity, unlike list_known_messages, and includes messages with
// operations waiting. Rows under provisional UIDs are left out.
DbResult<std::vector<std::uint32_t>> MailDb::folder_server_uids(std::string_view folder_id) {
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  auto st = Stmt::prepare(lock->raw(),
                          "SELECT imap_uid FROM messages WHERE folder_id = ?1 AND imap_uid > 0 ORDER BY imap_uid");
  if (!st) return util::err(st.error());
  st->bind_text(1, folder_id);
  return internal::collect<std::uint32_t>(*st, [](Stmt& s) { return s.uid(0); });
}

}  // namespace mail_v2::db
