// IDLE watchers against the scripted server with millisecond limits: back-off,
// statuses, stops, replacement by a newer watcher, accounts that cannot be
// watched, and the event and notification of news found while idling.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mail_v2/engine/account_renewal.hpp"
#include "mail_v2/engine/idle_watcher.hpp"
#include "mail_v2/imap/session.hpp"
#include "support/fake_server.hpp"
#include "support/mail_store.hpp"
#include "support/ports.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"
#include "support/test_ca.hpp"

using namespace std::chrono_literals;
using namespace mail_v2::commands;
namespace fs = std::filesystem;
using pm_test::Script;
using pm_test::ScriptedServer;

namespace {

// Runs idle watchers against a scripted TLS server and checks what they leave behind: the lines
// the server received, the account row in the store, and the events and notifications the app
// handle recorded. A test scripts its sessions, starts the server, writes its port into the
// account and only then spawns the watcher. The hooks are called while the test thread goes on, so
// what they record is guarded by one mutex and conditions are polled up to a limit. Tests then
// stop the watcher and wait until none is running before they read the final state.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, so a condition that came true during the last sleep still
  // counts and a limit of zero still tests once.
  return pred();
}

// The hooks capture this fixture, so no watcher may outlive it. SetUp gives each test a store with
// one account, and TearDown waits for the watchers to end before the members go.
class IdleWatcherFake : public testing::Test {
 protected:
  void SetUp() override {
    auto st = MailState::open_in_dir(fs::path(tmp_.path()) / "data");
    ASSERT_TRUE(st.ok()) << st.error();
    state_.emplace(*st);
    auto& limits = state_->inner().net_limits;
    limits = mail_v2::net::NetLimits::all(2s);
    // The wait doubles from 2 ms and is cut at 60 ms, which lets a test see the whole curve within
    // a fraction of a second.
    limits.backoff_first = 2ms;
    limits.backoff_max = 60ms;
    pm_test::seed_account(db(), "acc-1", "alice@example.test");
    // The 123 is a marker: a test that finds it again knows that no synchronisation time was
    // written, and a larger value means one was.
    ASSERT_TRUE(pm_test::sql_exec(db(), "UPDATE accounts SET imap_host = 'localhost', last_sync_at = 123"));
    // Must be the password that signed_in() expects, or the scripted LOGIN would not match.
    ASSERT_TRUE(state_->vault()
                    .store("acc-1", mail_v2::credentials::PasswordCredential{mail_v2::credentials::SecretString("pw")})
                    .ok());
    hooks_.on_backoff = [this](std::chrono::milliseconds d) {
      std::lock_guard<std::mutex> g(mu_);
      backoffs_.push_back(d.count());
    };
    // Takes the place of the real synchronisation, so no SELECT or FETCH reaches the server and
    // the scripts go straight from LIST to IDLE. Each call notes the folder and hands out the next
    // prepared report.
    hooks_.sync_inbox = [this](mail_v2::imap::Session&, const mail_v2::db::AccountDto&,
                               const mail_v2::db::FolderDto& folder) -> util::Result<InboxSyncReport, std::string> {
      std::lock_guard<std::mutex> g(mu_);
      synced_.push_back(folder.remote_name);
      // With no report left, or none prepared, the run found nothing new.
      if (reports_.empty()) return InboxSyncReport{};
      auto r = reports_.front();
      reports_.erase(reports_.begin());
      return r;
    };
  }
  // Also covers tests that a failed ASSERT ended early with a watcher still running. state_ is
  // empty when SetUp could not open the store.
  void TearDown() override {
    if (state_) {
      state_->stop_idle_for_account("acc-1");
      EXPECT_TRUE(state_->wait_idle_watchers("acc-1", 0, 10s));
    }
  }
  mail_v2::db::MailDb& db() { return *state_->main_db(); }
  void point_at(std::uint16_t port) {
    ASSERT_TRUE(pm_test::sql_exec(db(), "UPDATE accounts SET imap_port = " + std::to_string(port)));
  }
  // Passes hooks_ as they stand now, so a test that needs other hooks or limits sets them before
  // this call.
  void spawn() { spawn_idle_watcher(*state_, app_, "acc-1", hooks_); }
  // Returns a copy taken under the lock, as the watcher may be adding a wait at the same moment.
  std::vector<long> backoffs() {
    std::lock_guard<std::mutex> g(mu_);
    return backoffs_;
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (auto& e : app_->events()) out.push_back(e.first);
    return out;
  }
  // Sessions count from 0 in the order of connection. The count is compared first, so the text of
  // a session that has not been opened yet is not asked for.
  bool received(size_t session, const std::string& text) {
    return server_.connections() > session && server_.received_text(session).find(text) != std::string::npos;
  }

  static Script signed_in() {
    return Script().then(pm_test::imap::greeting()).then(pm_test::imap::login_ok("\"alice@example.test\" \"pw\""));
  }
  // The folder line is sent as given, so a test can list a mailbox other than the inbox.
  static Script listed(const std::string& folders = "* LIST (\\HasNoChildren) \"/\" \"INBOX\"") {
    return Script().expect("{tag} LIST \"\" \"*\"").send(folders).send("{tag} OK List completed");
  }
  // Leaves the IDLE command open: its tagged answer comes only from done(), after the client has
  // sent DONE. What a script sends between the two arrives while the watcher idles.
  static Script idling() { return Script().expect("{tag} IDLE").send("+ idling"); }
  static Script done() { return Script().expect("DONE").send("{tag} OK Idle completed"); }

  pm_test::TempDir tmp_{"pm-idle-watcher-"};
  // Makes the test authority the one that TLS connections trust, so the scripted server's
  // certificate is accepted. It uses tmp_ and must therefore be declared after it.
  pm_test::ScopedEnv env_{{{"SSL_CERT_FILE", pm_test::shared_test_ca().ca_cert}, {"SSL_CERT_DIR", tmp_.file("none")}}};
  ScriptedServer server_{ScriptedServer::Mode::ImplicitTls};
  // Optional because the state comes from open_in_dir in SetUp, which can fail.
  std::optional<MailState> state_;
  std::shared_ptr<platform::RecordingAppHandle> app_ = std::make_shared<platform::RecordingAppHandle>();
  IdleWatcherHooks hooks_;
  // Guards backoffs_, synced_ and reports_, which the hooks change while the test reads them.
  std::mutex mu_;
  std::vector<long> backoffs_;
  std::vector<std::string> synced_;
  // Used up from the front, one for each synchronisation: the first goes to the catch-up after
  // sign-in, the next ones to news found while idling.
  std::vector<InboxSyncReport> reports_;
};

TEST_F(IdleWatcherFake, RefusedConnectionsWaitLongerEachTimeAndWriteOfflineKeepingTheLastSync) {
  point_at(pm_test::closed_port());
  spawn();
  // Seven waits are needed to see the limit reached and then kept.
  ASSERT_TRUE(eventually([&] { return backoffs().size() >= 7; }));
  state_->stop_idle_for_account("acc-1");
  ASSERT_TRUE(state_->wait_idle_watchers("acc-1", 0, 5s));
  auto waits = backoffs();
  // More waits may have been added before the stop took effect, so only the first seven are
  // compared.
  waits.resize(7);
  // After 32 the doubled value would be 64, which is cut to 60; the wait after that stays at 60.
  EXPECT_EQ(waits, (std::vector<long>{2, 4, 8, 16, 32, 60, 60}));
  auto acc = db().get_account("acc-1");
  ASSERT_TRUE(acc.ok() && *acc);
  EXPECT_EQ((*acc)->sync_status, "offline");
  EXPECT_FALSE((*acc)->last_error_fr.value_or("").empty());
  // A failed connection changes the status and the error text but leaves the time of the last
  // synchronisation alone.
  EXPECT_EQ((*acc)->last_sync_at, 123);
  auto events = app_->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].first, "mail:sync-status");
  EXPECT_NE(events[0].second.find("\"offline\""), std::string::npos);
}

TEST_F(IdleWatcherFake, AServerThatRefusesIdleGetsGrowingWaitsAndAStopDuringAWaitEndsAtOnce) {
  state_->inner().net_limits.backoff_first = 20ms;
  // Far above the waits expected here, so only the doubling shows: 20, 40, 80.
  state_->inner().net_limits.backoff_max = 10min;
  // Each session signs in, lists, catches up and is then refused at IDLE. Three scripts allow
  // exactly three connections.
  for (int i = 0; i < 3; ++i)
    server_.add_session(signed_in().then(listed()).expect("{tag} IDLE").send("{tag} NO [LIMIT] Too many").expect_close());
  ASSERT_TRUE(server_.start().ok());
  point_at(server_.port());
  // The watcher is held as it announces its third wait until the test has
  // looked and asked it to stop: on a loaded machine the 80 ms wait could
  // otherwise end first and a fourth connection find no script.
  std::promise<void> looked;
  // Shared because the hook is stored in a std::function, which needs a copyable callable; a plain
  // std::future can only be moved.
  std::shared_future<void> looked_f = looked.get_future().share();
  // Replaces the fixture's hook, so it has to record the wait itself.
  hooks_.on_backoff = [this, looked_f](std::chrono::milliseconds d) {
    std::size_t n = 0;
    {
      // The lock ends with this block, before the hook blocks below. Held any longer, it would
      // stop backoffs() in the test from seeing the third wait.
      std::lock_guard<std::mutex> g(mu_);
      backoffs_.push_back(d.count());
      n = backoffs_.size();
    }
    if (n == 3) looked_f.wait_for(10s);
  };
  spawn();
  ASSERT_TRUE(eventually([&] { return backoffs().size() >= 3; }));
  // The waits grow although every session signed in and caught up, so that much success does not
  // bring the wait back to its first value.
  EXPECT_EQ(backoffs(), (std::vector<long>{20, 40, 80}));
  state_->inner().net_limits.backoff_first = 10min;  // read once at start: no effect
  // The stop comes before the release. The other way round, the watcher could finish its 80 ms
  // wait and connect a fourth time.
  state_->stop_idle_for_account("acc-1");
  looked.set_value();
  // The wait that begins after the stop ends at once.
  EXPECT_TRUE(state_->wait_idle_watchers("acc-1", 0, 2s));
  EXPECT_TRUE(server_.wait_done());
  EXPECT_EQ(server_.problems(), "");
  auto acc = db().get_account("acc-1");
  ASSERT_TRUE(acc.ok() && *acc);
  // A refused IDLE is not an outage: the account stays connected, without an error text.
  EXPECT_EQ((*acc)->sync_status, "connected");
  EXPECT_FALSE((*acc)->last_error_fr.has_value());
  // The catch-up succeeded, so the marker 123 has given way to the present time.
  EXPECT_GT((*acc)->last_sync_at.value_or(0), 123);
  std::lock_guard<std::mutex> g(mu_);
  // One catch-up for each connection, done before its IDLE was refused.
  EXPECT_EQ(synced_, (std::vector<std::string>{"INBOX", "INBOX", "INBOX"}));
}

TEST_F(IdleWatcherFake, ALongBackoffIsCutShortByAStop) {
  state_->inner().net_limits.backoff_first = 10min;
  point_at(pm_test::closed_port());
  spawn();
  // The hook reports a wait as it is announced, so the stop below meets a watcher that is at its
  // back-off and not still connecting.
  ASSERT_TRUE(eventually([&] { return !backoffs().empty(); }));
  state_->stop_idle_for_account("acc-1");
  EXPECT_TRUE(state_->wait_idle_watchers("acc-1", 0, 2s));
}

TEST_F(IdleWatcherFake, ANewerWatcherMakesTheOlderOneSendDoneAndLogout) {
  // Both sessions have the same script, since replacement and a stop must end a watcher in the
  // same orderly way: DONE, then LOGOUT.
  server_.add_session(signed_in().then(listed()).then(idling()).then(done()).then(pm_test::imap::logout()));
  server_.add_session(signed_in().then(listed()).then(idling()).then(done()).then(pm_test::imap::logout()));
  ASSERT_TRUE(server_.start().ok());
  point_at(server_.port());
  spawn();
  // The first watcher must be idling before the second starts; otherwise it would not be certain
  // which of them holds session 0.
  ASSERT_TRUE(eventually([&] { return received(0, "IDLE"); }));
  spawn();
  ASSERT_TRUE(eventually([&] { return received(1, "IDLE"); }));
  // One is the number that should remain: the older watcher has ended and the newer one runs on.
  EXPECT_TRUE(state_->wait_idle_watchers("acc-1", 1, 5s));
  EXPECT_TRUE(eventually([&] { return received(0, "LOGOUT"); }));
  {
    auto g = state_->inner().idle_stops.lock();
    // The newer watcher took over the account's entry. Had the older one removed that entry on its
    // way out, the map would be empty and the stop below would reach nobody.
    EXPECT_EQ(g->size(), 1u);
  }
  // Only the newer one is still registered: stopping the account ends it.
  state_->stop_idle_for_account("acc-1");
  EXPECT_TRUE(state_->wait_idle_watchers("acc-1", 0, 5s));
  EXPECT_TRUE(server_.wait_done());
  EXPECT_EQ(server_.problems(), "");
}

TEST_F(IdleWatcherFake, WhatASessionThrowsLeavesTheProcessAliveTheAccountOfflineAndTheWatcherGoingOn) {
  // The first catch-up throws (a thread that let it out would end the whole
  // process); the account then shows why, and the next turn connects again.
  const struct {
    std::string name;
    std::function<void()> thrower;
    std::string text;
  } cases[] = {
      {"allocation failure", [] { throw std::bad_alloc(); },
       "Erreur interne de synchronisation : m\u00e9moire insuffisante"},
      {"runtime error", [] { throw std::runtime_error("r\u00e9ponse illisible"); },
       "Erreur interne de synchronisation : r\u00e9ponse illisible"},
      {"not a std::exception", [] { throw 7; }, "Erreur interne de synchronisation : exception inconnue"},
  };
  for (const auto& c : cases) {
    // A server for each case, so that connections count from 0 again and no script is left over
    // from the case before.
    ScriptedServer server{ScriptedServer::Mode::ImplicitTls};
    // This session expects neither IDLE nor LOGOUT: the catch-up throws right after the listing
    // and the connection is simply closed.
    server.add_session(signed_in().then(listed()).expect_close());
    server.add_session(signed_in().then(listed()).then(idling()).then(done()).then(pm_test::imap::logout()));
    ASSERT_TRUE(server.start().ok());
    point_at(server.port());
    int calls = 0;
    auto hooks = hooks_;
    // Captures the loop's own variables by reference, so the watcher has to be gone before this
    // round of the loop ends.
    hooks.sync_inbox = [&](mail_v2::imap::Session&, const mail_v2::db::AccountDto&,
                           const mail_v2::db::FolderDto&) -> util::Result<InboxSyncReport, std::string> {
      // Only the first catch-up throws; the second returns an empty report and lets the watcher go
      // on to IDLE.
      if (++calls == 1) c.thrower();
      return InboxSyncReport{};
    };
    // A new recorder, so the events counted below belong to this case alone.
    app_ = std::make_shared<platform::RecordingAppHandle>();
    spawn_idle_watcher(*state_, app_, "acc-1", hooks);
    ASSERT_TRUE(eventually([&] {
      return server.connections() > 1 && server.received_text(1).find("IDLE") != std::string::npos;
    })) << c.name;
    state_->stop_idle_for_account("acc-1");
    ASSERT_TRUE(state_->wait_idle_watchers("acc-1", 0, 10s)) << c.name;
    EXPECT_TRUE(server.wait_done()) << c.name;
    EXPECT_EQ(server.problems(), "") << c.name;
    // Offline with the text between the two sessions, connected again after.
    std::vector<std::string> statuses;
    for (auto& [name, payload] : app_->events()) {
      if (name != "mail:sync-status") continue;
      if (payload.find("\"offline\"") != std::string::npos) {
        EXPECT_NE(payload.find(c.text), std::string::npos) << c.name << ": " << payload;
        statuses.push_back("offline");
      } else if (payload.find("\"connected\"") != std::string::npos) {
        statuses.push_back("connected");
      }
    }
    // The first "connected" comes from the session that then fails: the status is written after
    // sign-in, before the catch-up has ended.
    EXPECT_EQ(statuses, (std::vector<std::string>{"connected", "offline", "connected"})) << c.name;
    EXPECT_EQ(calls, 2) << c.name;
    // The inbox's cursor keeps the text of the run that threw.
    EXPECT_EQ(pm_test::sql_text(db(), "SELECT last_error_fr FROM sync_cursors WHERE folder_id = "
                                      "(SELECT id FROM folders WHERE account_id = 'acc-1' AND special_use = 'inbox')"),
              c.text)
        << c.name;
    // The next case must not find this case's error text in the cursor.
    ASSERT_TRUE(pm_test::sql_exec(db(), "DELETE FROM sync_cursors"));
  }
}

TEST_F(IdleWatcherFake, NewsWhileIdlingIsAnnouncedOnceButTheCatchUpAndAFirstSyncAreNot) {
  // The reports hold message ids, a sender, a subject and a mark for a first synchronisation. This
  // one has a message and no such mark, and must stay silent only because it belongs to the
  // catch-up.
  InboxSyncReport catch_up{{"m0"}, "Bob", "Avant", false};
  InboxSyncReport initial{{"m1"}, "Bob", "Premier", true};
  InboxSyncReport news{{"m2", "m3"}, "Carol", "Nouveau", false};
  // Handed out in this order: catch_up after sign-in, initial after "3 EXISTS", news after "5
  // EXISTS". Only the last may be announced, with m2 and m3.
  reports_ = {catch_up, initial, news};
  // Each EXISTS makes the watcher leave IDLE with DONE, synchronise and idle again. The third IDLE
  // gets no news and is ended by the stop.
  server_.add_session(signed_in()
                          .then(listed())
                          .then(idling()).send("* 3 EXISTS").then(done())
                          .then(idling()).send("* 5 EXISTS").then(done())
                          .then(idling()).then(done())
                          .then(pm_test::imap::logout()));
  ASSERT_TRUE(server_.start().ok());
  point_at(server_.port());
  spawn();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> g(mu_);
    return synced_.size() == 3;
  }));
  ASSERT_TRUE(eventually([&] { return app_->notifications().size() == 1; }));
  auto inbox = db().get_folder_by_special_use("acc-1", "inbox");
  ASSERT_TRUE(inbox.ok() && *inbox);
  std::vector<std::string> payloads;
  for (auto& [name, payload] : app_->events())
    if (name == "mail:new-messages") payloads.push_back(payload);
  // Compared as a whole string, so the order of the keys counts too. The count of 2 is the number
  // of ids in the report.
  EXPECT_EQ(payloads, (std::vector<std::string>{"{\"account_id\":\"acc-1\",\"count\":2,\"folder_id\":\"" +
                                                (*inbox)->id + "\",\"latest_message_ids\":[\"m2\",\"m3\"]}"}));
  EXPECT_EQ(app_->notifications()[0].first, "Pellmora Mail");
  // Folder counts after the catch-up and after each synchronisation.
  ASSERT_TRUE(eventually([&] {
    auto names = event_names();
    return std::count(names.begin(), names.end(), "mail:folder-counts") == 3;
  }));
  state_->stop_idle_for_account("acc-1");
  EXPECT_TRUE(state_->wait_idle_watchers("acc-1", 0, 5s));
  EXPECT_TRUE(server_.wait_done());
  EXPECT_EQ(server_.problems(), "");
}

// A server announces an arrival once, in whatever response it is writing: an
// EXISTS that comes with the answer to the synchronisation's own SEARCH or
// FETCH is all the watcher will hear of that message. Idling after such a run
// would leave the message unstored and unannounced until the next change of the
// inbox; the watcher runs the synchronisation again first.
TEST_F(IdleWatcherFake, MailAnnouncedDuringASynchronisationIsFetchedBeforeIdling) {
  hooks_.sync_inbox = nullptr;  // the engine's own synchronisation
  state_->inner().net_limits.idle_renew = 30s;  // no renewal before the news, however slow the machine
  auto inbox = db().upsert_folder("acc-1", "INBOX", "INBOX", "/", "inbox", "[]");
  ASSERT_TRUE(inbox.ok()) << inbox.error();
  // The cursor holds UIDVALIDITY 7 and last UID 4, so the first run searches from UID 5.
  ASSERT_TRUE(db().upsert_sync_cursor(inbox->id, "acc-1", 7, 4, 0, std::nullopt).ok());
  ASSERT_TRUE(db().record_sync_window(inbox->id, 0, true).ok());
  // Each run first asks this server (no CONDSTORE) for the flags of the
  // messages stored before, and which of them it still has.
  const auto known = [](const std::string& set, const std::string& fetched_flags, const std::string& present) {
    // The two answers may differ: for "5:6" only message 5 comes back with flags, while the search
    // names both. Message 6 must therefore stay in the store, as the count at the end checks.
    return Script()
        .expect("{tag} UID FETCH " + set + " (UID FLAGS)").send(fetched_flags).send("{tag} OK Fetch completed")
        .expect("{tag} UID SEARCH UID " + set).send("* SEARCH " + present).send("{tag} OK Search completed");
  };
  const auto selected = [](int exists) {
    // The UIDVALIDITY must equal the cursor's 7; under another value the stored UIDs would no
    // longer mean anything.
    return Script()
        .expect("{tag} SELECT \"INBOX\"")
        .send("* " + std::to_string(exists) + " EXISTS")
        .send("* OK [UIDVALIDITY 7] UIDs valid")
        .send("{tag} OK [READ-WRITE] SELECT completed");
  };
  const auto fetched = [](unsigned uid, const std::string& subject) {
    const std::string body = "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: " + subject +
                             "\r\nMessage-ID: <" + subject + "@example.test>\r\n\r\nCorps\r\n";
    const std::string u = std::to_string(uid);
    // The number in braces must be the exact byte count of the body, or the client would misread
    // what follows. The tagged OK is left to the caller, so an EXISTS can be placed before it.
    return Script()
        .expect("{tag} UID FETCH " + u + " (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[])")
        .send_raw("* " + u + " FETCH (UID " + u + " FLAGS () INTERNALDATE \"05-Mar-2026 10:00:00 +0100\" BODY[] {" +
                  std::to_string(body.size()) + "}\r\n" + body + ")\r\n");
  };
  // The range 5:* includes the highest message even when its UID is lower, so the first search
  // answers 4, which is not new. No flags are asked for in the first two runs because no message
  // is stored yet; later the set grows to 5 and then to 5:6.
  server_.add_session(signed_in()
                          .then(listed())
                          // Catch-up: message 5 arrives as the search is answered, too late for it.
                          .then(selected(4))
                          .expect("{tag} UID SEARCH UID 5:*").send("* SEARCH 4").send("* 5 EXISTS")
                          .send("{tag} OK Search completed")
                          .then(selected(5))
                          .expect("{tag} UID SEARCH UID 5:*").send("* SEARCH 5").send("{tag} OK Search completed")
                          .then(fetched(5, "Pendant-recherche")).send("{tag} OK Fetch completed")
                          // News while idling; message 7 arrives while 6 is fetched.
                          .then(idling()).send("* 6 EXISTS").then(done())
                          .then(selected(6))
                          .then(known("5", "* 5 FETCH (UID 5 FLAGS ())", "5"))
                          .expect("{tag} UID SEARCH UID 6:*").send("* SEARCH 6").send("{tag} OK Search completed")
                          .then(fetched(6, "Attendu")).send("* 7 EXISTS").send("{tag} OK Fetch completed")
                          .then(selected(7))
                          .then(known("5:6", "* 5 FETCH (UID 5 FLAGS ())", "5 6"))
                          .expect("{tag} UID SEARCH UID 7:*").send("* SEARCH 7").send("{tag} OK Search completed")
                          .then(fetched(7, "Pendant-fetch")).send("{tag} OK Fetch completed")
                          .then(idling()).then(done())
                          .then(pm_test::imap::logout()));
  ASSERT_TRUE(server_.start().ok());
  point_at(server_.port());
  spawn();
  // Message 5 is announced too: it arrived during the catch-up but was found by the run that
  // followed it.
  ASSERT_TRUE(eventually([&] { return app_->notifications().size() == 3; }))
      << server_.problems() << "\n" << server_.received_text(0);
  // Only then does it idle again.
  ASSERT_TRUE(eventually([&] { return server_.received_text(0).find("IDLE", server_.received_text(0).find("UID FETCH 7")) != std::string::npos; }));
  state_->stop_idle_for_account("acc-1");
  EXPECT_TRUE(state_->wait_idle_watchers("acc-1", 0, 5s));
  EXPECT_TRUE(server_.wait_done());
  EXPECT_EQ(server_.problems(), "");
  std::vector<std::string> bodies;
  for (const auto& n : app_->notifications()) bodies.push_back(n.second);
  EXPECT_EQ(bodies, (std::vector<std::string>{"Pendant-recherche", "Attendu", "Pendant-fetch"}));
  EXPECT_EQ(pm_test::sql_int(db(), "SELECT COUNT(*) FROM messages WHERE imap_uid IN (5, 6, 7)"), 3);
  EXPECT_EQ(pm_test::sql_int(db(), "SELECT last_uid FROM sync_cursors"), 7);
}

TEST_F(IdleWatcherFake, ARefusedLoginIsNotTriedAgainUntilTheCredentialsChange) {
  // The password is refused: LOGIN, then AUTHENTICATE PLAIN.
  const std::string plain = util::base64_encode(std::string("\0alice@example.test\0pw", 22));
  server_.add_session(Script()
                          .then(pm_test::imap::greeting())
                          .expect("{tag} LOGIN \"alice@example.test\" \"pw\"")
                          .send("{tag} NO [AUTHENTICATIONFAILED] Authentication failed.")
                          .expect("{tag} AUTHENTICATE PLAIN")
                          .send("+ ")
                          .expect(plain)
                          .send("{tag} NO [AUTHENTICATIONFAILED] Authentication failed."));
  // After new credentials: signed in and idling.
  server_.add_session(signed_in().then(listed()).then(idling()).then(done()).then(pm_test::imap::logout()));
  ASSERT_TRUE(server_.start().ok());
  point_at(server_.port());

  spawn();
  // No stop was sent: the watcher has to end by itself after the refusal.
  ASSERT_TRUE(state_->wait_idle_watchers("acc-1", 0, 10s)) << "the watcher goes on logging in";
  EXPECT_EQ(server_.connections(), 1u);
  // A refused login is no outage, so it does not enter the back-off at all.
  EXPECT_TRUE(backoffs().empty());
  auto acc = **db().get_account("acc-1");
  EXPECT_EQ(acc.sync_status, "reauth_required");
  EXPECT_NE(acc.last_error_fr.value_or("").find("refuse"), std::string::npos) << acc.last_error_fr.value_or("");
  EXPECT_EQ(acc.last_sync_at, 123);
  auto events = app_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "mail:sync-status");
  EXPECT_NE(events[0].second.find("\"reauth_required\""), std::string::npos) << events[0].second;

  // A watcher started again (a new start of the program) does not log in either.
  spawn();
  ASSERT_TRUE(state_->wait_idle_watchers("acc-1", 0, 10s));
  // Still the one connection: the status kept in the store was enough to end the second watcher
  // before it connected.
  EXPECT_EQ(server_.connections(), 1u);

  // New credentials bring the account back and its new watcher signs in.
  auto renewed = renew_account_credentials(
      *state_, app_, acc, mail_v2::credentials::PasswordCredential{mail_v2::credentials::SecretString("pw")},
      [this](const MailState&, const std::shared_ptr<platform::AppHandle>&, const std::string&) { spawn(); },
      "Stockage coffre echoue : ");
  // The callback passed above ignores its arguments and calls spawn(), so the new watcher runs
  // with this test's hooks.
  ASSERT_TRUE(renewed.ok()) << renewed.error();
  ASSERT_TRUE(eventually([&] { return received(1, "IDLE"); }));
  EXPECT_EQ((**db().get_account("acc-1")).sync_status, "connected");
  state_->stop_idle_for_account("acc-1");
  EXPECT_TRUE(state_->wait_idle_watchers("acc-1", 0, 5s));
  EXPECT_TRUE(server_.wait_done());
  EXPECT_EQ(server_.problems(), "");
}

TEST_F(IdleWatcherFake, InDemoModeTheMainStoreNeitherCountsNorAnnounces) {
  auto demo = mail_v2::db::MailDb::open(fs::path(tmp_.path()) / "data" / "mail-demo.sqlite3");
  ASSERT_TRUE(demo.ok());
  *state_->inner().demo_db.lock() = *demo;
  app_->set_badge(2);  // the demo store's unread total, as entering showed it
  InboxSyncReport news{{"m2", "m3"}, "Carol", "Nouveau", false};
  // An empty catch-up first, then a report that would be announced outside demo mode.
  reports_ = {InboxSyncReport{}, news};
  server_.add_session(signed_in()
                          .then(listed())
                          .then(idling()).send("* 3 EXISTS").then(done())
                          .then(idling()).then(done())
                          .then(pm_test::imap::logout()));
  ASSERT_TRUE(server_.start().ok());
  point_at(server_.port());
  spawn();
  // The second IDLE comes after the news was handled.
  ASSERT_TRUE(eventually([&] {
    // Counts the IDLE commands received, with the space before the word so that each match is a
    // command after its tag. The number of connections is checked first, as the session may not
    // exist yet.
    return server_.connections() > 0 && [&] {
      const std::string seen = server_.received_text(0);
      std::size_t n = 0;
      for (std::size_t at = seen.find(" IDLE"); at != std::string::npos; at = seen.find(" IDLE", at + 1)) ++n;
      return n >= 2;
    }();
  }));
  state_->stop_idle_for_account("acc-1");
  ASSERT_TRUE(state_->wait_idle_watchers("acc-1", 0, 5s));
  {
    std::lock_guard<std::mutex> g(mu_);
    // Both synchronisations took place, so the silence checked below is not for want of news.
    EXPECT_EQ(synced_.size(), 2u);
  }
  auto names = event_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "mail:new-messages"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "mail:folder-counts"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "mail:sync-status"), 1);  // "connected" still goes to the main store
  EXPECT_TRUE(app_->notifications().empty());
  // The main store's own unread total must not replace the one shown for the demo store.
  EXPECT_EQ(app_->badge(), 2);
  EXPECT_TRUE(server_.wait_done());
  EXPECT_EQ(server_.problems(), "");
}

TEST_F(IdleWatcherFake, ARuleHandOffDropsTheNewMessageIntoTheIntakeFolder) {
  // The real synchronisation this time: a cursor, one new inbox message, and a
  // rule that hands it to the sorting product's local intake folder.
  hooks_.sync_inbox = {};
  const fs::path intake = fs::path(tmp_.path()) / "intake";
  fs::create_directories(intake);
  mail_v2::db::AppSettingsPatch settings;
  settings.kesto_local_dir = intake.string();
  settings.kesto_mode = "local";
  ASSERT_TRUE(db().update_settings(settings).ok());
  auto inbox = db().upsert_folder("acc-1", "INBOX", "INBOX", "/", "inbox", "[]");
  ASSERT_TRUE(inbox.ok());
  // UIDVALIDITY 9 and last UID 42, which is why the script expects a search from 43.
  ASSERT_TRUE(db().upsert_sync_cursor(inbox->id, "acc-1", 9, 42, 0, std::nullopt).ok());
  ASSERT_TRUE(db().record_sync_window(inbox->id, 0, true).ok());
  // The condition matches the subject "Facture juin" of the message below.
  ASSERT_TRUE(db().upsert_rule(std::nullopt, std::string("acc-1"), "Factures", 1, true, "all",
                               {{"subject", "contains", "Facture"}}, {{"send_to_kesto", std::nullopt}}, true)
                  .ok());
  const std::string body =
      "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: Facture juin\r\n"
      "Message-ID: <facture-juin@example.test>\r\n\r\nMontant : 120 CHF\r\n";
  // The body's size appears twice, as the message's size and as the length of the literal; the
  // latter must be exact for the closing parenthesis to be read correctly.
  const std::string fetched = "* 1 FETCH (UID 43 FLAGS () RFC822.SIZE " + std::to_string(body.size()) +
                              " BODY[] {" + std::to_string(body.size()) + "}\r\n" + body + ")\r\n";
  server_.add_session(signed_in()
                          .then(listed())
                          .expect("{tag} SELECT \"INBOX\"")
                          .send("* OK [UIDVALIDITY 9] UIDs valid")
                          .send("{tag} OK [READ-WRITE] SELECT completed")
                          .expect("{tag} UID SEARCH UID 43:*").send("* SEARCH 43").send("{tag} OK done")
                          .expect("{tag} UID FETCH 43 {any}").send_raw(fetched).send("{tag} OK done")
                          .then(idling()).then(done())
                          .then(pm_test::imap::logout()));
  ASSERT_TRUE(server_.start().ok());
  point_at(server_.port());
  spawn();
  // The watcher idles only after the catch-up, so the message has been fetched by now.
  ASSERT_TRUE(eventually([&] { return received(0, "IDLE"); }));
  state_->stop_idle_for_account("acc-1");
  ASSERT_TRUE(state_->wait_idle_watchers("acc-1", 0, 5s));
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(intake)) files.push_back(e.path().filename().string());
  EXPECT_EQ(files.size(), 2u) << "the message's text and its manifest";
  EXPECT_EQ(pm_test::sql_text(db(), "SELECT kesto_status FROM messages WHERE imap_uid = 43"), "classified");
  EXPECT_EQ(pm_test::sql_int(db(), "SELECT hit_count FROM rules"), 1);
  EXPECT_TRUE(server_.wait_done());
  EXPECT_EQ(server_.problems(), "");
}

TEST_F(IdleWatcherFake, AccountsThatCannotBeWatchedEndTheWatcher) {
  struct Case {
    const char* name;
    std::string sql;
    bool connects;
  };
  // The inbox is looked up after the listing: a listing without one ends it.
  server_.add_session(signed_in().then(listed("* LIST (\\HasNoChildren) \"/\" \"Archive\"")).then(pm_test::imap::logout()));
  ASSERT_TRUE(server_.start().ok());
  point_at(server_.port());
  // The order matters: the second case enables the account again after the first, and the last one
  // deletes the row that both need. Only the second may use the single scripted session.
  const std::vector<Case> cases = {
      {"disabled", "UPDATE accounts SET is_enabled = 0", false},
      {"no inbox", "UPDATE accounts SET is_enabled = 1", true},
      {"removed", "DELETE FROM accounts", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.sql.empty()) {
      ASSERT_TRUE(pm_test::sql_exec(db(), c.sql));
    }
    const size_t events_before = app_->events().size();
    spawn();
    EXPECT_TRUE(state_->wait_idle_watchers("acc-1", 0, 5s));
    if (!c.connects) {
      // A watcher that ends without connecting leaves no event and does not touch the account's
      // status.
      EXPECT_EQ(app_->events().size(), events_before);
      EXPECT_EQ(pm_test::sql_int(db(), "SELECT COUNT(*) FROM accounts WHERE sync_status NOT IN ('idle')"), 0);
    }
  }
  EXPECT_TRUE(server_.wait_done());
  EXPECT_EQ(server_.problems(), "");
  // None of these endings is treated as a failure to be tried again.
  EXPECT_TRUE(backoffs().empty());
}

TEST_F(IdleWatcherFake, APoisonedRegistryLeavesTheOlderWatcherAloneAndTheNewOneEndsAtOnce) {
  state_->inner().net_limits.backoff_first = 10min;
  point_at(pm_test::closed_port());
  spawn();
  ASSERT_TRUE(eventually([&] { return backoffs().size() == 1; }));
  try {
    // The exception leaves this block while the guard is held, which is what marks the registry as
    // poisoned.
    auto g = state_->inner().idle_stops.lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state_->inner().idle_stops.is_poisoned());
  spawn();
  // The new one ended at its first check, without a connection or a status.
  EXPECT_TRUE(state_->wait_idle_watchers("acc-1", 1, 5s));
  EXPECT_EQ(backoffs().size(), 1u);
  // The one left is the older watcher, still at the only wait it has announced.
  EXPECT_EQ(state_->running_idle_watchers("acc-1"), 1);
  // The older one still waits; only its own signal ends it.
  std::shared_ptr<StopSignal> older;
  {
    auto g = state_->inner().idle_stops.lock();
    // The poisoned registry can still be read, and its entry is the older watcher's, since the
    // newer one did not replace it.
    older = g->at("acc-1");
  }
  older->send();
  EXPECT_TRUE(state_->wait_idle_watchers("acc-1", 0, 5s));
}

}  // namespace
