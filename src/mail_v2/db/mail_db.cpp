#include "mail_v2/db/mail_db.hpp"

#include <algorithm>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "mail_v2/db/internal.hpp"
#include "mail_v2/db/schema.hpp"
#include "mail_v2/db/word_lists.hpp"

namespace mail_v2::db {

namespace internal {

// Read-only connections to one store file, opened when first needed and kept
// for the life of the handle. Each is used by one read at a time; a read that
// finds them all busy waits for one (superseded searches give theirs back
// within milliseconds, see search_messages).
class ReaderPool {
 public:
  explicit ReaderPool(std::string file) : file_(std::move(file)) {}
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;
  ~ReaderPool() {
    for (sqlite3* db : idle_) sqlite3_close_v2(db);
  }

  // A free connection; nullptr when none can be opened.
  sqlite3* take() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (!idle_.empty()) {
        sqlite3* db = idle_.back();
        idle_.pop_back();
        return db;
      }
      if (opened_ < kMax) return open_counted(lk);
      cv_.wait(lk);
    }
  }

  // A connection without waiting, only while another one stays free for the
  // reads that come meanwhile (idle, or not opened yet); nullptr otherwise.
  sqlite3* take_spare() {
    std::unique_lock<std::mutex> lk(mu_);
    if (idle_.size() + static_cast<std::size_t>(kMax - opened_) < 2) return nullptr;
    if (!idle_.empty()) {
      sqlite3* db = idle_.back();
      idle_.pop_back();
      return db;
    }
    return open_counted(lk);
  }

  void give_back(sqlite3* db) {
    {
      std::lock_guard<std::mutex> g(mu_);
      idle_.push_back(db);
    }
    cv_.notify_one();
  }

  // A reader configured as the pool's, outside the pool (nullptr when it
  // cannot be opened): adopt() gives it to the pool, or it is closed.
  sqlite3* open_outside() const { return open_reader(); }

  // Takes a reader opened outside the pool as one of its idle connections,
  // while the pool has room for it; false otherwise (the caller closes it).
  bool adopt(sqlite3* db) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (opened_ >= kMax) return false;
      ++opened_;
      idle_.push_back(db);
    }
    cv_.notify_one();
    return true;
  }

 private:
  static constexpr int kMax = 4;

  // Opens one more connection, counted before the pool's lock (held by lk) is
  // let go for the opening; a failed opening gives its place back.
  sqlite3* open_counted(std::unique_lock<std::mutex>& lk) {
    ++opened_;
    lk.unlock();
    sqlite3* db = open_reader();
    if (db == nullptr) {
      lk.lock();
      --opened_;
      cv_.notify_one();
    }
    return db;
  }

  // Each reader keeps a page cache of up to 32,000 KiB, filled only as pages
  // are read. On a store of some 300,000 messages a search of whole words
  // reads more pages than 16,000 KiB hold: every call fetched 3,500-6,100
  // pages of 4 KiB again from the system, with 32,000 KiB 100-300. The four
  // readers hold at most about 128 MB, and only on stores large enough to fill
  // them. The file is read, not mapped: a mapped file that shrinks or fails to
  // read under the process raises a signal that ends it, where a read answers
  // an error.
  sqlite3* open_reader() const {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
        sqlite3_exec(db,
                     "PRAGMA busy_timeout = 5000; PRAGMA temp_store = MEMORY; PRAGMA cache_size = -32000;",
                     nullptr, nullptr, nullptr) != SQLITE_OK ||
        !register_search_functions(db)) {
      sqlite3_close_v2(db);
      return nullptr;
    }
    return db;
  }

  const std::string file_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<sqlite3*> idle_;
  int opened_ = 0;
};

// Lists the index's vocabulary once, in the background, once the store has
// gone kSearchWarmupDelay without a commit (MailDb::warm_word_lists): the
// first search of a short prefix then finds its words listed and its
// connections' page caches already allocated. A store being written (a
// synchronisation storing its batches) is left alone: the listing's read
// transactions would keep the log from being copied back past them, and what
// it lists would be out of date at the next commit. A commit during the
// listing stops it, and it waits for a quiet store again. Its thread runs at
// the lowest priority (nice 19), so that it takes little CPU from the
// program's work while still ending promptly when stopped; destroying it stops
// the listing at its next progress check.
class SearchWarmup {
 public:
  SearchWarmup(const MailDb& db, std::chrono::milliseconds delay) : thread_([this, &db, delay] { run(db, delay); }) {}
  SearchWarmup(const SearchWarmup&) = delete;
  SearchWarmup& operator=(const SearchWarmup&) = delete;
  ~SearchWarmup() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_.store(true, std::memory_order_relaxed);
    }
    cv_.notify_all();
    thread_.join();
  }

  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return done_; });
  }

 private:
  void run(const MailDb& db, std::chrono::milliseconds delay) {
    // The connections' threads the listing starts inherit the priority.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
    for (;;) {
      {
        std::unique_lock<std::mutex> lk(mu_);
        db.commit_seen_.store(false, std::memory_order_relaxed);
        if (cv_.wait_for(lk, delay, [&] { return stop_.load(std::memory_order_relaxed); })) break;
      }
      if (db.commit_seen_.load(std::memory_order_relaxed)) continue;
      auto kept = db.warm_word_lists(&stop_);
      if (kept && *kept) break;
      // Stopped by a commit, or a commit came between the connections'
      // beginnings: wait for a quiet store again. Any other failure ends it.
      if (!db.commit_seen_.load(std::memory_order_relaxed)) break;
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stop_{false};
  bool done_ = false;
  std::thread thread_;  // last: started once the rest is made
};

}  // namespace internal

MailDb::MailDb(core_v2::db::Connection conn)
    : conn_(std::move(conn)),
      stmts_(std::make_unique<internal::StmtCache>()),
      word_lists_(std::make_unique<internal::WordLists>()) {
  // Only fails when out of memory; the searches that need the function then
  // answer SQLite's "no such function" text.
  auto lock = conn_.lock();
  if (lock->get() != nullptr) {
    (void)internal::register_search_functions(lock->get());
    // Every write to the store commits on this connection (see
    // begin_read_helpers): the background listing of the index's words
    // gives way to them.
    sqlite3_commit_hook(
        lock->get(),
        [](void* seen) -> int {
          static_cast<std::atomic<bool>*>(seen)->store(true, std::memory_order_relaxed);
          return 0;
        },
        &commit_seen_);
    // A temporary or in-memory store has no file name: its reads take the lock.
    const char* file = sqlite3_db_filename(lock->get(), "main");
    if (file != nullptr && *file != '\0') readers_ = std::make_unique<internal::ReaderPool>(file);
  }
}

MailDb::~MailDb() { search_warmup_.reset(); }

DbResult<bool> MailDb::warm_word_lists(const std::atomic<bool>* stop) const {
  if (!readers_) return false;
  // Set by the store's connection at each commit from here on: the listing
  // stops at its next progress check.
  commit_seen_.store(false, std::memory_order_relaxed);
  // As many connections as a search reads on.
  const std::size_t wanted = 1 + std::max<std::size_t>(search_helpers_.load(std::memory_order_relaxed), 2);
  std::vector<sqlite3*> conns;
  const auto close_all = [&] {
    for (sqlite3* c : conns) {
      sqlite3_progress_handler(c, 0, nullptr, nullptr);
      if (sqlite3_get_autocommit(c) == 0) sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
      // Their page caches are allocated and filled: the pool's searches take them.
      if (!readers_->adopt(c)) sqlite3_close_v2(c);
    }
    conns.clear();
  };
  for (std::size_t i = 0; i < wanted; ++i) {
    sqlite3* c = readers_->open_outside();
    if (c == nullptr) break;
    conns.push_back(c);
    if (sqlite3_exec(c, "BEGIN DEFERRED; SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
      close_all();
      return util::err(std::string("the store could not be read"));
    }
  }
  // Its read transactions keep the log from being copied back past them:
  // the listing gives up rather than hold them long (at 100,000 messages it
  // takes about a second on otherwise idle cores).
  auto v = internal::list_vocabulary(conns, stop, &commit_seen_,
                                     std::chrono::steady_clock::now() + std::chrono::seconds(10));
  close_all();
  if (!v) return util::err(std::move(v).error());
  if (!*v) return false;
  const std::size_t rows = (*v)->sizes.size();
  word_lists_->keep_vocabulary(std::move(*v));
  internal::ready_search_arrays(rows, wanted);
  return word_lists_->has_vocabulary();
}

void MailDb::start_search_warmup(std::chrono::milliseconds delay) {
  if (readers_ && !search_warmup_) search_warmup_ = std::make_unique<internal::SearchWarmup>(*this, delay);
}

bool MailDb::wait_search_warmup(std::chrono::milliseconds timeout) const {
  return !search_warmup_ || search_warmup_->wait(timeout);
}

util::Result<std::shared_ptr<MailDb>, core_v2::db::DbError> MailDb::open(const std::filesystem::path& path) {
  // open_and_migrate's steps, with the store's functions and tokenizer
  // registered between them: a new store's index is opened as the schema is
  // made, and would keep SQLite's own unicode61 on this connection for as long
  // as it stays open (the same tokens, more slowly).
  if (auto order = core_v2::db::check_migration_order(mail_migrations()); !order)
    return util::err(std::move(order).error());
  auto conn = core_v2::db::open_db(path);
  if (!conn) return util::err(std::move(conn).error());
  (void)internal::register_search_functions(conn->get());  // as the constructor: only fails out of memory
  auto reached = core_v2::db::run_migrations(*conn, mail_migrations());
  if (!reached) return util::err(std::move(reached).error());  // conn closes here
  auto db = std::make_shared<MailDb>(std::move(*conn));
  db->start_search_warmup(kSearchWarmupDelay);
  return db;
}

DbResult<ConnGuard> MailDb::lock_conn() const {
  waiting_.fetch_add(1, std::memory_order_relaxed);
  auto g = conn_.lock();
  waiting_.fetch_sub(1, std::memory_order_relaxed);
  if (g.poisoned()) return util::err(std::string(kPoisonedLockText));  // g releases the mutex here
  return ConnGuard(std::move(g), stmts_.get());
}

DbResult<ReadGuard> MailDb::read_conn() const {
  if (conn_.poisoned_now()) return util::err(std::string(kPoisonedLockText));
  if (readers_) {
    if (sqlite3* db = readers_->take()) return ReadGuard(readers_.get(), db);
  }
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  return ReadGuard(std::move(*lock));
}

namespace {

// Opens a read transaction on a connection of the pool: BEGIN alone defers it
// to the first read, so a statement that reads the schema table takes it.
bool begin_read(sqlite3* db) {
  if (sqlite3_exec(db, "BEGIN DEFERRED; SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr, nullptr) == SQLITE_OK)
    return true;
  if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return false;
}

}  // namespace

// Why the connections read the same state of the store. Under the write-ahead
// log, a connection's read transaction sees the store as of the last commit
// made before it began, until it ends. Every write to the store goes through
// the store's connection under the store's lock, and every write transaction
// ends (commits or rolls back) before the lock is let go; the other
// connections that write (the checkpoints') only copy the log back into the
// file, which changes nothing a reader sees. So while this thread holds the
// lock no commit can happen: the transactions begun meanwhile all see the same
// last commit. The lock is only tried: when the writer holds it (a chunk being
// written) the search reads on one connection instead of waiting, and it is
// held for the few microseconds the transactions take to begin.
std::vector<ReadGuard> MailDb::begin_read_helpers(ReadGuard& primary, std::size_t wanted) const {
  std::vector<ReadGuard> helpers;
  wanted = std::min(wanted, search_helpers_.load(std::memory_order_relaxed));
  if (!readers_ || primary.pool_ == nullptr || wanted == 0 || sqlite3_get_autocommit(primary.raw()) == 0)
    return helpers;
  while (helpers.size() < wanted) {
    sqlite3* db = readers_->take_spare();
    if (db == nullptr) break;
    helpers.push_back(ReadGuard(readers_.get(), db));
  }
  if (helpers.empty()) return helpers;
  auto writer = conn_.try_lock();
  if (!writer || writer->poisoned()) {
    helpers.clear();
    return helpers;
  }
  bool begun = begin_read(primary.raw());
  for (auto& h : helpers) begun = begun && begin_read(h.raw());
  writer.reset();
  if (!begun) {
    // The guards roll back what began and give the connections back.
    if (sqlite3_get_autocommit(primary.raw()) == 0) sqlite3_exec(primary.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    helpers.clear();
  }
  return helpers;
}

ReadGuard::ReadGuard(ConnGuard writer) : writer_(std::move(writer)) { db_ = writer_->raw(); }

ReadGuard::ReadGuard(ReadGuard&& o) noexcept
    : pool_(std::exchange(o.pool_, nullptr)), db_(std::exchange(o.db_, nullptr)), writer_(std::move(o.writer_)) {
  o.writer_.reset();
}

ReadGuard::~ReadGuard() {
  if (db_ == nullptr) return;
  // The next read starts clean: no abandon check left behind, no read
  // transaction kept open (it would pin an old state of the store).
  sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  if (pool_ != nullptr) pool_->give_back(db_);
}

void MailDb::let_waiters_in() const {
  // A mutex lets the thread that just unlocked it take it again before a woken
  // waiter runs; waiting here, briefly, hands the store over instead.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  while (waiting_.load(std::memory_order_relaxed) > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

namespace internal {

R<void> exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return util::ok_void;
  const bool own_text = (rc & 0xff) != SQLITE_FULL && msg != nullptr && *msg != '\0';
  std::string text = own_text ? std::string(msg) : sqlite_text(db, rc);
  sqlite3_free(msg);
  return util::err(std::move(text));
}

R<Stmt> Stmt::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return util::err(sqlite_text(db, rc));
  }
  if (st == nullptr) return util::err(std::string("empty statement"));
  return Stmt(db, st);
}

Stmt::Stmt(Stmt&& o) noexcept
    : db_(o.db_), st_(std::exchange(o.st_, nullptr)), bind_error_(std::move(o.bind_error_)),
      col_error_(std::move(o.col_error_)) {}

Stmt::~Stmt() {
  if (st_ != nullptr) sqlite3_finalize(st_);
}

void Stmt::bound(int rc) {
  if (rc != SQLITE_OK && bind_error_.empty()) bind_error_ = sqlite_text(db_, rc);
}

Stmt& Stmt::bind_int(int i, std::int64_t v) {
  bound(sqlite3_bind_int64(st_, i, v));
  return *this;
}

Stmt& Stmt::bind_bool(int i, bool v) { return bind_int(i, v ? 1 : 0); }

Stmt& Stmt::bind_text(int i, std::string_view v) {
  bound(sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::bind_text_ref(int i, std::string_view v) {
  bound(sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::bind_opt_text_ref(int i, const std::optional<std::string>& v) {
  return v ? bind_text_ref(i, *v) : bind_null(i);
}

Stmt& Stmt::bind_null(int i) {
  bound(sqlite3_bind_null(st_, i));
  return *this;
}

Stmt& Stmt::bind_opt_text(int i, const std::optional<std::string>& v) {
  return v ? bind_text(i, *v) : bind_null(i);
}

Stmt& Stmt::bind_opt_int(int i, const std::optional<std::int64_t>& v) { return v ? bind_int(i, *v) : bind_null(i); }

Stmt& Stmt::bind_double(int i, double v) {
  bound(sqlite3_bind_double(st_, i, v));
  return *this;
}

R<bool> Stmt::step() {
  if (!bind_error_.empty()) return util::err(bind_error_);
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  std::string text = sqlite_text(db_, rc);
  sqlite3_reset(st_);
  return util::err(std::move(text));
}

R<void> Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return util::err(std::move(r).error());
    if (!*r) return util::ok_void;
  }
}

std::int64_t Stmt::changes() const { return sqlite3_changes64(db_); }

void Stmt::reset() {
  sqlite3_reset(st_);
  col_error_.clear();
}

void Stmt::clear() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  col_error_.clear();
  bind_error_.clear();
}

R<Cached> StmtCache::get(sqlite3* db, std::string_view sql) {
  auto it = stmts_.find(sql);
  if (it == stmts_.end()) {
    auto st = Stmt::prepare(db, sql);
    if (!st) return util::err(std::move(st).error());
    it = stmts_.emplace(std::string(sql), std::make_unique<Stmt>(std::move(*st))).first;
  }
  return Cached(it->second.get());
}

void Stmt::column_error(int i, const std::string& what) {
  if (!col_error_.empty()) return;
  const char* name = sqlite3_column_name(st_, i);
  col_error_ = what + " at index: " + std::to_string(i) + ", name: " + (name != nullptr ? name : "?");
}

namespace {
const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}
}  // namespace

void Stmt::wrong_type(int i) {
  column_error(i, std::string("Invalid column type ") + type_name(sqlite3_column_type(st_, i)));
}

std::string Stmt::text(int i) {
  if (sqlite3_column_type(st_, i) != SQLITE_TEXT) {
    wrong_type(i);
    return {};
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
  int n = sqlite3_column_bytes(st_, i);
  return p != nullptr ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::string> Stmt::opt_text(int i) {
  if (sqlite3_column_type(st_, i) == SQLITE_NULL) return std::nullopt;
  return text(i);
}

std::int64_t Stmt::int64(int i) {
  if (sqlite3_column_type(st_, i) != SQLITE_INTEGER) {
    wrong_type(i);
    return 0;
  }
  return sqlite3_column_int64(st_, i);
}

std::optional<std::int64_t> Stmt::opt_int(int i) {
  if (sqlite3_column_type(st_, i) == SQLITE_NULL) return std::nullopt;
  return int64(i);
}

bool Stmt::flag(int i) { return int64(i) != 0; }

double Stmt::real(int i) {
  int t = sqlite3_column_type(st_, i);
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) {
    wrong_type(i);
    return 0.0;
  }
  return sqlite3_column_double(st_, i);
}

std::uint32_t Stmt::uid(int i) {
  std::int64_t v = int64(i);
  if (v < 1 || v > static_cast<std::int64_t>(UINT32_MAX)) return 0;
  return static_cast<std::uint32_t>(v);
}

std::uint64_t Stmt::size(int i) {
  std::int64_t v = int64(i);
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}


}  // namespace internal

}  // namespace mail_v2::db
