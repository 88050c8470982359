// Work spread over threads: what any of them throws reaches the caller once
// every thread has ended, instead of ending the process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "util/parallel.hpp"

using namespace std::chrono_literals;

TEST(ParallelFor, WhatAnyThreadThrowsReachesTheCallerAfterAllEnded) {
  enum class Where { Helper, Caller };
  const struct {
    std::string name;
    Where where;
    std::function<void()> thrower;
  } cases[] = {
      {"allocation failure on a helper thread", Where::Helper, [] { throw std::bad_alloc(); }},
      {"runtime error on a helper thread", Where::Helper, [] { throw std::runtime_error("x"); }},
      {"allocation failure on the caller's thread", Where::Caller, [] { throw std::bad_alloc(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto caller = std::this_thread::get_id();
    std::mutex mu;
    std::condition_variable cv;
    bool thrower_ran = false;
    std::atomic<int> running{0};
    bool thrown = false;
    try {
      util::parallel_for(64, 4, [&](std::size_t) {
        ++running;
        const bool on_caller = std::this_thread::get_id() == caller;
        const bool throws = (c.where == Where::Caller) == on_caller;
        if (throws) {
          {
            std::lock_guard<std::mutex> g(mu);
            thrower_ran = true;
          }
          cv.notify_all();
          --running;
          c.thrower();
        }
        // The other threads wait for the throwing side to take a share, so
        // the throw is sure to happen (a generous bound, never reached).
        std::unique_lock<std::mutex> lk(mu);
        cv.wait_for(lk, 60s, [&] { return thrower_ran; });
        --running;
      });
    } catch (const std::bad_alloc&) {
      thrown = true;
    } catch (const std::runtime_error&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(running.load(), 0);  // no thread still at work once the call returned
  }
}
