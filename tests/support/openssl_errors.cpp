/*
 * Drains the thread's OpenSSL error queue, oldest first, so these entries cannot show up in a
 * later report.
 */
#include "openssl_errors.hpp"

#include <openssl/err.h>

namespace pm_test {

std::string openssl_error_text() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += (out.empty() ? "" : "; ") + std::string(buf);
  }
  return out.empty() ? "TLS error" : out;
}

}  // namespace pm_test
