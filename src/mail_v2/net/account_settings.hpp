// How an account reaches its servers: the transport security of its IMAP and
// SMTP servers, how it signs in, and the credentials handed to the clients for
// one operation. Plain values, no I/O.
//
// Stored forms (account rows, presets, discovery and test results):
//   TransportSecurity  "implicit_tls" | "starttls"
//   AuthMode           "password" | "oauth2_google" | "oauth2_microsoft"
// The readers are lenient: Unicode white space around the text is ignored and
// ASCII letters are lower-cased, then the text must equal an accepted spelling.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core_v2/credentials.hpp"

namespace mail_v2::net {

enum class TransportSecurity {
  ImplicitTls,  // TLS from the first byte
  StartTls,     // plain until STARTTLS, which must succeed before anything else is sent
};

// "implicit_tls", "ssl", "tls" → ImplicitTls; "starttls" → StartTls; else none.
std::optional<TransportSecurity> transport_security_from_db_str(std::string_view text);
std::string_view to_db_str(TransportSecurity s) noexcept;

enum class OAuthProvider { Google, Microsoft };

// The provider the page names when it starts an OAuth2 sign-in: "gmail",
// "google", "oauth2_google" → Google; "live", "m365", "outlook", "hotmail",
// "microsoft", "office365", "oauth2_microsoft" → Microsoft; else none.
std::optional<OAuthProvider> oauth_provider_from_str_loose(std::string_view text);

struct AuthMode {
  enum class Kind { Password, OAuth2 };
  Kind kind = Kind::Password;
  OAuthProvider provider = OAuthProvider::Google;  // meaningful for OAuth2 only

  static AuthMode password() { return {}; }
  static AuthMode oauth2(OAuthProvider p) { return {Kind::OAuth2, p}; }
  bool is_oauth2() const noexcept { return kind == Kind::OAuth2; }
  bool operator==(const AuthMode&) const = default;

  // "oauth2_google", "google" → OAuth2/Google; "oauth2_microsoft", "microsoft"
  // → OAuth2/Microsoft; every other text (the empty one too) → Password.
  static AuthMode from_db_str(std::string_view text);
  std::string_view to_db_str() const noexcept;
};

// The credentials of one connection. Each value owns its user name and its own
// secret buffer (the password, or an OAuth2 access token; never a refresh
// token); the secret's whole buffer is wiped when the value is dropped. The
// clients read the secret with expose_secret(): bytes that are not valid UTF-8
// read as the empty text. ImapAuth and SmtpAuth are distinct types of the same
// shape, so one cannot be handed where the other is expected.
template <class Protocol>
struct ConnectionAuth {
  enum class Kind { Password, XOAuth2 };
  Kind kind = Kind::Password;
  std::string username;
  credentials::SecretString secret;

  static ConnectionAuth password(std::string username, credentials::SecretString password) {
    return {Kind::Password, std::move(username), std::move(password)};
  }
  static ConnectionAuth xoauth2(std::string username, credentials::SecretString access_token) {
    return {Kind::XOAuth2, std::move(username), std::move(access_token)};
  }
};

using ImapAuth = ConnectionAuth<struct ImapProtocol>;
using SmtpAuth = ConnectionAuth<struct SmtpProtocol>;

}  // namespace mail_v2::net
