// A scripted HTTP(S) server on loopback for the tests of the HTTP clients
// (tests/support/http_test_server.py, run with /usr/bin/python3). It answers each
// GET from its query string (status, type, size, nolen, location; see the script)
// and counts requests per path, so a test can prove what was and was not fetched.
//
//   auto ca = pm_test::make_test_ca(dir.path());
//   auto srv = pm_test::HttpTestServer::start(ca->server.chain, ca->server.key);
//   std::string url = srv->https_url("/a.png?type=image/png&size=10");
//   ... srv->stats()["counts"]["/a.png?type=image/png&size=10"] == 1
//
// TLS listens on 127.0.0.1 and 127.0.0.2 with the same port; plain HTTP on
// 127.0.0.1 only. The server process ends with the object.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>

#include "test_ca.hpp"
#include "util/result.hpp"

namespace pm_test {

class HttpTestServer {
 public:
  static util::Result<std::unique_ptr<HttpTestServer>, std::string> start(const std::string& cert_chain,
                                                                         const std::string& key);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int https_port() const { return https_port_; }
  int http_port() const { return http_port_; }
  // "https://<host>:<https port><path>"
  std::string https_url(const std::string& path, const std::string& host = "127.0.0.1") const;
  std::string http_url(const std::string& path) const;

  // {"counts": {path: n}, "headers": {path: {name: value}}, "written": {path: bytes},
  //  "local": {path: server address the request came to}, "bodies": {path: bytes received},
  //  "posted": {path: body text}, "requests": {"METHOD path": n}, "connections":
  //  {"address:port": n}, "ended": {path: true} once an endless answer stopped};
  //  paths as the request line gave them.
  nlohmann::json stats();
  int count(const std::string& path);
  // The bytes an endless answer of that path wrote before its client hung up,
  // once it has stopped (waited for, within a generous minute); none if it
  // never stopped.
  std::optional<std::uint64_t> endless_written(const std::string& path);
  // GET and POST requests answered.
  int total_requests();
  // Requests of any method whose request line parses, answered or not.
  int requests_of_any_method();
  // Connections accepted on any of the listening addresses, HTTP spoken or not.
  int connections();
  void reset();
  // Sets the fixed answer of one path, "*" for every path without its own (see
  // the script: status, type, body, body_b64, size, headers, stall).
  void route(const nlohmann::json& spec);
  void clear_routes();
  // The body of the last POST to that path, as sent.
  std::string posted(const std::string& path);

 private:
  HttpTestServer() = default;
  std::string command(const std::string& cmd);

  pid_t pid_ = -1;
  int to_server_ = -1;
  int from_server_ = -1;
  int https_port_ = 0;
  int http_port_ = 0;
};

// A server whose certificate, from a fresh test CA made in `dir`, names the
// hosts and addresses of `leaf`. The process then trusts that CA alone
// (SSL_CERT_FILE set, SSL_CERT_DIR unset) and uses no proxy.
struct TrustedHttpsServer {
  TestCa ca;
  std::unique_ptr<HttpTestServer> server;
};
util::Result<TrustedHttpsServer, std::string> start_trusted_https_server(const std::string& dir,
                                                                        const CertOptions& leaf);

}  // namespace pm_test
