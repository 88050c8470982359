// The scripted fake servers: what they answer, what they record, and the
// faults they play, seen from a plain test client.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/fake_server.hpp"
#include "support/line_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

using namespace std::chrono_literals;
using pm_test::Received;
using pm_test::Script;

namespace {

// Uses EXPECT because the fatal ASSERT macros work only in functions that return void. A client is
// returned even when the connection failed, and the test then fails at its first read.
pm_test::LineClient connect_to(const pm_test::ScriptedServer& server) {
  pm_test::LineClient c;
  auto r = c.connect("127.0.0.1", server.port());
  EXPECT_TRUE(r.ok()) << r.error();
  return c;
}

}  // namespace

TEST(FakeImapServer, ImplicitTlsSessionWithTagsAndLiteralIsRecordedExactly) {
  pm_test::FakeImapServer server(pm_test::FakeImapServer::Mode::ImplicitTls);
  // "{tag}" in an expected line takes whatever tag the client chose, and in a reply it puts that
  // tag back. "{12}" is ordinary text that announces the literal, which expect_literal() then
  // reads as bytes and not as a line.
  server.add_session(pm_test::imap::greeting()
                         .then(pm_test::imap::login_ok("alice \"pa ss\""))
                         .expect("{tag} APPEND Drafts (\\Seen) {12}")
                         .send("+ Ready for literal data")
                         .expect_literal()
                         .send("{tag} OK [APPENDUID 7 42] APPEND completed")
                         .then(pm_test::imap::logout()));
  ASSERT_TRUE(server.start().ok());

  auto c = connect_to(server);
  // With implicit TLS the handshake comes before the greeting, so nothing may be read earlier.
  auto tls = c.start_tls(pm_test::shared_test_ca().ca_cert, "localhost");
  ASSERT_TRUE(tls.ok()) << tls.error();
  EXPECT_EQ(*c.read_line(), "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN IDLE MOVE UIDPLUS] ready");
  ASSERT_TRUE(c.send_line("a1 LOGIN alice \"pa ss\"").ok());
  EXPECT_EQ(*c.read_line(), "a1 OK LOGIN completed");
  ASSERT_TRUE(c.send_line("a2 APPEND Drafts (\\Seen) {12}").ok());
  EXPECT_EQ(*c.read_line(), "+ Ready for literal data");
  ASSERT_TRUE(c.send("Subject: x\r\n").ok());  // the 12 literal bytes
  ASSERT_TRUE(c.send("\r\n").ok());            // the end of the APPEND command
  EXPECT_EQ(*c.read_line(), "a2 OK [APPENDUID 7 42] APPEND completed");
  ASSERT_TRUE(c.send_line("a3 LOGOUT").ok());
  // Reads up to the line that starts with the prefix and joins the lines with a line feed, so the
  // untagged BYE is checked together with the tagged answer.
  EXPECT_EQ(*c.read_until("a3 "), "* BYE logging out\na3 OK LOGOUT completed");
  EXPECT_TRUE(c.wait_closed(5s));

  ASSERT_TRUE(server.wait_done());
  EXPECT_EQ(server.problems(), "");
  auto s = server.sessions();
  ASSERT_EQ(s.size(), 1u);
  // The five entries are LOGIN, APPEND, the literal, the empty line that ends APPEND, and LOGOUT.
  ASSERT_EQ(s[0].received.size(), 5u);
  EXPECT_EQ(s[0].received[2].kind, Received::Kind::Literal);
  EXPECT_EQ(s[0].received[2].text, "Subject: x\r\n");
  EXPECT_EQ(s[0].received[3].text, "");  // the end of the APPEND line after the literal
  for (const auto& r : s[0].received) EXPECT_TRUE(r.tls);
  // The session keeps the latest tag, here that of LOGOUT.
  EXPECT_EQ(s[0].tag, "a3");
}

TEST(FakeSmtpServer, StartTlsSubmissionRecordsPlainAndProtectedPartsAndData) {
  pm_test::FakeSmtpServer server;
  // The offers differ before and after TLS, as on a real submission server: AUTH appears only in
  // the second EHLO. "{any}" accepts whatever credentials the client sends.
  server.add_session(pm_test::smtp::greeting_and_ehlo({"STARTTLS", "8BITMIME"})
                         .then(pm_test::smtp::starttls())
                         .then(pm_test::smtp::ehlo({"AUTH PLAIN LOGIN"}))
                         .expect("AUTH PLAIN {any}")
                         .send("235 2.7.0 Authentication successful")
                         .expect("MAIL FROM:<a@x.test>")
                         .send("250 2.1.0 Ok")
                         .expect("RCPT TO:<b@x.test>")
                         .send("250 2.1.5 Ok")
                         .expect("DATA")
                         .send("354 End data with <CR><LF>.<CR><LF>")
                         .expect_data()
                         .send("250 2.0.0 Ok: queued")
                         .then(pm_test::smtp::quit()));
  ASSERT_TRUE(server.start().ok());

  auto c = connect_to(server);
  EXPECT_EQ(*c.read_line(), "220 localhost ESMTP ready");
  ASSERT_TRUE(c.send_line("EHLO client.test").ok());
  // In a multi-line SMTP reply a hyphen follows the code on every line but the last, which has a
  // space. Reading until "250 " therefore stops exactly at the end of the reply.
  EXPECT_EQ(*c.read_until("250 "), "250-localhost\n250-STARTTLS\n250 8BITMIME");
  ASSERT_TRUE(c.send_line("STARTTLS").ok());
  EXPECT_EQ(*c.read_line(), "220 2.0.0 Ready to start TLS");
  auto tls = c.start_tls(pm_test::shared_test_ca().ca_cert, "127.0.0.1");
  ASSERT_TRUE(tls.ok()) << tls.error();
  ASSERT_TRUE(c.send_line("EHLO client.test").ok());
  EXPECT_EQ(*c.read_until("250 "), "250-localhost\n250 AUTH PLAIN LOGIN");
  // Only the presence of a reply is checked here. The script itself compares the commands, and a
  // wrong one would close the connection and fail the next read.
  for (const char* cmd : {"AUTH PLAIN AGEAYg==", "MAIL FROM:<a@x.test>", "RCPT TO:<b@x.test>", "DATA"}) {
    ASSERT_TRUE(c.send_line(cmd).ok());
    ASSERT_TRUE(c.read_line().ok());
  }
  // The line with a single dot ends the data. The line "..leading dot" only starts with dots, so
  // it must not end it.
  ASSERT_TRUE(c.send("Subject: s\r\n\r\n..leading dot\r\n.\r\n").ok());
  EXPECT_EQ(*c.read_line(), "250 2.0.0 Ok: queued");
  ASSERT_TRUE(c.send_line("QUIT").ok());
  EXPECT_EQ(*c.read_line(), "221 2.0.0 Bye");

  ASSERT_TRUE(server.wait_done());
  EXPECT_EQ(server.problems(), "");
  auto s = server.sessions();
  ASSERT_EQ(s.size(), 1u);
  const auto& r = s[0].received;
  // Nine entries: EHLO, STARTTLS, EHLO, AUTH, MAIL, RCPT, DATA, the message data and QUIT. This
  // puts the data at index 7.
  ASSERT_EQ(r.size(), 9u);
  EXPECT_FALSE(r[0].tls);  // EHLO
  EXPECT_FALSE(r[1].tls);  // STARTTLS
  EXPECT_TRUE(r[2].tls);   // EHLO again
  EXPECT_EQ(r[3].text, "AUTH PLAIN AGEAYg==");
  EXPECT_EQ(r[7].kind, Received::Kind::Data);
  // The closing dot line is not part of the recorded data.
  EXPECT_EQ(r[7].text, "Subject: s\r\n\r\n..leading dot\r\n");  // dot-stuffing kept
}

TEST(FakeImapServer, StartTlsUpgradeMarksWhatCameInClearAndWhatCameProtected) {
  pm_test::FakeImapServer server;
  server.add_session(pm_test::imap::greeting("IMAP4rev1 STARTTLS LOGINDISABLED")
                         .then(pm_test::imap::starttls())
                         .then(pm_test::imap::login_ok("u p"))
                         .then(pm_test::imap::logout()));
  ASSERT_TRUE(server.start().ok());
  auto c = connect_to(server);
  ASSERT_TRUE(c.read_line().ok());
  ASSERT_TRUE(c.send_line("1 STARTTLS").ok());
  EXPECT_EQ(*c.read_line(), "1 OK Begin TLS negotiation now");
  ASSERT_TRUE(c.start_tls(pm_test::shared_test_ca().ca_cert, "localhost").ok());
  ASSERT_TRUE(c.send_line("2 LOGIN u p").ok());
  EXPECT_EQ(*c.read_line(), "2 OK LOGIN completed");
  ASSERT_TRUE(c.send_line("3 LOGOUT").ok());
  ASSERT_TRUE(c.read_until("3 ").ok());
  ASSERT_TRUE(server.wait_done());
  EXPECT_EQ(server.problems(), "");
  auto r = server.sessions()[0].received;
  // STARTTLS, LOGIN and LOGOUT. Only the first came in clear, since the upgrade starts after its
  // answer.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_FALSE(r[0].tls);
  EXPECT_TRUE(r[1].tls);
  // The text is kept as received, with the client's own tag and not the placeholder.
  EXPECT_EQ(r[1].text, "2 LOGIN u p");
}

TEST(ScriptedServer, MismatchClosesTheConnectionAndIsReported) {
  pm_test::ScriptedServer server;
  // The last send is never reached: the wrong password breaks the expected line before it.
  server.add_session(Script().send("* OK hi").expect("{tag} LOGIN alice secret").send("{tag} OK"));
  ASSERT_TRUE(server.start().ok());
  auto c = connect_to(server);
  ASSERT_TRUE(c.read_line().ok());
  ASSERT_TRUE(c.send_line("x1 LOGIN alice wrong").ok());
  EXPECT_TRUE(c.wait_closed(5s));
  ASSERT_TRUE(server.wait_done());
  // The report quotes the line that was received, so a failing test shows what the client really
  // said.
  EXPECT_NE(server.problems().find("got 'x1 LOGIN alice wrong'"), std::string::npos)
      << server.problems();
  EXPECT_FALSE(server.sessions()[0].script_done);
}

// The scripts are handed out in the order of the connections, so the three clients must connect in
// the same order as the sessions were added.
TEST(ScriptedServer, FaultsStallDropPauseAndMalformedBytes) {
  pm_test::ScriptedServer server;
  server.add_session(Script().send_raw("* OK [CAPABILITY IMAP4rev1").stall());  // no line end
  server.add_session(Script().send("220 hi").expect("EHLO {any}").drop());
  server.add_session(Script().pause(50ms).send("* OK late").expect_close());
  ASSERT_TRUE(server.start().ok());

  auto stalled = connect_to(server);
  // The bytes arrive, but without a line end there is no complete line to return. The short limit
  // turns this into a time-out quickly.
  EXPECT_EQ(stalled.read_line(300ms).error(), "timeout");
  ASSERT_TRUE(stalled.send_line("a LOGOUT").ok());  // recorded although never answered
  ASSERT_TRUE(server.wait_connections(1));
  // Closing from the client side is what ends the stall. Without it the server would stay in the
  // first script and wait_done() could not succeed.
  stalled.close();

  auto dropped = connect_to(server);
  ASSERT_TRUE(dropped.read_line().ok());
  ASSERT_TRUE(dropped.send_line("EHLO me").ok());
  // A drop must read as "closed" and not as "timeout", so that tests can tell a lost connection
  // from a silent server.
  EXPECT_EQ(dropped.read_line().error(), "closed");

  auto paused = connect_to(server);
  EXPECT_EQ(*paused.read_line(), "* OK late");
  paused.close();

  ASSERT_TRUE(server.wait_done());
  EXPECT_EQ(server.problems(), "");
  EXPECT_EQ(server.received_text(0), "a LOGOUT");
  // Shows that the stall ended because the client left.
  EXPECT_TRUE(server.sessions()[0].client_closed);
}

TEST(ScriptedServer, EachConnectionTakesTheNextScriptAndExtraOnesAreReported) {
  pm_test::ScriptedServer server;
  server.add_session(Script().send("one"));
  server.add_session(Script().send("two"));
  ASSERT_TRUE(server.start().ok());
  for (const char* want : {"one", "two"}) {
    auto c = connect_to(server);
    EXPECT_EQ(*c.read_line(), want);
    // A script that has run out closes the connection, with no need for an explicit drop.
    EXPECT_TRUE(c.wait_closed(5s));
  }
  auto extra = connect_to(server);
  EXPECT_TRUE(extra.wait_closed(5s));
  ASSERT_TRUE(server.wait_done());
  // Sessions are counted from 0, so the third connection is session 2.
  EXPECT_EQ(server.problems(), "session 2: unexpected connection");
}

TEST(ScriptedServer, ClientThatRejectsTheCertificateShowsAsFailedHandshake) {
  pm_test::TempDir dir;
  // A second CA, made only for this test. It did not sign the server's certificate, so the client
  // has to refuse it.
  auto other = pm_test::make_test_ca(dir.path());
  ASSERT_TRUE(other.ok()) << other.error();
  pm_test::FakeImapServer server(pm_test::FakeImapServer::Mode::ImplicitTls);
  server.add_session(pm_test::imap::greeting());
  ASSERT_TRUE(server.start().ok());
  auto c = connect_to(server);
  auto tls = c.start_tls(other->ca_cert, "localhost");  // trusts another CA only
  ASSERT_FALSE(tls.ok());
  ASSERT_TRUE(server.wait_done());
  // The server notes the failed handshake as a problem of its own, so a client test can see a
  // rejected certificate from this side as well.
  EXPECT_NE(server.problems().find("TLS handshake failed"), std::string::npos);
}

TEST(ScriptedServer, StopEndsAStallAndTheServerStopsListening) {
  // Held by pointer so that the server can be destroyed in the middle of the test.
  auto server = std::make_unique<pm_test::ScriptedServer>();
  server->add_session(Script().stall());
  ASSERT_TRUE(server->start().ok());
  // Copied now, because the server is gone when the port is tried again below.
  auto port = server->port();
  auto c = connect_to(*server);
  // Makes sure the connection has been taken up before stop(), otherwise the test might not stop a
  // running stall at all.
  ASSERT_TRUE(server->wait_connections(1));
  server->stop();
  EXPECT_TRUE(c.wait_closed(5s));
  EXPECT_NE(server->problems(), "");  // the stalled script never saw the client go
  server.reset();
  pm_test::LineClient late;
  // A refused connection proves that the listening socket was released, not only the open session.
  EXPECT_FALSE(late.connect("127.0.0.1", port).ok());
}
