#pragma once
// Stage clocks of the synchronisation's pipeline: with PM_SYNC_TIMELINE naming
// a file, each stage of each chunk and group (read, parsed, handed, synced,
// committed, copied back) appends a line "microseconds thread event a b" to it,
// so that a run's timeline can be drawn: which stage waits on which, how many
// chunks are in flight at each stage. Without the variable a mark is one test
// of a pointer.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

namespace util {

class StageClock {
 public:
  // The clock of this process, or none when PM_SYNC_TIMELINE is not set.
  static StageClock* get() {
    static StageClock* clock = [] () -> StageClock* {
      const char* file = std::getenv("PM_SYNC_TIMELINE");
      if (file == nullptr || *file == '\0') return nullptr;
      return new StageClock(file);
    }();
    return clock;
  }

  static void mark(const char* event, long long a = 0, long long b = 0) {
    if (StageClock* c = get()) c->add(event, a, b);
  }

  // Writes what was marked and starts again.
  static void flush() {
    if (StageClock* c = get()) c->write();
  }

 private:
  struct Line {
    long long us;
    long tid;
    const char* event;
    long long a;
    long long b;
  };

  explicit StageClock(std::string file) : file_(std::move(file)) { lines_.reserve(1 << 16); }

  void add(const char* event, long long a, long long b) {
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    const long tid = static_cast<long>(::gettid());
    std::lock_guard lock(mutex_);
    lines_.push_back({static_cast<long long>(now), tid, event, a, b});
  }

  void write() {
    std::vector<Line> lines;
    {
      std::lock_guard lock(mutex_);
      lines.swap(lines_);
    }
    std::FILE* f = std::fopen(file_.c_str(), "a");
    if (f == nullptr) return;
    for (const auto& l : lines) std::fprintf(f, "%lld %ld %s %lld %lld\n", l.us, l.tid, l.event, l.a, l.b);
    std::fclose(f);
  }

  std::string file_;
  std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace util
