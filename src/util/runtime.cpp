/*
 * Runs tasks on worker threads that share one locked queue, and gives waiting threads two ways to
 * be woken: a permit that a single wait uses up, and a stop request that stays set. Flags tested
 * by a condition variable change under its mutex, so a change cannot slip in between a waiter's
 * test and its sleep. The stop request sets its flag before it writes to the descriptor, so
 * whoever is woken by the descriptor already sees the flag.
 */
#include "util/runtime.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace util {

ThreadPool::ThreadPool(std::size_t threads) {
  threads = std::max<std::size_t>(1, threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::submit(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> g(mu_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void ThreadPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
      // An empty queue here means stopping_ is set, so tasks still queued at shutdown run first.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (...) {
    }
  }
}

ThreadPool& command_pool() {
  // hardware_concurrency() may answer 0, hence the floor of 4.
  static ThreadPool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

ThreadPool& long_pool() {
  static ThreadPool pool(8);
  return pool;
}

void Notifier::notify() {
  {
    std::lock_guard<std::mutex> g(mu_);
    permit_ = true;
  }
  cv_.notify_one();
}

bool Notifier::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  bool got = cv_.wait_for(lk, timeout, [this] { return permit_; });
  // Taking the permit resets it; several notify() calls before one wait count as one.
  if (got) permit_ = false;
  return got;
}

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void StopSignal::send() noexcept {
  if (stop_.exchange(true, std::memory_order_acq_rel)) return;
  if (fd_ >= 0) {
    std::uint64_t one = 1;
    // Never read back: the descriptor stays readable for every later waiter.
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
  }
}

bool StopSignal::wait_for(std::chrono::milliseconds timeout) const {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + timeout;
  while (!stopped()) {
    // Recomputed on each round, so an interrupted poll() does not lengthen the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    // Without a descriptor, look at the flag every 50 ms.
    int wait = fd_ >= 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : static_cast<int>(std::min<long long>(left, 50));
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, fd_ >= 0 ? 1 : 0, wait) < 0 && errno != EINTR) break;
  }
  return stopped();
}

}  // namespace util
