// Write-ahead-log checkpoints taken off the writing thread: the copier behind
// BackgroundCheckpoints (mail_db.hpp) and the batch entry point.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "mail_v2/db/internal.hpp"
#include "util/stage_clock.hpp"

namespace mail_v2::db {

namespace internal {

namespace {
// SQLite's own automatic checkpoint threshold, in pages of the log.
constexpr int kPages = 1000;
// Past this the writer waits for a copy of the whole log: the helper did not
// keep up. With no pause between the writer's transactions the helper's copy
// never ends before the next one begins, so the log only starts again from
// the top after this copy, which pays the last frames and both files' syncs
// (15-45 ms on disk) inside the writer's call: at 4,000 pages that was every
// sixth or seventh batch of 50 messages, a third of such a run's time. The log
// file may reach some 64 MB (pages of 4 KB) in such runs. The helper makes
// this copy too, the store's lock free: the writer copying back itself held
// that lock 40-100 ms, which every other call of the store waited for.
constexpr int kWriterCopiesAt = 16 * kPages;
// A run of batches (BackgroundCheckpoints) asks for the copy only from this
// size. Its transactions each write some pages again (the end pages of the
// indexes that grow at their end, pages of the sender indexes across their
// whole width, the header): one copy for several transactions copies each of
// them once, where a copy after every transaction copied them every time.
constexpr int kRunAsksAt = 4 * kPages;
}  // namespace

struct LogCopier::State {
  sqlite3* helper = nullptr;  // used by the copying thread only
  std::atomic<int> log_pages{0};
  std::mutex mutex;
  std::condition_variable wake;
  bool due = false;
  bool busy = false;
  bool stop = false;
  std::thread copier;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stop || due; });
      if (stop) return;
      due = false;
      busy = true;
      lock.unlock();
      // A busy or failing copy is left for the next one.
      util::StageClock::mark("copy0", log_pages.load(std::memory_order_relaxed));
      sqlite3_wal_checkpoint_v2(helper, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      util::StageClock::mark("copy1");
      lock.lock();
      busy = false;
      wake.notify_all();
    }
  }
};

std::unique_ptr<LogCopier> LogCopier::open(sqlite3* main) {
  const char* file = sqlite3_db_filename(main, "main");
  if (file == nullptr || *file == '\0') return nullptr;
  auto state = std::make_unique<State>();
  if (sqlite3_open_v2(file, &state->helper, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(state->helper);
    return nullptr;
  }
  sqlite3_busy_timeout(state->helper, 5000);
  // A connection learns that the file has a log when it first reads it; until
  // then a checkpoint request does nothing.
  if (sqlite3_exec(state->helper, "PRAGMA journal_mode", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(state->helper);
    return nullptr;
  }
  try {
    state->copier = std::thread([s = state.get()] { s->run(); });
  } catch (...) {
    sqlite3_close_v2(state->helper);
    return nullptr;  // the store keeps its own checkpoints
  }
  return std::unique_ptr<LogCopier>(new LogCopier(std::move(state)));
}

LogCopier::LogCopier(std::unique_ptr<State> state) : state_(std::move(state)) {}

LogCopier::~LogCopier() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->wake.notify_all();
  state_->copier.join();
  sqlite3_close_v2(state_->helper);
}

int LogCopier::on_commit(void* self, sqlite3*, const char*, int pages) {
  static_cast<State*>(self)->log_pages.store(pages, std::memory_order_relaxed);
  return SQLITE_OK;
}

void LogCopier::take(sqlite3* main) {
  // A call that commits nothing leaves the size as it was: an earlier one
  // already had it copied back.
  state_->log_pages.store(0, std::memory_order_relaxed);
  // The hook replaces the automatic checkpoint of the connection.
  sqlite3_wal_hook(main, &LogCopier::on_commit, state_.get());
}

void LogCopier::give_back(sqlite3* main) { sqlite3_wal_autocheckpoint(main, kPages); }

void LogCopier::after_commit(const MailDb&, bool run) {
  State& s = *state_;
  const int pages = s.log_pages.load(std::memory_order_relaxed);
  if (pages < (run ? kRunAsksAt : kPages)) return;
  std::unique_lock lock(s.mutex);
  if (pages < kWriterCopiesAt) {
    if (!s.busy && !s.due) {
      s.due = true;
      s.wake.notify_all();
    }
    return;
  }
  // The log outgrew its bound while the writer kept adding to it: once the
  // helper's copy under way is done, the helper copies the rest back while the
  // writer waits, so that the writer's next transaction starts the log again
  // from the top. The store's lock stays free for other calls meanwhile.
  util::StageClock::mark("wcopy0", pages);
  s.wake.wait(lock, [&] { return !s.busy; });
  s.due = true;
  s.wake.notify_all();
  s.wake.wait(lock, [&] { return !s.busy && !s.due; });
  s.log_pages.store(0, std::memory_order_relaxed);
  util::StageClock::mark("wcopy1");
}

void LogCopier::ask_for_copy() {
  State& s = *state_;
  if (s.log_pages.load(std::memory_order_relaxed) < kPages) return;
  std::lock_guard lock(s.mutex);
  if (!s.busy && !s.due) {
    s.due = true;
    s.wake.notify_all();
  }
}

void LogCopier::wait_idle() {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.wake.wait(lock, [&] { return !s.busy && !s.due; });
}

}  // namespace internal

// The store's own copier serves (the one of the batch entry point, opened at
// the first need and kept while the store is open): a run opens no connection
// and starts no thread, and its end does not wait for a copy under way, which
// goes on beside whatever the store does next.
BackgroundCheckpoints::BackgroundCheckpoints(MailDb& store) : store_(store) {
  auto lock = store_.lock_conn();
  if (!lock) return;
  main_ = lock->raw();
  if (!store_.batch_copier_tried_) {
    store_.batch_copier_ = internal::LogCopier::open(main_);
    store_.batch_copier_tried_ = true;
  }
  copier_ = store_.batch_copier_.get();
  if (!copier_) return;
  copier_->take(main_);
  ++store_.log_copies_taken_;
}

BackgroundCheckpoints::~BackgroundCheckpoints() {
  if (!copier_) return;
  {
    // Also on a poisoned handle: the connection's checkpoints go back to it.
    auto guard = store_.conn_.lock();
    internal::LogCopier::give_back(main_);
    --store_.log_copies_taken_;
  }
  // What the run's last transactions left under its larger threshold is copied
  // back beside what follows, not inside the next writer's commit.
  copier_->ask_for_copy();
}

void MailDb::wait_for_log_copy() {
  internal::LogCopier* copier = nullptr;
  {
    auto lock = lock_conn();
    if (!lock) return;
    copier = batch_copier_.get();
  }
  // The copier lives as long as the store.
  if (copier) copier->wait_idle();
}

void BackgroundCheckpoints::after_commit() {
  if (copier_) copier_->after_commit(store_, true);
  // The run's next transaction follows at once: a call that waited for the
  // store's lock during this one goes first, or the writer, taking the lock
  // again before the woken caller runs, could keep it waiting over several
  // transactions (up to 115 ms over three of them, measured).
  store_.let_waiters_in();
}

}  // namespace mail_v2::db
