// The user's first path through the IPC host against Dovecot: add an account,
// synchronise, read; new mail on the next synchronisation; removal; and an
// account whose server cannot be reached.
#include <gtest/gtest.h>

#include <set>
#include <string>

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

class SyncPath : public pm_test::ImapPeersTest {
 protected:
  void SetUp() override {
    ImapPeersTest::SetUp();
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
  pm_test::TempDir tmp_;
  std::unique_ptr<pm_test::ScopedEnv> env_;
};

TEST_F(SyncPath, AddSynchroniseReadThenRemove) {
#if !__has_include("mail_v2/imap/sync.hpp")
  GTEST_SKIP() << "this build has no incremental folder synchronisation yet";
#endif
  const auto& p = peers();
  ASSERT_TRUE(servers().store_message(p.alice.address, "INBOX",
                                      message("bob@example.test", p.alice.address, "premier", "Bonjour Alice"))
                  .ok());
  ASSERT_TRUE(servers().store_message(p.alice.address, "Archive",
                                      message("bob@example.test", p.alice.address, "archive", "Vieux message"))
                  .ok());
  // No IDLE watcher: it would synchronise the inbox beside the manual runs.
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

  std::set<std::string> uses;
  std::string inbox;
  for (const auto& f : host.value("mail_list_folders", {{"account_id", id}})) {
    uses.insert(f["special_use"].get<std::string>());
    if (f["special_use"] == "inbox") inbox = f["id"];
  }
  for (const char* u : {"inbox", "sent", "drafts", "trash", "junk", "archive"}) EXPECT_EQ(uses.count(u), 1u) << u;
  Json page = host.value("mail_list_messages", {{"view", "folder"}, {"folder_id", inbox}});
  ASSERT_EQ(page["items"].size(), 1u) << page.dump();
  EXPECT_EQ(page["items"][0]["subject"], "premier");
  Json detail = host.value("mail_get_message_detail", {{"message_id", page["items"][0]["id"]}});
  EXPECT_NE(detail["body_text"].get<std::string>().find("Bonjour Alice"), std::string::npos) << detail.dump();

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
