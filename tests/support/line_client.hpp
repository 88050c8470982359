// A small line-oriented TCP client for tests: talks to the real peers and to
// the fake servers by hand (greeting, commands, STARTTLS, raw bytes).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "util/result.hpp"

namespace pm_test {

class LineClient {
 public:
  LineClient();
  ~LineClient();
  LineClient(LineClient&&) noexcept;
  LineClient& operator=(LineClient&&) noexcept;

  // Connects to host:port (numeric IPv4 or "localhost").
  util::Result<void, std::string> connect(const std::string& host, std::uint16_t port,
                                          std::chrono::milliseconds limit = std::chrono::seconds(10));
  // TLS handshake on the open connection, trusting only `ca_file` and checking
  // that the certificate names `name` (a host name or an IP address). Bytes
  // already received and not yet read are discarded (as after STARTTLS).
  util::Result<void, std::string> start_tls(const std::string& ca_file, const std::string& name,
                                            std::chrono::milliseconds limit = std::chrono::seconds(10));

  util::Result<void, std::string> send(const std::string& bytes);
  util::Result<void, std::string> send_line(const std::string& line);  // adds CRLF
  // One line without its CRLF. Errors: "closed" (end of stream), "timeout", or
  // the system's / TLS layer's text.
  util::Result<std::string, std::string> read_line(
      std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads lines until one starts with `prefix` (e.g. "a1 " or "250 "); returns
  // all of them joined with "\n".
  util::Result<std::string, std::string> read_until(
      const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True when the peer closed the connection within `limit` (bytes that
  // arrive meanwhile are discarded).
  bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void close();
  bool tls() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pm_test
