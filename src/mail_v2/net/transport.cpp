#include "mail_v2/net/transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "core_v2/tls_provider.hpp"
#include "util/task_failure.hpp"

namespace mail_v2::net {

namespace {

using Clock = Deadline::Clock;

NetError make_err(ErrorKind kind, std::string text) { return NetError{kind, std::move(text)}; }

std::string errno_text(int e) { return std::strerror(e); }

std::string timeout_text(bool idle, Millis inactivity) {
  if (idle) return "no data moved for " + std::to_string(inactivity.count()) + " ms";
  return "timed out";
}

// Waits until `fd` is ready for `events`, the deadline passes or the stop
// signal fires. Without a deadline, or with one that keeps it, the wait also
// ends after `inactivity`.
NetResult<void> wait_fd(int fd, short events, Deadline deadline, Millis inactivity, const util::StopSignal* stop) {
  Clock::time_point end = deadline.when();
  bool idle = false;
  if (deadline.is_none() || deadline.keeps_inactivity()) {
    const Clock::time_point quiet = Clock::now() + inactivity;
    if (quiet < end) {
      end = quiet;
      idle = true;
    }
  }
  for (;;) {
    if (stop && stop->stopped()) return util::err(make_err(ErrorKind::Stopped, "stopped"));
    auto left = end - Clock::now();
    if (left <= Clock::duration::zero())
      return util::err(make_err(ErrorKind::Timeout, timeout_text(idle, inactivity)));
    // Rounded up, so a wait never ends a hair before its deadline.
    long long ms = std::chrono::duration_cast<Millis>(left + Millis(1) - Clock::duration(1)).count();
    // A stop signal without a descriptor is looked at every 50 ms.
    if (stop && stop->fd() < 0) ms = std::min<long long>(ms, 50);
    pollfd p[2] = {{fd, events, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(std::min<long long>(ms, INT_MAX)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::err(make_err(ErrorKind::Failed, errno_text(errno)));
    }
    if (p[1].revents & POLLIN) return util::err(make_err(ErrorKind::Stopped, "stopped"));
    if (p[0].revents) return util::ok_void;  // ready, or an error the next call reports
  }
}

bool path_exists(const char* p, bool want_dir) {
  if (!p || !*p) return false;
  struct stat st {};
  if (::stat(p, &st) != 0) return false;
  return want_dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

// OpenSSL's default CA folder setting may list several folders.
bool any_dir_exists(const char* list) {
  if (!list) return false;
  std::string_view all(list);
  while (!all.empty()) {
    auto colon = all.find(':');
    std::string one(all.substr(0, colon));
    if (path_exists(one.c_str(), true)) return true;
    if (colon == std::string_view::npos) break;
    all.remove_prefix(colon + 1);
  }
  return false;
}

// The texts of the TLS layer's queued errors (the queue is emptied).
std::string openssl_errors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    std::string one;
    if (reason) {
      one = reason;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      one = buf;
    }
    if (out.find(one) != std::string::npos) continue;
    if (!out.empty()) out += "; ";
    out += one;
  }
  return out;
}

std::string tls_failure_text(SSL* ssl, const std::string& fallback) {
  long verify = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
  std::string queued = openssl_errors();
  if (verify != X509_V_OK) return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  if (!queued.empty()) return queued;
  return fallback;
}

// Adds every certificate of a PEM text to the store; answers how many.
int add_pem_roots(X509_STORE* store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text reads as a "no start line" error
  return added;
}

// The TLS client configuration (see shared_client_ctx).
NetResult<SSL_CTX*> build_client_ctx(const TlsOptions& options) {
  core_v2::install_tls_crypto_provider();
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return util::err(make_err(ErrorKind::Tls, "Configuration TLS invalide : " + openssl_errors()));
  auto fail = [&](std::string what) {
    SSL_CTX_free(ctx);
    return util::err(make_err(ErrorKind::Tls, std::move(what)));
  };
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    return fail("Configuration TLS invalide : " + openssl_errors());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // IMAP and SMTP frame their own data (tagged answers, literal lengths, the
  // DATA end), so a peer that closes without a TLS close alert is an ordinary
  // end of stream here.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);

  const char* file_env = std::getenv(X509_get_default_cert_file_env());
  const char* dir_env = std::getenv(X509_get_default_cert_dir_env());
  const char* file = file_env ? file_env : X509_get_default_cert_file();
  const char* dir = dir_env ? dir_env : X509_get_default_cert_dir();
  bool system = path_exists(file, false) || any_dir_exists(dir);
  if (system && SSL_CTX_set_default_verify_paths(ctx) != 1) system = false;
  ERR_clear_error();
  if (!system) {
    std::string_view pem = options.fallback_roots_pem.empty() ? builtin_root_bundle()
                                                              : std::string_view(options.fallback_roots_pem);
    if (add_pem_roots(SSL_CTX_get_cert_store(ctx), pem) == 0)
      return fail("no trusted root certificate could be loaded");
  }
  return ctx;
}

// What a client configuration trusts, as a text compared from one connection
// to the next: the CA file's path and bytes, each CA folder's path and
// identity (a certificate added to or removed from a folder changes the
// folder's modification time), and the fallback roots. None when the CA file
// exists but cannot be read whole: such a configuration is not shared.
std::optional<std::string> trust_key(const TlsOptions& options) {
  const char* file_env = std::getenv(X509_get_default_cert_file_env());
  const char* dir_env = std::getenv(X509_get_default_cert_dir_env());
  const std::string file = file_env ? file_env : X509_get_default_cert_file();
  const std::string dirs = dir_env ? dir_env : X509_get_default_cert_dir();
  // Each part with its length first, so that no two trusts read the same.
  std::string key = "file " + std::to_string(file.size()) + " " + file;
  if (path_exists(file.c_str(), false)) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0 || st.st_size > (64 << 20)) {
      ::close(fd);
      return std::nullopt;
    }
    key += " bytes " + std::to_string(st.st_size) + " ";
    const std::size_t at = key.size();
    key.resize(at + static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(st.st_size)) {
      const ssize_t n = ::read(fd, key.data() + at + got, static_cast<std::size_t>(st.st_size) - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    char more = 0;
    const bool whole = got == static_cast<std::size_t>(st.st_size) && ::read(fd, &more, 1) == 0;
    ::close(fd);
    if (!whole) return std::nullopt;  // read short, or the file grew meanwhile
  }
  key += " dirs " + std::to_string(dirs.size()) + " " + dirs + "\n";
  std::string_view all(dirs);
  while (!all.empty()) {
    const auto colon = all.find(':');
    const std::string one(all.substr(0, colon));
    struct stat st {};
    if (!one.empty() && ::stat(one.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      key += std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) +
             "." + std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
             std::to_string(st.st_ctim.tv_nsec) + "\n";
    } else {
      key += "-\n";
    }
    if (colon == std::string_view::npos) break;
    all.remove_prefix(colon + 1);
  }
  key += "fallback " + std::to_string(options.fallback_roots_pem.size()) + " ";
  key += options.fallback_roots_pem;  // empty: the compiled-in bundle, the same for the whole process
  return key;
}

// The client configuration shared by every connection while what it trusts
// stays the same (trust_key), so that a connection does not load the CA
// file again: with the system's bundle of some 140 roots that load takes
// tens of milliseconds, more than the handshake on a near server. Answers a
// reference of its own, which the caller frees. A configuration whose trust
// changed is built anew, so a certificate is always checked against the
// trust in force when its connection starts.
NetResult<SSL_CTX*> shared_client_ctx(const TlsOptions& options) {
  static std::mutex mutex;
  static SSL_CTX* shared = nullptr;  // kept for the process's whole life
  static std::string shared_key;
  auto key = trust_key(options);
  std::lock_guard<std::mutex> lock(mutex);
  if (key && shared && *key == shared_key) {
    SSL_CTX_up_ref(shared);
    return shared;
  }
  auto built = build_client_ctx(options);
  if (!built || !key) return built;
  // Kept only when the trust did not change while it was built (a CA file
  // replaced meanwhile): the key must say what the configuration holds.
  if (auto after = trust_key(options); !after || *after != *key) return built;
  if (shared) SSL_CTX_free(shared);
  shared = *built;
  SSL_CTX_up_ref(shared);
  shared_key = std::move(*key);
  return built;
}

// Resolution on a helper thread, so that a resolver that hangs is abandoned
// at the deadline (the thread then finishes on its own).
struct ResolveJob {
  std::mutex mu;
  std::optional<util::Result<std::vector<SocketAddress>, std::string>> result;
  int done_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~ResolveJob() {
    if (done_fd >= 0) ::close(done_fd);
  }
};

NetResult<std::vector<SocketAddress>> resolve_bounded(const std::string& host, std::uint16_t port,
                                                      Deadline deadline, const ConnectOptions& options) {
  auto job = std::make_shared<ResolveJob>();
  if (job->done_fd < 0) return util::err(make_err(ErrorKind::Failed, errno_text(errno)));
  Resolver resolver = options.resolver ? options.resolver : Resolver(system_resolve);
  try {
    std::thread([job, resolver, host, port] {
      // Whatever the resolver throws (a failed allocation included) is its
      // failure: an exception leaving this thread would end the process.
      util::Result<std::vector<SocketAddress>, std::string> r = util::err(std::string());
      try {
        r = resolver(host, port);
      } catch (...) {
        r = util::err(util::current_exception_text());
      }
      std::lock_guard<std::mutex> g(job->mu);
      job->result.emplace(std::move(r));
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(job->done_fd, &one, sizeof one);
    }).detach();
  } catch (const std::exception& e) {
    return util::err(make_err(ErrorKind::Failed, std::string("cannot start name resolution: ") + e.what()));
  }
  auto waited = wait_fd(job->done_fd, POLLIN, deadline, options.inactivity, options.stop.get());
  if (!waited) return util::err(waited.error());
  std::lock_guard<std::mutex> g(job->mu);
  if (!job->result) return util::err(make_err(ErrorKind::Failed, "name resolution gave no answer"));
  if (!*job->result) return util::err(make_err(ErrorKind::Failed, job->result->error()));
  return std::move(**job->result);
}

std::optional<SocketAddress> literal_address(const std::string& host, std::uint16_t port) {
  SocketAddress a;
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    a.bytes.assign(reinterpret_cast<const std::uint8_t*>(&v4), reinterpret_cast<const std::uint8_t*>(&v4) + sizeof v4);
    a.length = sizeof v4;
    return a;
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    a.bytes.assign(reinterpret_cast<const std::uint8_t*>(&v6), reinterpret_cast<const std::uint8_t*>(&v6) + sizeof v6);
    a.length = sizeof v6;
    return a;
  }
  return std::nullopt;
}

}  // namespace

util::Result<std::vector<SocketAddress>, std::string> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) {
    std::string text = rc == EAI_SYSTEM ? errno_text(errno) : std::string(gai_strerror(rc));
    return util::err(std::move(text));
  }
  std::vector<SocketAddress> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    SocketAddress a;
    auto* p = reinterpret_cast<const std::uint8_t*>(ai->ai_addr);
    a.bytes.assign(p, p + ai->ai_addrlen);
    a.length = static_cast<std::uint32_t>(ai->ai_addrlen);
    out.push_back(std::move(a));
  }
  ::freeaddrinfo(res);
  return out;
}

bool is_ip_literal(std::string_view host) noexcept {
  std::string h(host);
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, h.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, h.c_str(), &v6) == 1;
}

bool is_valid_tls_server_name(std::string_view host) noexcept {
  if (is_ip_literal(host)) return true;
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

struct Stream::Impl {
  int fd = -1;
  std::shared_ptr<const util::StopSignal> stop;
  Millis inactivity{};
  std::string buf;  // received, not consumed: buf[pos..]
  std::size_t pos = 0;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;  // owns rbio and wbio
  BIO* rbio = nullptr;  // ciphertext from the socket, for the TLS layer
  BIO* wbio = nullptr;  // ciphertext from the TLS layer, for the socket
  bool peer_eof = false;

  ~Impl() { close(); }

  void close() noexcept {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    ssl = nullptr;
    ctx = nullptr;
    rbio = wbio = nullptr;
    if (fd >= 0) ::close(fd);
    fd = -1;
    buf.clear();
    pos = 0;
  }

  const util::StopSignal* stop_ptr() const { return stop.get(); }

  NetResult<void> wait(short events, Deadline deadline) {
    if (fd < 0) return util::err(make_err(ErrorKind::Closed, "connection closed"));
    return wait_fd(fd, events, deadline, inactivity, stop_ptr());
  }

  // Socket level: some bytes into `out` (Closed at the end of the stream).
  NetResult<std::size_t> raw_read(char* out, std::size_t n, Deadline deadline) {
    for (;;) {
      if (fd < 0) return util::err(make_err(ErrorKind::Closed, "connection closed"));
      ssize_t got = ::recv(fd, out, n, 0);
      if (got > 0) return static_cast<std::size_t>(got);
      if (got == 0) return util::err(make_err(ErrorKind::Closed, "connection closed by the peer"));
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return util::err(make_err(ErrorKind::Failed, errno_text(errno)));
      if (auto w = wait(POLLIN, deadline); !w) return util::err(w.error());
    }
  }

  NetResult<void> raw_write(std::string_view bytes, Deadline deadline) {
    while (!bytes.empty()) {
      if (fd < 0) return util::err(make_err(ErrorKind::Closed, "connection closed"));
      if (stop && stop->stopped()) return util::err(make_err(ErrorKind::Stopped, "stopped"));
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        if (errno == EPIPE) return util::err(make_err(ErrorKind::Closed, "connection closed by the peer"));
        return util::err(make_err(ErrorKind::Failed, errno_text(errno)));
      }
      if (auto w = wait(POLLOUT, deadline); !w) return util::err(w.error());
    }
    return util::ok_void;
  }

  // Sends what the TLS layer has written.
  NetResult<void> tls_flush(Deadline deadline) {
    char chunk[16384];
    while (BIO_ctrl_pending(wbio) > 0) {
      int n = BIO_read(wbio, chunk, sizeof chunk);
      if (n <= 0) break;
      if (auto w = raw_write(std::string_view(chunk, static_cast<std::size_t>(n)), deadline); !w) return w;
    }
    return util::ok_void;
  }

  // Hands the TLS layer the next bytes from the socket; at the end of the
  // stream it is told so (its next read then reports the end).
  NetResult<void> tls_feed(Deadline deadline) {
    if (peer_eof) return util::err(make_err(ErrorKind::Closed, "connection closed by the peer"));
    char chunk[16384];
    auto got = raw_read(chunk, sizeof chunk, deadline);
    if (!got) {
      if (got.error().kind != ErrorKind::Closed) return util::err(got.error());
      peer_eof = true;
      BIO_set_mem_eof_return(rbio, 0);
      return util::ok_void;
    }
    BIO_write(rbio, chunk, static_cast<int>(*got));
    return util::ok_void;
  }

  // Appends at least one byte to buf. The deadline and the stop signal are
  // looked at before every read, not only while waiting: a peer that sends
  // faster than its data is handled never leaves the reader waiting.
  NetResult<void> fill(Deadline deadline) {
    if (stop && stop->stopped()) return util::err(make_err(ErrorKind::Stopped, "stopped"));
    if (deadline.passed()) return util::err(make_err(ErrorKind::Timeout, "timed out"));
    if (pos > 0 && pos * 2 >= buf.size()) {
      buf.erase(0, pos);
      pos = 0;
    }
    char chunk[16384];
    if (!ssl) {
      auto got = raw_read(chunk, sizeof chunk, deadline);
      if (!got) return util::err(got.error());
      buf.append(chunk, *got);
      return util::ok_void;
    }
    for (;;) {
      ERR_clear_error();
      int n = SSL_read(ssl, chunk, sizeof chunk);
      int e = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, n);
      // Reads can make the TLS layer answer (key updates).
      if (auto f = tls_flush(deadline); !f) return f;
      if (n > 0) {
        buf.append(chunk, static_cast<std::size_t>(n));
        return util::ok_void;
      }
      if (e == SSL_ERROR_ZERO_RETURN) return util::err(make_err(ErrorKind::Closed, "connection closed by the peer"));
      if (e == SSL_ERROR_WANT_READ) {
        if (peer_eof) return util::err(make_err(ErrorKind::Closed, "connection closed by the peer"));
        if (auto f = tls_feed(deadline); !f) return f;
        continue;
      }
      if (e == SSL_ERROR_WANT_WRITE) continue;
      if (e == SSL_ERROR_SYSCALL && peer_eof) return util::err(make_err(ErrorKind::Closed, "connection closed by the peer"));
      return util::err(make_err(ErrorKind::Tls, tls_failure_text(ssl, "TLS read error")));
    }
  }

  std::size_t available() const { return buf.size() - pos; }

  // Decrypts what the socket already delivered: one read from the socket can
  // bring several TLS records, and those after the first stay encrypted in the
  // read buffer, where neither poll() nor SSL_pending() sees them. Answers
  // whether bytes (or the error the next read reports) are at hand.
  bool decrypt_received() {
    if (!ssl || BIO_ctrl_pending(rbio) == 0) return false;
    char chunk[16384];
    ERR_clear_error();
    int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n > 0) {
      buf.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    // Only part of a record: the rest is still to come from the socket.
    return SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ;
  }
};

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

NetResult<Stream> Stream::connect(const std::string& host, std::uint16_t port, Deadline deadline,
                                  const ConnectOptions& options) {
  std::vector<SocketAddress> addresses;
  if (auto lit = literal_address(host, port)) {
    addresses.push_back(std::move(*lit));
  } else {
    auto r = resolve_bounded(host, port, deadline, options);
    if (!r) return util::err(std::move(r).error());
    addresses = std::move(*r);
  }
  if (addresses.empty()) return util::err(make_err(ErrorKind::Failed, "no address found for " + host));

  std::string last_error;
  for (const auto& a : addresses) {
    auto* sa = reinterpret_cast<const sockaddr*>(a.bytes.data());
    int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last_error = errno_text(errno);
      continue;
    }
    auto impl = std::make_unique<Impl>();
    impl->fd = fd;
    impl->stop = options.stop;
    impl->inactivity = options.inactivity;
    int rc;
    do rc = ::connect(fd, sa, a.length);
    while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EINPROGRESS) {
      last_error = errno_text(errno);
      continue;  // impl closes the socket
    }
    if (rc != 0) {
      auto w = impl->wait(POLLOUT, deadline);
      if (!w) return util::err(std::move(w).error());  // time-out and stop end the whole attempt
      int so_error = 0;
      socklen_t len = sizeof so_error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
      if (so_error != 0) {
        last_error = errno_text(so_error);
        continue;
      }
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Stream(std::move(impl));
  }
  return util::err(make_err(ErrorKind::Failed, last_error));
}

NetResult<void> Stream::start_tls(std::string_view server_name, Deadline deadline, const TlsOptions& tls) {
  Impl& s = *impl_;
  if (s.fd < 0) return util::err(make_err(ErrorKind::Closed, "connection closed"));
  if (s.ssl) return util::err(make_err(ErrorKind::Tls, "TLS is already established"));
  // Whatever the server sent before the upgrade is dropped unread.
  s.buf.clear();
  s.pos = 0;

  std::string name(server_name);
  bool ip = is_ip_literal(name);
  if (!ip && !name.empty() && name.back() == '.') name.pop_back();
  if (!is_valid_tls_server_name(name)) return util::err(make_err(ErrorKind::Tls, "invalid server name: " + name));

  auto ctx = shared_client_ctx(tls);
  if (!ctx) return util::err(std::move(ctx).error());
  SSL* ssl = SSL_new(*ctx);
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (!ssl || !rbio || !wbio) {
    std::string text = openssl_errors();
    if (ssl) SSL_free(ssl);
    if (rbio) BIO_free(rbio);
    if (wbio) BIO_free(wbio);
    SSL_CTX_free(*ctx);
    return util::err(make_err(ErrorKind::Tls, text.empty() ? "TLS set-up failed" : text));
  }
  BIO_set_mem_eof_return(rbio, -1);  // empty means "wait for more", not the end
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_connect_state(ssl);
  s.ctx = *ctx;
  s.ssl = ssl;
  s.rbio = rbio;
  s.wbio = wbio;

  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  bool named;
  if (ip) {
    named = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    named = SSL_set1_host(ssl, name.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
  }
  auto fail = [&](NetError e) {
    s.close();  // a connection whose handshake failed is of no further use
    return util::err(std::move(e));
  };
  if (!named) return fail(make_err(ErrorKind::Tls, "invalid server name: " + name));

  const char* closed_text = "connection closed by the peer during the TLS handshake";
  for (;;) {
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl);
    int e = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, rc);
    auto flushed = s.tls_flush(deadline);
    if (!flushed) return fail(std::move(flushed).error());
    if (rc == 1) return util::ok_void;
    if (e == SSL_ERROR_WANT_WRITE) continue;
    if (e == SSL_ERROR_WANT_READ && !s.peer_eof) {
      if (auto f = s.tls_feed(deadline); !f) return fail(std::move(f).error());
      continue;
    }
    return fail(make_err(ErrorKind::Tls, tls_failure_text(ssl, s.peer_eof ? closed_text : "TLS handshake failed")));
  }
}

NetResult<std::string> Stream::read_line(Deadline deadline, std::size_t max_bytes) {
  Impl& s = *impl_;
  std::size_t scanned = 0;
  for (;;) {
    std::string_view have(s.buf.data() + s.pos, s.available());
    auto nl = have.find('\n', scanned);
    if (nl != std::string_view::npos) {
      std::size_t len = nl;
      if (len > 0 && have[len - 1] == '\r') --len;
      if (len > max_bytes) return util::err(make_err(ErrorKind::Failed, "line longer than " + std::to_string(max_bytes) + " bytes"));
      std::string line(have.substr(0, len));
      s.pos += nl + 1;
      return line;
    }
    scanned = have.size();
    // Room for the CR that may come before the LF.
    if (have.size() > max_bytes + 1) return util::err(make_err(ErrorKind::Failed, "line longer than " + std::to_string(max_bytes) + " bytes"));
    auto f = s.fill(deadline);
    if (!f) {
      NetError e = std::move(f).error();
      if (e.kind == ErrorKind::Closed && s.available() > 0) e.text = "connection closed by the peer in the middle of a line";
      return util::err(std::move(e));
    }
  }
}

NetResult<std::string> Stream::read_exact(std::size_t n, Deadline deadline) {
  Impl& s = *impl_;
  while (s.available() < n) {
    if (auto f = s.fill(deadline); !f) return util::err(std::move(f).error());
  }
  std::string out(s.buf.data() + s.pos, n);
  s.pos += n;
  return out;
}

NetResult<void> Stream::skip(std::uint64_t n, Deadline deadline) {
  Impl& s = *impl_;
  for (;;) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, s.available()));
    s.pos += take;
    n -= take;
    if (n == 0) return util::ok_void;
    // Everything buffered is consumed: the next fill starts the buffer afresh.
    if (auto f = s.fill(deadline); !f) return util::err(std::move(f).error());
  }
}

NetResult<void> Stream::write_all(std::string_view bytes, Deadline deadline) {
  Impl& s = *impl_;
  if (s.fd < 0) return util::err(make_err(ErrorKind::Closed, "connection closed"));
  if (!s.ssl) return s.raw_write(bytes, deadline);
  // In slices, so a large message never sits whole in the TLS layer's buffer.
  constexpr std::size_t kSlice = 64 * 1024;
  while (!bytes.empty()) {
    std::size_t n = std::min(bytes.size(), kSlice);
    ERR_clear_error();
    int w = SSL_write(s.ssl, bytes.data(), static_cast<int>(n));
    if (w <= 0) return util::err(make_err(ErrorKind::Tls, tls_failure_text(s.ssl, "TLS write error")));
    bytes.remove_prefix(static_cast<std::size_t>(w));
    if (auto f = s.tls_flush(deadline); !f) return f;
  }
  return util::ok_void;
}

bool Stream::is_tls() const noexcept { return impl_ && impl_->ssl; }

std::string Stream::tls_version() const { return is_tls() ? SSL_get_version(impl_->ssl) : std::string(); }

std::size_t Stream::buffered() const noexcept { return impl_ ? impl_->available() : 0; }

void Stream::close() noexcept {
  if (impl_) impl_->close();
}

NetResult<void> Stream::wait_readable(Deadline deadline, const util::StopSignal* also_stop) {
  if (!impl_ || impl_->fd < 0) return util::err(make_err(ErrorKind::Closed, "connection closed"));
  const util::StopSignal* own = impl_->stop_ptr();
  for (;;) {
    if ((own && own->stopped()) || (also_stop && also_stop->stopped()))
      return util::err(make_err(ErrorKind::Stopped, "stopped"));
    // Decrypted or raw bytes already at hand, or the peer's end already seen.
    if (impl_->available() > 0 || impl_->peer_eof || (impl_->ssl && SSL_pending(impl_->ssl) > 0) ||
        impl_->decrypt_received())
      return util::ok_void;
    auto left = deadline.when() - Clock::now();
    if (left <= Clock::duration::zero()) return util::err(make_err(ErrorKind::Timeout, "timed out"));
    long long ms = deadline.is_none() ? -1
                                      : std::chrono::duration_cast<Millis>(left + Millis(1) - Clock::duration(1)).count();
    // A stop signal without a descriptor is looked at every 50 ms.
    if ((own && own->fd() < 0) || (also_stop && also_stop->fd() < 0)) ms = ms < 0 ? 50 : std::min<long long>(ms, 50);
    pollfd p[3] = {{impl_->fd, POLLIN, 0}, {own ? own->fd() : -1, POLLIN, 0}, {also_stop ? also_stop->fd() : -1, POLLIN, 0}};
    int n = ::poll(p, 3, static_cast<int>(std::min<long long>(ms, INT_MAX)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::err(make_err(ErrorKind::Failed, errno_text(errno)));
    }
    if ((p[1].revents & POLLIN) || (p[2].revents & POLLIN)) return util::err(make_err(ErrorKind::Stopped, "stopped"));
    if (p[0].revents) return util::ok_void;  // readable, or an error the next read reports
  }
}

}  // namespace mail_v2::net
