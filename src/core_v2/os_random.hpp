// The operating system's secure random source, through the TLS library's
// generator (OpenSSL RAND_bytes, seeded from getrandom/getentropy).
#pragma once

#include <cstddef>
#include <cstdint>

namespace core_v2 {

// Fills the whole buffer with secure random bytes. False when the generator
// fails; the buffer's content is then unspecified.
bool fill_os_random(std::uint8_t* buf, std::size_t len) noexcept;

// Test hook: while set, fill_os_random fails as if the OS source were unavailable,
// so callers' failure paths can be exercised. Process-wide.
void set_os_random_failure_for_tests(bool fail) noexcept;

}  // namespace core_v2
