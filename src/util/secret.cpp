/*
 * Wipes a buffer through explicit_bzero; null or zero length does nothing.
 */
#include "util/secret.hpp"

#include <string.h>

namespace util {

void secure_zero(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

}  // namespace util
