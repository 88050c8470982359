// The store side of changes made on the server: flags and expunges reported by
// the synchronisation touch only the folder's rows under the server's numbering
// (never a copy moved here locally that waits for its UID), and the window a
// folder was filled for lives with its cursor until a UIDVALIDITY reset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail_v2/db/mail_db.hpp"
#include "support/mail_store.hpp"
#include "support/temp_dir.hpp"

using namespace mail_v2::db;

namespace {

struct ServerChanges : ::testing::Test {
  pm_test::TempDir dir;
  std::shared_ptr<MailDb> db = pm_test::open_store(dir.file("mail.sqlite3"));

  void SetUp() override {
    pm_test::seed_account(*db, "a1", "ann@example.ch");
    pm_test::seed_folder(*db, "in1", "a1", "INBOX", "inbox");
    pm_test::seed_folder(*db, "arc1", "a1", "Archive", "archive");
  }
  // A message of folder/uid (UIDVALIDITY 7 unless told), unread, received at `at`.
  std::string put(const std::string& folder, std::uint32_t uid, std::int64_t at = 1'700'000'000,
                  std::uint32_t validity = 7) {
    UpsertMessageInput in;
    in.account_id = "a1";
    in.folder_id = folder;
    in.imap_uid = uid;
    in.uid_validity = validity;
    in.message_id_hdr = "<" + folder + "-" + std::to_string(uid) + "-" + std::to_string(validity) + "@x>";
    in.from_email = "bob@example.ch";
    in.subject = "Message " + std::to_string(uid);
    in.received_at = at;
    in.is_unread = true;
    auto r = db->upsert_message(in);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : std::string();
  }
  std::string flags(const std::string& id) {
    return pm_test::sql_text(*db, "SELECT is_unread || is_starred || is_answered || ':' || coalesce(modseq, '-') "
                                  "FROM messages WHERE id = '" + id + "'");
  }
  std::int64_t count(const std::string& where) {
    return pm_test::sql_int(*db, "SELECT count(*) FROM messages WHERE " + where);
  }
};

}  // namespace

TEST_F(ServerChanges, ReportedFlagsReachOnlyTheFoldersRowsUnderTheServersNumbering) {
  const std::string a = put("in1", 1);
  const std::string b = put("in1", 2);
  const std::string old = put("in1", 2, 1'700'000'000, 6);  // an earlier UIDVALIDITY's row
  const std::string other = put("arc1", 2);
  // A copy moved into the inbox locally: provisional UID -1 until the server's is known.
  const std::string moved = put("arc1", 9);
  ASSERT_TRUE(db->move_messages_local({moved}, "in1"));
  ASSERT_EQ(pm_test::sql_int(*db, "SELECT imap_uid FROM messages WHERE id = '" + moved + "'"), -1);

  auto known = db->list_known_messages("in1", 7, 100);
  ASSERT_TRUE(known) << known.error();
  ASSERT_EQ(known->size(), 2u);
  EXPECT_EQ((*known)[0].id, a);
  EXPECT_EQ((*known)[1].uid, 2u);
  EXPECT_TRUE((*known)[1].is_unread);
  auto below = db->list_known_messages("in1", 7, 1);
  ASSERT_TRUE(below);
  EXPECT_EQ(below->size(), 1u);

  // UID 1 unchanged, UID 2 read and starred, UID 3 unknown here.
  std::vector<ServerFlags> reported = {{1, true, false, false, 40}, {2, false, true, true, 41}, {3, false, false, false, {}}};
  auto changed = db->apply_server_flags("in1", 7, reported);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(*changed, 1u);
  EXPECT_EQ(flags(a), "100:-");  // equal flags: the row is not written
  EXPECT_EQ(flags(b), "011:41");
  EXPECT_EQ(flags(old), "100:-");
  EXPECT_EQ(flags(other), "100:-");
  EXPECT_EQ(flags(moved), "100:-");

  // Expunged elsewhere: UIDs 2 and 4 (which the folder never had).
  auto gone = db->remove_expunged_messages("in1", 7, {2, 4});
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_EQ(*gone, 1u);
  EXPECT_EQ(count("id = '" + b + "'"), 0);
  EXPECT_EQ(count("id IN ('" + a + "', '" + old + "', '" + other + "', '" + moved + "')"), 4);
  // A provisional UID is never taken for one the server reported gone.
  auto none = db->remove_expunged_messages("in1", 7, {0xFFFFFFFFu});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(count("id = '" + moved + "'"), 1);
}

TEST_F(ServerChanges, OldestPrunableUidWithinTheWindowIgnoresKeptMail) {
  auto empty = db->oldest_prunable_uid_since("in1", 7, 0);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_FALSE(*empty);
  put("in1", 3, 1'000);  // an old message kept (starred or pinned) below the window
  put("in1", 8, 5'000);
  put("in1", 5, 6'000);
  put("in1", 2, 6'000, 6);
  // Starred or pinned, a message stays whatever its age: it does not count.
  const std::string starred = put("in1", 4, 6'000);
  ASSERT_TRUE(db->toggle_messages_star({starred}, true));
  const std::string pinned = put("in1", 1, 6'000);
  pm_test::sql_exec(*db, "UPDATE messages SET is_pinned = 1 WHERE id = '" + pinned + "'");
  auto oldest = db->oldest_prunable_uid_since("in1", 7, 4'000);
  ASSERT_TRUE(oldest) << oldest.error();
  ASSERT_TRUE(*oldest);
  EXPECT_EQ(**oldest, 5u);
  auto none = db->oldest_prunable_uid_since("in1", 7, 7'000);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(ServerChanges, FilledWindowIsKeptWithTheCursorUntilAUidValidityReset) {
  ASSERT_TRUE(db->upsert_sync_cursor("in1", "a1", 7, 10, 5, std::nullopt));
  auto fresh = db->get_sync_cursor("in1");
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_FALSE((*fresh)->window_start);
  EXPECT_FALSE((*fresh)->window_filled);

  ASSERT_TRUE(db->record_sync_window("in1", 1'234, true));
  ASSERT_TRUE(db->upsert_sync_cursor("in1", "a1", 7, 12, 6, std::nullopt));  // a later run keeps it
  auto kept = db->get_sync_cursor("in1");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->window_start, 1'234);
  EXPECT_TRUE((*kept)->window_filled);

  ASSERT_TRUE(db->reset_folder_for_uidvalidity("in1", "a1", 8));
  auto reset = db->get_sync_cursor("in1");
  ASSERT_TRUE(reset && *reset);
  EXPECT_FALSE((*reset)->window_start);
  EXPECT_FALSE((*reset)->window_filled);
}
