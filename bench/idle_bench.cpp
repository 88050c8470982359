// IDLE latency against a private Dovecot + Postfix: from the delivery of a
// message (submitted through Postfix, or saved with doveadm) to the watcher's
// "mail:new-messages"; goal median and p95 at most 1 s. Then from a stop
// request to the end of the watcher's thread (DONE and LOGOUT included); goal at
// most 100 ms. Needs root, like the peer tests.
//
//   idle_bench [count]

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mail_v2/engine/idle_watcher.hpp"
#include "mail_v2/engine/state.hpp"
#include "peer_bench_setup.hpp"
#include "support/process.hpp"

using namespace mail_v2::commands;
using Clock = std::chrono::steady_clock;

namespace {

// Counts the events by name and wakes a waiter.
class CountingApp : public platform::AppHandle {
 public:
  // Called from the watcher's thread while main waits, hence the lock. The waiter is woken for any
  // event, and the predicates of the wait functions decide whether its counter has moved.
  util::Result<void, std::string> emit(const std::string& event, const std::string&) override {
    std::lock_guard<std::mutex> g(mu_);
    if (event == "mail:new-messages") ++news_;
    if (event == "mail:folder-counts") ++counts_;
    cv_.notify_all();
    return util::ok_void;
  }
  void focus_main_window() override {}
  int news() {
    std::lock_guard<std::mutex> g(mu_);
    return news_;
  }
  int counts() {
    std::lock_guard<std::mutex> g(mu_);
    return counts_;
  }
  // Compares with a count the caller read beforehand, so an event that arrives before the wait
  // begins is still seen. Answers false when the limit passes first.
  bool wait_news_above(int n, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, limit, [&] { return news_ > n; });
  }
  bool wait_counts_above(int n, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, limit, [&] { return counts_ > n; });
  }

 private:
  // Guards both counters; the condition variable is used with this mutex.
  std::mutex mu_;
  std::condition_variable cv_;
  int news_ = 0;
  int counts_ = 0;
};

// Takes a copy of the times to sort and needs at least one. Percentiles are the nearest rank: for
// 20 values p95 is index 0.95 * 19 + 0.5 = 18.55, cut to 18, the second largest.
void report(const char* what, std::vector<double> ms, const char* goal) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))]; };
  std::printf("%s, %zu runs: median %.1f ms, p95 %.1f ms, max %.1f ms (%s)\n", what, ms.size(), at(0.5), at(0.95),
              ms.back(), goal);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 20;
  auto bench = bench_support::start_peer_bench();
  if (!bench) return 1;
  const auto& p = bench->peers->env();
  auto& peers = bench->peers;
  MailState* st = &*bench->state;
  const auto& rec = bench->account;

  auto app = std::make_shared<CountingApp>();
  spawn_idle_watcher(*st, app, rec.id);
  // The first folder-counts event shows that the watcher has done its initial work. Delivering
  // earlier could measure that start-up instead of the reaction to a new message.
  if (!app->wait_counts_above(0, std::chrono::seconds(30))) {
    std::fprintf(stderr, "the watcher did not catch up\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // idling by now

  // Runs one delivery method count times and reports the times; any failure ends the series
  // without a report.
  auto measure = [&](const char* path, auto deliver) -> bool {
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
      // Must be read before the delivery: a fast event could otherwise already be in the baseline,
      // and the wait would run to its limit.
      const int before = app->news();
      // Started before deliver, so the time to run the delivery itself is included in the latency.
      const auto t0 = Clock::now();
      if (!deliver(i)) return false;
      if (!app->wait_news_above(before, std::chrono::seconds(30))) {
        std::fprintf(stderr, "%s: no mail:new-messages for message %d\n", path, i);
        return false;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      // Let the watcher sync and idle again before the next message.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    report(path, ms, "goal <= 1000 ms at the median and p95");
    return true;
  };
  const bool saved = measure("doveadm save -> mail:new-messages", [&](int i) {
    std::string raw = "From: " + p.bob.address + "\r\nTo: " + p.alice.address + "\r\nSubject: mesure " +
                      std::to_string(i) + "\r\n\r\nCorps\r\n";
    auto r = peers->store_message(p.alice.address, "INBOX", raw);
    if (!r) std::fprintf(stderr, "doveadm save: %s\n", r.error().c_str());
    return r.ok();
  });
  // Skipped when the first series failed. The message passes through a separate swaks process,
  // with TLS and a login, whose running time is part of each measurement.
  const bool submitted = saved && measure("submission through Postfix -> mail:new-messages", [&](int i) {
    auto r = pm_test::run_process({"swaks", "--server", p.hostname, "--port", std::to_string(p.submission_port),
                                   "--tls", "--tls-verify", "--tls-ca-path", p.ca_cert, "--auth", "PLAIN",
                                   "--auth-user", p.bob.address, "--auth-password", p.bob.password, "--from",
                                   p.bob.address, "--to", p.alice.address, "--header",
                                   "Subject: soumis " + std::to_string(i)},
                                  {}, std::chrono::seconds(60));
    if (!r || r->exit_code != 0) std::fprintf(stderr, "swaks failed\n");
    return r && r->exit_code == 0;
  });
  if (!saved || !submitted) return 1;

  // Stop request -> the watcher's thread has ended.
  std::vector<double> stop_ms;
  // Each round starts a fresh watcher; in the first it replaces the one used for the latency
  // series.
  for (int i = 0; i < count; ++i) {
    const int before = app->counts();
    spawn_idle_watcher(*st, app, rec.id);  // the previous one is told to stop
    // Two conditions in turn: only one watcher is left, so the replaced one has ended, and a new
    // folder-counts event has come since the baseline.
    if (!st->wait_idle_watchers(rec.id, 1, std::chrono::seconds(10)) ||
        !app->wait_counts_above(before, std::chrono::seconds(30))) {
      std::fprintf(stderr, "the watcher did not start\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // idling
    // Measures from just before the request until the count of watchers for the account is down to
    // zero.
    const auto t0 = Clock::now();
    st->stop_idle_for_account(rec.id);
    if (!st->wait_idle_watchers(rec.id, 0, std::chrono::seconds(10))) {
      std::fprintf(stderr, "the watcher did not end\n");
      return 1;
    }
    stop_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  report("stop request -> watcher thread gone", stop_ms, "goal <= 100 ms");
  return 0;
}
