// Changes made to stored messages after synchronisation: read state, star,
// permanent deletion, local moves under provisional UIDs, the rolling-cache
// prune, the sorting hand-off state and the HTML once remote images were allowed.
// Read, star, delete and move answer the server targets the engine repeats the
// change on; counters are recounted after the lock is released.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <optional>

#include "mail_v2/db/internal.hpp"
#include "util/clock.hpp"

namespace mail_v2::db {

using internal::R;
using internal::Stmt;

namespace {

// The server target of a message, read before it changes; none when there is no
// such message or it cannot be read.
std::optional<ServerTarget> target_of(sqlite3* db, const std::string& message_id) {
  auto st = Stmt::prepare(db, "SELECT account_id, folder_id, imap_uid FROM messages WHERE id = ?1");
  if (!st) return std::nullopt;
  st->bind_text(1, message_id);
  auto row = internal::first_row<ServerTarget>(*st, [&](Stmt& s) {
    ServerTarget t;
    t.account_id = s.text(0);
    t.folder_id = s.text(1);
    t.uid = s.uid(2);
    t.message_id = message_id;
    return t;
  });
  if (!row || !*row) return std::nullopt;
  return std::move(**row);
}

// Runs one statement with the message id as ?1 and extra bindings.
template <class Bind>
R<std::int64_t> run_for_id(sqlite3* db, const char* sql, const std::string& id, Bind&& bind) {
  auto st = Stmt::prepare(db, sql);
  if (!st) return util::err(st.error());
  st->bind_text(1, id);
  bind(*st);
  if (auto r = st->run(); !r) return util::err(std::move(r).error());
  return st->changes();
}

}  // namespace

namespace {

// While a long operation writes in steps, the write-ahead log is copied back
// into the database by a second connection of its own, outside the store's
// lock: SQLite's automatic checkpoint would otherwise run inside a step (at
// its commit) and hold everyone up while it writes and syncs the file.
class OffLockCheckpoints {
 public:
  // Takes the checkpoints off db (call under the store's lock); taken counts
  // the store's takers while they are off.
  OffLockCheckpoints(sqlite3* db, int& taken) : db_(db), taken_(taken) {
    const char* file = sqlite3_db_filename(db, "main");
    if (file == nullptr || *file == '\0') return;
    if (sqlite3_open_v2(file, &helper_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(helper_);
      helper_ = nullptr;
      return;
    }
    sqlite3_busy_timeout(helper_, 5000);
    // A connection learns that the file has a log when it first reads it;
    // until then a checkpoint request does nothing.
    if (sqlite3_exec(helper_, "PRAGMA journal_mode", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(helper_);
      helper_ = nullptr;
      return;
    }
    sqlite3_wal_hook(db_, &OffLockCheckpoints::on_commit, this);
    ++taken_;
  }
  OffLockCheckpoints(const OffLockCheckpoints&) = delete;
  OffLockCheckpoints& operator=(const OffLockCheckpoints&) = delete;
  // Gives the checkpoints back to db (call under the store's lock).
  void restore() {
    if (helper_ == nullptr || restored_) return;
    sqlite3_wal_autocheckpoint(db_, kPages);
    --taken_;
    restored_ = true;
  }
  ~OffLockCheckpoints() {
    if (helper_ != nullptr) sqlite3_close_v2(helper_);
  }
  // Without the lock: copies the log back once it has grown past SQLite's own
  // threshold. A busy or failing checkpoint is left for a later one.
  void run_if_due() {
    if (helper_ == nullptr || log_pages_.load(std::memory_order_relaxed) < kPages) return;
    sqlite3_wal_checkpoint_v2(helper_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    log_pages_.store(0, std::memory_order_relaxed);
  }

 private:
  static constexpr int kPages = 1000;  // SQLite's default automatic checkpoint
  static int on_commit(void* self, sqlite3*, const char*, int pages) {
    static_cast<OffLockCheckpoints*>(self)->log_pages_.store(pages, std::memory_order_relaxed);
    return SQLITE_OK;
  }
  sqlite3* db_;
  int& taken_;
  sqlite3* helper_ = nullptr;
  bool restored_ = false;
  // Written at every commit on the connection (whichever thread holds the
  // lock then), read after the lock by the stepping thread.
  std::atomic<int> log_pages_{0};
};

}  // namespace

// Runs each(db, id) for the ids in order, in short transactions under the
// lock: a list of thousands would otherwise hold the store for seconds (one
// commit per statement), and every other call would wait that long. A step
// takes ids until it has run about kStepBudget, commits, and lets the lock go
// to the calls waiting for it before the next step. `each` answers an error to
// end the list at once: what the earlier ids changed stays (the step commits
// it, as one statement after the other would have), and the error is answered.
template <class Each>
DbResult<void> MailDb::write_in_steps(const std::vector<std::string>& ids, Each&& each) {
  constexpr auto kStepBudget = std::chrono::milliseconds(10);
  std::optional<OffLockCheckpoints> checkpoints;
  std::size_t next = 0;
  std::string failure;
  bool restored = false;
  while (next < ids.size() && failure.empty()) {
    {
      auto lock = lock_conn();
      if (!lock) {
        failure = std::move(lock).error();
        break;
      }
      sqlite3* db = lock->raw();
      if (!checkpoints) checkpoints.emplace(db, log_copies_taken_);
      if (auto b = internal::exec(db, "BEGIN DEFERRED"); !b) {
        failure = std::move(b).error();
      } else {
        const auto started = std::chrono::steady_clock::now();
        do {
          if (auto r = each(db, ids[next]); !r) failure = std::move(r).error();
          ++next;
        } while (failure.empty() && next < ids.size() && std::chrono::steady_clock::now() - started < kStepBudget);
        // A failed statement undoes only itself; some failures (a full disk)
        // end the transaction, and then the step's changes are gone with it.
        if (sqlite3_get_autocommit(db) == 0) {
          if (auto c = internal::exec(db, "COMMIT"); !c) {
            if (failure.empty()) failure = std::move(c).error();
            if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
          }
        }
      }
      if (!failure.empty() || next >= ids.size()) {
        checkpoints->restore();
        restored = true;
      }
    }
    if (!failure.empty()) break;
    checkpoints->run_if_due();
    if (next < ids.size()) let_waiters_in();
  }
  if (checkpoints && !restored) {
    // Only after a failed lock, i.e. a poisoned handle: its connection is no
    // longer used, but the hook must not outlive this call.
    auto guard = conn_.lock();
    checkpoints->restore();
  }
  if (!failure.empty()) return util::err(std::move(failure));
  return util::ok_void;
}

namespace {

// Runs change() for one message with, when `keep` is given, its server
// operation kept first (it reads where the message is before the change): the
// two are written together or not at all.
template <class Change>
R<void> with_kept(sqlite3* db, const std::string& id, const ServerOpRequest* keep, std::int64_t now, Change&& change) {
  if (keep == nullptr) return change();
  if (auto b = internal::exec(db, "SAVEPOINT kept_op"); !b) return b;
  auto r = internal::keep_server_op(db, id, *keep, now);
  if (r) r = change();
  if (!r) {
    sqlite3_exec(db, "ROLLBACK TO kept_op", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "RELEASE kept_op", nullptr, nullptr, nullptr);
    return r;
  }
  return internal::exec(db, "RELEASE kept_op");
}

// Sets one flag column (the statement's ?2) on one message and notes its
// server target; shared by read state and star.
R<void> set_flag(sqlite3* db, const std::string& id, const char* sql, bool value, std::int64_t now,
                 std::vector<ServerTarget>& out, const ServerOpRequest* keep) {
  if (auto t = target_of(db, id)) out.push_back(std::move(*t));
  return with_kept(db, id, keep, now, [&]() -> R<void> {
    auto r = run_for_id(db, sql, id, [&](Stmt& s) { s.bind_bool(2, value).bind_int(3, now); });
    if (!r) return util::err(std::move(r).error());
    return util::ok_void;
  });
}

}  // namespace

DbResult<std::vector<ServerTarget>> MailDb::mark_messages_read(const std::vector<std::string>& message_ids,
                                                               bool read, const ServerOpRequest* keep) {
  const std::int64_t now = util::now_unix();
  std::vector<ServerTarget> out;
  auto r = write_in_steps(message_ids, [&](sqlite3* db, const std::string& id) {
    return set_flag(db, id, "UPDATE messages SET is_unread = ?2, updated_at = ?3 WHERE id = ?1", !read, now, out, keep);
  });
  if (!r) return util::err(std::move(r).error());
  if (auto c = recompute_folder_counts(std::nullopt); !c) return util::err(std::move(c).error());
  return out;
}

DbResult<std::vector<ServerTarget>> MailDb::toggle_messages_star(const std::vector<std::string>& message_ids,
                                                                 bool starred, const ServerOpRequest* keep) {
  const std::int64_t now = util::now_unix();
  std::vector<ServerTarget> out;
  auto r = write_in_steps(message_ids, [&](sqlite3* db, const std::string& id) {
    return set_flag(db, id, "UPDATE messages SET is_starred = ?2, updated_at = ?3 WHERE id = ?1", starred, now, out, keep);
  });
  if (!r) return util::err(std::move(r).error());
  return out;
}

DbResult<std::vector<ServerTarget>> MailDb::delete_messages_permanent(const std::vector<std::string>& message_ids,
                                                                     const ServerOpRequest* keep) {
  const std::int64_t now = util::now_unix();
  std::vector<ServerTarget> out;
  auto r = write_in_steps(message_ids, [&](sqlite3* db, const std::string& id) -> R<void> {
    if (auto t = target_of(db, id)) out.push_back(std::move(*t));
    return with_kept(db, id, keep, now, [&]() -> R<void> {
    auto none = [](Stmt&) {};
    if (auto d = run_for_id(db, "DELETE FROM messages WHERE id = ?1", id, none); !d) return util::err(std::move(d).error());
    // A local draft is shown in the drafts view under its own id.
    if (auto d = run_for_id(db, "DELETE FROM drafts WHERE id = ?1", id, none); !d) return util::err(std::move(d).error());
    return util::ok_void;
    });
  });
  if (!r) return util::err(std::move(r).error());
  if (auto c = recompute_folder_counts(std::nullopt); !c) return util::err(std::move(c).error());
  return out;
}

DbResult<std::vector<ServerTarget>> MailDb::move_messages_local(const std::vector<std::string>& message_ids,
                                                                std::string_view target_folder_id,
                                                                const ServerOpRequest* keep) {
  const std::int64_t now = util::now_unix();
  const std::string target(target_folder_id);
  std::vector<ServerTarget> out;
  // Each provisional UID is computed and written under one hold of the lock,
  // so two moves into one folder never compute the same one.
  auto r = write_in_steps(message_ids, [&](sqlite3* db, const std::string& id) -> R<void> {
    auto t = target_of(db, id);
    if (!t) return util::ok_void;
    out.push_back(std::move(*t));
    return with_kept(db, id, keep, now, [&]() -> R<void> {
    // One below the lowest provisional UID of the target folder, -1 for the first.
    std::int64_t provisional = -1;
    if (auto st = Stmt::prepare(db, "SELECT MIN(imap_uid) FROM messages WHERE folder_id = ?1 AND imap_uid < 0")) {
      st->bind_text(1, target);
      auto row = st->step();
      if (row && *row && sqlite3_column_type(st->raw(), 0) == SQLITE_INTEGER) {
        const std::int64_t lowest = st->int64(0);
        if (lowest > std::numeric_limits<std::int64_t>::min()) provisional = lowest - 1;
      }
    }
    auto u = run_for_id(db, "UPDATE messages SET folder_id = ?2, imap_uid = ?3, updated_at = ?4 WHERE id = ?1", id,
                        [&](Stmt& s) { s.bind_text(2, target).bind_int(3, provisional).bind_int(4, now); });
    if (!u) return util::err(std::move(u).error());
    return util::ok_void;
    });
  });
  if (!r) return util::err(std::move(r).error());
  if (auto c = recompute_folder_counts(std::nullopt); !c) return util::err(std::move(c).error());
  return out;
}

DbResult<std::uint64_t> MailDb::prune_rolling_cache(std::int64_t now, std::uint32_t days) {
  std::int64_t cutoff = 0;
  if (__builtin_sub_overflow(now, static_cast<std::int64_t>(days) * 86400, &cutoff))
    cutoff = std::numeric_limits<std::int64_t>::min();
  // Deleting a message also takes its words out of the full-text index and
  // overwrites the freed pages, about a millisecond a message: one statement
  // for a whole window would hold the store for many seconds. The rows go in
  // short transactions instead, each sized to take about kChunkBudget (a busy
  // machine can make one take a few times longer), oldest first, with the lock
  // let go between them so that the calls waiting for it run first.
  constexpr auto kChunkBudget = std::chrono::milliseconds(10);
  constexpr std::int64_t kMaxChunk = 2000;
  std::int64_t chunk = 8;
  // Each step starts at the newest time the previous one deleted: older rows
  // that are left are kept ones, not read again.
  std::int64_t from = std::numeric_limits<std::int64_t>::min();
  std::uint64_t deleted = 0;
  std::string failure;
  std::optional<OffLockCheckpoints> checkpoints;
  bool restored = false;
  for (;;) {
    std::int64_t gone = 0;
    const auto started = std::chrono::steady_clock::now();
    {
      auto lock = lock_conn();
      if (!lock) {
        failure = std::move(lock).error();
        break;
      }
      sqlite3* db = lock->raw();
      if (!checkpoints) checkpoints.emplace(db, log_copies_taken_);
      auto r = internal::with_transaction(db, [&]() -> R<std::int64_t> {
        auto st = lock->statements().get(
            db,
            "DELETE FROM messages WHERE rowid IN (SELECT rowid FROM messages WHERE received_at < ?1 "
            "AND received_at >= ?3 AND is_pinned = 0 AND is_starred = 0 "
            "AND folder_id NOT IN (SELECT id FROM folders WHERE special_use = 'drafts') "
            "ORDER BY received_at LIMIT ?2) RETURNING received_at");
        if (!st) return util::err(st.error());
        (*st)->bind_int(1, cutoff).bind_int(2, chunk).bind_int(3, from);
        std::int64_t rows = 0;
        for (;;) {
          auto row = (*st)->step();
          if (!row) return util::err(std::move(row).error());
          if (!*row) break;
          from = std::max(from, (*st)->int64(0));
          ++rows;
        }
        return rows;
      });
      if (!r) {
        failure = std::move(r).error();
      } else {
        gone = *r;
      }
      if (!r || gone < chunk) {
        checkpoints->restore();
        restored = true;
      }
    }
    if (!failure.empty()) break;
    deleted += static_cast<std::uint64_t>(gone);
    checkpoints->run_if_due();
    if (gone < chunk) break;
    const auto took = std::chrono::steady_clock::now() - started;
    const double ratio = std::chrono::duration<double>(kChunkBudget) / std::max(took, decltype(took)(1));
    std::int64_t next = static_cast<std::int64_t>(static_cast<double>(chunk) * std::min(ratio, 1.25));
    if (ratio > 1 && next == chunk) ++next;
    chunk = std::clamp<std::int64_t>(next, 1, kMaxChunk);
    let_waiters_in();
  }
  if (checkpoints && !restored) {
    // Only after a failed lock, i.e. a poisoned handle: its connection is no
    // longer used, but the hook must not outlive this call.
    auto guard = conn_.lock();
    checkpoints->restore();
  }
  // The counters follow whatever went, also when a later chunk failed.
  if (deleted > 0) {
    if (auto c = recompute_folder_counts(std::nullopt); !c && failure.empty()) failure = std::move(c).error();
  }
  if (!failure.empty()) return util::err(std::move(failure));
  return deleted;
}

DbResult<void> MailDb::set_message_kesto_status(std::string_view message_id, std::string_view status,
                                                const std::optional<std::string>& document_id) {
  const std::int64_t now = util::now_unix();
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  auto st = Stmt::prepare(lock->raw(),
                          "UPDATE messages SET kesto_status = ?2, kesto_document_id = ?3, updated_at = ?4 WHERE id = ?1");
  if (!st) return util::err(st.error());
  st->bind_text(1, message_id).bind_text(2, status).bind_opt_text(3, document_id).bind_int(4, now);
  return st->run();
}

DbResult<void> MailDb::update_message_html_remote_images(std::string_view message_id, std::string_view html,
                                                         bool allowed) {
  const std::int64_t now = util::now_unix();
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  auto st = Stmt::prepare(lock->raw(),
                          "UPDATE messages SET body_html_sanitized = ?2, remote_images_allowed = ?3, updated_at = ?4 "
                          "WHERE id = ?1");
  if (!st) return util::err(st.error());
  st->bind_text(1, message_id).bind_text(2, html).bind_bool(3, allowed).bind_int(4, now);
  return st->run();
}

}  // namespace mail_v2::db
