// Message state changes: read state, star, permanent deletion, local moves with
// provisional UIDs, the rolling-cache prune, the sorting hand-off state and the
// remote-image HTML, with their server targets and counter recounts.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mail_v2/db/mail_db.hpp"
#include "support/mail_store.hpp"
#include "support/temp_dir.hpp"

using namespace mail_v2::db;

namespace {

using Ids = std::vector<std::string>;

// Negative UIDs such as m3's are provisional: they are local placeholders the server does not
// know. The seeded messages start unread, which the expected counters below build on.
struct State : ::testing::Test {
  pm_test::TempDir dir;
  std::shared_ptr<MailDb> db = pm_test::open_store(dir.file("mail.sqlite3"));

  void SetUp() override {
    pm_test::seed_account(*db, "a1", "ann@example.ch");
    pm_test::seed_folder(*db, "in", "a1", "INBOX", "inbox");
    pm_test::seed_folder(*db, "arc", "a1", "Archive", "archive");
    pm_test::seed_folder(*db, "dr", "a1", "Drafts", "drafts");
    pm_test::seed_message(*db, "m1", "a1", "in", 11, "Un");
    pm_test::seed_message(*db, "m2", "a1", "in", 12, "Deux");
    pm_test::seed_message(*db, "m3", "a1", "arc", -3, "Trois");
  }

  std::string col(const std::string& id, const std::string& column) {
    return pm_test::sql_text(*db, "SELECT " + column + " FROM messages WHERE id = '" + id + "'");
  }
  // Gives the stored counters as "unread/total", so a stale value shows up as such.
  std::string counts(const std::string& folder) {
    return pm_test::sql_text(*db, "SELECT unread_count || '/' || total_count FROM folders WHERE id = '" + folder + "'");
  }
  // Writes each target as message:account/folder/uid followed by a space, which keeps their order
  // visible and explains the trailing space in the expected texts.
  static std::string show(const std::vector<ServerTarget>& targets) {
    std::string out;
    for (const auto& t : targets) out += t.message_id + ":" + t.account_id + "/" + t.folder_id + "/" + std::to_string(t.uid) + " ";
    return out;
  }
};

}  // namespace

TEST_F(State, MarkReadAnswersTargetsInOrderAndRecounts) {
  // Targets follow the order of the given ids, not that of the table, and the unknown id is
  // skipped without an error. m3 has the provisional UID -3, so its target carries 0.
  auto r = db->mark_messages_read({"m3", "missing", "m1"}, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(show(*r), "m3:a1/arc/0 m1:a1/in/11 ");
  EXPECT_EQ(col("m3", "is_unread"), "0");
  EXPECT_EQ(col("m1", "is_unread"), "0");
  EXPECT_EQ(col("m2", "is_unread"), "1");
  // One of two inbox messages is now read. Both folders touched by the call are recounted, not
  // just the first.
  EXPECT_EQ(counts("in"), "1/2");
  EXPECT_EQ(counts("arc"), "0/1");

  ASSERT_TRUE(db->mark_messages_read({"m1", "m3"}, false));
  EXPECT_EQ(counts("in"), "2/2");
  EXPECT_EQ(counts("arc"), "1/1");
}

TEST_F(State, StarSetsTheGivenValueOnEveryMessage) {
  ASSERT_TRUE(pm_test::sql_exec(*db, "UPDATE messages SET is_starred = 1 WHERE id = 'm1'"));
  // The value is set, not flipped: m1 is already starred and stays so, which makes two starred
  // messages.
  auto r = db->toggle_messages_star({"m1", "m2", "nope"}, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(show(*r), "m1:a1/in/11 m2:a1/in/12 ");
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT COUNT(*) FROM messages WHERE is_starred = 1"), 2);
  ASSERT_TRUE(db->toggle_messages_star({"m1"}, false));
  EXPECT_EQ(col("m1", "is_starred"), "0");
}

TEST_F(State, MovesGetDecreasingProvisionalUidsPerFolder) {
  // Into a folder whose lowest provisional UID is -5.
  pm_test::seed_message(*db, "p5", "a1", "arc", -5, "Cinq");
  auto r = db->move_messages_local({"m1", "ghost", "m2"}, "arc");
  ASSERT_TRUE(r) << r.error();
  // Targets describe where each message was before the move, since that is where the server still
  // has it.
  EXPECT_EQ(show(*r), "m1:a1/in/11 m2:a1/in/12 ");
  // Numbering goes on below the folder's lowest UID, -5, so m1 gets -6 and m2 -7. The unknown id
  // between them uses up no number.
  EXPECT_EQ(col("m1", "folder_id || imap_uid || '/' || uid_validity"), "arc-6/1");
  EXPECT_EQ(col("m2", "folder_id || imap_uid"), "arc-7");
  EXPECT_EQ(counts("in"), "0/0");
  EXPECT_EQ(counts("arc"), "4/4");

  // Back into a folder without provisional UIDs: -1, -2; the targets carry the
  // source folder and 0 for a provisional UID.
  r = db->move_messages_local({"m3", "m1"}, "in");
  ASSERT_TRUE(r);
  EXPECT_EQ(show(*r), "m3:a1/arc/0 m1:a1/arc/0 ");
  // The inbox was emptied by the first move, so its numbering starts again at -1.
  EXPECT_EQ(col("m3", "imap_uid"), "-1");
  EXPECT_EQ(col("m1", "imap_uid"), "-2");

  // Into the folder it is already in: a new provisional UID there.
  r = db->move_messages_local({"m3"}, "in");
  ASSERT_TRUE(r);
  EXPECT_EQ(col("m3", "folder_id || imap_uid"), "in-3");

  // A target folder that does not exist fails on the first message found; the
  // earlier ids of the list are not undone.
  auto bad = db->move_messages_local({"missing", "m2"}, "no-folder");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(col("m2", "folder_id"), "arc");
  EXPECT_TRUE(pm_test::fts_integrity(*db));
}

TEST_F(State, PermanentDeletionRemovesMessagesAndLocalDrafts) {
  // d1 answers m1 and is itself on the list to delete. d2 has no link to either and must survive.
  ASSERT_TRUE(pm_test::sql_exec(
      *db,
      "INSERT INTO attachments (id, message_id, part_id, filename, mime_type, created_at) VALUES ('x', 'm1', '2', "
      "'a.pdf', 'application/pdf', 1);"
      "INSERT INTO drafts (id, account_id, reply_to_message_id, auto_saved_at, created_at, updated_at) VALUES "
      "('d1', 'a1', 'm1', 1, 1, 1), ('d2', 'a1', NULL, 1, 1, 1)"));
  // The list may mix ids of messages and of local drafts. d1 is deleted too but yields no server
  // target, and the unknown id is ignored.
  auto r = db->delete_messages_permanent({"m1", "d1", "gone"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(show(*r), "m1:a1/in/11 ");
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT COUNT(*) FROM messages"), 2);
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT COUNT(*) FROM attachments"), 0);
  EXPECT_EQ(pm_test::sql_text(*db, "SELECT group_concat(id) FROM drafts"), "d2");
  EXPECT_EQ(counts("in"), "1/1");
  // d2 is what remains in the drafts folder: local drafts add to the total but not to the unread
  // count.
  EXPECT_EQ(counts("dr"), "0/1");
  EXPECT_TRUE(pm_test::fts_integrity(*db));
}

TEST_F(State, PruneKeepsTheCutoffSecondPinnedStarredAndDrafts) {
  const std::int64_t now = 1'800'000'000;
  // Times are in seconds, so 90 days are 7,776,000 and the cutoff is 1,792,224,000.
  const std::int64_t cutoff = now - 90 * 86400;
  ASSERT_TRUE(pm_test::sql_exec(*db, "DELETE FROM messages"));
  // "extra" is a SET clause applied after seeding, empty for none. "kept" says whether the row
  // must outlive the prune.
  struct Row {
    const char* id;
    const char* folder;
    std::int64_t received;
    const char* extra;
    bool kept;
  };
  // The first two rows differ by one second and fix the limit as strictly before the cutoff. The
  // next three are old enough to go but protected by star, pin or drafts folder. The archive gives
  // no protection by itself.
  const Row rows[] = {
      {"old", "in", cutoff - 1, "", false},
      {"at-cutoff", "in", cutoff, "", true},
      {"starred", "in", cutoff - 100, "is_starred = 1", true},
      {"pinned", "arc", cutoff - 100, "is_pinned = 1", true},
      {"draft-folder", "dr", cutoff - 100, "", true},
      {"old-archive", "arc", 5, "", false},
  };
  std::int64_t uid = 1;
  for (const auto& r : rows) {
    pm_test::seed_message(*db, r.id, "a1", r.folder, uid++, r.id, "", r.received);
    if (*r.extra) {
      ASSERT_TRUE(pm_test::sql_exec(*db, std::string("UPDATE messages SET ") + r.extra + " WHERE id = '" + r.id + "'"));
    }
  }
  ASSERT_TRUE(pm_test::sql_exec(*db, "INSERT INTO drafts (id, account_id, auto_saved_at, created_at, updated_at) "
                                     "VALUES ('d', 'a1', 1, 1, 1)"));
  auto n = db->prune_rolling_cache(now, 90);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2u);
  for (const auto& r : rows)
    EXPECT_EQ(pm_test::sql_int(*db, std::string("SELECT COUNT(*) FROM messages WHERE id = '") + r.id + "'"), r.kept ? 1 : 0)
        << r.id;
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT COUNT(*) FROM drafts"), 1);
  EXPECT_EQ(counts("in"), "2/2");

  // Nothing to delete: no recount (stale counters stay stale).
  ASSERT_TRUE(pm_test::sql_exec(*db, "UPDATE folders SET total_count = 99"));
  EXPECT_EQ(*db->prune_rolling_cache(now, 90), 0u);
  EXPECT_EQ(counts("in"), "2/99");

  // days 0 prunes everything unprotected received before now; a cutoff below the
  // smallest time saturates instead of wrapping.
  EXPECT_EQ(*db->prune_rolling_cache(std::numeric_limits<std::int64_t>::min() + 5, 1), 0u);
  // With 0 days the cutoff equals the given time, here one second after at-cutoff was received, so
  // that row goes. The other three stay protected.
  EXPECT_EQ(*db->prune_rolling_cache(cutoff + 1, 0), 1u);
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT COUNT(*) FROM messages WHERE id = 'at-cutoff'"), 0);
  EXPECT_TRUE(pm_test::fts_integrity(*db));
}

// A prune of many rows works in several transactions (with the log copied
// back meanwhile by a connection of its own): exactly the rows of the
// one-statement rule go, the counters are recounted once at the end, and
// another thread's store calls get through while it runs.
TEST_F(State, PruneInStepsDeletesTheSameRowsAndLetsOtherCallsIn) {
  const std::int64_t now = 1'800'000'000;
  const std::int64_t cutoff = now - 86400;
  ASSERT_TRUE(pm_test::sql_exec(*db, "DELETE FROM messages"));
  // Spreads 3000 messages over the three folders. Received times rise by a second per row, so rows
  // 1 to 1499 are before the cutoff and row 1500 sits exactly on it. Every 7th is starred and
  // every 11th pinned. The random text makes each row about 3 KB, which gives the prune real
  // volume to write.
  ASSERT_TRUE(pm_test::sql_exec(
      *db,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO messages (id, account_id, folder_id, imap_uid, uid_validity, thread_id, subject, body_text, "
      "received_at, is_unread, is_starred, is_pinned, created_at, updated_at) "
      "SELECT 'p' || i, 'a1', CASE i % 3 WHEN 0 THEN 'in' WHEN 1 THEN 'arc' ELSE 'dr' END, i, 1, 'th-' || i, "
      "'sujet ' || i, 'texte du message ' || i || ' ' || hex(randomblob(1500)), " + std::to_string(cutoff) +
          " - 1500 + i, i % 2, "
      "i % 7 = 0, i % 11 = 0, 1, 1 FROM n"));
  // States the prune's rule again as a single condition, independent of how the store splits the
  // work. It matches 778 rows here: 999 old ones outside the drafts folder, less those starred or
  // pinned.
  const std::string doomed = "FROM messages WHERE received_at < " + std::to_string(cutoff) +
                             " AND is_pinned = 0 AND is_starred = 0 AND folder_id <> 'dr'";
  const std::int64_t expected = pm_test::sql_int(*db, "SELECT COUNT(*) " + doomed);
  ASSERT_GT(expected, 600);
  // Records the survivors before the prune, so that the result can be compared row by row and not
  // just by number.
  ASSERT_TRUE(pm_test::sql_exec(*db, "CREATE TABLE kept AS SELECT id FROM messages WHERE id NOT IN (SELECT id " +
                                         doomed + ")"));

  std::atomic<bool> looping{false}, started{false}, done{false};
  std::atomic<int> calls_during{0};
  std::thread other([&] {
    while (!done.load()) {
      // Read before the call, so a call that began before the prune was announced is not counted.
      // The check of "done" after it leaves out calls that ended too late.
      const bool after_start = started.load();
      if (db->get_attachment("none") && after_start && !done.load()) ++calls_during;
      looping = true;
    }
  });
  while (!looping.load()) std::this_thread::yield();
  started = true;
  auto n = db->prune_rolling_cache(now, 1);
  // The thread must be told to stop and joined before any ASSERT can leave the test: destroying a
  // std::thread that is still joinable ends the program.
  done = true;
  other.join();
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(static_cast<std::int64_t>(*n), expected);
  // Every remaining message is on the list of survivors. The next check compares the sizes, so
  // together they prove that both sets are the same.
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT COUNT(*) FROM messages m JOIN kept k ON k.id = m.id"),
            pm_test::sql_int(*db, "SELECT COUNT(*) FROM messages"));
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT COUNT(*) FROM kept"), pm_test::sql_int(*db, "SELECT COUNT(*) FROM messages"));
  EXPECT_EQ(counts("in"), pm_test::sql_text(*db, "SELECT SUM(is_unread) || '/' || COUNT(*) FROM messages "
                                                 "WHERE folder_id = 'in'"));
  EXPECT_GT(calls_during.load(), 0);
  // The prune changes this connection setting while it runs and must put it back. 1000 pages is
  // SQLite's default.
  EXPECT_EQ(pm_test::sql_int(*db, "PRAGMA wal_autocheckpoint"), 1000) << "SQLite's own checkpoints are back";
  EXPECT_TRUE(pm_test::fts_integrity(*db));
}

TEST_F(State, KestoStatusAndRemoteImageHtml) {
  ASSERT_TRUE(db->set_message_kesto_status("m1", "queued", std::string("doc-1")));
  // Leaving out the document id clears the one stored before, so a caller who wants to keep it
  // must pass it again.
  ASSERT_TRUE(db->set_message_kesto_status("m1", "classified", std::nullopt));
  EXPECT_EQ(col("m1", "kesto_status || '/' || coalesce(kesto_document_id, 'null')"), "classified/null");
  auto bad = db->set_message_kesto_status("m1", "done", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("CHECK constraint failed"), std::string::npos) << bad.error();
  // An unknown message is not an error, and the same holds for the HTML update below.
  EXPECT_TRUE(db->set_message_kesto_status("nope", "queued", std::nullopt));

  // The HTML and the permission flag are written by the same call, so each update replaces both.
  // The second one takes the permission back.
  ASSERT_TRUE(db->update_message_html_remote_images("m2", "<img src=\"data:image/png;base64,AA\">", true));
  EXPECT_EQ(col("m2", "remote_images_allowed || body_html_sanitized"), "1<img src=\"data:image/png;base64,AA\">");
  ASSERT_TRUE(db->update_message_html_remote_images("m2", "<p></p>", false));
  EXPECT_EQ(col("m2", "remote_images_allowed"), "0");
  EXPECT_TRUE(db->update_message_html_remote_images("nope", "x", true));
}

namespace {

// Counts the message rows a bulk change writes, from inside its transaction,
// and makes each row outlast a step's time budget, so every step holds one row.
struct RowCounter {
  std::atomic<int> rows{0};
  // Static because SQLite takes a plain C function pointer. It hands back the pointer given at
  // registration as the first argument, which leads to the counter.
  static void on_change(void* self, int, const char*, const char* table, sqlite3_int64) {
    // The hook fires for the connection's other tables too, such as folders during a recount, and
    // those rows must not be counted.
    if (std::string_view(table) != "messages") return;
    // Counted before the sleep, so the other thread sees the row as written while its step is
    // still running.
    static_cast<RowCounter*>(self)->rows.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(12));
  }
};

}  // namespace

// A bulk change of many messages lets other calls in between its short
// transactions: a call that starts after the change wrote its first row ends
// before it wrote its last. Every message is changed all the same, with its
// server target in order.
TEST_F(State, BulkChangesLetOtherCallsInBetweenTheirSteps) {
  // The delete check below has 30 written out in its SQL, so the two must be changed together.
  constexpr int kCount = 30;
  struct Case {
    const char* name;
    std::function<DbResult<std::vector<ServerTarget>>(MailDb&, const Ids&)> run;
    const char* check;  // rows of the bulk ids that show the change
  };
  // Each check yields 30 when every message was changed. The move also requires negative UIDs, and
  // the delete subtracts the rows left over, so 30 - 0 passes.
  const Case cases[] = {
      {"mark read", [](MailDb& d, const Ids& ids) { return d.mark_messages_read(ids, true); },
       "SELECT COUNT(*) FROM messages WHERE id LIKE 'b%' AND is_unread = 0"},
      {"star", [](MailDb& d, const Ids& ids) { return d.toggle_messages_star(ids, true); },
       "SELECT COUNT(*) FROM messages WHERE id LIKE 'b%' AND is_starred = 1"},
      {"move", [](MailDb& d, const Ids& ids) { return d.move_messages_local(ids, "arc"); },
       "SELECT COUNT(*) FROM messages WHERE id LIKE 'b%' AND folder_id = 'arc' AND imap_uid < 0"},
      {"delete", [](MailDb& d, const Ids& ids) { return d.delete_messages_permanent(ids); },
       "SELECT 30 - COUNT(*) FROM messages WHERE id LIKE 'b%'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The star and move cases leave their messages behind, so each case starts by clearing them.
    // This runs before the hook is set and so adds nothing to the count.
    ASSERT_TRUE(pm_test::sql_exec(*db, "DELETE FROM messages WHERE id LIKE 'b%'"));
    Ids ids;
    std::string expected;
    for (int i = 1; i <= kCount; ++i) {
      ids.push_back("b" + std::to_string(i));
      pm_test::seed_message(*db, ids.back(), "a1", "in", 100 + i, "Lot " + std::to_string(i));
      // UIDs run from 101 to 130. All four changes are expected to give the same targets, as the
      // move and the delete also report the place the message had before.
      expected += ids.back() + ":a1/in/" + std::to_string(100 + i) + " ";
    }
    RowCounter counter;
    {
      // The hook belongs to the store's connection, so it is set while holding its lock. The block
      // ends before the change starts, since the change and the other thread both need that lock.
      auto lock = db->lock_conn();
      ASSERT_TRUE(lock);
      sqlite3_update_hook(lock->raw(), &RowCounter::on_change, &counter);
    }
    std::atomic<bool> done{false};
    std::atomic<int> calls_between{0};
    std::thread other([&] {
      while (!done.load()) {
        // Read before the call: at least one row written by then and fewer than 30 afterwards
        // means that the whole call fell between the first and the last row.
        const int before = counter.rows.load();
        if (db->get_attachment("none") && before >= 1 && counter.rows.load() < kCount) ++calls_between;
        std::this_thread::yield();
      }
    });
    auto r = c.run(*db, ids);
    done = true;
    other.join();
    {
      // The hook points at a counter that lives only for this round of the loop, so it has to be
      // removed first. The check of the result waits until after this, because a failing ASSERT
      // would leave the test with the hook still set.
      auto lock = db->lock_conn();
      ASSERT_TRUE(lock);
      sqlite3_update_hook(lock->raw(), nullptr, nullptr);
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(show(*r), expected);
    EXPECT_EQ(pm_test::sql_int(*db, c.check), kCount);
    EXPECT_GT(calls_between.load(), 0) << "the change held the store from its first row to its last";
  }
  EXPECT_EQ(pm_test::sql_int(*db, "PRAGMA wal_autocheckpoint"), 1000) << "SQLite's own checkpoints are back";
  EXPECT_TRUE(pm_test::fts_integrity(*db));
}
