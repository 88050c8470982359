// SMTP submission: wire-exact dialogues and faults against the scripted fake
// server, then real submission through Postfix into Dovecot.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail_v2/discovery/presets.hpp"
#include "mail_v2/smtp/smtp_submit.hpp"
#include "support/fake_server.hpp"
#include "support/mail_peers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace sc = mail_v2::smtp_client;
namespace net = mail_v2::net;
using mail_v2::db::AddressEntry;
using pm_test::FakeSmtpServer;
using pm_test::Script;
namespace fsmtp = pm_test::smtp;

namespace {

// These two values reach the wire in the AUTH lines that the scripts match, and the tests also
// search error texts for the password, so they must stay distinctive enough not to occur in an
// ordinary message.
constexpr const char* kUser = "alice@example.org";
constexpr const char* kPassword = "s3cret-Pa55";

net::SmtpAuth password_auth(const std::string& user = kUser, const std::string& pw = kPassword) {
  return net::SmtpAuth::password(user, mail_v2::credentials::SecretString(pw));
}

std::string b64(std::string_view s) { return util::base64_encode(s); }

// SASL PLAIN packs an empty authorisation identity, the user and the password, with a NUL before
// each of the last two. The NUL is built with an explicit length of 1 because a std::string made
// from "\0" alone would be empty and the separators would vanish.
std::string plain_line(const std::string& user = kUser, const std::string& pw = kPassword) {
  return "AUTH PLAIN " + b64(std::string("\0", 1) + user + std::string("\0", 1) + pw);
}

// Three seconds leaves room for a normal local dialogue while keeping a broken one from hanging
// the suite. Cases that wait for a time-out pass a shorter value.
sc::SmtpOptions fast(std::chrono::milliseconds each = std::chrono::milliseconds(3000)) {
  sc::SmtpOptions o;
  o.limits = net::NetLimits::all(each);
  return o;
}

// The addresses must match the MAIL FROM and RCPT TO lines of mail_and_rcpt(), otherwise the
// script stops at the first difference.
sc::SmtpEnvelope envelope() { return {"alice@example.org", {"bob@example.net"}}; }

// Two body lines start with dots so that dot-stuffing shows: on the wire ".hidden dot" becomes
// "..hidden dot" and "..two dots" becomes "...two dots".
const std::string kRaw = "Subject: t\r\n\r\nline one\r\n.hidden dot\r\n..two dots\r\nend\r\n";

// The server trusts nothing but the shared test CA.
class SmtpFake : public ::testing::Test {
 protected:
  // Declared before env because env's initialiser calls dir.path(), and members are initialised in
  // declaration order.
  pm_test::TempDir dir;
  // OpenSSL reads these variables for its default trust locations. The directory points at a
  // "none" entry that nothing here creates inside the fresh temporary directory, so certificates
  // installed on the machine cannot make a handshake succeed by accident.
  pm_test::ScopedEnv env{{{"SSL_CERT_FILE", pm_test::shared_test_ca().ca_cert}, {"SSL_CERT_DIR", dir.path() + "/none"}}};
};

// The extension list must offer PLAIN for the expected line to come. That line is the exact
// encoding of kUser and kPassword, so callers have to sign in with password_auth() and its
// defaults.
Script authed_plain(const std::vector<std::string>& ext = {"AUTH PLAIN LOGIN"}) {
  return fsmtp::greeting_and_ehlo(ext).expect(plain_line()).send("235 2.7.0 Authentication successful");
}

// Stops after the recipient is accepted, so that a case can go on with its own behaviour at DATA.
// MAIL FROM is expected without parameters.
Script mail_and_rcpt() {
  return Script()
      .expect("MAIL FROM:<alice@example.org>")
      .send("250 2.1.0 Ok")
      .expect("RCPT TO:<bob@example.net>")
      .send("250 2.1.5 Ok");
}

// MAIL, RCPT and DATA accepted, then QUIT.
Script accepted() {
  return mail_and_rcpt()
      .expect("DATA")
      .send("354 End data with <CR><LF>.<CR><LF>")
      .expect_data()
      .send("250 2.0.0 Ok: queued as 123")
      .then(fsmtp::quit());
}

// Each case pairs a server script with the result the caller must see. The script checks the
// client's side of the dialogue line by line, and the assertions check how the reply or fault was
// classified: sent, permanent, transient or unknown outcome.
TEST_F(SmtpFake, SubmissionOutcomesOnTheWire) {
  struct Case {
    // More than a label: the loop looks for "stall" and "late" in this text to choose the time
    // limits, so rewording a case can change how it runs.
    const char* what;
    FakeSmtpServer::Mode mode;
    net::TransportSecurity security;
    Script script;
    bool ok;
    // True when the message must not be tried again. An unknown outcome counts as permanent too,
    // since a second attempt could deliver the message twice.
    bool permanent;
    std::string message;  // exact, or the start of it when it ends with "…"
  };
  const std::vector<Case> cases = {
      {"accepted over implicit TLS, dot-stuffed data", FakeSmtpServer::Mode::ImplicitTls,
       net::TransportSecurity::ImplicitTls,
       authed_plain().then(accepted()),
       true, false, ""},
      {"550 at RCPT is permanent", FakeSmtpServer::Mode::ImplicitTls, net::TransportSecurity::ImplicitTls,
       authed_plain()
           .expect("MAIL FROM:<alice@example.org>")
           .send("250 2.1.0 Ok")
           .expect("RCPT TO:<bob@example.net>")
           .send("550-5.1.1 <bob@example.net>: Recipient address rejected:")
           .send("550 5.1.1 User unknown")
           .expect_close(),
       false, true,
       "Envoi refuse definitivement par le serveur SMTP (5xx) : permanent error (550): 5.1.1 <bob@example.net>: "
       "Recipient address rejected: 5.1.1 User unknown"},
      {"451 at MAIL is transient", FakeSmtpServer::Mode::ImplicitTls, net::TransportSecurity::ImplicitTls,
       authed_plain().expect("MAIL FROM:<alice@example.org>").send("451 4.3.0 Try again later").expect_close(),
       false, false,
       "Envoi differe (reseau ou serveur temporairement indisponible) : transient error (451): 4.3.0 Try again "
       "later"},
      // Once the whole message is out, silence or a lost connection may hide an
      // accepted message: the outcome is unknown, never a retry.
      {"a drop after the message data leaves the outcome unknown", FakeSmtpServer::Mode::ImplicitTls,
       net::TransportSecurity::ImplicitTls,
       authed_plain().then(mail_and_rcpt()).expect("DATA").send("354 go").expect_data().drop(), false, true,
       std::string(sc::kSmtpOutcomeUnknownText)},
      {"a stall after the message data leaves the outcome unknown", FakeSmtpServer::Mode::ImplicitTls,
       net::TransportSecurity::ImplicitTls,
       authed_plain().then(mail_and_rcpt()).expect("DATA").send("354 go").expect_data().stall(), false, true,
       std::string(sc::kSmtpOutcomeUnknownText)},
      {"a stall at DATA is the time-out", FakeSmtpServer::Mode::ImplicitTls, net::TransportSecurity::ImplicitTls,
       authed_plain().then(mail_and_rcpt()).expect("DATA").stall(), false, false,
       "Delai depasse lors de l'envoi SMTP (nouvelle tentative planifiee)."},
      // The answer to the end of the data may take far longer than a command's.
      {"a late answer to the message data is awaited", FakeSmtpServer::Mode::ImplicitTls,
       net::TransportSecurity::ImplicitTls,
       authed_plain()
           .then(mail_and_rcpt())
           .expect("DATA")
           .send("354 go")
           .expect_data()
           .pause(std::chrono::milliseconds(1200))
           .send("250 2.0.0 Ok: queued")
           .then(fsmtp::quit()),
       true, false, ""},
      {"535 at AUTH is permanent", FakeSmtpServer::Mode::ImplicitTls, net::TransportSecurity::ImplicitTls,
       fsmtp::greeting_and_ehlo({"AUTH PLAIN LOGIN"})
           .expect(plain_line())
           .send("535 5.7.8 Error: authentication failed: authentication failure")
           .expect_close(),
       false, true,
       "Envoi refuse definitivement par le serveur SMTP (5xx) : permanent error (535): 5.7.8 Error: authentication "
       "failed: authentication failure"},
      {"STARTTLS not offered: no AUTH in clear", FakeSmtpServer::Mode::Plain, net::TransportSecurity::StartTls,
       fsmtp::greeting_and_ehlo({"AUTH PLAIN LOGIN"}).expect_close(), false, false,
       "Envoi differe (reseau ou serveur temporairement indisponible) : the server does not offer STARTTLS"},
      {"STARTTLS refused", FakeSmtpServer::Mode::Plain, net::TransportSecurity::StartTls,
       fsmtp::greeting_and_ehlo({"STARTTLS", "AUTH PLAIN"})
           .expect("STARTTLS")
           .send("554 5.7.0 TLS not available")
           .expect_close(),
       false, false, "Envoi differe (reseau ou serveur temporairement indisponible) : STARTTLS refused: …"},
      {"bytes injected after 220 to STARTTLS are dropped", FakeSmtpServer::Mode::Plain,
       net::TransportSecurity::StartTls,
       fsmtp::greeting_and_ehlo({"STARTTLS"})
           .expect("STARTTLS")
           .send_raw("220 2.0.0 Ready\r\n250-injected\r\n250 AUTH PLAIN\r\n")
           .start_tls()
           .then(fsmtp::ehlo({"AUTH LOGIN"}))
           .expect("AUTH LOGIN")
           .send("334 VXNlcm5hbWU6")
           .expect(b64(kUser))
           .send("334 UGFzc3dvcmQ6")
           .expect(b64(kPassword))
           .send("235 2.7.0 Authentication successful")
           .then(accepted()),
       true, false, ""},
      {"PLAIN is chosen over LOGIN", FakeSmtpServer::Mode::ImplicitTls, net::TransportSecurity::ImplicitTls,
       authed_plain({"SIZE 1000000", "AUTH LOGIN PLAIN"}).then(accepted()),
       true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server for each case keeps ports, recorded text and problems apart, so session 0 is
    // the case's own connection.
    FakeSmtpServer server(c.mode);
    server.add_session(c.script);
    ASSERT_TRUE(server.start().ok());
    const std::string what = c.what;
    // The stall cases need a limit to expire, and 400 ms makes that quick. The late case uses the
    // same 400 ms so that its 1200 ms pause would fail under the ordinary limits.
    auto opts = fast(what.find("stall") != std::string::npos || what.find("late") != std::string::npos
                         ? std::chrono::milliseconds(400)
                         : std::chrono::milliseconds(3000));
    // Must come after fast(), which builds all limits from one duration. Only the wait for the
    // answer to the data is raised to 60 s, so the 1200 ms pause passes through this limit and no
    // other.
    if (what.find("late") != std::string::npos) opts.limits.smtp_data_end = std::chrono::milliseconds(60'000);
    // The name "localhost" is also what the certificate is checked against, so the server
    // certificate has to cover it.
    auto r = sc::send_raw_smtp("localhost", server.port(), c.security, password_auth(), envelope(), kRaw, opts);
    // Wait for the script to end before reading problems() or the recorded text, because the
    // server may still be handling the last lines when the client returns.
    ASSERT_TRUE(server.wait_done());
    // An empty report means the client said what the script expected, in that order. Without this
    // check a case could reach the right error through the wrong dialogue.
    EXPECT_EQ(server.problems(), "");
    EXPECT_EQ(r.ok(), c.ok);
    const std::string log = server.received_text(0);
    if (c.ok) {
      // The recorded data keeps its dot-stuffing, so each line that began with a dot in kRaw
      // appears here with one more.
      EXPECT_NE(log.find("line one\r\n..hidden dot\r\n...two dots\r\nend\r\n"), std::string::npos) << log;
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().permanent, c.permanent);
    // The flag is derived from the expected text: only the two cases that carry
    // kSmtpOutcomeUnknownText may set it, and the others must leave it clear.
    EXPECT_EQ(r.error().outcome_unknown, c.message == sc::kSmtpOutcomeUnknownText);
    if (c.message.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, hence the 3. What remains, up to "STARTTLS
      // refused: ", must open the message, and the rest of the text is left free.
      EXPECT_TRUE(r.error().message_fr.starts_with(c.message.substr(0, c.message.size() - 3))) << r.error().message_fr;
    } else {
      EXPECT_EQ(r.error().message_fr, c.message);
    }
    // No credential, in clear or in Base64, ever reaches an error text.
    for (const std::string& secret : {std::string(kPassword), b64(kPassword), plain_line().substr(11)})
      EXPECT_EQ(r.error().message_fr.find(secret), std::string::npos);
    // The recorded text holds what the client sent, so the server's own offer of AUTH PLAIN does
    // not count here. The successful STARTTLS case is excluded because it rightly signs in once
    // TLS is up.
    if (c.security == net::TransportSecurity::StartTls && !c.ok) {
      EXPECT_EQ(log.find("AUTH"), std::string::npos) << log;
    }
  }
}

// The same address in To and Bcc is one RCPT; the bytes go out as built, with
// no Bcc header.
TEST_F(SmtpFake, OneRecipientOnceWhateverTheLists) {
  // The blind copy repeats Bob with spaces around the address, so the test covers trimming as well
  // as the removal of duplicates.
  auto built = sc::build_mime_message({"Alice", kUser}, {{"Bob", "bob@example.net"}}, {}, {{"", " bob@example.net "}},
                                      "Objet", "Texte", "", std::nullopt, {}, {});
  ASSERT_TRUE(built.ok());
  // The envelope is built from the same lists as the message. This is where the blind recipient
  // has to survive, since the headers must not show it.
  auto env = sc::build_smtp_envelope(kUser, {{"Bob", "bob@example.net"}}, {}, {{"", " bob@example.net "}});
  ASSERT_TRUE(env.ok());
  FakeSmtpServer server(FakeSmtpServer::Mode::ImplicitTls);
  // accepted() expects DATA right after one RCPT, so a second RCPT for the same address would be a
  // mismatch and show up in problems().
  server.add_session(authed_plain().then(accepted()));
  ASSERT_TRUE(server.start().ok());
  auto r = sc::send_raw_smtp("localhost", server.port(), net::TransportSecurity::ImplicitTls, password_auth(), *env,
                             built->raw, fast());
  ASSERT_TRUE(r.ok()) << r.error().message_fr;
  ASSERT_TRUE(server.wait_done());
  EXPECT_EQ(server.problems(), "");
  const std::string log = server.received_text(0);
  // The leading line feed ties the search to the start of a header line, so the same letters
  // inside another header or the body do not count.
  EXPECT_EQ(log.find("\nBcc:"), std::string::npos);
  EXPECT_NE(log.find("To: Bob <bob@example.net>"), std::string::npos) << log;
}

// Non-ASCII addresses: with SMTPUTF8 offered they go out as they are, with the
// parameter; without it a non-ASCII domain goes out in its IDNA ASCII form, and a
// non-ASCII local part fails the message for good before MAIL FROM, naming it.
TEST_F(SmtpFake, NonAsciiEnvelopeAddresses) {
  struct Case {
    const char* what;
    std::vector<std::string> extensions;
    sc::SmtpEnvelope envelope;
    Script transaction;   // what follows AUTH
    std::string refusal;  // empty: sent
  };
  // Follows "Adresse " and the refused address, which is quoted in its original non-ASCII form so
  // that the user can recognise it.
  const std::string kRefusalTail =
      " impossible a transmettre : le serveur SMTP n'accepte pas les caracteres non ASCII avant le @ (SMTPUTF8 non "
      "pris en charge).";
  // Builds the script of a successful transaction from the exact command lines, with one RCPT for
  // each entry in the given order. A missing, extra or reordered recipient breaks the dialogue.
  auto sent = [](const std::string& mail, const std::vector<std::string>& rcpts) {
    Script s = Script().expect(mail).send("250 2.1.0 Ok");
    for (const auto& r : rcpts) s.expect(r).send("250 2.1.5 Ok");
    return s.expect("DATA").send("354 go").expect_data().send("250 2.0.0 Ok").then(fsmtp::quit());
  };
  const std::vector<Case> cases = {
      {"domain as A-label without SMTPUTF8", {"AUTH PLAIN"},
       {"alice@example.org", {"jose@b\xC3\xBC" "cher.ex\xC3\xA4mple.ch", "bob@example.net"}},
       sent("MAIL FROM:<alice@example.org>", {"RCPT TO:<jose@xn--bcher-kva.xn--exmple-cua.ch>", "RCPT TO:<bob@example.net>"}),
       ""},
      {"sender domain as A-label too", {"AUTH PLAIN", "8BITMIME"},
       {"alice@ex\xC3\xA4mple.org", {"bob@example.net"}},
       sent("MAIL FROM:<alice@xn--exmple-cua.org>", {"RCPT TO:<bob@example.net>"}), ""},
      {"two spellings of one domain give one recipient", {"AUTH PLAIN"},
       {"alice@example.org", {"bob@ex\xC3\xA4mple.ch", "bob@xn--exmple-cua.ch"}},
       sent("MAIL FROM:<alice@example.org>", {"RCPT TO:<bob@xn--exmple-cua.ch>"}), ""},
      {"non-ASCII local part refused before MAIL FROM", {"AUTH PLAIN"},
       {"alice@example.org", {"bob@example.net", "jos\xC3\xA9@example.ch"}}, fsmtp::quit(),
       "Adresse jos\xC3\xA9@example.ch" + kRefusalTail},
      {"non-ASCII local part of the sender refused too", {"AUTH PLAIN"},
       {"\xC3\xA9lise@example.org", {"bob@example.net"}}, fsmtp::quit(),
       "Adresse \xC3\xA9lise@example.org" + kRefusalTail},
      {"SMTPUTF8 offered: addresses as they are", {"AUTH PLAIN", "SMTPUTF8"},
       {"alice@example.org", {"jos\xC3\xA9@ex\xC3\xA4mple.ch"}},
       sent("MAIL FROM:<alice@example.org> SMTPUTF8", {"RCPT TO:<jos\xC3\xA9@ex\xC3\xA4mple.ch>"}), ""},
      {"ASCII only: no parameter even with SMTPUTF8", {"AUTH PLAIN", "SMTPUTF8"},
       {"alice@example.org", {"bob@example.net"}}, sent("MAIL FROM:<alice@example.org>", {"RCPT TO:<bob@example.net>"}),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSmtpServer server(FakeSmtpServer::Mode::ImplicitTls);
    // The extension list of every case has to include AUTH PLAIN, because the sign-in part of the
    // script is fixed.
    server.add_session(authed_plain(c.extensions).then(c.transaction));
    ASSERT_TRUE(server.start().ok());
    auto r = sc::send_raw_smtp("localhost", server.port(), net::TransportSecurity::ImplicitTls, password_auth(),
                               c.envelope, kRaw, fast());
    ASSERT_TRUE(server.wait_done());
    EXPECT_EQ(server.problems(), "");
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message_fr;
      continue;
    }
    ASSERT_FALSE(r.ok());
    // Permanent, because trying the same address again on the same server would meet the same
    // limit.
    EXPECT_TRUE(r.error().permanent);
    EXPECT_EQ(r.error().message_fr, c.refusal);
    EXPECT_EQ(server.received_text(0).find("MAIL FROM"), std::string::npos);
  }
}

// The connection test signs in, sends NOOP and quits without starting a transaction. Its error is
// a plain string, unlike that of send_raw_smtp, so only the text can tell one failure from
// another.
TEST_F(SmtpFake, ConnectionTestTexts) {
  struct Case {
    const char* what;
    Script script;
    net::SmtpAuth auth;
    // May contain "{port}", because the port is not known until the server has started.
    std::string message;  // empty: success
  };
  std::vector<Case> cases;
  cases.push_back({"success", authed_plain().expect("NOOP").send("250 2.0.0 Ok").then(fsmtp::quit()),
                   password_auth(), ""});
  // The server offers no mechanism that a password can use, so the client must close without
  // sending any AUTH line.
  cases.push_back({"XOAUTH2-only server with a password",
                   fsmtp::greeting_and_ehlo({"AUTH XOAUTH2"}).expect_close(), password_auth(),
                   "Connexion SMTP echouee vers 127.0.0.1:{port} : No compatible authentication mechanism was found"});
  // Sign-in succeeded here, so the failure has its own text without the server's reply, and the
  // client still ends politely with QUIT.
  cases.push_back({"NOOP answered 5xx", authed_plain().expect("NOOP").send("502 5.5.1 no").then(fsmtp::quit()),
                   password_auth(), "Le serveur SMTP 127.0.0.1:{port} a repondu negativement au test de connexion."});
  // PLAIN and LOGIN are offered too, yet a token must go through XOAUTH2. The literal is split
  // after "\x01" because the "a" of "auth" would otherwise be read as part of the hex escape.
  // After the 334 challenge the client has to send an empty line, and only then does the server
  // give the final 535 that ends up in the message.
  cases.push_back(
      {"token signs in with XOAUTH2 only",
       fsmtp::greeting_and_ehlo({"AUTH PLAIN LOGIN XOAUTH2"})
           .expect("AUTH XOAUTH2 " + b64(std::string("user=") + kUser + "\x01" "auth=Bearer tok-123\x01\x01"))
           .send("334 eyJzdGF0dXMiOiI0MDEifQ==")
           .expect("")
           .send("535 5.7.8 Username and Password not accepted")
           .expect_close(),
       net::SmtpAuth::xoauth2(kUser, mail_v2::credentials::SecretString("tok-123")),
       "Connexion SMTP echouee vers 127.0.0.1:{port} : permanent error (535): 5.7.8 Username and Password not "
       "accepted"});
  // Not const, because each case's auth is moved into the call below and must not be used again
  // afterwards.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSmtpServer server(FakeSmtpServer::Mode::ImplicitTls);
    server.add_session(c.script);
    ASSERT_TRUE(server.start().ok());
    auto r = sc::test_smtp_connection("127.0.0.1", server.port(), net::TransportSecurity::ImplicitTls,
                                      std::move(c.auth), fast());
    ASSERT_TRUE(server.wait_done());
    EXPECT_EQ(server.problems(), "");
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
      continue;
    }
    ASSERT_FALSE(r.ok());
    std::string want = c.message;
    // The 6 is the length of "{port}". Each non-empty message must contain it: find() would
    // otherwise return npos and replace() would throw.
    want.replace(want.find("{port}"), 6, std::to_string(server.port()));
    EXPECT_EQ(r.error(), want);
  }
}

TEST(SmtpSettings, TransportAndEnvelopeChecksBeforeAnyNetwork) {
  // Covers a host of blanks only, an empty host and port 0. A blank host counts as empty, not as a
  // name to look up.
  for (auto [host, port] : std::vector<std::pair<std::string, std::uint16_t>>{{"  \t", 465}, {"", 587}, {"smtp.x", 0}}) {
    auto t = sc::build_smtp_transport(host, port, net::TransportSecurity::ImplicitTls, password_auth());
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), "Serveur ou port SMTP invalide.");
    auto s = sc::send_raw_smtp(host, port, net::TransportSecurity::StartTls, password_auth(), envelope(), kRaw);
    ASSERT_FALSE(s.ok());
    // Wrong settings cannot mend themselves, so the message is not put back for another try.
    EXPECT_TRUE(s.error().permanent);
    EXPECT_EQ(s.error().message_fr, "Serveur ou port SMTP invalide.");
  }
  // The space inside the name passes the check for an empty host and fails later, in the TLS
  // settings, which is why the text differs and quotes the host.
  auto bad_name = sc::build_smtp_transport("smtp.ex ample.org", 465, net::TransportSecurity::ImplicitTls, password_auth());
  ASSERT_FALSE(bad_name.ok());
  EXPECT_TRUE(bad_name.error().starts_with("Parametres TLS SMTP invalides pour smtp.ex ample.org : ")) << bad_name.error();

  auto ok = sc::build_smtp_envelope(" Alice@Example.org ", {{"", " bob@x.org "}, {"", "Bob@x.org"}},
                                    {{"", "carol@x.org"}}, {{"", "bob@x.org"}, {"", "dave@x.org"}});
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->from, "Alice@Example.org");
  EXPECT_EQ(ok->to, (std::vector<std::string>{"bob@x.org", "Bob@x.org", "carol@x.org", "dave@x.org"}));

  struct Bad {
    std::string sender;
    std::vector<AddressEntry> to, bcc;
    std::string error;
  };
  // Errors quote the address as it was given, spaces included, hence the double space after the
  // colon. An address with a line break must be refused: it would end the RCPT line and add a
  // command of its own. Angle brackets are refused too, and an envelope with no recipient at all
  // has its own text.
  const std::vector<Bad> bad = {
      {" a b@x.org ", {{"", "bob@x.org"}}, {}, "Adresse expediteur invalide :  a b@x.org "},
      {"a@x.org", {{"", " bob@x.org"}, {"", " evil@x.org>\r\nRCPT TO:<x@y.org "}}, {},
       "Adresse destinataire invalide :  evil@x.org>\r\nRCPT TO:<x@y.org "},
      {"a@x.org", {}, {{"", "<bob@x.org>"}}, "Adresse destinataire invalide : <bob@x.org>"},
      {"a@x.org", {}, {}, "Enveloppe SMTP invalide : missing destination address"},
  };
  for (const auto& b : bad) {
    auto e = sc::build_smtp_envelope(b.sender, b.to, {}, b.bcc);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), b.error);
  }
  EXPECT_FALSE(sc::smtp_ehlo_name().empty());
}

// Real Postfix: submission over both ports, delivered into bob's INBOX.
class SmtpPostfix : public pm_test::MailPeersTest {
 protected:
  pm_test::TempDir dir;
  // A pointer, because the CA path comes from peers() and is read only after the base class has
  // been set up.
  std::unique_ptr<pm_test::ScopedEnv> env;
  void SetUp() override {
    // Must run first: the environment below uses peers().
    MailPeersTest::SetUp();
    env = std::make_unique<pm_test::ScopedEnv>(std::vector<pm_test::ScopedEnv::Entry>{
        {"SSL_CERT_FILE", peers().ca_cert}, {"SSL_CERT_DIR", dir.path() + "/none"}});
  }
  // An empty argument stands for Alice's real password, so this helper cannot be used to try an
  // empty one.
  net::SmtpAuth alice_auth(const std::string& pw = "") {
    return password_auth(peers().alice.address, pw.empty() ? peers().alice.password : pw);
  }
};

TEST_F(SmtpPostfix, BuiltMessageArrivesOverBothPortsWithoutBcc) {
  const auto& p = peers();
  for (auto [port, security] : {std::pair{p.smtps_port, net::TransportSecurity::ImplicitTls},
                                std::pair{p.submission_port, net::TransportSecurity::StartTls}}) {
    // Alice writes to herself with Bob as the blind copy, so Bob's mailbox shows what a blind
    // recipient gets. The body has a line that starts with a dot, to follow dot-stuffing through a
    // real server.
    auto built = sc::build_mime_message({"Alice", p.alice.address}, {{"Alice", p.alice.address}}, {},
                                        {{"Bob", p.bob.address}}, "Rapport été", "Bonjour\n.point\n", "",
                                        std::nullopt, {}, {{"note.txt", "text/plain", {'o', 'k'}}});
    ASSERT_TRUE(built.ok()) << built.error();
    auto env = sc::build_smtp_envelope(p.alice.address, {{"", p.alice.address}}, {}, {{"", p.bob.address}});
    ASSERT_TRUE(env.ok()) << env.error();
    // No options are passed, so this run uses the default time limits.
    auto r = sc::send_raw_smtp(p.hostname, port, security, alice_auth(), *env, built->raw);
    ASSERT_TRUE(r.ok()) << r.error().message_fr << "\n" << servers().log_tail();
    // Removes the angle brackets: "<x@y>" has 5 characters, and substr(1, 3) leaves "x@y". The
    // bare id then selects this message in the searches below.
    const std::string id = built->message_id.substr(1, built->message_id.size() - 2);
    ASSERT_TRUE(servers().wait_for_message(p.bob.address, "INBOX", {"HEADER", "Message-ID", id}))
        << servers().log_tail();
    auto hdr = servers().doveadm({"fetch", "-u", p.bob.address, "hdr", "mailbox", "INBOX", "HEADER", "Message-ID", id});
    ASSERT_TRUE(hdr.ok()) << hdr.error();
    EXPECT_EQ(hdr->find("\nBcc:"), std::string::npos) << *hdr;
    // The product name and version are part of the expectation, so a new version number has to be
    // changed here as well.
    EXPECT_NE(hdr->find("User-Agent: PellmoraMail/2.0.1"), std::string::npos) << *hdr;
    auto body = servers().doveadm({"fetch", "-u", p.bob.address, "body", "mailbox", "INBOX", "HEADER", "Message-ID", id});
    ASSERT_TRUE(body.ok());
    // A single dot must follow the line feed. Had the stuffing been left in, the text would be
    // "\n..point" and this search would fail.
    EXPECT_NE(body->find("\n.point"), std::string::npos) << *body;
  }
}

TEST_F(SmtpPostfix, WrongPasswordAndConnectionTests) {
  const auto& p = peers();
  auto env = sc::build_smtp_envelope(p.alice.address, {{"", p.bob.address}}, {}, {});
  ASSERT_TRUE(env.ok());
  auto r = sc::send_raw_smtp(p.hostname, p.smtps_port, net::TransportSecurity::ImplicitTls, alice_auth("wrong-pw"),
                             *env, kRaw);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().permanent) << r.error().message_fr;
  // Only the start is compared, up to the code 535, because the wording after it belongs to the
  // real server.
  EXPECT_TRUE(r.error().message_fr.starts_with("Envoi refuse definitivement par le serveur SMTP (5xx) : permanent error (535)"))
      << r.error().message_fr;

  // Both ways of securing the connection are tried, since STARTTLS signs in only after the upgrade
  // and implicit TLS from the start.
  for (auto [port, security] : {std::pair{p.smtps_port, net::TransportSecurity::ImplicitTls},
                                std::pair{p.submission_port, net::TransportSecurity::StartTls}}) {
    auto good = sc::test_smtp_connection(p.hostname, port, security, alice_auth());
    EXPECT_TRUE(good.ok()) << good.error();
    auto bad = sc::test_smtp_connection(p.hostname, port, security, alice_auth("wrong-pw"));
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().starts_with("Connexion SMTP echouee vers " + p.hostname + ":" + std::to_string(port) + " : "))
        << bad.error();
    // The connection test reads it as a refused sign-in.
    EXPECT_TRUE(mail_v2::autodiscover::is_auth_failure_error(bad.error())) << bad.error();
    // The server's reply becomes part of the message, so this makes sure that the password does
    // not come along with it.
    EXPECT_EQ(bad.error().find("wrong-pw"), std::string::npos);
  }
}

}  // namespace
