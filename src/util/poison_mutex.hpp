// A mutex that becomes poisoned when a holder leaves its critical section by an
// exception. Later lockers see the poison and decide what to do (the store answers
// a fixed text, the shell skips what the lock guards).
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace util {

template <class T>
class PoisonMutex;

// Lock guard returned by PoisonMutex::lock(). When it is destroyed during stack
// unwinding (an exception is propagating out of the holder), the mutex is poisoned.
template <class T>
class PoisonGuard {
 public:
  PoisonGuard(PoisonGuard&& o) noexcept
      : m_(std::exchange(o.m_, nullptr)), lk_(std::move(o.lk_)), exc_(o.exc_) {}
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;
  ~PoisonGuard() {
    if (m_ && std::uncaught_exceptions() > exc_) m_->poisoned_ = true;
  }
  // True when an earlier holder died with an exception.
  bool poisoned() const { return m_->poisoned_; }
  T& operator*() { return m_->value_; }
  T* operator->() { return &m_->value_; }

 private:
  friend class PoisonMutex<T>;
  explicit PoisonGuard(PoisonMutex<T>* m)
      : m_(m), lk_(m->mu_), exc_(std::uncaught_exceptions()) {}
  PoisonGuard(PoisonMutex<T>* m, std::unique_lock<std::mutex> lk)
      : m_(m), lk_(std::move(lk)), exc_(std::uncaught_exceptions()) {}
  PoisonMutex<T>* m_;
  std::unique_lock<std::mutex> lk_;
  int exc_;
};

template <class T>
class PoisonMutex {
 public:
  template <class... A>
  explicit PoisonMutex(A&&... a) : value_(std::forward<A>(a)...) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Always locks; check guard.poisoned() before trusting the value.
  PoisonGuard<T> lock() { return PoisonGuard<T>(this); }
  // The lock when it is free right now; none when another thread holds it.
  std::optional<PoisonGuard<T>> try_lock() {
    std::unique_lock<std::mutex> lk(mu_, std::try_to_lock);
    if (!lk.owns_lock()) return std::nullopt;
    return PoisonGuard<T>(this, std::move(lk));
  }
  bool is_poisoned() const {
    std::lock_guard<std::mutex> g(mu_);
    return poisoned_;
  }
  // The same without waiting for the lock (a holder may poison it right after).
  bool poisoned_now() const { return poisoned_.load(std::memory_order_acquire); }
  // Test hook and recovery: clears the poison flag.
  void clear_poison() {
    std::lock_guard<std::mutex> g(mu_);
    poisoned_ = false;
  }

 private:
  friend class PoisonGuard<T>;
  mutable std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace util
