#include "core_v2/os_random.hpp"

#include <openssl/rand.h>

#include <atomic>
#include <climits>

namespace core_v2 {

namespace {
std::atomic<bool> g_force_failure{false};
}  // namespace

bool fill_os_random(std::uint8_t* buf, std::size_t len) noexcept {
  if (g_force_failure.load(std::memory_order_relaxed)) return false;
  // RAND_bytes takes an int length: large buffers are filled in pieces.
  while (len > 0) {
    const int chunk = len > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
    if (RAND_bytes(buf, chunk) != 1) return false;
    buf += chunk;
    len -= static_cast<std::size_t>(chunk);
  }
  return true;
}

void set_os_random_failure_for_tests(bool fail) noexcept {
  g_force_failure.store(fail, std::memory_order_relaxed);
}

}  // namespace core_v2
