// Wall-clock time.
#pragma once

#include <cstdint>

namespace util {

// Unix time in whole seconds (signed 64-bit).
std::int64_t now_unix();
// Unix time in milliseconds.
std::int64_t now_unix_ms();

}  // namespace util
