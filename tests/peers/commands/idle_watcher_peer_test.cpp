// IDLE watchers against the real Dovecot and Postfix: the catch-up, news while
// idling, and a watcher racing a second synchronisation of the same inbox.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mail_v2/engine/idle_watcher.hpp"
#include "mail_v2/imap/connect.hpp"
#include "mail_v2/imap/sync.hpp"
#include "support/ipc_host.hpp"
#include "support/mail_peers.hpp"
#include "support/mail_store.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/json_record.hpp"

using namespace std::chrono_literals;
using namespace mail_v2::commands;
namespace fs = std::filesystem;

namespace {

std::string raw_message(const std::string& from, const std::string& to, const std::string& subject) {
  return "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject +
         "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + subject + "@example.test>\r\n\r\nCorps\r\n";
}

class IdleWatcherPeers : public pm_test::MailPeersTest {
 protected:
  void SetUp() override {
    pm_test::MailPeersTest::SetUp();
    if (HasFatalFailure()) return;
    env_.emplace(std::vector<std::pair<std::string, std::optional<std::string>>>{
        {"SSL_CERT_FILE", peers().ca_cert}, {"SSL_CERT_DIR", tmp_.file("none")}});
  }
  // The account of alice on the peers, in a state of its own folder.
  MailState open_with_alice(const std::string& data) {
    auto st = MailState::open_in_dir(data);
    EXPECT_TRUE(st.ok()) << st.error();
    auto& db = *st->main_db();
    pm_test::seed_account(db, "acc-1", peers().alice.address);
    EXPECT_TRUE(pm_test::sql_exec(db, "UPDATE accounts SET imap_host = '127.0.0.1', imap_port = " +
                                          std::to_string(peers().imaps_port)));
    EXPECT_TRUE(st->vault()
                    .store("acc-1", mail_v2::credentials::PasswordCredential{
                                        mail_v2::credentials::SecretString(peers().alice.password)})
                    .ok());
    return *st;
  }
  void submit_to_alice(const std::string& subject) {
    auto sent = servers().submit(peers().bob, peers().alice.address, subject);
    ASSERT_TRUE(sent.ok()) << sent.error();
  }

  pm_test::TempDir tmp_{"pm-idle-peers-"};
  std::optional<pm_test::ScopedEnv> env_;
};

TEST_F(IdleWatcherPeers, AnAccountStoredBeforeAStartIsWatchedFromTheStart) {
  const std::string data = tmp_.path() + "/data";
  ASSERT_TRUE(servers().store_message(peers().alice.address, "INBOX",
                                      raw_message(peers().bob.address, peers().alice.address, "Avant")).ok());
  {
    // A first run on the folder, then the account is added.
    pm_test::IpcHostSession first(data);
    EXPECT_EQ(first.finish(), 0);
    open_with_alice(data);
  }
  pm_test::IpcHostSession host(data);
  // The catch-up stores the earlier message without any event.
  auto count = [](const std::vector<pm_test::HostEvent>& events, const std::string& name) {
    return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.name == name; });
  };
  auto events = host.events_until([&](const auto& all) { return count(all, "mail:folder-counts") >= 1; });
  ASSERT_GE(count(events, "mail:folder-counts"), 1);
  EXPECT_EQ(count(events, "mail:new-messages"), 0);
  EXPECT_EQ(host.test_line({{"test", "idle_watchers"}}).dump(), R"({"acc-1":1})");

  submit_to_alice("Pendant");
  events = host.events_until([&](const auto& all) { return count(all, "mail:new-messages") >= 1; });
  ASSERT_EQ(count(events, "mail:new-messages"), 1);
  std::this_thread::sleep_for(300ms);
  for (auto& e : host.events_until([](const auto&) { return true; })) events.push_back(std::move(e));
  EXPECT_EQ(count(events, "mail:new-messages"), 1);
  for (const auto& e : events) {
    if (e.name == "mail:new-messages") {
      EXPECT_EQ(e.payload["count"], 1);
    }
  }
  auto notes = host.test_line({{"test", "notifications"}});
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["body"], "Pendant");
  EXPECT_EQ(host.finish(), 0);
}

// The second loop stores most of the mail; whatever the watcher stores must be
// announced, and nothing may be stored, reported or counted by a rule twice.
TEST_F(IdleWatcherPeers, TheWatcherAndASecondSynchronisationReportEveryMessageOnce) {
  MailState state = open_with_alice(tmp_.path() + "/data");
  auto& db = *state.main_db();
  auto rule = db.upsert_rule(std::nullopt, std::string("acc-1"), "Lots", 0, true, "all",
                             {{"subject", "contains", "lot"}}, {{"mark_starred", std::nullopt}}, false);
  ASSERT_TRUE(rule.ok()) << rule.error();
  auto app = std::make_shared<platform::RecordingAppHandle>();
  spawn_idle_watcher(state, app, "acc-1");

  // Wait until the watcher's catch-up is over (the counts follow it): mail
  // delivered before would be that first synchronisation's, neither announced
  // nor matched against the rules.
  const auto caught_up = [&] {
    for (const auto& e : app->events())
      if (e.first == "mail:folder-counts") return true;
    return false;
  };
  for (int i = 0; i < 400 && !caught_up(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(caught_up());
  auto found = db.get_folder_by_special_use("acc-1", "inbox");
  ASSERT_TRUE(found.ok() && *found);
  const std::optional<mail_v2::db::FolderDto> inbox = **found;
  auto account = db.get_account("acc-1");
  ASSERT_TRUE(account.ok() && *account);

  // The second loop must really run: a session that cannot connect or fails
  // would leave the watcher alone without the test noticing.
  mail_v2::imap::ConnectOptions o;
  o.limits = state.inner().net_limits;
  auto auth = mail_v2::net::ImapAuth::password(peers().alice.address,
                                               mail_v2::credentials::SecretString(peers().alice.password));
  auto s = mail_v2::imap::connect_and_authenticate("127.0.0.1", peers().imaps_port,
                                                   mail_v2::net::TransportSecurity::ImplicitTls, auth, o);
  ASSERT_TRUE(s.ok()) << s.error().text;
  std::atomic<bool> done{false};
  std::mutex mu;
  std::vector<std::string> by_loop;
  std::vector<std::string> loop_errors;
  std::thread loop([&] {
    while (!done) {
      auto r = sync_folder_locked(state, *s, **account, *inbox);
      std::lock_guard<std::mutex> g(mu);
      if (r) by_loop.insert(by_loop.end(), r->latest_message_ids.begin(), r->latest_message_ids.end());
      else loop_errors.push_back(r.error());
    }
    mail_v2::imap::timeout_logout(std::move(*s));
  });

  const int n = 12;
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(servers().store_message(peers().alice.address, "INBOX",
                                        raw_message(peers().bob.address, peers().alice.address,
                                                    "lot-" + std::to_string(i))).ok());
    std::this_thread::sleep_for(30ms);
  }
  for (int i = 0; i < 200 && pm_test::sql_int(db, "SELECT COUNT(*) FROM messages") < n; ++i)
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(500ms);
  done = true;
  loop.join();
  state.stop_idle_for_account("acc-1");
  ASSERT_TRUE(state.wait_idle_watchers("acc-1", 0, 10s));

  EXPECT_EQ(loop_errors, std::vector<std::string>{});
  std::multiset<std::string> seen(by_loop.begin(), by_loop.end());
  for (const auto& [name, payload] : app->events()) {
    if (name != "mail:new-messages") continue;
    // The parsed document is kept: iterating a member of the temporary result
    // would read it after its end.
    auto parsed = util::parse_json_strict(payload);
    ASSERT_TRUE(parsed.ok());
    for (const auto& id : parsed->at("latest_message_ids")) seen.insert(id.get<std::string>());
  }
  EXPECT_EQ(pm_test::sql_int(db, "SELECT COUNT(*) FROM messages"), n);
  EXPECT_EQ(seen.size(), static_cast<size_t>(n));
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), static_cast<size_t>(n));
  EXPECT_EQ(pm_test::sql_int(db, "SELECT hit_count FROM rules"), n);
}

}  // namespace
