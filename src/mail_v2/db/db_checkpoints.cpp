// Write-ahead-log checkpoints of a run of large transactions, taken off the
// writing thread (see BackgroundCheckpoints in mail_db.hpp).
#include <condition_variable>
#include <mutex>
#include <thread>

#include "mail_v2/db/internal.hpp"

namespace mail_v2::db {

namespace {
// SQLite's own automatic checkpoint threshold, in pages of the log.
constexpr int kPages = 1000;
// Past this the writer copies back itself: the helper did not keep up.
constexpr int kWriterCopiesAt = 4 * kPages;
}  // namespace

struct BackgroundCheckpoints::State {
  sqlite3* main = nullptr;    // the store's connection (used under its lock)
  sqlite3* helper = nullptr;  // used by the copying thread only
  std::atomic<int> log_pages{0};
  std::mutex mutex;
  std::condition_variable wake;
  bool due = false;
  bool busy = false;
  bool stop = false;
  std::thread copier;

  static int on_commit(void* self, sqlite3*, const char*, int pages) {
    static_cast<State*>(self)->log_pages.store(pages, std::memory_order_relaxed);
    return SQLITE_OK;
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stop || due; });
      if (stop) return;
      due = false;
      busy = true;
      lock.unlock();
      // A busy or failing copy is left for the next one.
      sqlite3_wal_checkpoint_v2(helper, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lock.lock();
      busy = false;
      wake.notify_all();
    }
  }
};

BackgroundCheckpoints::BackgroundCheckpoints(MailDb& store) : store_(store) {
  auto lock = store_.lock_conn();
  if (!lock) return;
  sqlite3* db = lock->raw();
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr || *file == '\0') return;
  auto state = std::make_unique<State>();
  if (sqlite3_open_v2(file, &state->helper, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(state->helper);
    return;
  }
  sqlite3_busy_timeout(state->helper, 5000);
  // A connection learns that the file has a log when it first reads it; until
  // then a checkpoint request does nothing.
  if (sqlite3_exec(state->helper, "PRAGMA journal_mode", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(state->helper);
    return;
  }
  try {
    state->copier = std::thread([s = state.get()] { s->run(); });
  } catch (...) {
    sqlite3_close_v2(state->helper);
    return;  // the store keeps its own checkpoints
  }
  state->main = db;
  // The hook replaces the automatic checkpoint of the store's connection.
  sqlite3_wal_hook(db, &State::on_commit, state.get());
  state_ = std::move(state);
}

BackgroundCheckpoints::~BackgroundCheckpoints() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->wake.notify_all();
  state_->copier.join();
  {
    // Also on a poisoned handle: the hook must not outlive its state.
    auto guard = store_.conn_.lock();
    sqlite3_wal_autocheckpoint(state_->main, kPages);
  }
  sqlite3_close_v2(state_->helper);
}

void BackgroundCheckpoints::after_commit() {
  if (!state_) return;
  State& s = *state_;
  const int pages = s.log_pages.load(std::memory_order_relaxed);
  if (pages < kPages) return;
  std::unique_lock lock(s.mutex);
  if (pages < kWriterCopiesAt) {
    if (!s.busy && !s.due) {
      s.due = true;
      s.wake.notify_all();
    }
    return;
  }
  // The log outgrew its bound while the writer kept adding to it: once the
  // helper's copy is done, the writer copies the rest back, under the store's
  // lock, so that its next transaction starts the log again from the top.
  s.wake.wait(lock, [&] { return !s.busy; });
  s.due = false;
  lock.unlock();
  auto conn = store_.lock_conn();
  if (!conn) return;
  sqlite3_wal_checkpoint_v2(conn->raw(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  s.log_pages.store(0, std::memory_order_relaxed);
}

}  // namespace mail_v2::db
