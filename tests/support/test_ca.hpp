// A throwaway certificate authority for tests: a CA certificate and server
// certificates signed by it, written as PEM files into a folder the test owns.
//
//   auto ca = pm_test::make_test_ca(dir);          // CA + server cert for localhost/127.0.0.1
//   if (!ca) FAIL() << ca.error();
//   client trusts ca->ca_cert; the server presents ca->server.cert / ca->server.key
//
// Further leaves (another host name, expired, not yet valid) come from issue_cert.
// Keys are P-256, unencrypted, files mode 0600. Nothing is cached: every call
// makes fresh keys, so two CAs made in one run never trust each other.
#pragma once

#include <string>
#include <vector>

#include "util/result.hpp"

namespace pm_test {

struct CertOptions {
  std::string common_name = "localhost";
  std::vector<std::string> dns_names{"localhost"};
  std::vector<std::string> ip_addresses{"127.0.0.1"};
  // Validity relative to now, in seconds (negative = in the past).
  long not_before_s = -3600;
  long not_after_s = 30L * 24 * 3600;
};

struct CertFiles {
  std::string cert;   // leaf certificate (PEM)
  std::string key;    // its private key (PEM, unencrypted)
  std::string chain;  // leaf followed by the CA certificate (PEM)
};

struct TestCa {
  std::string dir;
  std::string ca_cert;  // the trust anchor clients are given
  std::string ca_key;
  CertFiles server;     // localhost + 127.0.0.1, valid now
};

// Makes a new CA and a server certificate for localhost and 127.0.0.1 in `dir`
// (created if missing). Files: ca.pem, ca.key, server.pem, server.key, server-chain.pem.
util::Result<TestCa, std::string> make_test_ca(const std::string& dir);

// Issues another leaf signed by `ca`, written as <stem>.pem, <stem>.key and
// <stem>-chain.pem in `ca.dir`.
util::Result<CertFiles, std::string> issue_cert(const TestCa& ca, const std::string& stem,
                                                const CertOptions& options);

// A CA made once per test process in a private temporary folder (removed at
// exit), for fake servers and clients that only need "a valid certificate".
// Aborts the process when it cannot be made.
const TestCa& shared_test_ca();

}  // namespace pm_test
