// Server operations kept with the local change they repeat: written in the same
// transaction, chained per message (a later one waits for the place the
// earlier one leaves the message in), handed on, dropped and deferred.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail_v2/db/mail_db.hpp"
#include "support/mail_store.hpp"
#include "support/temp_dir.hpp"

using namespace mail_v2::db;

namespace {

struct Kept : ::testing::Test {
  pm_test::TempDir dir;
  std::shared_ptr<MailDb> db = pm_test::open_store(dir.file("mail.sqlite3"));

  void SetUp() override {
    pm_test::seed_account(*db, "a1", "ann@example.ch");
    pm_test::seed_folder(*db, "in", "a1", "INBOX", "inbox");
    pm_test::seed_folder(*db, "arc", "a1", "Archive", "archive");
    pm_test::seed_folder(*db, "proj", "a1", "Projets");
    pm_test::seed_message(*db, "m1", "a1", "in", 11, "Un");
    pm_test::seed_message(*db, "m2", "a1", "in", 12, "Deux");
    pm_test::seed_message(*db, "local", "a1", "in", 0, "Brouillon local");
  }
  // "kind@folder:uid" of each kept operation, in order.
  std::string ops() {
    auto list = db->list_server_ops("a1");
    EXPECT_TRUE(list.ok());
    std::string out;
    for (const auto& op : *list)
      out += op.message_id + ":" + op.kind + "@" + op.folder_id.value_or("?") + ":" + std::to_string(op.uid) + " ";
    return out;
  }
  std::int64_t seq_of(const std::string& message, int nth = 0) {
    auto list = db->list_server_ops("a1");
    for (const auto& op : *list)
      if (op.message_id == message && nth-- == 0) return op.seq;
    return -1;
  }
};

ServerOpRequest flags(const char* q) { return ServerOpRequest{"flags", q, "", "", false}; }
ServerOpRequest move_to(const char* folder, const char* remote) { return ServerOpRequest{"move", "", folder, remote, false}; }

}  // namespace

TEST_F(Kept, ChangesOfAMessageQueueBehindEachOtherAndTheMoveHandsOnTheNewUid) {
  auto arc = move_to("arc", "Archive");
  ASSERT_TRUE(db->move_messages_local({"m1", "local"}, "arc", &arc));
  auto seen = flags("+FLAGS.SILENT (\\Seen)");
  ASSERT_TRUE(db->mark_messages_read({"m1", "m2"}, true, &seen));
  // m1's flag waits for its move; m2 is where it always was; the local-only
  // message has nothing the server could repeat.
  EXPECT_EQ(ops(), "m1:move@in:11 m1:flags@?:0 m2:flags@in:12 ");
  EXPECT_EQ(db->has_pending_server_ops("m1").value(), true);
  EXPECT_EQ(db->has_pending_server_ops("local").value(), false);

  // The synchronisation of the archive stored the server's copy meanwhile: it
  // is the same message, and goes when the move's answer is recorded.
  pm_test::seed_message(*db, "dup", "a1", "arc", 40, "Un");
  ASSERT_TRUE(pm_test::sql_exec(*db, "UPDATE messages SET uid_validity = 7 WHERE id = 'dup'"));
  ASSERT_TRUE(db->complete_server_ops({{seq_of("m1"), "arc", 40, 7}, {seq_of("m2"), "in", 12, 0}}));
  EXPECT_EQ(ops(), "m1:flags@arc:40 ");
  EXPECT_EQ(pm_test::sql_text(*db, "SELECT folder_id || ':' || uid_validity || ':' || imap_uid FROM messages WHERE id = 'm1'"),
            "arc:7:40");
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT count(*) FROM messages WHERE id = 'dup'"), 0);
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT total_count FROM folders WHERE id = 'arc'"), 2);
}

TEST_F(Kept, OnlyTheLastMoveOfAMessageGivesItsRowTheServerUid) {
  // Archived, moved to Projets and archived again before any answer: the row
  // lies in the archive under a provisional UID all along, but the first
  // move's UID there is stale by the time the second is answered.
  auto arc = move_to("arc", "Archive");
  auto proj = move_to("proj", "Projets");
  ASSERT_TRUE(db->move_messages_local({"m1"}, "arc", &arc));
  ASSERT_TRUE(db->move_messages_local({"m1"}, "proj", &proj));
  ASSERT_TRUE(db->move_messages_local({"m1"}, "arc", &arc));
  auto row = [&] {
    return pm_test::sql_text(*db, "SELECT folder_id || ':' || imap_uid FROM messages WHERE id = 'm1'");
  };
  const std::vector<std::pair<ServerOpDone, std::string>> answers = {
      {{0, "arc", 40, 7}, "m1:move@arc:40 m1:move@?:0 "},
      {{0, "proj", 8, 9}, "m1:move@proj:8 "},
      {{0, "arc", 41, 7}, ""},
  };
  for (auto [done, left] : answers) {
    SCOPED_TRACE(done.uid);
    done.seq = seq_of("m1");
    const std::string before = row();
    ASSERT_TRUE(db->complete_server_ops({done}));
    EXPECT_EQ(ops(), left);
    if (!left.empty()) {
      EXPECT_EQ(row(), before) << "a UID the message no longer has";
    }
  }
  EXPECT_EQ(row(), "arc:41");
}

TEST_F(Kept, ASynchronisationMeanwhileNeitherUndoesAWaitingChangeNorLeavesItsUid) {
  // Read and starred here, not yet on the server: the server's copy, stored
  // again by a synchronisation, still says unread and not starred.
  auto seen = flags("+FLAGS.SILENT (\\Seen)");
  auto star = flags("+FLAGS.SILENT (\\Flagged)");
  ASSERT_TRUE(db->mark_messages_read({"m2"}, true, &seen));
  ASSERT_TRUE(db->toggle_messages_star({"m2"}, true, &star));
  UpsertMessageInput again;
  again.account_id = "a1";
  again.folder_id = "in";
  again.imap_uid = 12;
  again.uid_validity = 1;
  again.subject = "Deux";
  again.is_unread = true;
  again.is_starred = false;
  ASSERT_TRUE(db->upsert_message(again));
  EXPECT_EQ(pm_test::sql_text(*db, "SELECT is_unread || is_starred FROM messages WHERE id = 'm2'"), "01");
  // Once sent, the server's flags are the truth again.
  ASSERT_TRUE(db->complete_server_ops({{seq_of("m2"), "in", 12, 0}}));
  ASSERT_TRUE(db->complete_server_ops({{seq_of("m2"), "in", 12, 0}}));
  ASSERT_TRUE(db->upsert_message(again));
  EXPECT_EQ(pm_test::sql_text(*db, "SELECT is_unread || is_starred FROM messages WHERE id = 'm2'"), "10");

  // A move's copy a synchronisation adopted by Message-ID meanwhile may be one
  // the moves still waiting carry on elsewhere: the last answer renumbers it.
  auto arc = move_to("arc", "Archive");
  ASSERT_TRUE(db->move_messages_local({"m1"}, "arc", &arc));
  ASSERT_TRUE(pm_test::sql_exec(*db, "UPDATE messages SET imap_uid = 35 WHERE id = 'm1'"));
  ASSERT_TRUE(db->complete_server_ops({{seq_of("m1"), "arc", 40, 1}}));
  EXPECT_EQ(pm_test::sql_text(*db, "SELECT folder_id || ':' || imap_uid FROM messages WHERE id = 'm1'"), "arc:40");
}

TEST_F(Kept, ChangesMadeElsewhereLeaveAMessageWhoseChangeStillWaits) {
  // m1 was read here and m2 not: the server reports both unread, and both gone.
  auto seen = flags("+FLAGS.SILENT (\\Seen)");
  ASSERT_TRUE(db->mark_messages_read({"m1"}, true, &seen));
  ASSERT_TRUE(pm_test::sql_exec(*db, "UPDATE messages SET is_unread = 0 WHERE id = 'm2'"));
  std::vector<ServerFlags> reported(2);
  reported[0].uid = 11;
  reported[0].is_unread = true;
  reported[1].uid = 12;
  reported[1].is_unread = true;
  EXPECT_EQ(db->apply_server_flags("in", 1, reported).value(), 1u);
  EXPECT_EQ(pm_test::sql_text(*db, "SELECT group_concat(id || ':' || is_unread) FROM messages WHERE id IN ('m1', 'm2')"),
            "m1:0,m2:1");
  EXPECT_EQ(db->remove_expunged_messages("in", 1, {11, 12}).value(), 1u);
  EXPECT_EQ(pm_test::sql_text(*db, "SELECT group_concat(id) FROM messages WHERE id IN ('m1', 'm2')"), "m1");
}

TEST_F(Kept, AMoveNobodyKnowsTheOutcomeOfDropsTheMessagesLaterOperations) {
  // Without forget_row the row stays where the user put it (the message is
  // gone on the server, or an account or folder went); with it (a copy that
  // could not be told apart) the row waiting under its provisional UID goes,
  // and the synchronisation brings back the server's copy.
  for (bool forget : {false, true}) {
    SCOPED_TRACE(forget);
    ASSERT_TRUE(pm_test::sql_exec(*db, "DELETE FROM messages WHERE id = 'm1'"));
    pm_test::seed_message(*db, "m1", "a1", "in", 11, "Un");
    auto arc = move_to("arc", "Archive");
    auto proj = move_to("proj", "Projets");
    ASSERT_TRUE(db->move_messages_local({"m1"}, "arc", &arc));
    ASSERT_TRUE(db->move_messages_local({"m1"}, "proj", &proj));
    EXPECT_EQ(ops(), "m1:move@in:11 m1:move@?:0 ");
    ASSERT_TRUE(db->complete_server_ops({{seq_of("m1"), std::nullopt, 0, 0, forget}}));
    EXPECT_EQ(ops(), "");
    EXPECT_EQ(pm_test::sql_text(*db, "SELECT coalesce(group_concat(folder_id), '') FROM messages WHERE id = 'm1'"),
              forget ? "" : "proj");
    EXPECT_EQ(pm_test::sql_int(*db, "SELECT total_count FROM folders WHERE id = 'proj'"), forget ? 0 : 1);
  }
}

TEST_F(Kept, DeferralCountsAttemptsAndOnlyDueAccountsAreListed) {
  auto seen = flags("+FLAGS.SILENT (\\Seen)");
  ASSERT_TRUE(db->mark_messages_read({"m1"}, true, &seen));
  EXPECT_EQ(db->accounts_with_due_server_ops(0).value(), std::vector<std::string>{"a1"});
  ASSERT_TRUE(db->defer_server_ops({seq_of("m1")}, 500, "Connexion refusee"));
  EXPECT_TRUE(db->accounts_with_due_server_ops(499).value().empty());
  EXPECT_EQ(db->accounts_with_due_server_ops(500).value(), std::vector<std::string>{"a1"});
  auto list = db->list_server_ops("a1").value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].attempts, 1);
  // UIDNEXT is recorded once: a second attempt must not hide the first one's copies.
  ASSERT_TRUE(db->note_server_move_sending({list[0].seq}, 30));
  ASSERT_TRUE(db->note_server_move_sending({list[0].seq}, 35));
  EXPECT_EQ(db->list_server_ops("a1").value()[0].target_uidnext, 30u);
}

TEST_F(Kept, AChangeAndItsOperationsAreWrittenTogetherOrNotAtAll) {
  // A move into a folder that does not exist fails on its foreign key after
  // the first message's operation was written: neither stays.
  auto nowhere = move_to("nowhere", "Nowhere");
  EXPECT_FALSE(db->move_messages_local({"m1", "m2"}, "nowhere", &nowhere));
  EXPECT_EQ(ops(), "");
  EXPECT_EQ(pm_test::sql_text(*db, "SELECT group_concat(folder_id) FROM messages WHERE id IN ('m1', 'm2')"), "in,in");
  // Deleted for good: the operation outlives the row it repeats.
  ServerOpRequest del{"delete", "", "", "", false};
  ASSERT_TRUE(db->delete_messages_permanent({"m2"}, &del));
  EXPECT_EQ(ops(), "m2:delete@in:12 ");
  // Removing the account takes its operations with it.
  ASSERT_TRUE(db->remove_account("a1"));
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT count(*) FROM server_ops"), 0);
}
