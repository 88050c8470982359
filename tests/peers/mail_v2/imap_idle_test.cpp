// The IDLE cycle against the scripted server: keep-alives, news, the renewal
// limit, a stop during the wait, refusals and a connection lost while waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "mail_v2/imap/connect.hpp"
#include "mail_v2/imap/idle.hpp"
#include "support/fake_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

using namespace std::chrono_literals;
using namespace mail_v2::imap;
using mail_v2::credentials::SecretString;
using mail_v2::net::ImapAuth;
using pm_test::Script;
using pm_test::ScriptedServer;

namespace {

// Runs IDLE cycles against a scripted TLS server and checks whether each ends with news, without
// news or with an error. A test adjusts `options` first, since connect() reads them when it queues
// the script, starts the server and signs in. run_idle_cycle then waits until data, the renewal
// limit or `stop` ends the wait, and a logout lets the script finish before its problems are read.
// The failure test queues several sessions on one server instead.
class ImapIdleCycle : public ::testing::Test {
 protected:
  pm_test::TempDir dir{"pm-imap-idle-"};
  pm_test::ScopedEnv env{{{"SSL_CERT_FILE", pm_test::shared_test_ca().ca_cert}, {"SSL_CERT_DIR", dir.file("none")}}};
  ScriptedServer server{ScriptedServer::Mode::ImplicitTls};
  ConnectOptions options;
  util::StopSignal stop;

  void SetUp() override {
    options.limits = mail_v2::net::NetLimits::all(2s);
    options.limits.idle_renew = 10s;
  }
  static Script opening() {
    return Script().then(pm_test::imap::greeting()).then(pm_test::imap::login_ok("\"alice\" \"pw\""));
  }
  // The script is queued before the server starts, so it is ready for the first connection. The
  // checks are EXPECT because ASSERT needs a function that returns void.
  Session connect(Script script) {
    server.add_session(std::move(script));
    EXPECT_TRUE(server.start().ok());
    auto s = connect_and_authenticate("localhost", server.port(), mail_v2::net::TransportSecurity::ImplicitTls,
                                      ImapAuth::password("alice", SecretString("pw")), options);
    EXPECT_TRUE(s.ok()) << s.error().text;
    return std::move(s).value();
  }
  // One cycle that must end with news, then LOGOUT, the server's script run whole.
  void expect_news_then_logout(Session session) {
    auto news = run_idle_cycle(session, stop);
    ASSERT_TRUE(news.ok()) << news.error().text;
    EXPECT_TRUE(*news);
    timeout_logout(std::move(session));
    EXPECT_TRUE(server.wait_done());
    EXPECT_EQ(server.problems(), "");
  }
  // DONE answered, then LOGOUT.
  static Script done_then_logout() {
    // DONE carries no tag of its own; the tagged OK completes the IDLE command sent earlier.
    return Script().expect("DONE").send("{tag} OK Idle completed").then(pm_test::imap::logout());
  }
};

TEST_F(ImapIdleCycle, KeepAlivesDoNotEndTheWaitAndNewDataEndsItWithDone) {
  // The pause leaves the client time to react to the two keep-alives, so ending the wait on them
  // would show before EXISTS arrives.
  auto session = connect(opening()
                             .expect("{tag} IDLE")
                             .send("+ idling")
                             .send("* OK Still here")
                             .send("+ still idling")
                             .pause(100ms)
                             .send("* 4 EXISTS")
                             .then(done_then_logout()));
  expect_news_then_logout(std::move(session));
}

TEST_F(ImapIdleCycle, TheRenewalLimitAndAStopEndTheWaitWithDoneAndNoNews) {
  options.limits.idle_renew = 150ms;
  auto session = connect(opening()
                             .expect("{tag} IDLE").send("+ idling").expect("DONE").send("{tag} OK Idle completed")
                             .expect("{tag} IDLE").send("+ idling").expect("DONE").send("{tag} OK Idle completed")
                             .then(pm_test::imap::logout()));
  auto renewed = run_idle_cycle(session, stop);
  ASSERT_TRUE(renewed.ok()) << renewed.error().text;
  EXPECT_FALSE(*renewed);

  // A stop during a long wait: DONE follows at once, on the same session.
  std::thread stopper([this] {
    std::this_thread::sleep_for(100ms);
    stop.send();
  });
  auto stopped = run_idle_cycle(session, stop);
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a thread that
  // is still joinable terminates the process.
  stopper.join();
  ASSERT_TRUE(stopped.ok()) << stopped.error().text;
  EXPECT_FALSE(*stopped);
  timeout_logout(std::move(session));
  EXPECT_TRUE(server.wait_done());
  EXPECT_EQ(server.problems(), "");
}

// The limit passes just as the server writes: what it sent before it read DONE
// is still news, since it will not be sent again.
TEST_F(ImapIdleCycle, DataThatCrossesDoneIsNews) {
  options.limits.idle_renew = 100ms;
  // The script holds its data back until it has read DONE, so the crossing does not depend on
  // timing. The client has to examine the lines before the tagged OK, where EXISTS counts as news.
  auto session = connect(opening()
                             .expect("{tag} IDLE").send("+ idling").expect("DONE")
                             .send("* OK Still here").send("* 5 EXISTS").send("{tag} OK Idle completed")
                             .then(pm_test::imap::logout()));
  expect_news_then_logout(std::move(session));
}

TEST_F(ImapIdleCycle, FailuresGiveTheirTextsAndCloseTheSession) {
  struct Case {
    const char* name;
    Script rest;
    std::string text;  // expected text, or its beginning when it ends with ": "
    // False when IDLE failed before the server's "+" continuation, true for a failure after it.
    bool started;
  };
  // Shortens the two cases that stall, where the server stays silent and the command limit has to
  // end the wait.
  options.limits.imap_command = 300ms;
  std::vector<Case> cases;
  cases.push_back({"refused", Script().expect("{tag} IDLE").send("{tag} NO [LIMIT] Too many connections").expect_close(),
                   "IMAP IDLE init echoue : [LIMIT] Too many connections", false});
  cases.push_back({"no continuation", Script().expect("{tag} IDLE").stall(), "Delai depasse lors de IMAP IDLE init.", false});
  cases.push_back({"lost while waiting", Script().expect("{tag} IDLE").send("+ idling").drop(),
                   "Erreur attente IMAP IDLE : ", true});
  // The EXPUNGE makes the client send DONE well before the 10 s renewal limit. The refusal then
  // turns the cycle into an error, although news had arrived.
  cases.push_back({"done refused", Script().expect("{tag} IDLE").send("+ idling").send("* 1 EXPUNGE").expect("DONE")
                                       .send("{tag} BAD Unexpected").expect_close(),
                   "IMAP IDLE DONE echoue : Unexpected", true});
  cases.push_back({"no completion", Script().expect("{tag} IDLE").send("+ idling").send("* 1 RECENT").expect("DONE").stall(),
                   "Delai depasse lors de IMAP IDLE DONE.", true});
  // Sessions are served in the order queued, so connection i runs case i.
  for (auto& c : cases) server.add_session(opening().then(c.rest));
  ASSERT_TRUE(server.start().ok());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto s = connect_and_authenticate("localhost", server.port(), mail_v2::net::TransportSecurity::ImplicitTls,
                                      ImapAuth::password("alice", SecretString("pw")), options);
    ASSERT_TRUE(s.ok()) << s.error().text;
    auto r = run_idle_cycle(*s, stop);
    ASSERT_FALSE(r.ok());
    const std::string& want = cases[i].text;
    // The size is tested first because size() - 2 would wrap around for a shorter text and make
    // substr throw.
    if (want.size() >= 2 && want.substr(want.size() - 2) == ": ")
      EXPECT_EQ(r.error().text.substr(0, want.size()), want) << r.error().text;
    else
      EXPECT_EQ(r.error().text, want);
    EXPECT_EQ(r.error().started, cases[i].started);
    // No DONE after a connection lost while waiting.
    if (i == 2) {
      ASSERT_TRUE(server.wait_connections(i + 1));
      EXPECT_EQ(server.received_text(i).find("DONE"), std::string::npos);
    }
  }
  server.stop();
}

}  // namespace
