// The demo data and demo mode: the seeded store, and a session through the IPC
// host that enters demo mode, loads the demo message's image and leaves.
#include <gtest/gtest.h>


#include <filesystem>
#include <fstream>
#include <thread>

#include "mail_v2/engine/demo.hpp"
#include "mail_v2/engine/state.hpp"
#include "support/ipc_host.hpp"
#include "support/command_state.hpp"
#include "support/mail_store.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

using util::Json;
namespace fs = std::filesystem;
using namespace mail_v2;

namespace {

// The image as it must stand in the message once loading has replaced the held-back address.
const std::string kPng =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNk+A8AAQUBAScY42YAAAAASUVORK5CYII=";

// Keeps the order of the page, so comparing the ids also checks the sorting.
std::vector<std::string> ids_of(const mail_v2::db::MessageListPageDto& page) {
  std::vector<std::string> out;
  for (const auto& m : page.items) out.push_back(m.id);
  return out;
}

}  // namespace

TEST(DemoData, SeedsTheFictionalMailboxOnce) {
  pm_test::TempDir tmp;
  auto state = commands::MailState::open_in_dir(tmp.path() + "/data");
  ASSERT_TRUE(state.ok()) << state.error();
  auto& db = *state->main_db();
  ASSERT_TRUE(demo::seed_demo_database(db, state->blobs()).ok());

  auto inbox1 = db.get_folder_by_special_use("demo-acc-pellmora", "inbox");
  auto sent1 = db.get_folder_by_special_use("demo-acc-pellmora", "sent");
  auto inbox2 = db.get_folder_by_special_use("demo-acc-infomaniak", "inbox");
  // Each lookup can fail or find no folder; both layers are checked here because the lines below
  // dereference both.
  ASSERT_TRUE(inbox1.ok() && *inbox1 && sent1.ok() && *sent1 && inbox2.ok() && *inbox2);
  // demo-m-1 must come before demo-m-3; the same ids in the other order would fail.
  EXPECT_EQ(ids_of(*db.list_messages("folder", std::nullopt, (*inbox1)->id, "all", 50, 0)),
            (std::vector<std::string>{"demo-m-1", "demo-m-3"}));
  EXPECT_EQ(ids_of(*db.list_messages("folder", std::nullopt, (*inbox2)->id, "all", 50, 0)),
            (std::vector<std::string>{"demo-m-2"}));
  EXPECT_EQ(ids_of(*db.list_messages("folder", std::nullopt, (*sent1)->id, "all", 50, 0)),
            (std::vector<std::string>{"demo-m-4"}));
  // The unread total over both accounts, the same 2 that the page is sent on entering demo mode.
  EXPECT_EQ(*db.recompute_folder_counts(std::nullopt), 2);
  EXPECT_EQ(pm_test::sql_int(db, "SELECT count(*) FROM folders WHERE remote_name = 'Chantiers'"), 1);

  auto m1 = *db.get_message_detail("demo-m-1");
  ASSERT_TRUE(m1);
  EXPECT_TRUE(m1->is_unread);
  EXPECT_TRUE(m1->is_starred);
  // The message starts with one remote image not yet allowed, its address parked in a data
  // attribute so that displaying the message fetches nothing.
  EXPECT_EQ(m1->remote_images_count, 1);
  EXPECT_FALSE(m1->remote_images_allowed);
  EXPECT_NE(m1->body_html_sanitized->find("data-pm-remote-src=\"" + std::string(demo::kDemoTrackerUrl) + "\""),
            std::string::npos)
      << *m1->body_html_sanitized;
  ASSERT_EQ(m1->attachments.size(), 1u);
  // Reads the attachment through the ordinary loading path, which shows that seeding wrote the
  // bytes to the blob store and not just a row in the database.
  auto pdf = commands::load_attachment_bytes(*state, m1->attachments[0]);
  ASSERT_TRUE(pdf.ok()) << pdf.error();
  EXPECT_EQ(pdf->size(), 68u);
  EXPECT_EQ(std::string(pdf->begin(), pdf->begin() + 8), "%PDF-1.4");
  EXPECT_EQ((*db.get_message_detail("demo-m-3"))->kesto_status, "classified");
  // The sent message answers demo-m-2: its reply header must equal that message's id for the two
  // to be linked.
  EXPECT_EQ((*db.get_message_detail("demo-m-4"))->in_reply_to, (*db.get_message_detail("demo-m-2"))->message_id_hdr);
  EXPECT_EQ(db.list_contacts(std::nullopt)->size(), 2u);
  EXPECT_EQ((*db.list_signatures(std::nullopt))[0].id, "demo-sig-1");
  EXPECT_EQ((*db.list_rules(std::nullopt))[0].name, "Factures PDF vers Kesto");
  // Every address of the demo data lies under .example.
  EXPECT_EQ(pm_test::sql_int(db, "SELECT count(*) FROM accounts WHERE email NOT LIKE '%.example'"), 0);
  EXPECT_EQ(pm_test::sql_int(db, "SELECT count(*) FROM messages WHERE from_email NOT LIKE '%.example'"), 0);

  // Seeding a filled store is an error, and the account count below stays at 2, so nothing is
  // doubled.
  auto again = demo::seed_demo_database(db, state->blobs());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(pm_test::sql_int(db, "SELECT count(*) FROM accounts"), 2) << again.error();

  // Purging removes the store with its journal files, and says nothing when none is there.
  fs::path data = tmp.path() + "/data";
  for (const char* f : {"mail-demo.sqlite3", "mail-demo.sqlite3-wal", "mail-demo.sqlite3-shm"})
    std::ofstream(data / f) << "x";
  demo::purge_demo_database(data);
  for (const char* f : {"mail-demo.sqlite3", "mail-demo.sqlite3-wal", "mail-demo.sqlite3-shm"})
    EXPECT_FALSE(fs::exists(data / f)) << f;
  // Repeated with the files gone, then with a directory that does not exist; neither may throw.
  demo::purge_demo_database(data);
  demo::purge_demo_database(data / "absent");
  // The main store lies in the same directory and must survive the purge.
  EXPECT_TRUE(fs::exists(data / "mail.sqlite3"));
}

namespace {

// Enter, read, load the tracking pixel, leave twice: the answers a page sees.
void demo_session(const std::string& data, const std::vector<std::string>& wrapper = {}) {
  // The wrapper is a command line put before the host's own, which lets the same session run
  // inside another program.
  pm_test::IpcHostSession h(data, {}, wrapper);
  auto entered = h.value("mail_enter_demo_mode");
  EXPECT_EQ(entered["demo_mode"], true);
  ASSERT_EQ(entered["accounts"].size(), 2u);
  EXPECT_EQ(entered["accounts"][0]["id"], "demo-acc-pellmora");
  // The list in the entry answer must match what the list command returns, so a page can use it
  // without asking again.
  EXPECT_EQ(h.value("mail_list_accounts"), entered["accounts"]);
  auto ev = h.take_events();
  // Entering sends one event, and its count already comes from the demo store.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload, Json({{"unified_unread", 2}}));

  auto loaded = h.value("mail_load_remote_images", {{"message_id", "demo-m-1"}});
  const std::string html = loaded["body_html_sanitized"];
  EXPECT_NE(html.find("src=\"" + kPng + "\""), std::string::npos) << html;
  // No held-back address may remain beside the loaded image.
  EXPECT_EQ(html.find("data-pm-remote-src"), std::string::npos) << html;
  EXPECT_EQ(loaded["remote_images_allowed"], true);
  // Fetched again to show that the loaded image and the permission were saved, not just returned
  // once.
  auto detail = h.value("mail_get_message_detail", {{"message_id", "demo-m-1"}});
  EXPECT_EQ(detail["body_html_sanitized"], html);
  EXPECT_EQ(detail["remote_images_allowed"], true);
  // An unknown message is answered with null, not with an error.
  EXPECT_EQ(h.value("mail_get_message_detail", {{"message_id", "inconnu"}}), Json());
  EXPECT_EQ(h.value("mail_load_remote_images", {{"message_id", ""}, {"trust_sender", true}}), Json());

  // With purge_demo false, leaving keeps the store file. The second exit gives no argument, and
  // the file is gone afterwards: purging is the default and works even when demo mode is already
  // off.
  auto left = h.value("mail_exit_demo_mode", {{"purge_demo", false}});
  EXPECT_EQ(left, Json({{"demo_mode", false}, {"accounts", Json::array()}}));
  EXPECT_TRUE(fs::exists(fs::path(data) / "mail-demo.sqlite3"));
  EXPECT_EQ(h.value("mail_list_accounts"), Json::array());
  EXPECT_EQ(h.value("mail_exit_demo_mode", Json::object())["demo_mode"], false) << "leaving twice is no error";
  EXPECT_FALSE(fs::exists(fs::path(data) / "mail-demo.sqlite3"));
  EXPECT_EQ(h.finish(), 0);
}

}  // namespace

TEST(DemoMode, EnterReadLoadTheDemoImageAndLeave) {
  pm_test::TempDir tmp;
  demo_session(tmp.path() + "/data");
}

TEST(DemoMode, EnteringTwiceStartsAFreshDemoStore) {
  pm_test::TempDir tmp;
  pm_test::IpcHostSession h(tmp.path() + "/data");
  h.value("mail_enter_demo_mode");
  // A visible change to the demo store: one of its two contacts goes. Both are back after the
  // second entry, so that entry rebuilt the store instead of reopening it.
  h.value("mail_delete_contact", {{"contact_id", "demo-c-1"}});
  EXPECT_EQ(h.value("mail_list_contacts").size(), 1u);
  h.value("mail_enter_demo_mode");
  EXPECT_EQ(h.value("mail_list_contacts").size(), 2u);
  EXPECT_EQ(h.finish(), 0);
}

TEST(DemoMode, AStoreThatCannotBeCreatedLeavesTheMainStoreActive) {
  pm_test::TempDir tmp;
  const std::string data = tmp.path() + "/data";
  {
    // The inner scope lets go of this handle before the host opens the same file.
    auto db = pm_test::open_store(data + "/mail.sqlite3");
    pm_test::seed_account(*db, "acc", "a@example.test");
  }
  // A directory with an entry in it sits where the demo store should go. It cannot be opened as a
  // database, and a plain remove does not delete a directory that is not empty.
  fs::create_directories(fs::path(data) / "mail-demo.sqlite3" / "occupe");
  pm_test::IpcHostSession h(data);
  auto err = h.error("mail_enter_demo_mode");
  EXPECT_EQ(err["code"], "INTERNAL");
  EXPECT_EQ(err["retryable"], true);
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
  // system's own wording free.
  EXPECT_EQ(err["message_fr"].get<std::string>().rfind("Base demo impossible : ", 0), 0u) << err;
  // The one seeded account is still listed, so the failed entry did not switch stores.
  ASSERT_EQ(h.value("mail_list_accounts").size(), 1u);
  EXPECT_EQ(h.finish(), 0);
}

TEST(DemoMode, NeedsNoNetwork) {
  // The same session in a network namespace of its own (loopback only, down),
  // where the system permits one.
  auto probe = pm_test::run_process({"/usr/bin/unshare", "-n", "/bin/true"}, "", std::chrono::seconds(10));
  // A missing program and a refused namespace both skip the test, since neither says anything
  // about demo mode.
  if (!probe.ok() || probe->exit_code != 0) GTEST_SKIP() << "unshare -n is not permitted here";
  pm_test::TempDir tmp;
  demo_session(tmp.path() + "/data", {"/usr/bin/unshare", "-n"});
}

namespace {

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class DemoSwitches : public pm_test::CommandStateTest {};

}  // namespace

TEST_F(DemoSwitches, EntriesAndExitsAtOnceAllAnswerAndLeaveAUsableStore) {
  // Rounds of switches sent together, as a quick user or two windows do: each
  // answers its own result, never a store error, and the store left active
  // holds what the last switch promised.
  const struct {
    const char* name;
    std::vector<const char*> calls;
  } rounds[] = {
      {"two entries", {"mail_enter_demo_mode", "mail_enter_demo_mode"}},
      {"four entries", {"mail_enter_demo_mode", "mail_enter_demo_mode", "mail_enter_demo_mode", "mail_enter_demo_mode"}},
      {"entry and exit", {"mail_enter_demo_mode", "mail_exit_demo_mode", "mail_enter_demo_mode"}},
  };
  for (const auto& round : rounds) {
    // How the threads interleave changes from run to run, so each round is repeated to meet more
    // orders.
    for (int repeat = 0; repeat < 6; ++repeat) {
      // Sized before the threads start: each thread writes its own element and the vector does not
      // move, so no lock is needed. The index is captured by value because the loop variable
      // changes on.
      std::vector<std::pair<bool, Json>> answers(round.calls.size());
      std::vector<std::thread> threads;
      for (std::size_t i = 0; i < round.calls.size(); ++i)
        threads.emplace_back([&, i] { answers[i] = pm_test::run_command(*services_, round.calls[i], Json::object()); });
      for (auto& t : threads) t.join();
      for (std::size_t i = 0; i < answers.size(); ++i) {
        ASSERT_TRUE(answers[i].first) << round.name << " #" << repeat << " " << round.calls[i] << " "
                                      << answers[i].second.dump();
        const bool entry = std::string(round.calls[i]) == "mail_enter_demo_mode";
        EXPECT_EQ(answers[i].second["demo_mode"], entry) << round.name;
        // The main store has no accounts, so a count of 0 or 2 tells which store the answer was
        // read from.
        EXPECT_EQ(answers[i].second["accounts"].size(), entry ? 2u : 0u) << round.name;
      }
      // In the mixed round the last switch to run may be the exit, so either mode is a valid end;
      // the store is checked only when demo mode is on.
      if (state_->is_demo_mode()) {
        auto accounts = state_->active_db()->list_accounts();
        ASSERT_TRUE(accounts.ok()) << round.name << " " << accounts.error();
        EXPECT_EQ(accounts->size(), 2u) << round.name;
        EXPECT_TRUE(fs::exists(data_dir() / "mail-demo.sqlite3")) << round.name;
      }
    }
  }
  // Valid whichever mode the rounds ended in, since leaving twice is no error; without an argument
  // it also deletes the file.
  auto left = pm_test::run_command(*services_, "mail_exit_demo_mode", Json::object());
  ASSERT_TRUE(left.first) << left.second.dump();
  EXPECT_FALSE(state_->is_demo_mode());
  EXPECT_FALSE(fs::exists(data_dir() / "mail-demo.sqlite3"));
}
