#include "util/uuid.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <mutex>
#include <random>

#include "util/clock.hpp"

namespace util {

namespace {

// Fills the buffer from the kernel's random source. Identifiers are not secrets,
// so if the kernel source is unusable the standard library's device still gives
// distinct values.
void random_fill(std::uint8_t* p, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = getrandom(p + done, n - done, 0);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  if (done == n) return;
  std::random_device dev;
  for (; done < n; ++done) p[done] = static_cast<std::uint8_t>(dev());
}

std::string format(const std::uint8_t b[16]) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0F]);
  }
  return out;
}

// State of the version 7 generator: the last time used and the 74 bits that
// followed it (12 in rand_a, 62 in rand_b).
struct V7State {
  std::mutex mu;
  std::uint64_t last_ms = 0;
  std::uint16_t rand_a = 0;  // 12 bits
  std::uint64_t rand_b = 0;  // 62 bits
};
V7State& v7_state() {
  static V7State s;
  return s;
}

constexpr std::uint64_t kRandBMask = (std::uint64_t(1) << 62) - 1;

}  // namespace

std::string uuid_v4() {
  std::uint8_t b[16];
  random_fill(b, sizeof b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return format(b);
}

std::string uuid_v7_from(std::uint64_t unix_ms, const std::array<std::uint8_t, 10>& rand) {
  std::uint8_t b[16];
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(unix_ms >> (8 * (5 - i)));
  b[6] = static_cast<std::uint8_t>(0x70 | (rand[0] & 0x0F));
  b[7] = rand[1];
  b[8] = static_cast<std::uint8_t>(0x80 | (rand[2] & 0x3F));
  for (int i = 3; i < 10; ++i) b[6 + i] = rand[i];
  return format(b);
}

std::string uuid_v7() {
  // Monotonic within the process: a later call never sorts before an earlier
  // one. In the same millisecond (or when the clock steps back) the 74 bits after
  // the time are increased by a random step; when they overflow, the time field
  // moves on by one millisecond.
  std::uint8_t fresh[10];
  random_fill(fresh, sizeof fresh);
  const auto now = static_cast<std::uint64_t>(now_unix_ms()) & ((std::uint64_t(1) << 48) - 1);

  V7State& st = v7_state();
  std::uint64_t ms;
  std::uint16_t ra;
  std::uint64_t rb;
  {
    std::lock_guard<std::mutex> g(st.mu);
    auto take_fresh = [&](std::uint64_t at) {
      st.last_ms = at;
      // The top bit of rand_a starts clear, leaving room for increments.
      st.rand_a = static_cast<std::uint16_t>(((fresh[0] << 8) | fresh[1]) & 0x07FF);
      std::uint64_t v = 0;
      for (int i = 2; i < 10; ++i) v = (v << 8) | fresh[i];
      st.rand_b = v & kRandBMask;
    };
    if (now > st.last_ms) {
      take_fresh(now);
    } else {
      const std::uint64_t step = 1 + ((std::uint64_t(fresh[6]) << 24 | std::uint64_t(fresh[7]) << 16 |
                                       std::uint64_t(fresh[8]) << 8 | fresh[9]) & 0xFFFFFF);
      std::uint64_t b = st.rand_b + step;
      if (b > kRandBMask) {
        b &= kRandBMask;
        if (st.rand_a == 0x0FFF) {
          take_fresh(st.last_ms + 1);
          b = st.rand_b;
        } else {
          ++st.rand_a;
        }
      }
      st.rand_b = b;
    }
    ms = st.last_ms;
    ra = st.rand_a;
    rb = st.rand_b;
  }
  std::array<std::uint8_t, 10> r{};
  r[0] = static_cast<std::uint8_t>(ra >> 8);
  r[1] = static_cast<std::uint8_t>(ra);
  r[2] = static_cast<std::uint8_t>(rb >> 56);
  for (int i = 3; i < 10; ++i) r[i] = static_cast<std::uint8_t>(rb >> (8 * (9 - i)));
  return uuid_v7_from(ms, r);
}

}  // namespace util
