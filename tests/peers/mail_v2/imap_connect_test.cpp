// Opening IMAP sessions: greeting, STARTTLS and sign-in against scripted
// servers (wire-exact, millisecond limits) and a real Dovecot.
#include <gtest/gtest.h>


#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "mail_v2/imap/connect.hpp"
#include "support/fake_server.hpp"
#include "support/mail_peers.hpp"
#include "support/ports.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "util/base64.hpp"

// Rows of the tables name only the fields they need.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace std::chrono_literals;
using mail_v2::credentials::SecretString;
using mail_v2::imap::ConnectError;
using mail_v2::imap::connect_and_authenticate;
using mail_v2::net::ImapAuth;
using mail_v2::net::TransportSecurity;
using pm_test::Script;
using pm_test::ScriptedServer;

namespace {

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// Holds a double quote and a backslash, the two characters that must be escaped inside an IMAP
// quoted string, so a LOGIN built without escaping would not match kLogin.
const std::string kPassword = "s3cr\"et\\pw";
const std::string kToken = "ya29.token-value";
// The length 7 is explicit because the literal starts with a NUL: one NUL, five letters, one NUL.
// Built from the bare pointer, the string would stop at the first NUL and be empty. The leading
// NUL leaves SASL PLAIN's authorization identity blank.
const std::string kPlain = util::base64_encode(std::string("\0alice\0", 7) + kPassword);
// The literal is split after \x01 because a hex escape takes as many hex digits as follow it:
// joined, the "a" of "auth" would be read as part of the escape.
const std::string kXoauth = util::base64_encode("user=alice\x01" "auth=Bearer " + kToken + "\x01\x01");
// What must appear on the wire once the C++ escapes are undone: the password's quote and its
// backslash each get a backslash in front, giving "s3cr\"et\\pw".
const std::string kLogin = "{tag} LOGIN \"alice\" \"s3cr\\\"et\\\\pw\"";

// Sends n untagged OK lines in the wording is_dovecot_wait_greeting accepts. The table uses 7 and
// 8 to stand on both sides of the client's limit: after seven it still waits for a real greeting,
// after eight it signs in without one.
Script wait_lines(int n) {
  Script s;
  for (int i = 0; i < n; ++i) s.send("* OK Waiting for authentication process to respond..");
  return s;
}

// The PLAIN attempt that follows a refused LOGIN. Its closing text, "no", differs from the LOGIN
// refusals in the table, so the expected errors show that the client reports the answer to LOGIN
// and not this one.
Script plain_refused() {
  return Script().expect("{tag} AUTHENTICATE PLAIN").send("+ ").expect(kPlain).send("{tag} NO [AUTHENTICATIONFAILED] no");
}

}  // namespace

// Every row: a scripted server, the call, and either a session (then LOGOUT)
// or the exact French text with its kind; a failing row's text never holds
// the password, the token or what the client sent in Base64.
TEST(ImapConnect, PartsEdgeCasesAgainstScriptedServers) {
  // Trust comes from the environment: the certificate file is the test CA, and the directory is a
  // path nobody creates here, so certificates installed on the machine play no part. The
  // environment is declared after the directory and is therefore restored before the directory
  // goes away.
  pm_test::TempDir dir("pm-imap-");
  pm_test::ScopedEnv env({{"SSL_CERT_FILE", pm_test::shared_test_ca().ca_cert}, {"SSL_CERT_DIR", dir.file("none")}});
  using K = ConnectError::Kind;
  using M = ScriptedServer::Mode;
  // The rows keep pointers to these two credentials, so both must be declared before the table and
  // outlive the loop over it.
  const auto password = ImapAuth::password("alice", SecretString(kPassword));
  const auto token = ImapAuth::xoauth2("alice", SecretString(kToken));
  // Holds just the greeting. Rows start from a copy, Script(tls_ok), and extend that copy, so no
  // row changes the script of another.
  const auto tls_ok = Script().then(pm_test::imap::greeting());
  const std::string refused_login = "{tag} NO [AUTHENTICATIONFAILED] Authentication failed.";

  struct Row {
    std::string name;
    M mode;
    Script script;
    TransportSecurity security;
    const ImapAuth* auth;
    std::string host = "127.0.0.1";
    // Optional, so that a port of 0 can be asked for explicitly: {} means the server's port, while
    // 0 is passed to the client as it is.
    std::optional<std::uint16_t> port;  // default: the server's
    std::string error;                  // empty: a session; "{port}" stands for the port used
    // Compared in failing rows alone; a row that expects a session ignores it.
    K kind = K::Other;
    std::vector<std::string> never_sent;  // words no client line may start with (after the tag)
  };
  // A port with no listener, so that the row using it gets "Connection refused" instead of running
  // into a time limit.
  const std::uint16_t nowhere = pm_test::closed_port();
  // Rows follow the stages of a connection: host and port checks, TCP, TLS, greeting, STARTTLS,
  // sign-in. The blank host ends in \xC2\xA0, a no-break space in UTF-8, so trimming must go
  // beyond ASCII blanks; " mail host " loses its outer blanks and fails on the inner one. The BYE
  // row shows that the waiting words do not keep the client waiting when the server is closing.
  // When XOAUTH2 is refused, the client must answer the second challenge with the same response
  // before the tagged NO arrives.
  std::vector<Row> rows = {
      {"blank host", M::Plain, Script(), TransportSecurity::ImplicitTls, &password, " \t\xC2\xA0", {},
       "Serveur ou port IMAP invalide."},
      {"port 0", M::Plain, Script(), TransportSecurity::ImplicitTls, &password, "127.0.0.1", 0,
       "Serveur ou port IMAP invalide."},
      {"host that is no TLS name", M::Plain, Script(), TransportSecurity::ImplicitTls, &password, " mail host ", {},
       "Nom d'hote TLS invalide : mail host"},
      {"trimmed host in the texts", M::Plain, Script(), TransportSecurity::ImplicitTls, &password, "\t127.0.0.1 ",
       nowhere, "Connexion TCP impossible vers 127.0.0.1:{port} : Connection refused"},
      {"plain server where TLS is expected", M::Plain, Script().stall(), TransportSecurity::ImplicitTls, &password,
       "127.0.0.1", {}, "Delai TLS depasse vers 127.0.0.1:{port}."},
      {"seven waiting lines, then OK", M::ImplicitTls,
       wait_lines(7).send("* OK ready").expect(kLogin).send("{tag} OK in").then(pm_test::imap::logout()),
       TransportSecurity::ImplicitTls, &password},
      {"eight waiting lines: signs in ungreeted", M::ImplicitTls,
       wait_lines(8).expect(kLogin).send("{tag} OK in").then(pm_test::imap::logout()), TransportSecurity::ImplicitTls,
       &password},
      {"BYE with the waiting words", M::ImplicitTls,
       Script().send("* BYE [UNAVAILABLE] Waiting for authentication process").expect_close(),
       TransportSecurity::ImplicitTls, &password, "127.0.0.1", {},
       "Serveur IMAP indisponible : Waiting for authentication process"},
      {"silent server", M::ImplicitTls, Script().stall(), TransportSecurity::ImplicitTls, &password, "127.0.0.1", {},
       "Delai depasse en attendant la banniere du serveur IMAP."},
      {"closed before the greeting", M::ImplicitTls, Script().drop(), TransportSecurity::ImplicitTls, &password,
       "127.0.0.1", {}, "Le serveur IMAP a ferme la connexion avant la banniere."},
      {"STARTTLS refused", M::Plain,
       Script().then(pm_test::imap::greeting()).expect("{tag} STARTTLS").send("{tag} NO [PRIVACYREQUIRED] not now"),
       TransportSecurity::StartTls, &password, "127.0.0.1", {},
       "Le serveur IMAP 127.0.0.1:{port} a refuse STARTTLS (chiffrement obligatoire) : [PRIVACYREQUIRED] not now",
       K::Other, {"LOGIN", "AUTHENTICATE"}},
      {"STARTTLS unanswered", M::Plain,
       Script().then(pm_test::imap::greeting()).expect("{tag} STARTTLS").stall(), TransportSecurity::StartTls,
       &password, "127.0.0.1", {}, "Delai depasse lors de STARTTLS IMAP.", K::Other, {"LOGIN"}},
      {"no handshake after the STARTTLS OK", M::Plain,
       Script().then(pm_test::imap::greeting()).expect("{tag} STARTTLS").send("{tag} OK go").stall(),
       TransportSecurity::StartTls, &password, "127.0.0.1", {}, "Delai TLS apres STARTTLS depasse vers 127.0.0.1:{port}.",
       K::Other},
      {"PREAUTH on a plain connection", M::Plain, Script().send("* PREAUTH welcome").expect_close(),
       TransportSecurity::StartTls, &password, "127.0.0.1", {},
       "Le serveur IMAP 127.0.0.1:{port} a refuse STARTTLS (chiffrement obligatoire) : PREAUTH greeting on an "
       "unencrypted connection",
       K::Other, {"STARTTLS", "LOGIN"}},
      // An injected completion for the LOGIN to come must not be read after the upgrade.
      {"bytes after the STARTTLS OK", M::Plain,
       Script()
           .then(pm_test::imap::greeting())
           .expect("{tag} STARTTLS")
           .send_raw("a1 OK Begin TLS\r\na2 OK LOGIN completed\r\n")
           .start_tls()
           .expect(kLogin)
           .send(refused_login)
           .then(plain_refused()),
       TransportSecurity::StartTls, &password, "127.0.0.1", {},
       "Identifiant ou mot de passe refuse par le serveur IMAP ([AUTHENTICATIONFAILED] Authentication failed.).",
       K::AuthRejected},
      {"STARTTLS, then LOGIN", M::Plain,
       Script().then(pm_test::imap::greeting()).then(pm_test::imap::starttls()).expect(kLogin).send("{tag} OK in")
           .then(pm_test::imap::logout()),
       TransportSecurity::StartTls, &password},
      {"LOGIN refused, PLAIN accepted", M::ImplicitTls,
       Script(tls_ok).expect(kLogin).send(refused_login).expect("{tag} AUTHENTICATE PLAIN").send("+ ").expect(kPlain)
           .send("{tag} OK done").then(pm_test::imap::logout()),
       TransportSecurity::ImplicitTls, &password},
      {"LOGIN and PLAIN refused", M::ImplicitTls, Script(tls_ok).expect(kLogin).send(refused_login).then(plain_refused()),
       TransportSecurity::ImplicitTls, &password, "127.0.0.1", {},
       "Identifiant ou mot de passe refuse par le serveur IMAP ([AUTHENTICATIONFAILED] Authentication failed.).",
       K::AuthRejected},
      // Status texts end with their line: "{5}" there announces no literal.
      {"LOGIN refused with a text ending in {5}, PLAIN refused", M::ImplicitTls,
       Script(tls_ok).expect(kLogin).send("{tag} NO [AUTHENTICATIONFAILED] refused {5}").then(plain_refused()),
       TransportSecurity::ImplicitTls, &password, "127.0.0.1", {},
       "Identifiant ou mot de passe refuse par le serveur IMAP ([AUTHENTICATIONFAILED] refused {5}).", K::AuthRejected},
      {"LOGIN refused with a text ending in {5}, PLAIN accepted after a challenge ending in {3}", M::ImplicitTls,
       Script(tls_ok).send("* OK [ALERT] see {4}").expect(kLogin).send("{tag} NO refused {5}")
           .expect("{tag} AUTHENTICATE PLAIN").send("+ {3}").expect(kPlain).send("{tag} OK done")
           .then(pm_test::imap::logout()),
       TransportSecurity::ImplicitTls, &password},
      {"LOGIN times out: no PLAIN", M::ImplicitTls, Script(tls_ok).expect(kLogin).stall(),
       TransportSecurity::ImplicitTls, &password, "127.0.0.1", {}, "Delai d'authentification IMAP depasse.", K::Other,
       {"AUTHENTICATE"}},
      {"connection dropped in LOGIN", M::ImplicitTls, Script(tls_ok).expect(kLogin).drop(),
       TransportSecurity::ImplicitTls, &password, "127.0.0.1", {},
       "Identifiant ou mot de passe refuse par le serveur IMAP (connection closed by the peer).", K::Other},
      {"XOAUTH2 refused: no LOGIN", M::ImplicitTls,
       Script(tls_ok).expect("{tag} AUTHENTICATE XOAUTH2").send("+ ").expect(kXoauth)
           .send("+ eyJzdGF0dXMiOiI0MDAifQ==").expect(kXoauth).send("{tag} NO [AUTHENTICATIONFAILED] Invalid credentials"),
       TransportSecurity::ImplicitTls, &token, "127.0.0.1", {},
       "Authentification OAuth2 IMAP refusee (reconnexion requise) : [AUTHENTICATIONFAILED] Invalid credentials",
       K::OAuthRejected, {"LOGIN"}},
      {"XOAUTH2 unanswered", M::ImplicitTls, Script(tls_ok).expect("{tag} AUTHENTICATE XOAUTH2").stall(),
       TransportSecurity::ImplicitTls, &token, "127.0.0.1", {}, "Delai d'authentification OAuth2 IMAP depasse.", K::Other,
       {"LOGIN"}},
      {"XOAUTH2 accepted", M::ImplicitTls,
       Script(tls_ok).expect("{tag} AUTHENTICATE XOAUTH2").send("+ ").expect(kXoauth).send("{tag} OK welcome")
           .then(pm_test::imap::logout()),
       TransportSecurity::ImplicitTls, &token},
      {"PREAUTH over TLS: no LOGIN", M::ImplicitTls, Script().send("* PREAUTH hello alice").then(pm_test::imap::logout()),
       TransportSecurity::ImplicitTls, &password, "127.0.0.1", {}, "", K::Other, {"LOGIN"}},
  };

  // Each row gets a fresh server, so connection counts and received lines belong to that row
  // alone. A failing ASSERT leaves the whole test and skips the remaining rows, while a failing
  // EXPECT lets them run.
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer server(row.mode);
    server.add_session(row.script);
    ASSERT_TRUE(server.start().ok());
    // An explicit 0 survives value_or, since the optional does hold a value. The same number later
    // fills {port} in the expected text.
    std::uint16_t port = row.port.value_or(server.port());
    mail_v2::imap::ConnectOptions options;
    // The general limit must be set first, because this assignment replaces the whole structure.
    // The four stages that scripts leave hanging are then cut to 400 ms, so timeout rows end
    // quickly.
    options.limits = mail_v2::net::NetLimits::all(2s);
    options.limits.greeting = options.limits.imap_command = options.limits.tls_handshake = options.limits.starttls = 400ms;

    auto session = connect_and_authenticate(row.host, port, row.security, *row.auth, options);
    if (row.error.empty()) {
      ASSERT_TRUE(session.ok()) << session.error().text;
      // Successful scripts end with the LOGOUT exchange, so the session has to be logged out
      // before wait_done can see the script through.
      mail_v2::imap::timeout_logout(std::move(*session));
      EXPECT_TRUE(server.wait_done());
      // Checked for sessions alone: in a failing row the client may leave the script midway or not
      // connect at all.
      EXPECT_EQ(server.problems(), "");
    } else {
      ASSERT_FALSE(session.ok());
      EXPECT_EQ(session.error().text, replace_all(row.error, "{port}", std::to_string(port)));
      EXPECT_EQ(session.error().kind, row.kind);
      for (const auto& secret : {kPassword, kToken, kPlain, kXoauth})
        EXPECT_EQ(session.error().text.find(secret), std::string::npos) << secret;
    }
    // The failing branch has not waited for the script to finish, so the server is stopped before
    // its records are read.
    server.stop();
    // Skipped when the row names another port, since the client was not sent to this server. A
    // word is looked for after a space anywhere in a line: "a2 LOGIN ..." holds " LOGIN", and so
    // would "a2 AUTHENTICATE LOGIN".
    if (!row.port || *row.port == server.port()) {
      for (const auto& s : server.sessions())
        for (const auto& r : s.received)
          for (const auto& word : row.never_sent)
            EXPECT_EQ(r.text.find(" " + word), std::string::npos) << r.text;
    }
    // Rows with an unusual host or an explicit port must fail without reaching this server, either
    // at the host and port checks or at the closed port.
    if (row.host != "127.0.0.1" || row.port) {
      EXPECT_EQ(server.connections(), 0u);
    }
  }
}

// LOGIN arguments no server may read as syntax: a line end in the password
// makes LOGIN impossible, so PLAIN (Base64) still runs; an 8-bit user name
// goes as a literal after the server's go-ahead.
TEST(ImapConnect, LoginArgumentsAreQuotedOrLiteralOrRefusedBeforeSending) {
  pm_test::TempDir dir("pm-imap-");
  pm_test::ScopedEnv env({{"SSL_CERT_FILE", pm_test::shared_test_ca().ca_cert}, {"SSL_CERT_DIR", dir.file("none")}});
  ScriptedServer server(ScriptedServer::Mode::ImplicitTls);
  // Put into a LOGIN line as it stands, everything after the line end would reach the server as a
  // second command with its own tag.
  const std::string evil = "pw\r\na2 DELETE INBOX";
  // Sessions are served in the order they are added, one per connection. This one expects
  // AUTHENTICATE PLAIN right after the greeting, so a LOGIN sent first would not match the script.
  // In Base64 the line end is ordinary data and the password arrives whole.
  server.add_session(Script()
                         .then(pm_test::imap::greeting())
                         .expect("{tag} AUTHENTICATE PLAIN")
                         .send("+ ")
                         .expect(util::base64_encode(std::string("\0alice\0", 7) + evil))
                         .send("{tag} NO [AUTHENTICATIONFAILED] no"));
  // The literal's size counts bytes, not letters: the six-letter user name has two accented
  // letters of two bytes each in UTF-8, hence 8. The client must wait for the "+" line before
  // sending those bytes; the rest of the command, a space and the quoted password, follows them.
  server.add_session(Script()
                         .then(pm_test::imap::greeting())
                         .expect("{tag} LOGIN {8}")
                         .send("+ go ahead")
                         .expect_literal(" \"pw\"")
                         .send("{tag} OK in")
                         .then(pm_test::imap::logout()));
  ASSERT_TRUE(server.start().ok());

  auto r = connect_and_authenticate("localhost", server.port(), TransportSecurity::ImplicitTls,
                                    ImapAuth::password("alice", SecretString(evil)));
  ASSERT_FALSE(r.ok());
  // The server did refuse PLAIN, so this counts as rejected credentials even though LOGIN was not
  // sent.
  EXPECT_EQ(r.error().kind, ConnectError::Kind::AuthRejected);
  // The text in brackets is the reason LOGIN could not be sent, not the server's "no" to PLAIN: as
  // in the table, the first failure is the one reported.
  EXPECT_EQ(r.error().text,
            "Identifiant ou mot de passe refuse par le serveur IMAP (text holds CR, LF or NUL and cannot be sent).");

  auto ok = connect_and_authenticate("localhost", server.port(), TransportSecurity::ImplicitTls,
                                     ImapAuth::password("j\xC3\xA9r\xC3\xB4me", SecretString("pw")));
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  mail_v2::imap::timeout_logout(std::move(*ok));
  // Covers both sessions, and must hold before the at() calls below, which throw if the second
  // session or its literal is absent.
  ASSERT_TRUE(server.wait_done());
  EXPECT_EQ(server.problems(), "");
  // Index 1 of the sessions is the second connection. In it, entry 0 is the LOGIN line announcing
  // {8} and entry 1 is the literal, recorded without the password that follows it.
  EXPECT_EQ(server.sessions().at(1).received.at(1).text, "j\xC3\xA9r\xC3\xB4me");
}

TEST(ImapConnect, LogoutOfASilentServerEndsAtItsLimit) {
  pm_test::TempDir dir("pm-imap-");
  pm_test::ScopedEnv env({{"SSL_CERT_FILE", pm_test::shared_test_ca().ca_cert}, {"SSL_CERT_DIR", dir.file("none")}});
  ScriptedServer server(ScriptedServer::Mode::ImplicitTls);
  // PREAUTH skips the sign-in exchange, so LOGOUT is the first command the script expects. It is
  // accepted here because the connection is already encrypted; the table shows it refused on a
  // plain one.
  server.add_session(Script().send("* PREAUTH hi").expect("{tag} LOGOUT").stall());
  ASSERT_TRUE(server.start().ok());
  mail_v2::imap::ConnectOptions options;
  // Shortens the logout limit alone; it is what ends the wait, as the script does not answer
  // LOGOUT.
  options.limits.logout = 100ms;
  auto s = connect_and_authenticate("localhost", server.port(), TransportSecurity::ImplicitTls,
                                    ImapAuth::password("alice", SecretString("pw")), options);
  ASSERT_TRUE(s.ok()) << s.error().text;
  mail_v2::imap::timeout_logout(std::move(*s));
  ASSERT_TRUE(server.wait_done());  // the client closed the connection
  EXPECT_EQ(server.problems(), "");
}

// Case does not matter and the text may stop at "auth", but the spacing counts: two blanks after
// "waiting" are no match. Neither an empty text nor an ordinary ready banner is taken for a
// waiting line.
TEST(ImapGreeting, DovecotWaitingLinesAreRecognised) {
  EXPECT_TRUE(mail_v2::imap::is_dovecot_wait_greeting("Waiting for authentication process to respond.."));
  EXPECT_TRUE(mail_v2::imap::is_dovecot_wait_greeting("WAITING FOR AUTH"));
  EXPECT_FALSE(mail_v2::imap::is_dovecot_wait_greeting(""));
  EXPECT_FALSE(mail_v2::imap::is_dovecot_wait_greeting("Dovecot ready."));
  EXPECT_FALSE(mail_v2::imap::is_dovecot_wait_greeting("waiting  for auth"));
}

// Adds nothing to its base; it gives these tests a suite name of their own, which TEST_F requires
// to be a class.
class ImapConnectDovecot : public pm_test::ImapPeersTest {};

TEST_F(ImapConnectDovecot, SignsInOverBothTlsModesAndReportsAWrongPassword) {
  const auto& p = peers();
  pm_test::TempDir dir("pm-imap-");
  // The trusted CA is now the one behind Dovecot's certificate, not the CA shared by the scripted
  // servers.
  pm_test::ScopedEnv env({{"SSL_CERT_FILE", p.ca_cert}, {"SSL_CERT_DIR", dir.file("none")}});
  auto alice = ImapAuth::password(p.alice.address, SecretString(p.alice.password));

  // The leading blank checks against a real certificate that the trimmed host is the name used for
  // connecting and for verification.
  auto implicit = connect_and_authenticate(" " + p.hostname, p.imaps_port, TransportSecurity::ImplicitTls, alice);
  ASSERT_TRUE(implicit.ok()) << implicit.error().text;
  // NOOP needs a working command exchange, so it shows that the session is usable after sign-in
  // and not merely open.
  EXPECT_TRUE(implicit->noop().ok());
  mail_v2::imap::timeout_logout(std::move(*implicit));

  // Through the address where Dovecot refuses a plaintext login.
  auto upgraded = connect_and_authenticate(p.imap_strict_host, p.imap_starttls_port, TransportSecurity::StartTls, alice);
  ASSERT_FALSE(upgraded.ok());  // the certificate names localhost and 127.0.0.1 only
  // Looks for the part of the message that names the stage and the host; the TLS detail after it
  // is left open.
  EXPECT_NE(upgraded.error().text.find("Echec TLS apres STARTTLS vers " + p.imap_strict_host), std::string::npos)
      << upgraded.error().text;
  // Same port and credentials, but a name the certificate covers, so the host name is what made
  // the previous attempt fail.
  upgraded = connect_and_authenticate(p.hostname, p.imap_starttls_port, TransportSecurity::StartTls, alice);
  ASSERT_TRUE(upgraded.ok()) << upgraded.error().text;
  EXPECT_TRUE(upgraded->noop().ok());
  mail_v2::imap::timeout_logout(std::move(*upgraded));

  auto wrong = connect_and_authenticate(p.hostname, p.imaps_port, TransportSecurity::ImplicitTls,
                                        ImapAuth::password(p.alice.address, SecretString("not-the-password")));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind, ConnectError::Kind::AuthRejected);
  // rfind with position 0 can match at the start alone, which makes this a prefix test. What
  // follows the bracket is Dovecot's own wording and is not fixed here.
  EXPECT_EQ(wrong.error().text.rfind("Identifiant ou mot de passe refuse par le serveur IMAP (", 0), 0u)
      << wrong.error().text;
}
