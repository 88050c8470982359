// Zeroising secret buffers. Every allocation they make is wiped before it is
// released (growth included), and the whole capacity is wiped when they are dropped,
// so decrypted texts, keys and tokens do not linger in freed memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// Overwrites n bytes with zeros in a way the compiler may not elide.
void secure_zero(void* p, std::size_t n) noexcept;

template <class T>
struct ZeroingAllocator {
  using value_type = T;
  ZeroingAllocator() noexcept = default;
  template <class U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_zero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept { return true; }
};

using zstring = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;
using zbytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

// A secret text. Copies are secret too; the inline (small-string) buffer is wiped
// by the destructor as well.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view s) : s_(s.data(), s.size()) {}
  SecretString(const SecretString&) = default;
  SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }
  SecretString& operator=(const SecretString& o) {
    if (this != &o) { wipe(); s_ = o.s_; }
    return *this;
  }
  SecretString& operator=(SecretString&& o) noexcept {
    if (this != &o) { wipe(); s_ = std::move(o.s_); o.wipe(); }
    return *this;
  }
  ~SecretString() { wipe(); }

  std::string_view expose() const noexcept { return {s_.data(), s_.size()}; }
  std::size_t size() const noexcept { return s_.size(); }
  bool empty() const noexcept { return s_.empty(); }
  zstring& buffer() noexcept { return s_; }
  bool operator==(const SecretString& o) const noexcept { return expose() == o.expose(); }

  // Wipes the content and the whole capacity; the string becomes empty.
  void wipe() noexcept {
    secure_zero(s_.data(), s_.capacity());
    s_.clear();
  }

 private:
  zstring s_;
};

// Secret bytes (keys, nonces).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : b_(n, 0) {}
  SecretBytes(const std::uint8_t* p, std::size_t n) : b_(p, p + n) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.wipe(); }
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) { wipe(); b_ = o.b_; }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) { wipe(); b_ = std::move(o.b_); o.wipe(); }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  std::uint8_t* data() noexcept { return b_.data(); }
  const std::uint8_t* data() const noexcept { return b_.data(); }
  std::size_t size() const noexcept { return b_.size(); }
  bool empty() const noexcept { return b_.empty(); }
  zbytes& buffer() noexcept { return b_; }
  bool operator==(const SecretBytes& o) const noexcept { return b_ == o.b_; }

  void wipe() noexcept {
    secure_zero(b_.data(), b_.capacity());
    b_.clear();
  }

 private:
  zbytes b_;
};

}  // namespace util
