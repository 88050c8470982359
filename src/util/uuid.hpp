// UUIDs in their lower-case hyphenated text form (RFC 9562).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace util {

// Version 4: 122 random bits from the OS source.
std::string uuid_v4();
// Version 7: 48-bit Unix time in milliseconds, then random bits; ids made later
// sort after earlier ones (a counter keeps ids made in the same millisecond in order).
std::string uuid_v7();
// Version 7 with a given time and the 10 random bytes that follow it (tests).
std::string uuid_v7_from(std::uint64_t unix_ms, const std::array<std::uint8_t, 10>& rand);

}  // namespace util
