// Threads for background work: fixed-size task pools and a notifier.
//
// Commands run as tasks on the command pool; long work (synchronisation, network
// waits) goes to the long pool, so a list never waits behind a synchronisation.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace util {

class ThreadPool {
 public:
  explicit ThreadPool(std::size_t threads);
  ~ThreadPool();  // finishes queued tasks, then joins
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a task; a task that throws is dropped (the pool keeps running).
  void submit(std::function<void()> task);

 private:
  void work();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

// The process-wide pools, created on first use.
ThreadPool& command_pool();
ThreadPool& long_pool();

// A one-permit notifier: notify() wakes the waiter, or leaves a permit so that
// the next wait ends at once.
class Notifier {
 public:
  void notify();
  // Waits for a permit or the time-out; answers true when a permit was taken.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool permit_ = false;
};

// A stop request that blocking waits can watch: a flag plus an eventfd that
// becomes readable once send() was called (and stays so). Network waits put
// fd() into their poll() set, so a stop ends a blocked read or connect at once.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Asks every waiter to stop; further calls do nothing more.
  void send() noexcept;
  bool stopped() const noexcept { return stop_.load(std::memory_order_acquire); }
  // Readable once stopped; -1 when the descriptor could not be made (waiters
  // then check stopped() between bounded waits).
  int fd() const noexcept { return fd_; }
  // Waits until stopped or the time-out; answers stopped().
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  std::atomic<bool> stop_{false};
  int fd_ = -1;
};

}  // namespace util
