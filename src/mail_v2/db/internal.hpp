// Helpers for the implementation of MailDb's methods. Include from the store's
// .cpp files only (it pulls in sqlite3.h and nlohmann/json).
//
// Shape of every method:
//   1. Work that needs no database first: trim and check arguments (a failed
//      check returns its French text before any lock), build JSON texts of lists,
//      make ids (util::uuid_v4 / uuid_v7), read the clock (util::now_unix).
//   2. auto lock = lock_conn(); if (!lock) return util::err(std::move(lock).error());
//      exactly once; sqlite3* db = lock->raw();
//   3. Statements with numbered parameters (?1, ?2 ...), bound by number. Most
//      are prepared at each call (Stmt::prepare); the ones the synchronisation
//      runs per message come from the handle's cache (lock->cached(sql)), which
//      hands a statement back reset and unbound when the caller is done.
//   4. Map rows with the column readers of Stmt; check st.ok() after mapping a row.
//   5. The lock goes when the guard goes. A method that ends by running another
//      method (a recount after a save) lets its guard go first: wrap the locked
//      part in a block or a lambda. Routines that run under their caller's lock
//      take the caller's sqlite3* and never lock.
//
// Column conventions:
//   id          UUID text (canonical, lower case), read back unchanged
//   time        signed 64-bit Unix seconds (util::now_unix())
//   flag        1 / 0; read: true when not zero (Stmt::flag)
//   IMAP UID    signed 64-bit; read as u32 where any value below 1 reads as 0 (Stmt::uid)
//   list        compact JSON (list_json); "[]" when it cannot be written; read with
//               Stmt::json_list: text that is not such a list reads as an empty list
//   optional    NULL when absent (bind_opt_text / bind_opt_int, opt_text / opt_int)
//
// Errors: an SQLite failure is SQLite's own message, or "Error code {extended}:
// {description}" when there is none (sqlite_text). Where a method has a French
// phrase for a failure, its text is that phrase, " : " and the SQLite text.
// Reading failures (no row where one is required, a value of the wrong type) are
// English texts naming the column.
//
// Transactions: only upsert_message, reset_folder_for_uidvalidity,
// claim_next_due_outbox and upsert_signature (and the operations the store adds
// to keep several writes whole) use with_transaction; every other write is one
// autocommit statement.
//
// Never run VACUUM on a store: messages_fts is keyed on the implicit rowid of
// messages, which VACUUM may renumber.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core_v2/db.hpp"
#include "mail_v2/db/mail_db.hpp"
#include "mail_v2/db/word_lists.hpp"
#include "util/json_record.hpp"

namespace mail_v2::db::internal {

template <class T>
using R = util::Result<T, std::string>;

// SQLite's text for a failed call on db with result code rc.
inline std::string sqlite_text(sqlite3* db, int rc) { return core_v2::db::sqlite_error_text(db, rc); }

// Runs one or more statements without parameters (sqlite3_exec).
R<void> exec(sqlite3* db, const char* sql);

// A prepared statement. Binding errors are remembered and reported by the next
// step()/run(); column reading errors are remembered and reported by ok()/error().
class Stmt {
 public:
  static R<Stmt> prepare(sqlite3* db, std::string_view sql);
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Parameters by number: ?1 is 1.
  Stmt& bind_int(int i, std::int64_t v);
  Stmt& bind_bool(int i, bool v);
  Stmt& bind_text(int i, std::string_view v);
  // bind_text without copying the text, for long ones (message bodies): v must
  // stay as it is until the statement is reset or cleared, or the parameter
  // bound again (a borrowed Cached statement is cleared when given back).
  Stmt& bind_text_ref(int i, std::string_view v);
  Stmt& bind_opt_text_ref(int i, const std::optional<std::string>& v);
  Stmt& bind_null(int i);
  Stmt& bind_opt_text(int i, const std::optional<std::string>& v);
  Stmt& bind_opt_int(int i, const std::optional<std::int64_t>& v);
  Stmt& bind_double(int i, double v);

  // true: a row is ready; false: done.
  R<bool> step();
  // Steps until done (rows are skipped); for INSERT, UPDATE, DELETE.
  R<void> run();
  // Rows changed by the last run of this statement's connection.
  std::int64_t changes() const;
  // Back to the start, keeping the bindings.
  void reset();
  // Back to the start with every parameter unbound and no error remembered.
  void clear();

  // Column readers (index from 0). A NULL or a value of another type where the
  // reader needs one is recorded as an error and gives the type's default.
  std::string text(int i);
  std::optional<std::string> opt_text(int i);
  std::int64_t int64(int i);
  std::optional<std::int64_t> opt_int(int i);
  bool flag(int i);
  double real(int i);
  // A stored IMAP UID or UIDVALIDITY: values below 1 (or above u32) read as 0.
  std::uint32_t uid(int i);
  // A size that cannot be negative: a negative value reads as 0.
  std::uint64_t size(int i);
  // An integer that must fit the narrower type T (ports, day counts).
  template <class T>
  T int_as(int i) {
    std::int64_t v = int64(i);
    if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
    {
      column_error(i, "Integer " + std::to_string(v) + " out of range");
      return T{};
    }
    return static_cast<T>(v);
  }
  // A JSON list column; unreadable text (or NULL) is an empty list.
  template <class T>
  std::vector<T> json_list(int i) {
    auto t = opt_text(i);
    if (!t) return {};
    auto parsed = util::from_json_text<std::vector<T>>(*t);
    if (!parsed) return {};
    return std::move(*parsed);
  }

  bool ok() const { return col_error_.empty(); }
  const std::string& error() const { return col_error_; }
  sqlite3_stmt* raw() { return st_; }

 private:
  Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  void bound(int rc);
  void column_error(int i, const std::string& what);
  void wrong_type(int i);
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  std::string bind_error_;
  std::string col_error_;
};

// A statement borrowed from a StmtCache: reset, with its bindings and errors
// cleared, when the borrower lets it go, so it holds no read snapshot open. Do
// not borrow the same statement twice at once.
class Cached {
 public:
  explicit Cached(Stmt* st) : st_(st) {}
  Cached(Cached&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
  Cached& operator=(Cached&&) = delete;
  ~Cached() {
    if (st_ != nullptr) st_->clear();
  }
  Stmt& operator*() { return *st_; }
  Stmt* operator->() { return st_; }

 private:
  Stmt* st_;
};

// Statements kept prepared, keyed by their SQL text: the handle keeps one for
// the life of its connection (ConnGuard::statements()), used only under the
// store's lock like the connection itself.
class StmtCache {
 public:
  // The statement, prepared on first use.
  R<Cached> get(sqlite3* db, std::string_view sql);

 private:
  // Looked up by the SQL's view: a look-up copies no text.
  struct SqlHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view sql) const noexcept { return std::hash<std::string_view>{}(sql); }
  };
  std::unordered_map<std::string, std::unique_ptr<Stmt>, SqlHash, std::equal_to<>> stmts_;
};

// Compact JSON text of a list; "[]" when it cannot be written.
template <class T>
std::string list_json(const std::vector<T>& items) {
  try {
    return util::to_json_text(items);
  } catch (...) {
    return "[]";
  }
}

// Collects every row through map(Stmt&) -> T.
template <class T, class Map>
R<std::vector<T>> collect(Stmt& st, Map&& map) {
  std::vector<T> out;
  for (;;) {
    auto row = st.step();
    if (!row) return util::err(std::move(row).error());
    if (!*row) break;
    T v = map(st);
    if (!st.ok()) return util::err(st.error());
    out.push_back(std::move(v));
  }
  return out;
}

// The first row through map(Stmt&) -> T, or none when there is no row.
template <class T, class Map>
R<std::optional<T>> first_row(Stmt& st, Map&& map) {
  auto row = st.step();
  if (!row) return util::err(std::move(row).error());
  if (!*row) return std::optional<T>();
  T v = map(st);
  if (!st.ok()) return util::err(st.error());
  return std::optional<T>(std::move(v));
}

// The text of a query that had to yield a row and yielded none.
inline std::string no_row_text() { return "Query returned no rows"; }

// Runs body() -> R<T> between "BEGIN DEFERRED" and "COMMIT". On a failure inside,
// a failed COMMIT or an exception, rolls back when a transaction is still open (a
// failed rollback is ignored) and returns the error (or rethrows).
template <class Body>
auto with_transaction(sqlite3* db, Body&& body) -> decltype(body()) {
  struct Rollback {
    sqlite3* db;
    bool armed = true;
    ~Rollback() {
      if (armed && sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  };
  if (auto b = exec(db, "BEGIN DEFERRED"); !b) return util::err(std::move(b).error());
  Rollback guard{db};
  auto result = body();
  if (!result) return result;  // guard rolls back
  if (auto c = exec(db, "COMMIT"); !c) return util::err(std::move(c).error());
  guard.armed = false;
  return result;
}

// While it lives, every commit on the connection returns only once the log
// holds it on disk (PRAGMA synchronous = FULL); it goes back to NORMAL after.
// For writes the servers cannot give back (the outbox, drafts, settings,
// rules, signatures, contacts): under NORMAL a commit in the write-ahead log
// reaches the disk only at the next checkpoint, so a power cut after the
// command answered could lose it. Synchronised mail stays lazy: the server
// still holds it. Create it under the store's lock, outside any transaction.
class DurableCommits {
 public:
  explicit DurableCommits(sqlite3* db) : db_(db) { (void)exec(db_, "PRAGMA synchronous = FULL"); }
  ~DurableCommits() { (void)exec(db_, "PRAGMA synchronous = NORMAL"); }
  DurableCommits(const DurableCommits&) = delete;
  DurableCommits& operator=(const DurableCommits&) = delete;

 private:
  sqlite3* db_;
};

// Copies the write-ahead log back into the database file on a connection and
// a thread of its own, beside the writer's next transactions (for
// BackgroundCheckpoints and the batch entry point). While taken, the store's
// connection only records the log's size at each commit, instead of copying
// back inside the commit that crosses SQLite's threshold (which writes and
// syncs the file while the writer and the store's lock wait).
class LogCopier {
 public:
  // None for a store without a file, or when its connection or thread cannot
  // be had (the store then keeps its own checkpoints).
  static std::unique_ptr<LogCopier> open(sqlite3* main);
  // Ends the copy under way. Give the checkpoints back first.
  ~LogCopier();
  LogCopier(const LogCopier&) = delete;
  LogCopier& operator=(const LogCopier&) = delete;

  // Under the store's lock: from now on the connection's commits record the
  // log's size for this copier (take), or copy back themselves again past
  // SQLite's threshold (give_back).
  void take(sqlite3* main);
  static void give_back(sqlite3* main);
  // After a commit made while taken, without the store's lock: past SQLite's
  // threshold, has the helper copy the log back. Should the log reach sixteen
  // times that (the helper did not keep up), waits for its copy and for a
  // copy of the rest, the store's lock free, so that the next transaction
  // starts the log again from the top: the log stays within some 64 MB.
  // `run`: for a run of batches (BackgroundCheckpoints), which asks for the
  // copy from a larger log.
  void after_commit(const MailDb& store, bool run = false);
  // Without waiting, has the helper copy the log back when it holds SQLite's
  // usual threshold or more.
  void ask_for_copy();
  // Returns once no copy is under way or asked for.
  void wait_idle();

 private:
  struct State;
  explicit LogCopier(std::unique_ptr<State> state);
  static int on_commit(void* self, sqlite3*, const char*, int pages);
  std::unique_ptr<State> state_;
};

// Registers the SQL functions the search uses on a store's connection:
// pm_casefold(text), the Unicode case-folded form of a text.
R<void> register_search_functions(sqlite3* db);
// Replaces the connection's unicode61 tokenizer, before the full-text index is
// opened on it, by one giving the same tokens with a shorter path for ASCII
// words (db_tokenizer.cpp).
R<void> register_fast_tokenizer(sqlite3* db, fts5_api* fts5);

// The FTS5 interface of a connection, handed out through a pointer bound to
// SELECT fts5(?1) (null when FTS5 is missing or too old).
fts5_api* fts5_of(sqlite3* db);

// The positions of an FTS5 position list from `a`, where a varint starts, to
// `end` (column changes not counted), read on its bytes (db_search.cpp).
int count_positions(const unsigned char* a, const unsigned char* end);

// The reads of every indexed word that starts with `token` (`words`, in the
// index's order, with the rows holding each), the costliest first: the words
// of `large_rows` rows or more alone, each smaller one with the others under
// the shortest prefix of it, longer than the token, that no large word starts
// with, when `cuts_back(prefix)` (the prefix is a token of its own), else
// alone. Every word is read once.
std::vector<WordRead> plan_word_reads(const std::string& token, const std::vector<std::string>& words,
                                      const std::vector<std::int64_t>& rows, std::int64_t large_rows,
                                      const std::function<bool(const std::string&)>& cuts_back);

// The index's whole vocabulary with the rows holding each word, listed on
// `conns` at once (db_search.cpp): each connection must be in a read
// transaction of its own, and none of them used elsewhere meanwhile. None
// when the connections do not all read the same state of the index (a commit
// came between their transactions' beginnings); an error when `stop` or
// `stop_too` (either may be null) was set or the deadline passed.
R<std::shared_ptr<WordLists::Vocabulary>> list_vocabulary(const std::vector<sqlite3*>& conns,
                                                          const std::atomic<bool>* stop,
                                                          const std::atomic<bool>* stop_too,
                                                          std::chrono::steady_clock::time_point deadline);

// Takes from the system, once, the arrays a search of a short prefix fills
// for every row of a rowid range of `rows` (db_search.cpp: the walk by words'
// counters of each of `connections`, the ranking's arrays) and keeps them for
// the searches, so that the first such search does not fault their pages in.
void ready_search_arrays(std::size_t rows, std::size_t connections);

// Keeps the server operation of a change about to be made to the message (call
// before the change, inside its transaction): after the message's earlier kept
// operations when it has some, else at its UID when it has one; a message the
// server does not know gets none.
R<void> keep_server_op(sqlite3* db, const std::string& message_id, const ServerOpRequest& request, std::int64_t now);

// Integer form of a flag for binding.
inline std::int64_t flag_int(bool b) { return b ? 1 : 0; }

}  // namespace mail_v2::db::internal
