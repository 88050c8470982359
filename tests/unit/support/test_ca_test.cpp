// The test CA must produce what real TLS clients accept: a chain that verifies
// with the CA as the only trust anchor and names that match localhost and
// 127.0.0.1, and leaves that fail where they should.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>

#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace {

// Returns null if the file cannot be opened or holds no readable PEM certificate. The caller owns
// the result and must free it.
X509* load(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return nullptr;
  X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return c;
}

// Verifies `leaf` against `ca` for a host name or IP literal; returns the
// X509 verify error (0 = good).
int verify(const std::string& ca, const std::string& leaf, const std::string& host) {
  X509_STORE* store = X509_STORE_new();
  X509* anchor = load(ca);
  X509* cert = load(leaf);
  EXPECT_NE(anchor, nullptr);
  EXPECT_NE(cert, nullptr);
  // The store takes its own reference, so `anchor` still has to be freed below.
  X509_STORE_add_cert(store, anchor);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // No intermediates are passed, so the issuer must be found in the store. Init has to come before
  // the parameters are fetched; these belong to the context and are not freed separately.
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (host.find_first_not_of("0123456789.") == std::string::npos)
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  else
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  int rc = X509_verify_cert(ctx);
  int error = rc == 1 ? 0 : X509_STORE_CTX_get_error(ctx);
  // Keeps a failed run without an error code from being returned as 0, which means good.
  if (rc != 1 && error == 0) error = -1;
  // The context only borrows the leaf and the store, so it goes first.
  X509_STORE_CTX_free(ctx);
  X509_free(cert);
  X509_free(anchor);
  X509_STORE_free(store);
  return error;
}

}  // namespace

TEST(TestCa, ServerCertificateVerifiesForLocalhostAndLoopbackOnly) {
  pm_test::TempDir dir;
  auto ca = pm_test::make_test_ca(dir.file("ca"));
  ASSERT_TRUE(ca.ok()) << ca.error();
  EXPECT_EQ(verify(ca->ca_cert, ca->server.cert, "localhost"), 0);
  EXPECT_EQ(verify(ca->ca_cert, ca->server.cert, "127.0.0.1"), 0);
  // A name below localhost is not covered by the localhost entry.
  EXPECT_EQ(verify(ca->ca_cert, ca->server.cert, "mail.localhost"),
            X509_V_ERR_HOSTNAME_MISMATCH);
  EXPECT_EQ(verify(ca->ca_cert, ca->server.cert, "127.0.0.2"), X509_V_ERR_IP_ADDRESS_MISMATCH);
}

TEST(TestCa, TwoCasDoNotTrustEachOther) {
  pm_test::TempDir dir;
  auto a = pm_test::make_test_ca(dir.file("a"));
  auto b = pm_test::make_test_ca(dir.file("b"));
  ASSERT_TRUE(a.ok() && b.ok());
  // Only a's CA is in the store, so the issuer of b's leaf cannot be found.
  EXPECT_EQ(verify(a->ca_cert, b->server.cert, "localhost"),
            X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

TEST(TestCa, IssuedLeavesCarryTheirNamesAndValidity) {
  pm_test::TempDir dir;
  auto ca = pm_test::make_test_ca(dir.path());
  ASSERT_TRUE(ca.ok()) << ca.error();

  pm_test::CertOptions other;
  other.common_name = "other.localhost";
  // Assignment replaces the whole list, so "localhost" no longer matches this leaf.
  other.dns_names = {"other.localhost"};
  other.ip_addresses = {};
  auto o = pm_test::issue_cert(*ca, "other", other);
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_EQ(verify(ca->ca_cert, o->cert, "other.localhost"), 0);
  EXPECT_EQ(verify(ca->ca_cert, o->cert, "localhost"), X509_V_ERR_HOSTNAME_MISMATCH);

  pm_test::CertOptions old;
  // Offsets are in seconds, 86400 to a day: valid from ten days ago until yesterday. The names
  // keep their defaults.
  old.not_before_s = -10 * 86400;
  old.not_after_s = -86400;
  auto expired = pm_test::issue_cert(*ca, "expired", old);
  ASSERT_TRUE(expired.ok()) << expired.error();
  EXPECT_EQ(verify(ca->ca_cert, expired->cert, "localhost"), X509_V_ERR_CERT_HAS_EXPIRED);

  pm_test::CertOptions future;
  // Only the start moves, to one day ahead.
  future.not_before_s = 86400;
  auto early = pm_test::issue_cert(*ca, "early", future);
  ASSERT_TRUE(early.ok()) << early.error();
  EXPECT_EQ(verify(ca->ca_cert, early->cert, "localhost"), X509_V_ERR_CERT_NOT_YET_VALID);
}
