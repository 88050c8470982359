// The network transport of the IMAP and SMTP clients: a TCP connection with
// deadlines on every step, upgraded to verified TLS (from the first byte, or
// after STARTTLS), with buffered reads of a line or of n bytes.
//
//   net::ConnectOptions o{.stop = stop_signal, .inactivity = limits.inactivity};
//   auto s = net::Stream::connect(host, 993, net::Deadline::in(limits.connect), o);
//   if (!s) return "Connexion TCP impossible vers ... : " + s.error().text;
//   if (auto t = s->start_tls(host, net::Deadline::in(limits.tls_handshake)); !t) ...
//   auto line = s->read_line(net::Deadline::in(limits.greeting));   // without CRLF
//   s->write_all("a1 LOGOUT\r\n", net::Deadline::in(limits.logout));
//
// Every wait is a poll() that also watches the stop signal's descriptor, so a
// stop ends any wait at once with ErrorKind::Stopped. A wait with no deadline
// (Deadline::none()) still fails after `inactivity` without a byte moving.
//
// TLS: 1.2 or 1.3 only, the server certificate is always verified (there is no
// switch to skip it), no client certificate, no ALPN. A DNS name is checked
// against the certificate and sent as SNI; an IP literal is checked against the
// certificate's IP addresses and no SNI is sent. Trust comes from OpenSSL's
// default verify paths (which honour SSL_CERT_FILE and SSL_CERT_DIR) when the
// default CA file or folder exists, else from fallback roots: by default a copy
// of Debian's ca-certificates bundle compiled into the program. One client
// configuration serves every connection while that trust stays the same (the
// CA file's bytes, the CA folders, the fallback roots); a change of any of
// them builds a new one for the connections that follow.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mail_v2/net/limits.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace mail_v2::net {

enum class ErrorKind {
  Timeout,  // the step's deadline (or the inactivity bound) passed
  Failed,   // the system refused: resolution, connection, read or write error
  Closed,   // the peer ended the connection
  Stopped,  // the stop signal was sent
  Tls,      // TLS set-up, handshake or record error (certificate refusals included)
};

// Errors are values: a kind the client branches on and the system's or the TLS
// layer's own text, which clients quote inside their French messages.
struct NetError {
  ErrorKind kind = ErrorKind::Failed;
  std::string text;
};

template <class T>
using NetResult = util::Result<T, NetError>;

// A point in time a step must end by, on the monotonic clock, or none.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  static Deadline in(Millis limit) { return Deadline(Clock::now() + limit); }
  static Deadline at(Clock::time_point t) { return Deadline(t); }
  // No deadline of its own: only the inactivity bound applies.
  static Deadline none() { return Deadline(Clock::time_point::max()); }
  // A bound on a whole long exchange: every wait within it also fails after
  // the inactivity bound without a byte moving.
  static Deadline overall(Millis limit) { return Deadline(Clock::now() + limit, true); }
  bool is_none() const noexcept { return at_ == Clock::time_point::max(); }
  bool keeps_inactivity() const noexcept { return keeps_inactivity_; }
  Clock::time_point when() const noexcept { return at_; }
  bool passed() const noexcept { return !is_none() && Clock::now() >= at_; }
  // The same deadline, `more` later (none stays none).
  Deadline later_by(Millis more) const {
    if (is_none()) return *this;
    if (Clock::time_point::max() - at_ <= more) return none();
    return Deadline(at_ + more, keeps_inactivity_);
  }

 private:
  explicit Deadline(Clock::time_point t, bool keeps_inactivity = false) : at_(t), keeps_inactivity_(keeps_inactivity) {}
  Clock::time_point at_;
  bool keeps_inactivity_ = false;
};

// One resolved address, as a struct sockaddr of `length` bytes.
struct SocketAddress {
  std::vector<std::uint8_t> bytes;
  std::uint32_t length = 0;
};
// Resolves a host name for a port; runs on a helper thread so that the
// connection's deadline can abandon it. An error is the resolver's text.
using Resolver =
    std::function<util::Result<std::vector<SocketAddress>, std::string>(const std::string& host, std::uint16_t port)>;
// The system's resolver (getaddrinfo).
util::Result<std::vector<SocketAddress>, std::string> system_resolve(const std::string& host, std::uint16_t port);

struct ConnectOptions {
  std::shared_ptr<const util::StopSignal> stop;  // optional
  Millis inactivity = NetLimits{}.inactivity;
  Resolver resolver;  // empty: system_resolve
};

struct TlsOptions {
  // PEM roots trusted when neither the default CA file nor the default CA
  // folder exists. Empty: the compiled-in ca-certificates bundle.
  std::string fallback_roots_pem;
};

// The compiled-in copy of Debian's ca-certificates bundle (PEM).
std::string_view builtin_root_bundle() noexcept;

// True for an IPv4 or IPv6 literal.
bool is_ip_literal(std::string_view host) noexcept;
// True when the text can name a TLS server: an IP literal, or a DNS name of
// ASCII labels (letters, digits, '-', '_'; 1 to 63 bytes, no '-' at either
// end; at most 253 bytes, one trailing dot allowed).
bool is_valid_tls_server_name(std::string_view host) noexcept;

class Stream {
 public:
  // Resolves `host` and tries each of its addresses in turn, all within one
  // deadline. An IP literal is used as it is.
  static NetResult<Stream> connect(const std::string& host, std::uint16_t port, Deadline deadline,
                                   const ConnectOptions& options = {});

  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();  // closes the connection (no TLS close alert is awaited)

  // Runs the TLS handshake as a client of `server_name`. Bytes already read
  // from the plain connection and not yet consumed are discarded first, so
  // nothing a server sent before the upgrade is ever read as protected data.
  NetResult<void> start_tls(std::string_view server_name, Deadline deadline, const TlsOptions& tls = {});

  // One line without its line end (CRLF, or a bare LF). A line longer than
  // `max_bytes` fails (Failed), as does a connection that ends mid-line (Closed).
  NetResult<std::string> read_line(Deadline deadline, std::size_t max_bytes = kMaxLine);
  // Exactly n bytes.
  NetResult<std::string> read_exact(std::size_t n, Deadline deadline);
  // Reads n bytes and drops them as they come, holding no more than a read
  // buffer's worth at a time.
  NetResult<void> skip(std::uint64_t n, Deadline deadline);
  NetResult<void> write_all(std::string_view bytes, Deadline deadline);

  bool is_tls() const noexcept;
  // The negotiated protocol ("TLSv1.3"), empty before TLS.
  std::string tls_version() const;
  // Bytes received and not consumed yet.
  std::size_t buffered() const noexcept;
  // Waits until bytes can be read (some already received included), the
  // deadline passes (Timeout) or either stop signal fires (Stopped): the
  // stream's own, or `also_stop` for a wait one caller alone may end.
  NetResult<void> wait_readable(Deadline deadline, const util::StopSignal* also_stop = nullptr);
  void close() noexcept;

  static constexpr std::size_t kMaxLine = 64u << 20;

 private:
  struct Impl;
  explicit Stream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mail_v2::net
