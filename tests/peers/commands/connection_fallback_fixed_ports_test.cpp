// The connection test's fallback pairs use the fixed ports 993, 143, 465 and
// 587: scripted servers listen there on 127.0.0.5 (root needed; the cases of
// this program share one lock so they never overlap).
#include <gtest/gtest.h>

#include "mail_v2/engine/connection_test.hpp"
#include "support/fake_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

using namespace mail_v2::commands;
using pm_test::FakeImapServer;
using pm_test::FakeSmtpServer;
using pm_test::Script;

namespace {

constexpr const char* kHost = "127.0.0.5";

// Each test gets its own certificate files and environment. SetUp must have filled tls before
// serve is called, and env has to live as long as the test because it holds the certificate
// variables in place.
class ConnectionFallback : public ::testing::Test {
 protected:
  pm_test::TempDir dir{"pm-conn-fallback-"};
  std::unique_ptr<pm_test::ScopedEnv> env;
  pm_test::ScriptedServer::Tls tls;

  void SetUp() override {
    const auto& ca = pm_test::shared_test_ca();
    pm_test::CertOptions o;
    o.common_name = kHost;
    // The client connects to a numeric address, which certificate checking compares with the IP
    // entries and not with DNS names.
    o.dns_names = {};
    o.ip_addresses = {kHost};
    auto cert = pm_test::issue_cert(ca, "fallback-127-0-0-5", o);
    ASSERT_TRUE(cert.ok()) << cert.error();
    tls = {cert->chain, cert->key};
    // The test authority becomes the trust file, and the directory variable points below the
    // temporary folder, so the system's certificate directory is not consulted.
    env = std::make_unique<pm_test::ScopedEnv>(std::vector<pm_test::ScopedEnv::Entry>{
        {"SSL_CERT_FILE", ca.ca_cert}, {"SSL_CERT_DIR", dir.path() + "/none"}});
  }

  // Queues a single scripted session and listens on the fixed port. A failed start is recorded
  // without ending the test, and the server is still returned; the caller must hold it while the
  // client connects.
  std::unique_ptr<pm_test::ScriptedServer> serve(pm_test::ScriptedServer::Mode mode, std::uint16_t port,
                                                 Script script) {
    auto s = std::make_unique<pm_test::ScriptedServer>(mode, tls);
    s->add_session(std::move(script));
    auto started = s->start_at(kHost, port);
    EXPECT_TRUE(started.ok()) << started.error();
    return s;
  }

  // Both protocols use the same host, so a test tells the servers apart by port alone.
  static ConnectionTestInput form(std::uint16_t imap_port, const char* imap_security, std::uint16_t smtp_port,
                                  const char* smtp_security) {
    ConnectionTestInput in;
    in.email = "alice@example.test";
    in.password = mail_v2::credentials::SecretString("pw");
    in.imap_host = kHost;
    in.imap_port = imap_port;
    in.imap_security = imap_security;
    in.smtp_host = kHost;
    in.smtp_port = smtp_port;
    in.smtp_security = smtp_security;
    return in;
  }

  static ConnectionTestOptions quick() {
    ConnectionTestOptions o;
    // Five seconds bound the network steps, so a peer that stays silent fails the test instead of
    // hanging it.
    o.limits = mail_v2::net::NetLimits::all(std::chrono::seconds(5));
    return o;
  }

  // An IMAP server that signs the user in and answers NOOP and LOGOUT.
  static Script imap_signs_in() {
    return Script()
        .then(pm_test::imap::greeting())
        .expect("{tag} LOGIN {any}")
        .send("{tag} OK signed in")
        .expect("{tag} NOOP")
        .send("{tag} OK noop")
        .then(pm_test::imap::logout());
  }
};

}  // namespace

// The given IMAP pair, 143, is refused and the fallback reaches 993, which becomes the resolved
// pair. On the SMTP side port 2 and both fallbacks are refused; the message names 587, the last
// one tried. These are network failures, so auth_failed stays false.
TEST_F(ConnectionFallback, ImapAnsweringOnlyOn993ResolvesThere) {
  auto imaps = serve(FakeImapServer::Mode::ImplicitTls, 993, imap_signs_in());
  // Nothing listens on 143, 2, 465 or 587 of this address.
  auto r = mail_test_connection(form(143, "starttls", 2, "implicit_tls"), quick());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->imap_ok) << r->message_fr;
  EXPECT_EQ(r->resolved_imap_port, 993);
  EXPECT_EQ(r->resolved_imap_security, "implicit_tls");
  EXPECT_FALSE(r->smtp_ok);
  EXPECT_FALSE(r->auth_failed);
  EXPECT_EQ(r->resolved_smtp_port, std::nullopt);
  EXPECT_TRUE(r->message_fr.starts_with("Connexion SMTP echouee vers 127.0.0.5:587 : ")) << r->message_fr;
  EXPECT_TRUE(imaps->wait_done());
  EXPECT_EQ(imaps->problems(), "");
}

TEST_F(ConnectionFallback, EveryImapPairFailingForNetworkReasonsGivesTheLastError) {
  // Given (993, TLS): 993 then 143, each once; SMTP is never tried.
  auto imaps = serve(FakeImapServer::Mode::ImplicitTls, 993, Script().drop());
  // Plain mode suffices because a STARTTLS connection opens in clear text and the BYE arrives in
  // place of the greeting, before any upgrade.
  auto imap = serve(FakeImapServer::Mode::Plain, 143, Script().send("* BYE [UNAVAILABLE] maintenance").expect_close());
  // This listener exists to be counted: zero connections at the end show that a failed IMAP phase
  // skips SMTP altogether. Its script never runs, so the test must not wait for it to finish.
  auto smtps = serve(FakeSmtpServer::Mode::ImplicitTls, 465, Script().drop());
  auto r = mail_test_connection(form(993, "implicit_tls", 465, "implicit_tls"), quick());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->imap_ok);
  EXPECT_FALSE(r->auth_failed);
  // The text comes from the second attempt, not from the dropped connection on 993, and the
  // bracketed response code is left out of it.
  EXPECT_EQ(r->message_fr, "Serveur IMAP indisponible : maintenance") << r->message_fr;
  EXPECT_TRUE(imaps->wait_done());
  EXPECT_TRUE(imap->wait_done());
  EXPECT_EQ(imaps->connections(), 1u);
  EXPECT_EQ(imap->connections(), 1u);
  EXPECT_EQ(smtps->connections(), 0u);
}

// The login succeeds and only the NOOP after it is refused, so this is an SMTP failure with
// auth_failed false. Signing in is not enough to resolve a pair: both SMTP fields stay empty,
// while the IMAP result, settled earlier, keeps 993.
TEST_F(ConnectionFallback, SmtpAnsweringNoopNegativelyIsTheSmtpFailure) {
  auto imaps = serve(FakeImapServer::Mode::ImplicitTls, 993, imap_signs_in());
  auto smtps = serve(FakeSmtpServer::Mode::ImplicitTls, 465,
                     pm_test::smtp::greeting_and_ehlo()
                         .expect("AUTH PLAIN {any}")
                         .send("235 2.7.0 Authentication successful")
                         .expect("NOOP")
                         .send("502 5.5.1 no")
                         .then(pm_test::smtp::quit()));
  // Given (587, STARTTLS), where nothing listens: 465 is the last pair tried.
  auto r = mail_test_connection(form(993, "implicit_tls", 587, "starttls"), quick());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->ok);
  EXPECT_TRUE(r->imap_ok);
  EXPECT_EQ(r->resolved_imap_port, 993);
  EXPECT_FALSE(r->smtp_ok);
  EXPECT_FALSE(r->auth_failed);
  EXPECT_EQ(r->resolved_smtp_port, std::nullopt);
  EXPECT_EQ(r->resolved_smtp_security, std::nullopt);
  EXPECT_EQ(r->message_fr, "Le serveur SMTP 127.0.0.5:465 a repondu negativement au test de connexion.");
  EXPECT_TRUE(smtps->wait_done());
  EXPECT_EQ(smtps->problems(), "");
}
