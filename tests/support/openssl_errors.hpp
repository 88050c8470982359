#pragma once
#include <string>

namespace pm_test {

// The OpenSSL errors queued on this thread, joined by "; " (the queue is
// emptied); "TLS error" when none is queued.
std::string openssl_error_text();

}  // namespace pm_test
