// The user's first path through the IPC host against Dovecot and Postfix: add
// an account (its IDLE watcher connects it), mail announced while the watcher
// idles, synchronise, read, remove (the watcher's session ends); the manual
// synchronisation's own announcements; an account whose server cannot be
// reached.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "support/ipc_host.hpp"
#include "support/mail_peers.hpp"
#include "support/ports.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using pm_test::IpcHostSession;
using util::Json;

namespace {

std::string message(const std::string& from, const std::string& to, const std::string& subject,
                    const std::string& body) {
  return "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject +
         "\r\nDate: " + "Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + subject +
         "@example.test>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
}

class SyncPath : public pm_test::MailPeersTest {
 protected:
  void SetUp() override {
    MailPeersTest::SetUp();
    if (HasFatalFailure()) return;
    env_ = std::make_unique<pm_test::ScopedEnv>(std::vector<pm_test::ScopedEnv::Entry>{
        {"SSL_CERT_FILE", peers().ca_cert}, {"SSL_CERT_DIR", tmp_.path() + "/none"}});
  }
  Json account_form(const pm_test::MailUser& user, std::uint16_t imap_port) {
    return {{"email", user.address},  {"password", user.password},    {"imap_host", "127.0.0.1"},
            {"imap_port", imap_port}, {"imap_security", "implicit_tls"}, {"smtp_host", "127.0.0.1"},
            {"smtp_port", 465},       {"smtp_security", "implicit_tls"}};
  }
  static Json account_in(IpcHostSession& host, const std::string& id) {
    for (const auto& a : host.value("mail_list_accounts"))
      if (a["id"] == id) return a;
    return Json();
  }
  static long count(const std::vector<pm_test::HostEvent>& events, const std::string& name) {
    return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.name == name; });
  }
  // One message in alice's inbox ("premier") and one in her archive.
  void store_first_mail() {
    const auto& p = peers();
    for (const auto& [box, subject, body] : {std::tuple{"INBOX", "premier", "Bonjour Alice"},
                                             std::tuple{"Archive", "archive", "Vieux message"}}) {
      auto stored = servers().store_message(p.alice.address, box, message("bob@example.test", p.alice.address, subject, body));
      ASSERT_TRUE(stored.ok()) << stored.error();
    }
  }
  // The account lists the six special folders, its inbox exactly `subjects`
  // (each message once), and "premier" opens with its body. Answers the inbox's id.
  static std::string read_inbox(IpcHostSession& host, const std::string& id,
                                const std::multiset<std::string>& subjects) {
    std::set<std::string> uses;
    std::string inbox;
    for (const auto& f : host.value("mail_list_folders", {{"account_id", id}})) {
      uses.insert(f["special_use"].get<std::string>());
      if (f["special_use"] == "inbox") inbox = f["id"];
    }
    for (const char* u : {"inbox", "sent", "drafts", "trash", "junk", "archive"}) EXPECT_EQ(uses.count(u), 1u) << u;
    Json page = host.value("mail_list_messages", {{"view", "folder"}, {"folder_id", inbox}});
    std::multiset<std::string> listed;
    std::string first;
    for (const auto& m : page["items"]) {
      listed.insert(m["subject"].get<std::string>());
      if (m["subject"] == "premier") first = m["id"];
    }
    EXPECT_EQ(listed, subjects) << page.dump();
    Json detail = host.value("mail_get_message_detail", {{"message_id", first}});
    EXPECT_NE(detail["body_text"].get<std::string>().find("Bonjour Alice"), std::string::npos) << detail.dump();
    return inbox;
  }
  // Whether a user has an IMAP session open on Dovecot.
  bool signed_in(const std::string& user) {
    auto who = servers().doveadm({"who", "-1"});
    return who.ok() && who->find(user) != std::string::npos;
  }
  pm_test::TempDir tmp_;
  std::unique_ptr<pm_test::ScopedEnv> env_;
};

TEST_F(SyncPath, WithTheWatcherAddAnnounceSynchroniseReadThenRemove) {
  const auto& p = peers();
  store_first_mail();
  IpcHostSession host(tmp_.path() + "/data");
  Json alice = host.value("mail_add_account", account_form(p.alice, p.imaps_port));
  ASSERT_TRUE(alice.is_object());
  const std::string id = alice["id"];

  // The watcher connects the account (no manual synchronisation yet) and
  // catches the inbox up without announcing it.
  auto events = host.events_until([&](const auto& all) { return count(all, "mail:folder-counts") >= 1; });
  ASSERT_GE(count(events, "mail:folder-counts"), 1);
  bool connected = false;
  for (const auto& e : events)
    connected |= e.name == "mail:sync-status" && e.payload["account_id"] == id && e.payload["status"] == "connected";
  EXPECT_TRUE(connected);
  EXPECT_EQ(account_in(host, id)["sync_status"], "connected");
  EXPECT_EQ(count(events, "mail:new-messages"), 0);
  EXPECT_TRUE(signed_in(p.alice.address));

  // Mail submitted through Postfix while the watcher idles: one announcement.
  ASSERT_TRUE(servers().submit(p.bob, p.alice.address, "pendant").ok());
  events = host.events_until([&](const auto& all) { return count(all, "mail:new-messages") >= 1; });
  ASSERT_EQ(count(events, "mail:new-messages"), 1);
  for (const auto& e : events) {
    if (e.name == "mail:new-messages") {
      EXPECT_EQ(e.payload["account_id"], id);
      EXPECT_EQ(e.payload["count"], 1);
    }
  }

  // The manual synchronisation beside the watcher: the inbox holds nothing new
  // for it, the archive's first run counts; nothing is announced again.
  Json synced = host.value("mail_sync_now");
  EXPECT_EQ(synced["ok"], true);
  EXPECT_EQ(synced["new_count"], 1);
  EXPECT_EQ(account_in(host, id)["sync_status"], "connected");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(count(host.events_until([](const auto&) { return true; }), "mail:new-messages"), 0);
  Json shown = host.test_line({{"test", "notifications"}});
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["body"], "pendant");

  read_inbox(host, id, {"pendant", "premier"});

  // Removal stops the watcher, whose session with the server ends.
  EXPECT_EQ(host.value("mail_remove_account", {{"account_id", id}}), Json({{"ok", true}}));
  EXPECT_TRUE(account_in(host, id).is_null());
  for (int i = 0; i < 100 && signed_in(p.alice.address); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(signed_in(p.alice.address)) << servers().doveadm({"who"}).value_or("");
  EXPECT_EQ(host.test_line({{"test", "idle_watchers"}}).dump(), "{}");
  EXPECT_EQ(host.finish(), 0);
}

// Without watchers: this test counts what the manual synchronisation alone
// announces and notifies (a watcher would store and announce new inbox mail
// first, so the manual run would find nothing new to announce).
TEST_F(SyncPath, ManualSynchronisationAloneCountsAndAnnounces) {
  const auto& p = peers();
  store_first_mail();
  IpcHostSession host(tmp_.path() + "/data", {"--no-watchers"});
  Json alice = host.value("mail_add_account", account_form(p.alice, p.imaps_port));
  ASSERT_TRUE(alice.is_object());
  const std::string id = alice["id"];
  host.take_events();

  Json synced = host.value("mail_sync_now");
  EXPECT_EQ(synced["ok"], true);
  EXPECT_EQ(synced["new_count"], 2);  // a first synchronisation counts, and announces nothing
  EXPECT_EQ(account_in(host, id)["sync_status"], "connected");
  std::vector<std::string> statuses;
  bool counted = false, announced = false;
  for (const auto& e : host.take_events()) {
    if (e.name == "mail:sync-status") statuses.push_back(e.payload["status"]);
    counted |= e.name == "mail:folder-counts";
    announced |= e.name == "mail:new-messages";
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"syncing", "connected"}));
  EXPECT_TRUE(counted);
  EXPECT_FALSE(announced);

  const std::string inbox = read_inbox(host, id, {"premier"});

  // New inbox mail on the next run is announced and notified.
  ASSERT_TRUE(servers().store_message(p.alice.address, "INBOX",
                                      message("carol@example.test", p.alice.address, "second", "Encore"))
                  .ok());
  synced = host.value("mail_sync_now", {{"account_id", id}});
  EXPECT_EQ(synced["new_count"], 1);
  Json news;
  for (const auto& e : host.take_events())
    if (e.name == "mail:new-messages") news = e.payload;
  EXPECT_EQ(news["account_id"], id);
  EXPECT_EQ(news["folder_id"], inbox);
  EXPECT_EQ(news["count"], 1);
  Json shown = host.test_line({{"test", "notifications"}});
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["title"], "carol@example.test");
  EXPECT_EQ(shown[0]["body"], "second");

  EXPECT_EQ(host.value("mail_remove_account", {{"account_id", id}}), Json({{"ok", true}}));
  EXPECT_TRUE(account_in(host, id).is_null());
  EXPECT_EQ(host.finish(), 0);
}

TEST_F(SyncPath, UnreachableServerAnswersNetworkAndGoesOffline) {
  const std::uint16_t port = pm_test::closed_port();
  IpcHostSession host(tmp_.path() + "/data");
  const std::string id = host.value("mail_add_account", account_form(peers().bob, port))["id"];
  Json err = host.error("mail_sync_now");
  EXPECT_EQ(err, (Json{{"code", "NETWORK"},
                       {"message_fr", "Connexion TCP impossible vers 127.0.0.1:" + std::to_string(port) +
                                          " : Connection refused"},
                       {"retryable", true}}));
  Json acc = account_in(host, id);
  EXPECT_EQ(acc["sync_status"], "offline");
  EXPECT_EQ(acc["last_error_fr"], err["message_fr"]);
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
