/*
 * Expects the first install to answer true and a repeat false, with OpenSSL's default provider
 * available.
 */
#include <gtest/gtest.h>

#include <openssl/provider.h>

#include "core_v2/tls_provider.hpp"

TEST(TlsProvider, SecondInstallIsHarmless) {
  EXPECT_TRUE(core_v2::install_tls_crypto_provider());
  EXPECT_FALSE(core_v2::install_tls_crypto_provider());
  EXPECT_TRUE(OSSL_PROVIDER_available(nullptr, "default"));
}
