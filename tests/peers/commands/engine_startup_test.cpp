// The engine's start-up seen from outside, through the IPC host: the tray and
// its unread total, which accounts get an IDLE watcher, a failed recount that
// does not stop it, a store that cannot be opened that stops it before anything
// was started, and a watcher that reports new mail from the first start.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "mail_v2/commands/host_state.hpp"
#include "mail_v2/engine/state.hpp"
#include "support/ipc_host.hpp"
#include "support/mail_store.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using mail_v2::commands::MailState;
namespace fs = std::filesystem;

namespace {

class EngineStartup : public testing::Test {
 protected:
  std::string data() const { return tmp_.path() + "/data"; }
  // Opens the store in this process for seeding, then closes it.
  void seed(const std::function<void(MailState&)>& fill) {
    auto st = MailState::open_in_dir(data());
    ASSERT_TRUE(st.ok()) << st.error();
    fill(*st);
  }
  static util::Json unread_item(const util::Json& tray) {
    for (const auto& i : tray["items"])
      if (i["id"] == "tray_unread") return i;
    return nullptr;
  }
  pm_test::TempDir tmp_{"pm-engine-start-"};
};

TEST_F(EngineStartup, AnEmptyFolderGivesATrayWithoutUnreadMailAndNoWatcher) {
  pm_test::IpcHostSession host(data());
  auto tray = host.test_line({{"test", "tray"}});
  EXPECT_EQ(tray["tooltip"], "Pellmora Mail");
  EXPECT_EQ(unread_item(tray)["label"], "Aucun message non lu");
  EXPECT_EQ(host.test_line({{"test", "idle_watchers"}}).dump(), "{}");
  EXPECT_EQ(host.finish(), 0);
}

TEST_F(EngineStartup, DisabledAccountsCountInTheUnreadTotalButGetNoWatcher) {
  const auto port = pm_test::closed_port();
  seed([&](MailState& st) {
    auto& db = *st.main_db();
    for (const char* id : {"acc-on", "acc-off"}) {
      pm_test::seed_account(db, id, std::string(id) + "@example.test");
      pm_test::seed_folder(db, std::string("f-") + id, id, "INBOX", "inbox");
    }
    pm_test::seed_message(db, "m1", "acc-off", "f-acc-off", 1, "Un");
    pm_test::seed_message(db, "m2", "acc-off", "f-acc-off", 2, "Deux");
    // A server of this machine where nothing listens, and one outside it.
    ASSERT_TRUE(pm_test::sql_exec(db, "UPDATE messages SET is_unread = 1; UPDATE accounts SET imap_host = '127.0.0.1', "
                                      "imap_port = " + std::to_string(port) + "; UPDATE accounts SET is_enabled = 0 "
                                      "WHERE id = 'acc-off'"));
    pm_test::seed_account(db, "acc-far", "far@example.test");
  });
  pm_test::IpcHostSession host(data());
  auto tray = host.test_line({{"test", "tray"}});
  EXPECT_EQ(unread_item(tray)["label"], "2 messages non lus");
  EXPECT_EQ(tray["tooltip"], "Pellmora Mail (2 messages non lus)");
  // The test host watches loopback servers only: acc-far ("imap.test") never connects.
  EXPECT_EQ(host.test_line({{"test", "idle_watchers"}}).dump(), R"({"acc-on":1})");
  EXPECT_EQ(host.finish(), 0);
}

TEST_F(EngineStartup, AFailedRecountShowsNoUnreadMailAndStartUpGoesOn) {
  seed([](MailState& st) {
    ASSERT_TRUE(pm_test::sql_exec(*st.main_db(), "ALTER TABLE folders RENAME TO folders_hidden"));
  });
  pm_test::IpcHostSession host(data());
  auto tray = host.test_line({{"test", "tray"}});
  EXPECT_EQ(unread_item(tray)["label"], "Aucun message non lu");
  EXPECT_TRUE(host.call("mail_list_accounts").is_object());
  EXPECT_EQ(host.finish(), 0);
}

TEST_F(EngineStartup, AStoreNewerThanTheProgramStopsTheHostWithTheOpenText) {
  seed([](MailState& st) { ASSERT_TRUE(pm_test::sql_exec(*st.main_db(), "PRAGMA user_version = 9999")); });
  auto opened = MailState::open_in_dir(data());
  ASSERT_FALSE(opened.ok());
  auto r = pm_test::run_process({pm_test::IpcHostSession::host_path(), "--data-dir", data()},
                                R"({"id":1,"test":"tray"})" "\n", 30s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_EQ(r->err, opened.error() + "\n");
  EXPECT_EQ(r->out, "");  // no event, no answer: nothing had started
}

TEST(LoopbackHosts, OnlyNamesAndAddressesOfThisMachine) {
  using mail_v2::commands::is_loopback_host;
  for (const char* h : {"localhost", "LOCALHOST.", "imap.localhost", "127.0.0.1", "127.8.9.10", "::1"})
    EXPECT_TRUE(is_loopback_host(h)) << h;
  for (const char* h : {"", "imap.test", "localhost.example", "notlocalhost", "128.0.0.1", "10.0.0.1", "::2",
                        "outlook.office365.com", "127.0.0.1.example"})
    EXPECT_FALSE(is_loopback_host(h)) << h;
}

}  // namespace
