#include "mail_v2/imap/connect.hpp"

#include "util/utf8.hpp"

namespace mail_v2::imap {

namespace {

using net::Deadline;
using Kind = ConnectError::Kind;

util::Err<ConnectError> fail(std::string text, Kind kind = Kind::Other) {
  return util::err(ConnectError{kind, std::move(text)});
}

// The server greeting: at most 8 responses, each within the greeting limit.
// Dovecot's "waiting for authentication" lines and anything that is not
// OK or PREAUTH are skipped; after 8 such responses the session goes on as if
// greeted. Answers whether the server greeted with PREAUTH.
util::Result<bool, ConnectError> drain_greeting(Session& session) {
  constexpr int kMaxReads = 8;
  for (int i = 0; i < kMaxReads; ++i) {
    auto r = session.read_response(Deadline::in(session.options().limits.greeting));
    if (!r) {
      switch (r.error().kind) {
        case ImapError::Kind::Timeout: return fail("Delai depasse en attendant la banniere du serveur IMAP.");
        case ImapError::Kind::Closed: return fail("Le serveur IMAP a ferme la connexion avant la banniere.");
        case ImapError::Kind::Protocol: continue;  // a line that does not parse is skipped like any other
        default: return fail("Erreur lecture banniere IMAP : " + r.error().text);
      }
    }
    if (r->kind != Response::Kind::Untagged || !r->status) continue;
    // The text alone, without the response code ("[UNAVAILABLE]").
    if (r->is_status(Status::Bye)) return fail("Serveur IMAP indisponible : " + r->text);
    if (is_dovecot_wait_greeting(r->text)) continue;
    if (r->is_status(Status::Ok)) return false;
    if (r->is_status(Status::Preauth)) return true;
  }
  return false;
}

util::Result<void, ConnectError> sign_in(Session& session, const net::ImapAuth& credentials) {
  const auto limit = session.options().limits.imap_command;
  if (credentials.kind == net::ImapAuth::Kind::XOAuth2) {
    XOAuth2Authenticator auth(credentials.username, credentials.secret.expose_secret());
    auto r = session.authenticate("XOAUTH2", auth.response(), Deadline::in(limit));
    if (r) return util::ok_void;
    if (r.error().kind == ImapError::Kind::Timeout) return fail("Delai d'authentification OAuth2 IMAP depasse.");
    return fail("Authentification OAuth2 IMAP refusee (reconnexion requise) : " + r.error().text,
                r.error().kind == ImapError::Kind::Refused ? Kind::OAuthRejected : Kind::Other);
  }

  std::string_view password = credentials.secret.expose_secret();
  Command login("LOGIN");
  login.string(credentials.username).string(password);
  auto first = session.run(login, Deadline::in(limit));
  if (first) return util::ok_void;
  if (first.error().kind == ImapError::Kind::Timeout) return fail("Delai d'authentification IMAP depasse.");
  // A LOGIN the server refused, or one that could not be written (a CR, LF or
  // NUL in the name or password), is followed by AUTHENTICATE PLAIN on the
  // same connection; any other failure too, which then fails in its turn.
  bool refused = first.error().kind == ImapError::Kind::Refused || first.error().kind == ImapError::Kind::Invalid;
  PlainAuthenticator plain(credentials.username, password);
  auto second = session.authenticate("PLAIN", plain.response(), Deadline::in(limit));
  if (second) return util::ok_void;
  return fail("Identifiant ou mot de passe refuse par le serveur IMAP (" + first.error().text + ").",
              refused ? Kind::AuthRejected : Kind::Other);
}

}  // namespace

PlainAuthenticator::PlainAuthenticator(std::string_view username, std::string_view password) {
  auto& b = response_.buffer();
  b.reserve(username.size() + password.size() + 2);
  b.push_back('\0');
  b.append(username.data(), username.size());
  b.push_back('\0');
  b.append(password.data(), password.size());
}

XOAuth2Authenticator::XOAuth2Authenticator(std::string_view username, std::string_view access_token) {
  auto& b = response_.buffer();
  b.reserve(username.size() + access_token.size() + 24);
  b.append("user=").append(username.data(), username.size());
  b.append("\x01" "auth=Bearer ").append(access_token.data(), access_token.size());
  b.append("\x01\x01");
}

bool is_dovecot_wait_greeting(std::string_view text) {
  return util::ascii_lower(text).find("waiting for auth") != std::string::npos;
}

util::Result<Session, ConnectError> connect_and_authenticate(std::string_view host_in, std::uint16_t port,
                                                             net::TransportSecurity security,
                                                             const net::ImapAuth& credentials,
                                                             const ConnectOptions& options) {
  const std::string host(util::trim(host_in));
  if (host.empty() || port == 0) return fail("Serveur ou port IMAP invalide.");
  const std::string where = host + ":" + std::to_string(port);
  if (!net::is_valid_tls_server_name(host)) return fail("Nom d'hote TLS invalide : " + host);
  const auto& limits = options.limits;

  net::ConnectOptions net_options;
  net_options.stop = options.stop;
  net_options.inactivity = limits.inactivity;
  net_options.resolver = options.resolver;
  auto stream = net::Stream::connect(host, port, Deadline::in(limits.connect), net_options);
  if (!stream) {
    if (stream.error().kind == net::ErrorKind::Timeout) return fail("Delai de connexion depasse vers " + where + ".");
    return fail("Connexion TCP impossible vers " + where + " : " + stream.error().text);
  }

  SessionOptions session_options;
  session_options.stop = options.stop;
  session_options.limits = limits;

  if (security == net::TransportSecurity::ImplicitTls) {
    auto tls = stream->start_tls(host, Deadline::in(limits.tls_handshake), options.tls);
    if (!tls) {
      if (tls.error().kind == net::ErrorKind::Timeout) return fail("Delai TLS depasse vers " + where + ".");
      return fail("Echec negociation TLS vers " + where + " : " + tls.error().text);
    }
    Session session(std::move(*stream), session_options);
    auto greeted = drain_greeting(session);
    if (!greeted) return util::err(std::move(greeted).error());
    // A server that greets with PREAUTH has signed the session in already;
    // a LOGIN could only fail there.
    if (!*greeted) {
      if (auto signed_in = sign_in(session, credentials); !signed_in) return util::err(std::move(signed_in).error());
    }
    return session;
  }

  // STARTTLS: greeted in plain text, then upgraded; never a plain fallback,
  // and the capabilities are not consulted first.
  Session session(std::move(*stream), session_options);
  auto greeted = drain_greeting(session);
  if (!greeted) return util::err(std::move(greeted).error());
  const std::string refused = "Le serveur IMAP " + where + " a refuse STARTTLS (chiffrement obligatoire) : ";
  // STARTTLS is only valid before sign-in: a PREAUTH greeting leaves no way
  // to encrypt the connection.
  if (*greeted) return fail(refused + "PREAUTH greeting on an unencrypted connection");
  auto started = session.run(Command("STARTTLS"), Deadline::in(limits.starttls));
  if (!started) {
    if (started.error().kind == ImapError::Kind::Timeout) return fail("Delai depasse lors de STARTTLS IMAP.");
    return fail(refused + started.error().text);
  }
  auto tls = session.stream().start_tls(host, Deadline::in(limits.tls_handshake), options.tls);
  if (!tls) {
    if (tls.error().kind == net::ErrorKind::Timeout) return fail("Delai TLS apres STARTTLS depasse vers " + where + ".");
    return fail("Echec TLS apres STARTTLS vers " + where + " : " + tls.error().text);
  }
  session.forget_capabilities();
  if (auto signed_in = sign_in(session, credentials); !signed_in) return util::err(std::move(signed_in).error());
  return session;
}

}  // namespace mail_v2::imap
