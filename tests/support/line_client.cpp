/*
 * Speaks a line protocol over a blocking TCP socket that can be switched to TLS in
 * mid-conversation. connect comes first, then start_tls at most once per connection; from there
 * send and fill take the TLS path because ssl is set. Received bytes go through one buffer, which
 * fill extends by a single read and read_line cuts into lines. Time limits rest on socket
 * timeouts, set anew before each blocking step, and the error word "timeout" is compared by
 * wait_closed, so it must stay as it is.
 */
#include "line_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "openssl_errors.hpp"

namespace pm_test {

using Clock = std::chrono::steady_clock;

// The connection state is read from two members: fd below 0 means not connected, fd alone a plain
// connection, fd with ssl a TLS one.
struct LineClient::Impl {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::string buffer;

  ~Impl() { close(); }
  // Resets each member after releasing it, so repeated calls do nothing more. SSL_set_fd leaves
  // the descriptor with its caller, which is why it is closed separately, after the session that
  // uses it.
  void close() {
    if (ssl) {
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (ctx) {
      SSL_CTX_free(ctx);
      ctx = nullptr;
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
    buffer.clear();
  }
  void set_timeout(std::chrono::milliseconds left) {
    // A zero timeval would switch the socket timeout off and block without end, so anything below
    // 1 ms is raised to 1 ms.
    if (left.count() < 1) left = std::chrono::milliseconds(1);
    timeval tv{};
    // For example, 1500 ms becomes 1 second and 500000 microseconds.
    tv.tv_sec = left.count() / 1000;
    tv.tv_usec = (left.count() % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  // Appends what arrives within `left` to buffer. Errors as read_line's.
  util::Result<void, std::string> fill(std::chrono::milliseconds left) {
    if (fd < 0) return util::err(std::string("not connected"));
    set_timeout(left);
    char buf[16384];
    if (ssl) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) {
        buffer.append(buf, static_cast<size_t>(n));
        return util::ok_void;
      }
      int e = SSL_get_error(ssl, n);
      if (e == SSL_ERROR_ZERO_RETURN) return util::err(std::string("closed"));
      // When the socket timeout expires inside SSL_read, OpenSSL sees EAGAIN and asks for a retry,
      // so on this blocking socket a wanted read or write means that time ran out.
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return util::err(std::string("timeout"));
      if (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))
        return util::err(std::string("timeout"));
      if (e == SSL_ERROR_SYSCALL) return util::err(std::string("closed"));
      return util::err(openssl_error_text());
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      buffer.append(buf, static_cast<size_t>(n));
      return util::ok_void;
    }
    if (n == 0) return util::err(std::string("closed"));
    if (errno == EAGAIN || errno == EWOULDBLOCK) return util::err(std::string("timeout"));
    // A reset gets the same word as an orderly end, so callers need not tell the two apart.
    if (errno == ECONNRESET) return util::err(std::string("closed"));
    return util::err(std::string(std::strerror(errno)));
  }
};

LineClient::LineClient() : impl_(std::make_unique<Impl>()) {}
LineClient::~LineClient() = default;
LineClient::LineClient(LineClient&&) noexcept = default;
LineClient& LineClient::operator=(LineClient&&) noexcept = default;

util::Result<void, std::string> LineClient::connect(const std::string& host, std::uint16_t port,
                                                    std::chrono::milliseconds limit) {
  // Drops an earlier connection with its TLS state and unread bytes, so one object can connect
  // again.
  impl_->close();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) return util::err(std::string("resolve ") + host + ": " + gai_strerror(rc));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ::freeaddrinfo(res);
    return util::err(std::string("socket: ") + std::strerror(errno));
  }
  impl_->fd = fd;
  // On Linux the send timeout also bounds connect(), so it must be set before that call. Only the
  // first resolved address is tried.
  impl_->set_timeout(limit);
  rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
  // freeaddrinfo and close may change errno, so it is saved for the message.
  int saved = errno;
  ::freeaddrinfo(res);
  if (rc != 0) {
    impl_->close();
    return util::err("connect " + host + ":" + std::to_string(port) + ": " + std::strerror(saved));
  }
  return util::ok_void;
}

util::Result<void, std::string> LineClient::start_tls(const std::string& ca_file,
                                                      const std::string& name,
                                                      std::chrono::milliseconds limit) {
  if (impl_->fd < 0 || impl_->ssl) return util::err(std::string("not a plain connection"));
  // Plain bytes that came before the handshake must not be read later as if TLS had protected
  // them.
  impl_->buffer.clear();
  impl_->ctx = SSL_CTX_new(TLS_client_method());
  if (!impl_->ctx) return util::err(openssl_error_text());
  SSL_CTX_set_min_proto_version(impl_->ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(impl_->ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(impl_->ctx, ca_file.c_str(), nullptr) != 1)
    return util::err("cannot load CA " + ca_file + ": " + openssl_error_text());
  impl_->ssl = SSL_new(impl_->ctx);
  SSL_set_fd(impl_->ssl, impl_->fd);
  in_addr a{};
  X509_VERIFY_PARAM* param = SSL_get0_param(impl_->ssl);
  if (::inet_pton(AF_INET, name.c_str(), &a) == 1) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    SSL_set_tlsext_host_name(impl_->ssl, name.c_str());
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
  }
  impl_->set_timeout(limit);
  if (SSL_connect(impl_->ssl) != 1) {
    // A rejected certificate has its own verdict, which says more than the general error queue;
    // the queue's text serves for other failures.
    long verify = SSL_get_verify_result(impl_->ssl);
    std::string text = verify != X509_V_OK ? X509_verify_cert_error_string(verify)
                                           : openssl_error_text();
    // With the session gone, tls() answers false after a failed handshake.
    SSL_free(impl_->ssl);
    impl_->ssl = nullptr;
    return util::err("TLS handshake: " + text);
  }
  return util::ok_void;
}

util::Result<void, std::string> LineClient::send(const std::string& bytes) {
  if (impl_->fd < 0) return util::err(std::string("not connected"));
  // The 10 seconds apply to each write call, not to the whole message.
  impl_->set_timeout(std::chrono::seconds(10));
  size_t done = 0;
  while (done < bytes.size()) {
    if (impl_->ssl) {
      int n = SSL_write(impl_->ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
      if (n <= 0) return util::err("write: " + openssl_error_text());
      done += static_cast<size_t>(n);
    } else {
      // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE,
      // which would end the test process. A short write only advances done, and the loop sends the
      // rest.
      ssize_t n = ::send(impl_->fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return util::err(std::string("write: ") + std::strerror(errno));
      done += static_cast<size_t>(n);
    }
  }
  return util::ok_void;
}

util::Result<void, std::string> LineClient::send_line(const std::string& line) {
  return send(line + "\r\n");
}

util::Result<std::string, std::string> LineClient::read_line(std::chrono::milliseconds limit) {
  // The deadline is fixed once, so a peer that sends single bytes cannot stretch the wait.
  auto deadline = Clock::now() + limit;
  for (;;) {
    // The buffer is searched before the clock is checked, so a line already received is returned
    // even when no time is left. From "a\r\nb" the caller gets "a", and "b" stays for the next
    // call.
    auto nl = impl_->buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = impl_->buffer.substr(0, nl);
      impl_->buffer.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return util::err(std::string("timeout"));
    auto r = impl_->fill(left);
    if (!r) return util::err(r.error());
  }
}

util::Result<std::string, std::string> LineClient::read_until(const std::string& prefix,
                                                              std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::string all;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto line = read_line(left);
    // The lines read so far are added to the error, so it no longer equals plain "closed" or
    // "timeout".
    if (!line) return util::err(line.error() + " (after: " + all + ")");
    all += (all.empty() ? "" : "\n") + *line;
    // With prefix "250 ", the line "250-SIZE" does not match and reading goes on; "250 OK" ends
    // it, and both are returned.
    if (line->compare(0, prefix.size(), prefix) == 0) return all;
  }
}

bool LineClient::wait_closed(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    impl_->buffer.clear();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    auto r = impl_->fill(left);
    // Any failure other than a timeout counts as closed, including a client that was not
    // connected.
    if (!r) return r.error() != "timeout";
  }
}

void LineClient::close() { impl_->close(); }
bool LineClient::tls() const { return impl_->ssl != nullptr; }

}  // namespace pm_test
