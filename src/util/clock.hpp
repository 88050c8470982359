// Wall-clock time.
#pragma once

#include <cstdint>

namespace util {

// Unix time in whole seconds (signed 64-bit).
std::int64_t now_unix();
// Unix time in milliseconds.
std::int64_t now_unix_ms();

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12), and back.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day);

}  // namespace util
