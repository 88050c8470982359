/*
 * Runs the browser half of a sign-in, from the random values of an attempt to the answer page the
 * browser shows. The listener has to be bound first, because its port goes into the redirect URI
 * that a session stores beside its state and PKCE pair. The authorisation URL carries the state
 * and the challenge out, and the browser's redirect brings the state back, to be compared before
 * anything else in the query is believed. Accepting a callback uses the listener up: the listening
 * socket is closed before the request is read. Failures travel as OAuthError values, and the
 * browser is told only success, failure or excess size.
 */
#include "mail_v2/oauth/oauth_loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core_v2/sha256.hpp"
#include "util/secret.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace mail_v2::oauth_loopback {

namespace {

using Kind = OAuthError::Kind;

// Used both to build the redirect URI and to check the path of the incoming request, so the two
// cannot drift apart.
constexpr std::string_view kCallbackPath = "/oauth2/callback";

// Takes the error number as an argument, so a caller can save errno before a close() that might
// change it.
std::string errno_text(int e) { return std::strerror(e); }

// Source of both the state and the PKCE verifier. The 32 bytes become 43 characters, and the raw
// bytes are wiped once encoded. A failed draw gives an Entropy error rather than a weaker value.
util::Result<std::string, OAuthError> random_token() {
  std::array<std::uint8_t, 32> bytes{};
  auto filled = sha256::fill_random_bytes(bytes);
  if (!filled) return util::err(OAuthError::entropy(filled.error()));
  std::string out = base64url_encode(bytes);
  util::secure_zero(bytes.data(), bytes.size());
  return out;
}

// Io leaves the switch by break, so the last return serves it as well as any value outside the
// enumeration.
std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::InvalidPort: return "InvalidPort";
    case Kind::EmptyClientId: return "EmptyClientId";
    case Kind::Entropy: return "Entropy";
    case Kind::RequestTooLarge: return "RequestTooLarge";
    case Kind::InvalidHttpRequest: return "InvalidHttpRequest";
    case Kind::WrongMethod: return "WrongMethod";
    case Kind::WrongPath: return "WrongPath";
    case Kind::MissingState: return "MissingState";
    case Kind::StateMismatch: return "StateMismatch";
    case Kind::ProviderError: return "ProviderError";
    case Kind::MissingCode: return "MissingCode";
    case Kind::Io: break;
  }
  return "Io";
}

// Unequal lengths and an empty expectation never match; equal lengths are
// compared over every byte whatever the differences.
bool constant_time_equal(std::string_view a, std::string_view expected) {
  if (expected.empty() || a.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ expected[i]);
  }
  return diff == 0;
}

// Works character by character in one pass, so the "&" of an entity it has just written is not
// escaped a second time.
std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Writes the whole answer within the socket's send time-out; failures are ignored.
void write_all(int fd, std::string_view data) {
  // send() may take only part of the data, so what was accepted is cut from the front and the rest
  // is offered again.
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, a browser that has already closed its side would raise SIGPIPE, whose
    // default action ends the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads the browser's request until the blank line that ends its head, the end of
// the connection, or a full buffer (which the caller refuses as too large). A
// browser may split its request over several TCP segments, so one read is not
// enough; the whole read is held to one time limit, however the bytes trickle in.
// Gives the errno of a failure (ETIMEDOUT when the limit passes), none otherwise.
std::optional<int> read_request_head(int fd, std::array<char, kMaxCallbackRequestBytes + 1>& buffer, std::size_t& n,
                                     std::chrono::milliseconds limit) {
  // The steady clock keeps the limit unaffected when the system's wall clock is changed.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Searches everything received so far, not just the latest piece, so a blank line split between
  // two reads is still found. Bare line feeds count as well as CR LF.
  auto head_ended = [&] {
    std::string_view seen(buffer.data(), n);
    return seen.find("\r\n\r\n") != std::string_view::npos || seen.find("\n\n") != std::string_view::npos;
  };
  while (n < buffer.size() && !head_ended()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remainder is cut to whole milliseconds, so less than one millisecond left counts as
    // expired.
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLIN, 0};
    // Capped at 60,000 ms so that the value fits poll's int argument. A limit of 180 s simply
    // takes several turns of the loop.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    // A quiet poll is not yet a time-out: the deadline test at the top of the loop decides that.
    if (ready == 0) continue;
    // Asks for no more than the free space, so n never passes the buffer's size and the loop ends
    // when the buffer is full.
    ssize_t got = ::recv(fd, buffer.data() + n, buffer.size() - n, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return errno;
    if (got == 0) break;  // the browser closed its side: parse what came
    n += static_cast<std::size_t>(got);
  }
  return std::nullopt;
}

// A zero timeval would mean "no time-out" to the socket, so zero and negative limits become 1 ms.
// A limit of 1500 ms gives 1 s and 500,000 µs.
void set_timeout(int fd, int option, std::chrono::milliseconds limit) {
  timeval tv{};
  auto ms = limit.count() > 0 ? limit.count() : 1;
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

// Only Entropy, Io and ProviderError carry text, which is quoted; the other kinds are shown by
// name alone.
std::string OAuthError::debug() const {
  switch (kind) {
    case Kind::Entropy:
    case Kind::Io: return std::string(kind_name(kind)) + "(" + util::debug_quoted(text) + ")";
    case Kind::ProviderError:
      return "ProviderError { code: " + util::debug_quoted(text) + ", description: " +
             (description ? "Some(" + util::debug_quoted(*description) + ")" : std::string("None")) + " }";
    default: return std::string(kind_name(kind));
  }
}

// Built on first use and kept until the program ends, so the reference can serve as a default
// argument.
const OAuthEndpoints& default_endpoints() {
  static const OAuthEndpoints endpoints;
  return endpoints;
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds 4n/3 up to the exact unpadded length: 32 bytes give (128 + 2) / 3 = 43, and one byte
  // gives 6 / 3 = 2.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  // Packs three bytes into 24 bits and cuts them into four 6-bit indexes, highest first. For 32
  // bytes this runs ten times and leaves two bytes for the tail.
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One spare byte fills two characters, the second padded with zero bits: 0xFF gives indexes 63
  // and 48, hence "_w".
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    // Two spare bytes are 16 bits, so three characters are written and the last one ends in two
    // zero bits.
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

PkcePair PkcePair::from_verifier(std::string verifier) {
  PkcePair p;
  // The hash covers the verifier's characters, not the random bytes they encode, because the
  // provider hashes the text it receives. It has to be taken before the verifier is moved away
  // below.
  const auto digest = sha256::sha256(std::string_view(verifier));
  p.challenge = base64url_encode(digest);
  p.verifier = std::move(verifier);
  return p;
}

util::Result<PkcePair, OAuthError> PkcePair::generate() {
  auto verifier = random_token();
  if (!verifier) return util::err(std::move(verifier).error());
  return from_verifier(std::move(*verifier));
}

// Port 0 only means "choose one" when binding and cannot be reached by a browser, so it is
// refused. The same text is needed again in the token request.
util::Result<std::string, OAuthError> build_loopback_redirect_uri(std::uint16_t port) {
  if (port == 0) return util::err(OAuthError::of(Kind::InvalidPort));
  std::string text = "http://127.0.0.1:" + std::to_string(port) + std::string(kCallbackPath);
  if (!util::parse_url(text)) return util::err(OAuthError::of(Kind::InvalidPort));
  return text;
}

// The port must be that of a listener already bound. State and verifier come from separate draws,
// so the state, which is visible in the URL, tells nothing about the verifier. The first failure
// ends the call and no partial session is returned.
util::Result<LoopbackOAuthSession, OAuthError> LoopbackOAuthSession::create(OAuthProvider provider,
                                                                            std::uint16_t port) {
  auto redirect = build_loopback_redirect_uri(port);
  if (!redirect) return util::err(std::move(redirect).error());
  auto state = random_token();
  if (!state) return util::err(std::move(state).error());
  auto pkce = PkcePair::generate();
  if (!pkce) return util::err(std::move(pkce).error());
  LoopbackOAuthSession s;
  s.redirect_uri = std::move(*redirect);
  s.state = std::move(*state);
  s.pkce = std::move(*pkce);
  s.provider = provider;
  return s;
}

util::Result<std::string, OAuthError> LoopbackOAuthSession::build_authorization_url(
    std::string_view client_id, std::span<const std::string_view> scopes, std::optional<std::string_view> login_hint,
    const OAuthEndpoints& endpoints) const {
  const std::string_view id = util::trim(client_id);
  if (id.empty()) return util::err(OAuthError::of(Kind::EmptyClientId));
  // Scopes are joined by raw spaces here; the encoding of the pairs further down takes care of
  // them.
  std::string scope;
  for (std::string_view s : scopes) {
    if (!scope.empty()) scope += ' ';
    scope += s;
  }
  // The pairs hold views, not copies, so id, scope and the session's own strings must stay
  // unchanged until the URL is complete. Only the challenge is sent; the verifier is kept for the
  // token request.
  std::vector<std::pair<std::string_view, std::string_view>> pairs = {
      {"client_id", id},
      {"redirect_uri", redirect_uri},
      {"response_type", "code"},
      {"scope", scope},
      {"state", state},
      {"code_challenge", pkce.challenge},
      {"code_challenge_method", "S256"},
  };
  // response_mode=query makes the provider put the code in the query string, the one place the
  // callback parser looks for it.
  if (provider == OAuthProvider::Microsoft) {
    pairs.emplace_back("response_mode", "query");
  } else {
    // For Google, offline access together with a forced consent screen asks for a refresh token,
    // even if the user has consented before.
    pairs.emplace_back("access_type", "offline");
    pairs.emplace_back("prompt", "consent");
  }
  if (login_hint) {
    std::string_view hint = util::trim(*login_hint);
    if (!hint.empty()) pairs.emplace_back("login_hint", hint);
  }
  std::string url = endpoints.authorization(provider);
  // An endpoint that already has a query is continued with "&", otherwise "?" opens one; every
  // later pair uses "&".
  char sep = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : pairs) {
    url += sep;
    url += util::form_urlencode(name);
    url += '=';
    url += util::form_urlencode(value);
    sep = '&';
  }
  return url;
}

// The source gives up its descriptor, so its destructor does not close the socket the new listener
// now owns.
LoopbackListener::LoopbackListener(LoopbackListener&& o) noexcept : fd_(o.fd_), port_(o.port_) { o.fd_ = -1; }

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& o) noexcept {
  // Without this test, moving a listener onto itself would close its own socket.
  if (this != &o) {
    close();
    fd_ = o.fd_;
    port_ = o.port_;
    o.fd_ = -1;
  }
  return *this;
}

LoopbackListener::~LoopbackListener() { close(); }

// May be called repeatedly. Resetting the descriptor matters because the system reuses numbers,
// and a second close could hit an unrelated file.
void LoopbackListener::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Port 0 lets the system choose a free port, and getsockname then reads which one it was. The
// socket is already listening on return, so a browser that connects before accept_one_callback
// runs waits in the queue.
util::Result<LoopbackListener, OAuthError> LoopbackListener::bind_ephemeral() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::err(OAuthError::io(errno_text(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    // errno is saved first because ::close may overwrite it.
    int e = errno;
    ::close(fd);
    return util::err(OAuthError::io(errno_text(e)));
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    int e = errno;
    ::close(fd);
    return util::err(OAuthError::io(errno_text(e)));
  }
  return LoopbackListener(fd, ntohs(bound.sin_port));
}

// Apart from the refusal of an already closed listener, every way out leaves the listening socket
// closed, so a further attempt needs a new listener and a new port.
util::Result<OAuthCallbackResult, OAuthError> LoopbackListener::accept_one_callback(
    std::string_view expected_state, std::chrono::milliseconds io_limit, std::chrono::milliseconds accept_limit) {
  if (fd_ < 0) return util::err(OAuthError::io(errno_text(EBADF)));
  // The wait for the browser is bounded: an abandoned sign-in frees its port.
  const auto deadline = std::chrono::steady_clock::now() + accept_limit;
  int conn = -1;
  while (conn < 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      close();
      return util::err(OAuthError::io(errno_text(ETIMEDOUT)));
    }
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) {
      int e = errno;
      close();
      return util::err(OAuthError::io(errno_text(e)));
    }
    // Covers both a quiet poll and an interrupted one; the deadline is tested again before the
    // next wait.
    if (ready <= 0) continue;
    conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // An interruption or a connection dropped before it was accepted does not use up the attempt:
    // the loop waits on under the same deadline.
    if (conn < 0 && errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
      int e = errno;
      close();
      return util::err(OAuthError::io(errno_text(e)));
    }
  }
  close();  // exactly one connection per attempt

  set_timeout(conn, SO_SNDTIMEO, io_limit);
  // The one extra byte tells a request of exactly 8192 bytes, which is accepted, from a longer
  // one, which fills all 8193.
  std::array<char, kMaxCallbackRequestBytes + 1> buffer{};
  std::size_t n = 0;
  // A failed or timed-out read gets no page. The buffer is wiped here too, since part of the
  // request may have arrived.
  if (auto read_error = read_request_head(conn, buffer, n, io_limit)) {
    util::secure_zero(buffer.data(), buffer.size());
    ::close(conn);
    return util::err(OAuthError::io(errno_text(*read_error)));
  }
  // Starts as the too-large error, which stands unless the request fits and is parsed.
  util::Result<OAuthCallbackResult, OAuthError> result = util::err(OAuthError::of(Kind::RequestTooLarge));
  if (n == buffer.size()) {
    write_all(conn, loopback_http_response(false, kCallbackTooLargeMessage));
  } else {
    const std::string text = util::to_valid_utf8(std::string_view(buffer.data(), n));
    result = parse_loopback_http_callback(text, expected_state);
    // The browser sees one failure text whatever went wrong; the precise kind goes to the caller
    // alone.
    write_all(conn, result ? loopback_http_response(true, kCallbackSuccessMessage)
                           : loopback_http_response(false, kCallbackFailureMessage));
  }
  util::secure_zero(buffer.data(), buffer.size());  // it held the authorisation code
  ::close(conn);
  return result;
}

util::Result<OAuthCallbackResult, OAuthError> parse_loopback_http_callback(std::string_view request,
                                                                           std::string_view expected_state) {
  auto fail = [](Kind k) { return util::err(OAuthError::of(k)); };
  if (request.size() > kMaxCallbackRequestBytes) return fail(Kind::RequestTooLarge);
  // Only the request line is examined; headers are ignored. Without any line feed the whole text
  // counts as the line.
  std::string_view line = request.substr(0, request.find('\n'));
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return fail(Kind::InvalidHttpRequest);

  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Splits at each single space, so a doubled space yields an empty part and the count of three
  // fails. "GET /oauth2/callback?code=a HTTP/1.1" gives method, target and version.
  while (true) {
    std::size_t sp = line.find(' ', start);
    parts.push_back(line.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  if (parts.size() != 3) return fail(Kind::InvalidHttpRequest);
  const std::string_view method = parts[0], target = parts[1], version = parts[2];
  if (!version.starts_with("HTTP/1.")) return fail(Kind::InvalidHttpRequest);
  if (method != "GET") return fail(Kind::WrongMethod);
  // The target is appended to a fixed host below. Without a leading "/", text such as ".example/x"
  // would become part of the host name instead of the path.
  if (target.empty() || target.front() != '/') return fail(Kind::WrongPath);
  auto url = util::parse_url("http://127.0.0.1" + std::string(target));
  if (!url) return fail(Kind::InvalidHttpRequest);
  if (url->pathname() != kCallbackPath) return fail(Kind::WrongPath);

  std::optional<std::string> code, state, error, error_description;
  // When a name is repeated, the last value wins; unknown names are ignored.
  for (auto& [name, value] : util::form_urlencoded_parse(url->query().value_or(""))) {
    if (name == "code") code = std::move(value);
    else if (name == "state") state = std::move(value);
    else if (name == "error") error = std::move(value);
    else if (name == "error_description") error_description = std::move(value);
  }
  // The state is settled before the error and the code are looked at, so a request that does not
  // belong to this attempt cannot pass off a provider error as genuine.
  if (!state) return fail(Kind::MissingState);
  if (!constant_time_equal(*state, expected_state)) return fail(Kind::StateMismatch);
  if (error) return util::err(OAuthError::provider(std::move(*error), std::move(error_description)));
  // Blankness is only tested; the code itself is handed on untrimmed.
  if (!code || util::is_blank(*code)) return fail(Kind::MissingCode);
  return OAuthCallbackResult{std::move(*code), std::move(*state)};
}

std::string loopback_http_response(bool success, std::string_view message) {
  const std::string_view title = success ? "Connexion confirmee" : "Connexion interrompue";
  std::string body =
      "<!doctype html><html lang=\"fr-CH\"><head><meta charset=\"utf-8\"><title>Pellmora Mail</title><style>"
      "body{font-family:system-ui,sans-serif;background:#F5F5F1;color:#0B1B2B;margin:0;display:grid;"
      "place-items:center;min-height:100vh;padding:24px}main{background:#FFFFFF;border:1px solid #D6D8D2;"
      "border-radius:6px;padding:24px;max-width:440px}h1{font-size:20px;margin:0 0 8px}p{margin:0;color:#33414F;"
      "line-height:1.5}</style></head><body><main><h1>";
  // The title is one of two fixed texts and goes in as it is, while the message comes from the
  // caller and is escaped.
  body += title;
  body += "</h1><p>";
  body += html_escape(message);
  body += "</p></main></body></html>";
  std::string out = success ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 400 Bad Request\r\n";
  // The policy blocks everything except inline styles, which the page's own style element needs.
  // no-store asks the browser not to keep the answer.
  out +=
      "Content-Type: text/html; charset=utf-8\r\n"
      "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n"
      "Cache-Control: no-store\r\n"
      "Connection: close\r\n"
      "Content-Length: ";
  // Content-Length counts bytes, so the body has to be complete before the header is written.
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

}  // namespace mail_v2::oauth_loopback
