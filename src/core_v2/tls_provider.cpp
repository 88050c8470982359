#include "core_v2/tls_provider.hpp"

#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <mutex>

namespace core_v2 {

namespace {
// Never unloaded; held here so that it stays reachable (leak checkers do not
// count it as lost).
OSSL_PROVIDER* default_provider = nullptr;
}  // namespace

bool install_tls_crypto_provider() {
  static std::once_flag once;
  bool installed_now = false;
  std::call_once(once, [&] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // Keep the default provider loaded for the life of the process.
    default_provider = OSSL_PROVIDER_load(nullptr, "default");
    installed_now = true;
  });
  return installed_now;
}

}  // namespace core_v2
