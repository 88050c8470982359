// Opening an authenticated IMAP session: TCP, TLS (implicit, or STARTTLS
// with no plain fallback), the server greeting, then the sign-in. Every
// operation opens its own session and ends it with timeout_logout().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mail_v2/imap/session.hpp"
#include "mail_v2/net/account_settings.hpp"
#include "mail_v2/net/limits.hpp"
#include "mail_v2/net/transport.hpp"
#include "util/result.hpp"

namespace mail_v2::imap {

// Why a session could not be opened. Callers decide "the user must sign in
// again" from the kind, never from the words of the text.
struct ConnectError {
  enum class Kind {
    AuthRejected,   // the server refused LOGIN and AUTHENTICATE PLAIN did not succeed
    OAuthRejected,  // the server refused AUTHENTICATE XOAUTH2
    Other,          // network, TLS, refused STARTTLS, time-outs, a connection broken during sign-in
  };
  Kind kind = Kind::Other;
  std::string text;  // French, for the user

  // The server refused the password or the token: only new credentials help.
  bool refused_credentials() const { return kind == Kind::AuthRejected || kind == Kind::OAuthRejected; }
};

struct ConnectOptions {
  net::NetLimits limits;
  std::shared_ptr<const util::StopSignal> stop;
  net::Resolver resolver;  // empty: the system's
  net::TlsOptions tls;
};

util::Result<Session, ConnectError> connect_and_authenticate(std::string_view host, std::uint16_t port,
                                                             net::TransportSecurity security,
                                                             const net::ImapAuth& credentials,
                                                             const ConnectOptions& options = {});

// SASL PLAIN: NUL, user name, NUL, password (empty authorisation identity).
// The prepared response is wiped when the value is dropped.
class PlainAuthenticator {
 public:
  PlainAuthenticator(std::string_view username, std::string_view password);
  std::string_view response() const noexcept { return response_.expose(); }

 private:
  util::SecretString response_;
};

// SASL XOAUTH2: "user={user}\x01auth=Bearer {token}\x01\x01".
class XOAuth2Authenticator {
 public:
  XOAuth2Authenticator(std::string_view username, std::string_view access_token);
  std::string_view response() const noexcept { return response_.expose(); }

 private:
  util::SecretString response_;
};

// Dovecot's greeting while its authentication process is not ready yet:
// the text, ASCII-lower-cased, holds "waiting for auth".
bool is_dovecot_wait_greeting(std::string_view text);

}  // namespace mail_v2::imap
