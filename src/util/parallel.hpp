// Work spread over a few threads, the caller's among them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace util {

// Runs `work(i)` for every i in [0, n) on up to `threads` threads, the caller's
// among them, and returns once all are done. What `work` throws (a failed
// allocation included) never leaves a helper thread, which would end the
// process: the first exception stops the handing out of new indices and is
// thrown again on the caller once every thread has finished.
template <class F>
void parallel_for(std::size_t n, unsigned threads, F&& work) {
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::exception_ptr first;
  const auto loop = [&]() noexcept {
    try {
      for (std::size_t i = next++; i < n; i = next++) work(i);
    } catch (...) {
      next = n;
      std::lock_guard<std::mutex> g(mu);
      if (!first) first = std::current_exception();
    }
  };
  const std::size_t wanted = std::min<std::size_t>(std::max(threads, 1u), n);
  std::vector<std::thread> pool;
  if (wanted > 1) {
    try {
      pool.reserve(wanted - 1);
      for (std::size_t t = 1; t < wanted; ++t) pool.emplace_back(loop);
    } catch (...) {
      // Fewer helpers than asked for: the threads already started and the
      // caller's own share the work.
    }
  }
  loop();
  for (auto& t : pool) t.join();
  if (first) std::rethrow_exception(first);
}

}  // namespace util
