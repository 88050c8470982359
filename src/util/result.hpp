// Result<T, E>: a value or an error, never an exception across a module boundary.
//
//   util::Result<int, std::string> parse(...) {
//     if (bad) return util::err(std::string("texte"));
//     return 42;                       // a value converts implicitly
//   }
//   auto r = parse(...);
//   if (!r) use(r.error()); else use(*r);
//
// Errors are always built with util::err(...) so that Result<std::string, std::string>
// stays unambiguous.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace util {

template <class E>
struct Err {
  E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                     !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F>&& e) : v_(std::in_place_index<1>, std::move(e.error)) {}
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, const F&>>>
  Result(const Err<F>& e) : v_(std::in_place_index<1>, e.error) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& { return ok() ? value() : static_cast<T>(std::forward<U>(fallback)); }

 private:
  std::variant<T, E> v_;
};

// Result<void, E>: success carries nothing.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F>&& e) : failed_(true), e_(std::move(e.error)) {}
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, const F&>>>
  Result(const Err<F>& e) : failed_(true), e_(e.error) {}

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  E& error() & { assert(failed_); return e_; }
  const E& error() const& { assert(failed_); return e_; }
  E&& error() && { assert(failed_); return std::move(e_); }

 private:
  bool failed_ = false;
  E e_{};
};

// Shorthand for the success of a Result<void, E>.
inline constexpr struct OkVoid {
  template <class E>
  operator Result<void, E>() const { return Result<void, E>(); }
} ok_void{};

}  // namespace util
