// OAuth 2.0 token requests for Google and Microsoft mailboxes: the client
// settings of each provider (environment first, then the build's defaults), the
// code exchange that ends a browser sign-in, the refresh of an access token, and
// the e-mail address read from an OpenID Connect id_token. Each request builds
// its own HTTPS client (TLS 1.2+, no redirects, 20 s in all) and keeps nothing.
// Tokens are never logged: errors carry the provider's error code and text only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core_v2/credentials.hpp"
#include "mail_v2/oauth/oauth_loopback.hpp"
#include "util/result.hpp"

namespace mail_v2::oauth_loopback {

// Environment variables that override the build's defaults (trimmed; blank or
// not valid UTF-8 counts as unset).
inline constexpr const char* kGoogleClientIdVar = "PELLMORA_MAIL_GOOGLE_CLIENT_ID";
inline constexpr const char* kMicrosoftClientIdVar = "PELLMORA_MAIL_MICROSOFT_CLIENT_ID";
inline constexpr const char* kGoogleClientSecretVar = "PELLMORA_MAIL_GOOGLE_CLIENT_SECRET";

// Read afresh at every call; none when neither the environment nor the build
// gives a non-blank value.
std::optional<std::string> oauth_client_id(OAuthProvider provider);
std::optional<std::string> oauth_google_client_secret();

struct OAuthReadiness {
  bool google_oauth_ready = false;
  bool microsoft_oauth_ready = false;

  static OAuthReadiness current();
  bool ready(OAuthProvider p) const { return p == OAuthProvider::Google ? google_oauth_ready : microsoft_oauth_ready; }
  // {"google_oauth_ready":…,"microsoft_oauth_ready":…}
  std::string body() const;
  bool operator==(const OAuthReadiness&) const = default;
};

// The scopes asked in the authorisation request (and, for Microsoft, in both
// token requests), in order.
std::span<const std::string_view> scopes_for(OAuthProvider provider);

// Form bodies (application/x-www-form-urlencoded). Google gets client_secret
// last when one is given and not blank; Microsoft gets scope last and never a secret.
std::string build_token_exchange_body(OAuthProvider provider, std::string_view client_id,
                                      std::optional<std::string_view> client_secret, std::string_view code,
                                      std::string_view redirect_uri, std::string_view code_verifier);
std::string build_refresh_token_body(OAuthProvider provider, std::string_view client_id,
                                     std::optional<std::string_view> client_secret, std::string_view refresh_token);

struct TokenExchangeResult {
  credentials::OAuth2Tokens tokens;  // refresh token empty when the provider gave none
  std::optional<std::string> id_token;
};

// The authorisation-code exchange; `redirect_uri` must be the very text sent in
// the authorisation request. Blocking (one HTTP request of at most 20 s).
util::Result<TokenExchangeResult, OAuthError> exchange_authorization_code_with_oidc(
    OAuthProvider provider, std::string_view client_id, std::string_view code, std::string_view redirect_uri,
    std::string_view code_verifier, const OAuthEndpoints& endpoints = default_endpoints());

// What the token endpoint answered to a refresh, before it is joined to the
// tokens already held.
struct TokenRefreshAnswer {
  credentials::SecretString access_token;  // never empty
  std::optional<credentials::SecretString> refresh_token;  // as sent, possibly empty
  std::optional<std::uint64_t> expires_in;  // seconds
};

// The refresh request alone. An empty refresh token is refused as ProviderError
// "invalid_grant" before any request; a refused grant comes back as
// ProviderError with the provider's code. Blocking (at most one request of 20 s).
util::Result<TokenRefreshAnswer, OAuthError> request_token_refresh(
    OAuthProvider provider, std::string_view client_id, const credentials::SecretString& refresh_token,
    const OAuthEndpoints& endpoints = default_endpoints());

// The tokens after a refresh answered at `now_unix` (a negative time counts as
// 0): the answer's refresh token when it carries a non-empty one, else a copy of
// `previous_refresh`; expiry now + expires_in, or now + 3,600 without one,
// saturating at the largest value.
credentials::OAuth2Tokens tokens_after_refresh(TokenRefreshAnswer answer,
                                               const credentials::SecretString& previous_refresh,
                                               std::int64_t now_unix);

// A new access token for a refresh token. An empty refresh token is refused as
// ProviderError "invalid_grant" before any request; a refused grant comes back
// as ProviderError with the provider's code. The refresh token passed in is kept
// when the provider sends no new one. Blocking (at most one request of 20 s).
util::Result<credentials::OAuth2Tokens, OAuthError> refresh_oauth2_token(
    OAuthProvider provider, std::string_view client_id, const credentials::SecretString& refresh_token,
    const OAuthEndpoints& endpoints = default_endpoints());

// The address of the first usable claim of "email", "preferred_username", "upn"
// (trimmed, ASCII lower-cased), or none. The token is not verified: the address
// only names the new account, the server decides what the token may open.
std::optional<std::string> extract_email_from_id_token(std::string_view id_token);

}  // namespace mail_v2::oauth_loopback
