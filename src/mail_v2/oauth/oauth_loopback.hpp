// OAuth 2.0 sign-in through the system browser: the authorisation-code grant with
// PKCE (S256) and a redirect to a one-shot listener on 127.0.0.1 with a port the
// system chooses. This half builds the attempt and its authorisation URL, waits
// for the browser's single redirect request, checks it and answers it with a
// small French page. The token requests are in oauth_tokens.hpp.
//
//   auto listener = LoopbackListener::bind_ephemeral();
//   auto attempt = LoopbackOAuthSession::create(provider, listener->port());
//   auto url = attempt->build_authorization_url(client_id, scopes_for(provider), hint);
//   ... open url in the browser ...
//   auto cb = listener->accept_one_callback(attempt->state, 180s, 300s);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mail_v2/net/account_settings.hpp"
#include "util/result.hpp"

namespace mail_v2::oauth_loopback {

using net::OAuthProvider;

struct OAuthError {
  enum class Kind : std::uint8_t {
    InvalidPort,
    EmptyClientId,
    Entropy,
    RequestTooLarge,
    InvalidHttpRequest,
    WrongMethod,
    WrongPath,
    MissingState,
    StateMismatch,
    ProviderError,
    MissingCode,
    Io,
  };
  Kind kind = Kind::Io;
  std::string text;                        // Entropy, Io: the cause; ProviderError: the code
  std::optional<std::string> description;  // ProviderError only

  static OAuthError of(Kind k) { return {k, {}, std::nullopt}; }
  static OAuthError io(std::string text) { return {Kind::Io, std::move(text), std::nullopt}; }
  static OAuthError entropy(std::string text) { return {Kind::Entropy, std::move(text), std::nullopt}; }
  static OAuthError provider(std::string code, std::optional<std::string> description) {
    return {Kind::ProviderError, std::move(code), std::move(description)};
  }

  // How the error reaches the user, behind a French phrase: "StateMismatch",
  // "Io(\"Connection timed out\")", "ProviderError { code: \"access_denied\",
  // description: None }".
  std::string debug() const;
  bool operator==(const OAuthError&) const = default;
};

// Where the providers are reached. The defaults are the providers' published
// endpoints; tests point them at a local server.
struct OAuthEndpoints {
  std::string google_authorization = "https://accounts.google.com/o/oauth2/v2/auth";
  std::string google_token = "https://oauth2.googleapis.com/token";
  std::string microsoft_authorization = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize";
  std::string microsoft_token = "https://login.microsoftonline.com/common/oauth2/v2.0/token";
  // libcurl CONNECT_TO entries ("host:port:connect-host:connect-port"), for tests.
  std::vector<std::string> connect_to;
  std::chrono::milliseconds token_timeout{20'000};

  const std::string& authorization(OAuthProvider p) const {
    return p == OAuthProvider::Google ? google_authorization : microsoft_authorization;
  }
  const std::string& token(OAuthProvider p) const { return p == OAuthProvider::Google ? google_token : microsoft_token; }
};

// The providers' published endpoints.
const OAuthEndpoints& default_endpoints();

// RFC 4648 section 5 without padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);

struct PkcePair {
  std::string verifier;   // base64url of 32 random bytes (43 characters)
  std::string challenge;  // base64url of the SHA-256 of the verifier
  std::string method = "S256";

  static util::Result<PkcePair, OAuthError> generate();
  // The pair for a given verifier (the challenge derived from it).
  static PkcePair from_verifier(std::string verifier);
};

// "http://127.0.0.1:<port>/oauth2/callback"; port 0 is InvalidPort.
util::Result<std::string, OAuthError> build_loopback_redirect_uri(std::uint16_t port);

// One sign-in attempt.
struct LoopbackOAuthSession {
  std::string redirect_uri;
  std::string state;  // base64url of 32 random bytes
  PkcePair pkce;
  OAuthProvider provider = OAuthProvider::Google;

  static util::Result<LoopbackOAuthSession, OAuthError> create(OAuthProvider provider, std::uint16_t port);

  // The provider's authorisation endpoint with, form-encoded and in this order:
  // client_id (trimmed), redirect_uri, response_type, scope, state,
  // code_challenge, code_challenge_method, the provider's own pairs, then
  // login_hint (trimmed) when the hint is not blank. EmptyClientId for a blank id.
  util::Result<std::string, OAuthError> build_authorization_url(
      std::string_view client_id, std::span<const std::string_view> scopes, std::optional<std::string_view> login_hint,
      const OAuthEndpoints& endpoints = default_endpoints()) const;
};

struct OAuthCallbackResult {
  std::string code;   // as received
  std::string state;  // equal to the attempt's
  bool operator==(const OAuthCallbackResult&) const = default;
};

// Largest request read from the browser; a read that fills one byte more is refused.
inline constexpr std::size_t kMaxCallbackRequestBytes = 8192;

// The listening socket on 127.0.0.1; dropping the listener closes it.
class LoopbackListener {
 public:
  static util::Result<LoopbackListener, OAuthError> bind_ephemeral();
  LoopbackListener(LoopbackListener&& o) noexcept;
  LoopbackListener& operator=(LoopbackListener&& o) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  std::uint16_t port() const noexcept { return port_; }
  bool is_open() const noexcept { return fd_ >= 0; }

  // Waits at most `accept_limit` for one connection, then closes the listening
  // socket (no later connection is ever accepted; after the limit the answer is
  // Io with the system's time-out text). On the connection, reads once (at most
  // `io_limit`), checks the request against the expected state, answers the
  // browser with the confirmation or failure page (at most `io_limit` to write)
  // and closes it. Blocking: run it on a thread that may wait.
  util::Result<OAuthCallbackResult, OAuthError> accept_one_callback(std::string_view expected_state,
                                                                    std::chrono::milliseconds io_limit,
                                                                    std::chrono::milliseconds accept_limit);
  void close() noexcept;

 private:
  LoopbackListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Checks the browser's request, first failure deciding: size, request line,
// version "HTTP/1.x", method GET, path "/oauth2/callback", state (compared in
// constant time), a provider error, then a non-blank code.
util::Result<OAuthCallbackResult, OAuthError> parse_loopback_http_callback(std::string_view request,
                                                                           std::string_view expected_state);

// The whole HTTP answer: 200 with "Connexion confirmee" or 400 with "Connexion
// interrompue", the message HTML-escaped.
std::string loopback_http_response(bool success, std::string_view message);

inline constexpr std::string_view kCallbackSuccessMessage = "Vous pouvez fermer cet onglet et revenir dans Pellmora Mail.";
inline constexpr std::string_view kCallbackFailureMessage =
    "La verification de securite OAuth2 a echoue. Reessayez depuis Pellmora Mail.";
inline constexpr std::string_view kCallbackTooLargeMessage = "Requete trop volumineuse.";

}  // namespace mail_v2::oauth_loopback
