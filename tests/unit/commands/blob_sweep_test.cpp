// Blobs no row refers to leave the disk: after a permanent deletion, after an
// account's removal, and never while a writer's blob waits for its row.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "mail_v2/engine/blob_sweep.hpp"
#include "mail_v2/engine/startup.hpp"
#include "support/command_state.hpp"
#include "support/ipc_host.hpp"
#include "support/mail_store.hpp"

using namespace mail_v2::commands;
namespace fs = std::filesystem;
using util::Json;

namespace {

class BlobSweep : public pm_test::CommandStateTest {
 protected:
  void SetUp() override {
    CommandStateTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* acc : {"acc-1", "acc-2"}) {
      pm_test::seed_account(db(), acc, std::string(acc) + "@example.test");
      pm_test::seed_folder(db(), std::string("inbox-") + acc, acc, "INBOX", "inbox");
    }
    // Nothing leaves the machine (no credentials are stored either).
    ASSERT_TRUE(pm_test::sql_exec(db(), "UPDATE accounts SET imap_host = '127.0.0.1', imap_port = 9"));
  }
  // Stores bytes; answers the blob's relative path.
  std::string blob(const std::string& bytes) {
    auto m = state_->blobs().put(std::string_view(bytes));
    EXPECT_TRUE(m.ok());
    return m->relpath;
  }
  bool on_disk(const std::string& relpath) { return fs::exists(data_dir() / "blobs" / relpath); }
  void message(const std::string& id, const std::string& acc, const std::string& raw,
               const std::string& attachment = "") {
    pm_test::seed_message(db(), id, acc, "inbox-" + acc, static_cast<std::int64_t>(++uid_), "Objet");
    ASSERT_TRUE(pm_test::sql_exec(db(), "UPDATE messages SET raw_eml_relpath = '" + raw + "' WHERE id = '" + id + "'"));
    if (!attachment.empty()) {
      const std::string digest = attachment.substr(3);
      ASSERT_TRUE(pm_test::sql_exec(
          db(), "INSERT INTO attachments (id, message_id, part_id, filename, mime_type, sha256_hex, "
                "local_blob_relpath, created_at) VALUES ('att-" + id + "', '" + id + "', '2', 'f.pdf', "
                "'application/pdf', '" + digest + "', '" + attachment + "', 1)"));
    }
  }
  // Waits (generously) until none of the paths is on disk.
  bool gone(const std::vector<std::string>& paths) {
    for (int i = 0; i < 1000; ++i) {
      bool any = false;
      for (const auto& p : paths) any = any || on_disk(p);
      if (!any) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void call(const std::string& name, const Json& args) {
    auto [ok, answer] = pm_test::run_command(*services_, name, args);
    ASSERT_TRUE(ok) << answer.dump();
  }
  int uid_ = 0;
};

TEST_F(BlobSweep, DeletingForGoodAndRemovingAnAccountLeaveNoBlobOfTheirMail) {
  const std::string shared = blob("piece jointe commune");
  const std::string raw1 = blob("message 1"), raw2 = blob("message 2"), raw3 = blob("message 3");
  const std::string own3 = blob("piece jointe du compte 2");
  const std::string queued = blob("message en partance"), drafted = blob("piece du brouillon");
  const std::string orphan = blob("reste d'une suppression passee");
  const std::string queued2 = blob("message en partance du compte 2"), drafted2 = blob("piece du brouillon 2");
  message("m1", "acc-1", raw1, shared);
  message("m2", "acc-1", raw2, shared);
  message("m3", "acc-2", raw3, own3);
  auto item = db().enqueue_outbox("acc-1", std::nullopt, "<q@x>", {{"", "bob@example.test"}}, {}, {}, "s", "", "",
                                  std::nullopt, {}, {}, queued, 60);
  ASSERT_TRUE(item.ok()) << item.error();
  mail_v2::db::AttachmentDto att;
  att.filename = "piece.pdf";
  att.sha256_hex = drafted.substr(3);
  ASSERT_TRUE(db().save_draft(std::nullopt, "acc-1", std::nullopt, "new", {}, {}, {}, "d", "", "", {att},
                              std::nullopt)
                  .ok());

  // The second account's outgoing mail and its draft's attachment are its mail too.
  ASSERT_TRUE(db().enqueue_outbox("acc-2", std::nullopt, "<q2@x>", {{"", "bob@example.test"}}, {}, {}, "s", "", "",
                                  std::nullopt, {}, {}, queued2, 60)
                  .ok());
  mail_v2::db::AttachmentDto att2;
  att2.filename = "piece2.pdf";
  att2.sha256_hex = drafted2.substr(3);
  ASSERT_TRUE(db().save_draft(std::nullopt, "acc-2", std::nullopt, "new", {}, {}, {}, "d2", "", "", {att2},
                              std::nullopt)
                  .ok());

  call("mail_delete_messages", {{"message_ids", {"m1"}}, {"permanent", true}});
  EXPECT_TRUE(gone({raw1, orphan}));
  for (const auto& kept : {shared, raw2, raw3, own3, queued, drafted, queued2, drafted2})
    EXPECT_TRUE(on_disk(kept)) << kept;

  call("mail_remove_account", {{"account_id", "acc-2"}});
  EXPECT_TRUE(gone({raw3, own3, queued2, drafted2}));
  for (const auto& kept : {shared, raw2, queued, drafted}) EXPECT_TRUE(on_disk(kept)) << kept;
}

// The start-up's sweep, deferred so as not to compete with the first window,
// still runs: a blob a crash left behind (no row names it) goes, a named one
// stays.
TEST_F(BlobSweep, TheStartUpSweepRunsAfterItsDelay) {
  const std::string kept = blob("message gardé");
  message("m-kept", "acc-1", kept);
  const std::string stray = blob("pièce jointe d'un message supprimé avant un arrêt brutal");
  EngineStartOptions options;
  options.may_watch = [](const mail_v2::db::AccountDto&) { return false; };
  options.sweep_delay = std::chrono::milliseconds(50);
  auto started = init_mail_state(app_, data_dir().string(), options);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_TRUE(gone({stray}));
  EXPECT_TRUE(on_disk(kept));
}

// A blob written before its row commits is not an orphan: the sweep waits for
// the writer's pin, then finds the row.
TEST_F(BlobSweep, ABlobWaitingForItsRowIsKept) {
  std::string fresh;
  std::future<util::Result<std::size_t, std::string>> sweep;
  {
    const core_v2::blob_store::WritePin pin;
    fresh = blob("message en cours de synchronisation");
    sweep = std::async(std::launch::async, [this] { return sweep_unreferenced_blobs(*state_); });
    // Not done while the writer holds its pin (it may be scheduled late: a sweep
    // that ran here would have removed the blob).
    EXPECT_NE(sweep.wait_for(std::chrono::milliseconds(300)), std::future_status::ready);
    message("m-new", "acc-1", fresh);
  }
  auto swept = sweep.get();
  ASSERT_TRUE(swept.ok()) << swept.error();
  EXPECT_TRUE(on_disk(fresh));
}

// The sweep reads the rows on a connection of its own: a command holding the
// store's lock (here the test) does not keep it waiting, and it still keeps
// what a row names and removes what none does.
TEST_F(BlobSweep, TheSweepDoesNotWaitForTheStoresLock) {
  const std::string kept = blob("message gardé");
  message("m-kept", "acc-1", kept);
  const std::string orphan = blob("orphelin");
  std::future<util::Result<std::size_t, std::string>> sweep;
  {
    auto held = db().lock_conn();
    ASSERT_TRUE(held.ok()) << held.error();
    sweep = std::async(std::launch::async, [this] { return sweep_unreferenced_blobs(*state_); });
    // Released at the end of this block, so a sweep that waits for it ends
    // too; it must be done before.
    EXPECT_EQ(sweep.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the sweep waited for the lock a command held";
  }
  auto swept = sweep.get();
  ASSERT_TRUE(swept.ok()) << swept.error();
  EXPECT_TRUE(on_disk(kept));
  EXPECT_FALSE(on_disk(orphan));
}

// A store that cannot be read removes nothing.
TEST_F(BlobSweep, AnUnreadableStoreRemovesNothing) {
  const std::string orphan = blob("orphelin");
  ASSERT_TRUE(pm_test::sql_exec(db(), "ALTER TABLE attachments RENAME TO attachments_old"));
  auto swept = sweep_unreferenced_blobs(*state_);
  EXPECT_FALSE(swept.ok());
  EXPECT_TRUE(on_disk(orphan));
}

}  // namespace
