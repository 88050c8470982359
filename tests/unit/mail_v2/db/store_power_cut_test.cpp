// A power cut right after a store write answered: what the servers cannot give
// back (the outbox and each change of an item's state, drafts, settings, rules,
// signatures, contacts) is on disk before the write returns. The cut is
// simulated by a VFS that puts every file back to what its last sync left.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mail_v2/db/mail_db.hpp"
#include "support/mail_store.hpp"
#include "support/power_cut_vfs.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using mail_v2::db::MailDb;

namespace {

// One durability scenario: prepare's result is the id handed to both write and check. The loop
// below checkpoints after prepare and cuts the power after write, so check sees a reopened store
// in which write had to survive on its own.
struct Case {
  const char* what;
  // Rows the write needs, on disk before it (the id it works on).
  std::function<std::string(MailDb&)> prepare;
  // An ASSERT in one of these lambdas leaves the lambda alone; the loop still cuts, reopens and
  // runs check, so a failed write can report twice.
  std::function<void(MailDb&, const std::string&)> write;
  // What must be there after the cut.
  std::function<void(MailDb&, const std::string&)> check;
};

// Enqueues a fixed message from acc-1 and returns its outbox id, or an empty string after a
// recorded failure. With undo at 0 the item can be claimed; a positive value makes it wait as
// undo_wait. The draft id is just a reference here: no draft row is saved.
std::string queue(MailDb& db, std::uint32_t undo = 0) {
  auto item = db.enqueue_outbox("acc-1", std::string("draft-1"), "<m@x>", {{"Bob", "bob@example.test"}}, {}, {},
                                "Objet", "", "Corps", std::nullopt, {}, {}, "ab/cd", undo);
  // EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value.
  EXPECT_TRUE(item.ok()) << item.error();
  return item.ok() ? item->id : std::string();
}

// Forces the status with plain SQL instead of walking the item through the calls that lead there,
// so a case depends on the one transition it tests. The caller's checkpoint makes this update
// durable before that transition.
std::string queued_in(MailDb& db, const std::string& status) {
  const std::string id = queue(db);
  EXPECT_TRUE(pm_test::sql_exec(db, "UPDATE outbox SET status = '" + status + "' WHERE id = '" + id + "'"));
  return id;
}

std::string status_of(MailDb& db, const std::string& id) {
  return pm_test::sql_text(db, "SELECT status FROM outbox WHERE id = '" + id + "'");
}

// The fixed id lets the checks find the row, and makes a second save update the same draft. A
// failed ASSERT returns from here, not from the calling test.
void save(MailDb& db, const std::string& subject) {
  auto d = db.save_draft(std::string("draft-1"), "acc-1", std::nullopt, "new", {}, {}, {}, subject, "", subject, {},
                         std::nullopt);
  ASSERT_TRUE(d.ok()) << d.error();
}

// For cases that need no earlier row; their write and check ignore the empty id.
std::string nothing(MailDb&) { return ""; }

TEST(StorePowerCut, WritesTheServersCannotGiveBackAreOnDiskWhenTheyAnswer) {
  const std::vector<Case> cases = {
      {"queueing a message", nothing, [](MailDb& db, const std::string&) { queue(db, 5); },
       [](MailDb& db, const std::string&) {
         // No id is at hand, because queue's result is dropped in write. The query can do without
         // one: the store is new for this case and holds a single outbox row.
         EXPECT_EQ(pm_test::sql_text(db, "SELECT status FROM outbox"), "undo_wait");
       }},
      {"claiming before the submission", [](MailDb& db) { return queue(db); },
       [](MailDb& db, const std::string&) {
         // A clock so far ahead that the item counts as due, while half the maximum leaves room
         // for adding a delay without signed overflow.
         auto c = db.claim_next_due_outbox(INT64_MAX / 2);
         // Both levels matter: the call must succeed and it must have claimed something, since an
         // empty result would leave nothing to lose in the cut.
         ASSERT_TRUE(c.ok() && *c);
       },
       [](MailDb& db, const std::string& id) { EXPECT_EQ(status_of(db, id), "sending"); }},
      {"accepted by the server", [](MailDb& db) { return queued_in(db, "sending"); },
       [](MailDb& db, const std::string& id) { ASSERT_TRUE(db.mark_outbox_accepted(id).ok()); },
       [](MailDb& db, const std::string& id) {
         // Acceptance is kept in a table of its own, so the outbox status would not show whether
         // this write survived.
         EXPECT_EQ(pm_test::sql_int(db, "SELECT accepted_at IS NOT NULL FROM outbox_send_state WHERE outbox_id = '" + id + "'"), 1);
       }},
      {"marked sent", [](MailDb& db) { return queued_in(db, "sending"); },
       [](MailDb& db, const std::string& id) { ASSERT_TRUE(db.mark_outbox_sent(id, true).ok()); },
       [](MailDb& db, const std::string& id) { EXPECT_EQ(status_of(db, id), "sent"); }},
      {"a failed attempt", [](MailDb& db) { return queued_in(db, "sending"); },
       [](MailDb& db, const std::string& id) { ASSERT_TRUE(db.mark_outbox_retry_or_failed(id, true, 0, "non").ok()); },
       [](MailDb& db, const std::string& id) { EXPECT_EQ(status_of(db, id), "failed"); }},
      {"a retry asked for", [](MailDb& db) { return queued_in(db, "failed"); },
       [](MailDb& db, const std::string& id) { ASSERT_TRUE(db.retry_outbox_now(id).ok()); },
       [](MailDb& db, const std::string& id) { EXPECT_EQ(status_of(db, id), "pending"); }},
      {"a cancelled send back as a draft", [](MailDb& db) { return queued_in(db, "undo_wait"); },
       [](MailDb& db, const std::string& id) { ASSERT_TRUE(db.cancel_outbox_and_restore_draft(id).ok()); },
       [](MailDb& db, const std::string& id) {
         // The two effects must survive together: a cancelled item without its draft would lose
         // the text. As queue saves no draft row, the one found next can only come from the
         // cancel.
         EXPECT_EQ(status_of(db, id), "cancelled");
         EXPECT_EQ(pm_test::sql_text(db, "SELECT subject FROM drafts WHERE id = 'draft-1'"), "Objet");
       }},
      {"interrupted sends failed at start", [](MailDb& db) { return queued_in(db, "sending"); },
       [](MailDb& db, const std::string&) { ASSERT_TRUE(db.fail_interrupted_outbox_sends().ok()); },
       [](MailDb& db, const std::string& id) { EXPECT_EQ(status_of(db, id), "failed"); }},
      {"a draft saved", nothing, [](MailDb& db, const std::string&) { save(db, "version 2"); },
       [](MailDb& db, const std::string&) {
         EXPECT_EQ(pm_test::sql_text(db, "SELECT subject FROM drafts WHERE id = 'draft-1'"), "version 2");
       }},
      {"a draft deleted", [](MailDb& db) { save(db, "brouillon"); return std::string(); },
       [](MailDb& db, const std::string&) { ASSERT_TRUE(db.delete_draft("draft-1").ok()); },
       [](MailDb& db, const std::string&) { EXPECT_EQ(pm_test::sql_int(db, "SELECT COUNT(*) FROM drafts"), 0); }},
      {"settings", nothing,
       [](MailDb& db, const std::string&) {
         mail_v2::db::AppSettingsPatch p;
         // The check proves something as long as this differs from the value a new store starts
         // with.
         p.undo_send_secs = 17;
         ASSERT_TRUE(db.update_settings(p).ok());
       },
       [](MailDb& db, const std::string&) {
         auto s = db.get_settings();
         ASSERT_TRUE(s.ok());
         EXPECT_EQ(s->undo_send_secs, 17u);
       }},
      {"a rule", nothing,
       [](MailDb& db, const std::string&) {
         auto r = db.upsert_rule(std::nullopt, std::string("acc-1"), "Factures", 10, true, "any",
                                 {{"from_email", "contains", "banque"}}, {{"mark_read", std::nullopt}}, false);
         ASSERT_TRUE(r.ok()) << r.error();
       },
       [](MailDb& db, const std::string&) { EXPECT_EQ(pm_test::sql_int(db, "SELECT COUNT(*) FROM rules"), 1); }},
      {"a signature", nothing,
       [](MailDb& db, const std::string&) {
         ASSERT_TRUE(db.upsert_signature(std::nullopt, std::nullopt, "Pro", "<p>A</p>", "A", true, false).ok());
       },
       [](MailDb& db, const std::string&) {
         // An exact count, which relies on a new store holding no signatures of its own; the rule
         // and contact cases count the same way.
         EXPECT_EQ(pm_test::sql_int(db, "SELECT COUNT(*) FROM signatures"), 1);
       }},
      {"a contact", nothing,
       [](MailDb& db, const std::string&) {
         ASSERT_TRUE(db.upsert_contact(std::nullopt, std::nullopt, "carol@example.test", "Carol", "", "", "", "manual",
                                       false, false)
                         .ok());
       },
       [](MailDb& db, const std::string&) { EXPECT_EQ(pm_test::sql_int(db, "SELECT COUNT(*) FROM contacts"), 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory per case keeps rows of one case out of the next one's counts.
    pm_test::TempDir dir;
    const std::string path = (fs::path(dir.path()) / "mail.sqlite3").string();
    std::string id;
    {
      // Must exist before the store is opened, as open_store receives nothing but the path, and
      // must outlive it; hence the explicit reset of db before this scope ends.
      pm_test::PowerCutVfs power;
      auto db = pm_test::open_store(path);
      pm_test::seed_account(*db, "acc-1", "alice@example.test");
      id = c.prepare(*db);
      // Everything so far is on disk: only the write under test is at stake.
      ASSERT_TRUE(pm_test::sql_exec(*db, "PRAGMA wal_checkpoint(TRUNCATE)"));
      c.write(*db, id);
      // The cut comes before the close. Closing the last connection to a WAL database normally
      // checkpoints it, which could sync a write that had answered too early and hide the loss.
      power.cut();
      db.reset();
    }
    // Opened once the simulating VFS is gone, so this reads what the files really hold, as a start
    // after the outage would.
    auto after = pm_test::open_store(path);
    c.check(*after, id);
  }
}

// The cut itself: a write made with nothing synced is gone, so the cases above
// show durability, not a VFS that keeps everything.
TEST(StorePowerCut, AnUnsyncedWriteIsLost) {
  pm_test::TempDir dir;
  const std::string path = (fs::path(dir.path()) / "mail.sqlite3").string();
  {
    pm_test::PowerCutVfs power;
    auto db = pm_test::open_store(path);
    pm_test::seed_account(*db, "acc-1", "alice@example.test");
    ASSERT_TRUE(pm_test::sql_exec(*db, "PRAGMA wal_checkpoint(TRUNCATE)"));
    // Written after the checkpoint and followed by no sync request of the test's own, this account
    // is what the cut should take away.
    pm_test::seed_account(*db, "acc-2", "bob@example.test");
    power.cut();
    db.reset();
  }
  auto after = pm_test::open_store(path);
  // One means acc-1 survived through the checkpoint and acc-2 went. Two would mean the VFS drops
  // nothing, zero that it drops synced data as well.
  EXPECT_EQ(pm_test::sql_int(*after, "SELECT COUNT(*) FROM accounts"), 1);
}

}  // namespace
