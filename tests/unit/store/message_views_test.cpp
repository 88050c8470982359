/*
 * Checks what the mail store hands back for message lists, single messages, attachments and
 * threads, by writing known rows to a temporary database and reading them through MailDb. The
 * fixture opens a fresh store per test and seeds two accounts with the same three folders. Tests
 * then add rows with the seed helpers or raw SQL, and read lists mostly through ids(), which
 * reduces a page to its ids so that content and order are compared together. The last test takes
 * its expected pages from a plain SQL query over the same rows instead of a handwritten list.
 */
#include <gtest/gtest.h>

#include <string>

#include "mail_v2/db/mail_db.hpp"
#include "support/mail_store.hpp"
#include "support/temp_dir.hpp"

using mail_v2::db::MailDb;

namespace {

// Folder ids are built as account, dash, role, for example "a1-inbox" or "a2-drafts". The tests
// and their SQL rely on that spelling, so changing it in SetUp breaks them.
class MessageViews : public testing::Test {
 protected:
  void SetUp() override {
    db_ = pm_test::open_store(tmp_.path() + "/mail.sqlite3");
    for (const char* acc : {"a1", "a2"}) {
      pm_test::seed_account(*db_, acc, std::string(acc) + "@example.test");
      for (const char* use : {"inbox", "sent", "drafts"})
        pm_test::seed_folder(*db_, std::string(acc) + "-" + use, acc, use, use);
    }
  }
  // Besides returning the ids in list order, this checks on each call that `total` equals the
  // number of items on the page, not the number of matches across pages. A failed query is
  // recorded as a test failure and gives an empty vector, so a caller that expects no ids still
  // fails.
  std::vector<std::string> ids(std::string_view view, std::optional<std::string> account,
                               std::optional<std::string> folder, std::string_view filter = "all",
                               std::uint32_t limit = 200, std::uint32_t offset = 0) {
    auto page = db_->list_messages(view, account, folder, filter, limit, offset);
    EXPECT_TRUE(page.ok()) << page.error();
    std::vector<std::string> out;
    if (!page) return out;
    EXPECT_EQ(page->total, page->items.size());
    for (const auto& s : page->items) out.push_back(s.id);
    return out;
  }
  // The values are pasted between single quotes, so an argument must not contain one. `updated`
  // fills both auto_saved_at and updated_at, while created_at stays 1. ASSERT_TRUE leaves only
  // this helper, not the calling test.
  void draft(const std::string& id, const std::string& account, const std::string& subject,
             const std::string& body, std::int64_t updated, const std::string& attachments = "[]") {
    ASSERT_TRUE(pm_test::sql_exec(*db_, "INSERT INTO drafts(id, account_id, subject, body_text, attachments_json, "
                                        "auto_saved_at, created_at, updated_at) VALUES ('" +
                                            id + "','" + account + "','" + subject + "','" + body + "','" +
                                            attachments + "'," + std::to_string(updated) + ",1," +
                                            std::to_string(updated) + ")"));
  }
  // Declared before db_ because members are destroyed in reverse order: the store is released
  // before the directory holding its file.
  pm_test::TempDir tmp_;
  std::shared_ptr<MailDb> db_;
};

using V = std::vector<std::string>;

}  // namespace

TEST_F(MessageViews, ViewsFiltersOrderAndLimits) {
  pm_test::seed_message(*db_, "m1", "a1", "a1-inbox", 1, "un", "", 100);
  pm_test::seed_message(*db_, "m2", "a2", "a2-inbox", 1, "deux", "", 200);
  pm_test::seed_message(*db_, "m3", "a1", "a1-sent", 2, "trois", "", 300);
  pm_test::seed_message(*db_, "m4", "a1", "a1-inbox", -3, "quatre", "", 200);  // same second as m2
  // m3 is the only starred and only read message, and m1 below the only one with attachments, so
  // each filter has a distinct answer in the table.
  ASSERT_TRUE(pm_test::sql_exec(*db_, "UPDATE messages SET is_starred = 1, is_unread = 0 WHERE id = 'm3'"));
  ASSERT_TRUE(pm_test::sql_exec(*db_, "UPDATE messages SET has_attachments = 1 WHERE id = 'm1'"));

  // Each row is one request with its full expected order. m3 is the newest but sits in a sent
  // folder, so it shows up only where a view reaches beyond inboxes, as "folder" without an id
  // does.
  struct Case {
    const char* view;
    std::optional<std::string> account, folder;
    const char* filter;
    V expect;
  } cases[] = {
      {"unified", std::nullopt, std::nullopt, "all", {"m4", "m2", "m1"}},  // same second: greater id first
      {"inbox", std::nullopt, std::nullopt, "all", {"m4", "m2", "m1"}},    // unknown view reads as unified
      {"account", "a1", std::nullopt, "all", {"m4", "m1"}},
      {"account", std::nullopt, std::nullopt, "all", {"m4", "m2", "m1"}},
      {"sent", "a2", std::nullopt, "all", {"m3"}},  // the account id only restricts "account"
      {"folder", std::nullopt, "a1-sent", "all", {"m3"}},
      {"folder", std::nullopt, std::nullopt, "all", {"m3", "m4", "m2", "m1"}},
      {"starred", std::nullopt, std::nullopt, "all", {"m3"}},
      {"unified", std::nullopt, std::nullopt, "attachments", {"m1"}},
      {"folder", std::nullopt, std::nullopt, "unread", {"m4", "m2", "m1"}},
      {"folder", std::nullopt, std::nullopt, "starred", {"m3"}},
      {"Unified", std::nullopt, std::nullopt, "whatever", {"m4", "m2", "m1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.view, c.account, c.folder, c.filter), c.expect) << c.view;

  EXPECT_EQ(ids("unified", std::nullopt, std::nullopt, "all", 0), V({"m4"})) << "limit 0 reads as 1";
  // The full list is m4, m2, m1; skipping one leaves m2 and m1.
  EXPECT_EQ(ids("unified", std::nullopt, std::nullopt, "all", 2, 1), V({"m2", "m1"}));
  auto page = db_->list_messages("unified", std::nullopt, std::nullopt, "all", 200, 0);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->items[0].imap_uid, 0u) << "a provisional negative UID shows as 0";

  // More than 500 messages: a limit of 10,000 gives 500.
  ASSERT_TRUE(pm_test::sql_exec(*db_,
                                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 520) "
                                "INSERT INTO messages(id, account_id, folder_id, imap_uid, uid_validity, thread_id, "
                                "subject, body_text, received_at, created_at, updated_at) "
                                "SELECT 'bulk-' || i, 'a2', 'a2-inbox', 100 + i, 1, 'th-bulk-' || i, 's', '', 50, 1, 1 "
                                "FROM n"));
  // The inboxes now hold 520 bulk messages plus m1, m2 and m4, 523 in all, so 500 comes from the
  // cap and not from running out of rows.
  EXPECT_EQ(ids("unified", std::nullopt, std::nullopt, "all", 10000).size(), 500u);
}

TEST_F(MessageViews, DraftsViewStartsWithLocalDraftsOnTheFirstPageOnly) {
  // Received at 500, later than both local drafts (10 and 20), so its last place below shows that
  // local drafts go first whatever the times.
  pm_test::seed_message(*db_, "srv", "a2", "a2-drafts", 9, "au serveur", "", 500);
  ASSERT_TRUE(pm_test::sql_exec(*db_, "UPDATE messages SET has_attachments = 1 WHERE id = 'srv'"));
  // The flag set above and this row are separate data: the list filter is tested on the flag, the
  // detail on the row.
  ASSERT_TRUE(pm_test::sql_exec(*db_, "INSERT INTO attachments(id, message_id, part_id, filename, mime_type, "
                                      "size_bytes, created_at) VALUES ('att', 'srv', '2', 'a.pdf', "
                                      "'application/pdf', 10, 1)"));
  draft("d-old", "a1", "", std::string(200, 'x'), 10);
  draft("d-new", "a2", "Objet", "corps", 20,
        R"([{"id":"x","message_id":"","part_id":"","content_id":null,"filename":"f.txt","mime_type":"text/plain",)"
        R"("size_bytes":1,"is_inline":false,"sha256_hex":null,"local_blob_relpath":null,"is_downloaded":false,)"
        R"("local_path":null}])");

  // The account is "a1", yet d-new and srv of a2 are listed: this view does not restrict by
  // account. Local drafts are ordered among themselves by newest update.
  EXPECT_EQ(ids("drafts", "a1", std::nullopt), V({"d-new", "d-old", "srv"}));
  EXPECT_EQ(ids("drafts", std::nullopt, std::nullopt, "all", 200, 1), V{}) << "offset skips messages, no draft";
  // Local drafts drop out under "unread" and "starred", but under "attachments" a draft stays if
  // its JSON list has an entry: d-new has one, d-old has "[]".
  EXPECT_EQ(ids("drafts", std::nullopt, std::nullopt, "unread"), V({"srv"}));
  EXPECT_EQ(ids("drafts", std::nullopt, std::nullopt, "starred"), V{});
  EXPECT_EQ(ids("drafts", std::nullopt, std::nullopt, "attachments"), V({"d-new", "srv"}));
  // Limit 0 counts as 1, which srv uses up; the two drafts are added to it, giving three.
  EXPECT_EQ(ids("drafts", std::nullopt, std::nullopt, "all", 0), V({"d-new", "d-old", "srv"}))
      << "local drafts come on top of the limit";

  auto page = db_->list_messages("drafts", std::nullopt, std::nullopt, "all", 200, 0);
  ASSERT_TRUE(page.ok());
  const auto& old = page->items[1];
  EXPECT_EQ(old.subject, "(Brouillon sans objet)");
  // The body is 200 characters long and the snippet is cut at 160.
  EXPECT_EQ(old.snippet.size(), 160u);
  EXPECT_TRUE(old.is_draft && old.is_pinned);
  EXPECT_EQ(old.draft_id, std::optional<std::string>("d-old"));
  EXPECT_EQ(old.from_email, "a1@example.test");
  EXPECT_TRUE(page->items[0].has_attachments);
  EXPECT_TRUE(page->items[2].attachments.empty()) << "messages of a drafts folder keep an empty list in lists";

  // A local draft's id works here just like a message id.
  auto detail = db_->get_message_detail("d-old");
  ASSERT_TRUE(detail.ok() && detail->has_value());
  EXPECT_EQ((*detail)->subject, "") << "the placeholder is only for lists";
  EXPECT_TRUE((*detail)->body_fetched);
  auto srv = db_->get_message_detail("srv");
  ASSERT_TRUE(srv.ok() && srv->has_value());
  ASSERT_EQ((*srv)->attachments.size(), 1u) << "its detail lists its attachments";
  EXPECT_EQ((*srv)->attachments[0].filename, "a.pdf");
  // An unknown id is not an error: the result is ok and holds an empty optional.
  auto none = db_->get_message_detail("nothing");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(db_->get_attachment("att")->has_value());
  EXPECT_FALSE(db_->get_attachment("nope")->has_value());
}

TEST_F(MessageViews, ThreadsAreOldestFirstAndBadJsonReadsEmpty) {
  pm_test::seed_message(*db_, "b", "a1", "a1-inbox", 1, "re", "", 100);
  pm_test::seed_message(*db_, "a", "a2", "a2-sent", 2, "re", "", 100);
  pm_test::seed_message(*db_, "c", "a1", "a1-inbox", 3, "re", "", 50);
  // Without a WHERE clause this joins all three messages, from two accounts, into one thread and
  // gives them unparsable recipients.
  ASSERT_TRUE(pm_test::sql_exec(*db_, "UPDATE messages SET thread_id = 'th-x', to_json = 'pas du json'"));
  auto t = db_->get_thread("th-x");
  ASSERT_TRUE(t.ok()) << t.error();
  ASSERT_EQ(t->size(), 3u);
  // Threads run opposite to lists, both in time and in the tie break: c at 50, then a and b at
  // 100.
  EXPECT_EQ((*t)[0].id, "c");
  EXPECT_EQ((*t)[1].id, "a") << "same second: smaller id first";
  EXPECT_EQ((*t)[2].id, "b");
  EXPECT_EQ((*t)[0].thread_count, 3);
  EXPECT_TRUE((*t)[0].to.empty());
  EXPECT_TRUE(db_->get_thread("th-none")->empty());
}

// Pages of every view and filter, with many messages of the same second spread
// over several folders and accounts, against the same request written as one
// plain query.
TEST_F(MessageViews, PagesFollowTheListOrderAcrossFolders) {
  pm_test::seed_folder(*db_, "a2-custom", "a2", "Projets", "custom");
  // Since 37 and 120 share no factor, the 120 ids are unique but out of insertion order: i = 1
  // gives k037, i = 4 gives k028. Only seven timestamps exist, so most places are settled by id.
  // Multiples of 11 go to a1 even in a folder of a2: i = 55 lands in a2-inbox, and the a1 account
  // view must still list it, because the account is read from the message.
  ASSERT_TRUE(pm_test::sql_exec(
      *db_,
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 119) "
      "INSERT INTO messages(id, account_id, folder_id, imap_uid, uid_validity, thread_id, subject, body_text, "
      "received_at, is_unread, is_starred, has_attachments, created_at, updated_at) "
      "SELECT 'k' || printf('%03d', (i * 37) % 120), "
      "CASE WHEN i % 11 = 0 THEN 'a1' WHEN i % 6 IN (1, 4, 5) THEN 'a2' ELSE 'a1' END, "
      "CASE i % 6 WHEN 0 THEN 'a1-inbox' WHEN 1 THEN 'a2-inbox' WHEN 2 THEN 'a1-sent' WHEN 3 THEN 'a1-inbox' "
      "WHEN 4 THEN 'a2-drafts' ELSE 'a2-custom' END, "
      "1000 + i, 1, 'th-' || (i % 9), 's', '', 5000 + (i % 7), i % 2, i % 3 = 0, i % 4 = 0, 1, 1 FROM n"));

  // `cond` is the SQL meaning of the view. "missing" and "trash" match no folder here and must
  // give empty pages. No local drafts are added in this test, so "drafts" is just the messages of
  // drafts folders.
  struct View {
    const char* view;
    std::optional<std::string> account, folder;
    std::string cond;
  } views[] = {
      {"unified", std::nullopt, std::nullopt, "f.special_use = 'inbox'"},
      {"account", "a1", std::nullopt, "m.account_id = 'a1' AND f.special_use = 'inbox'"},
      {"account", std::nullopt, std::nullopt, "f.special_use = 'inbox'"},
      {"folder", std::nullopt, "a1-inbox", "m.folder_id = 'a1-inbox'"},
      {"folder", std::nullopt, "missing", "0"},
      {"folder", std::nullopt, std::nullopt, "1"},
      {"starred", std::nullopt, std::nullopt, "m.is_starred = 1"},
      {"sent", std::nullopt, std::nullopt, "f.special_use = 'sent'"},
      {"drafts", std::nullopt, std::nullopt, "f.special_use = 'drafts'"},
      {"trash", std::nullopt, std::nullopt, "f.special_use = 'trash'"},
      {"autre", std::nullopt, std::nullopt, "f.special_use = 'inbox'"},
  };
  struct Filter {
    const char* name;
    const char* cond;
  } filters[] = {{"all", "1"}, {"unread", "m.is_unread = 1"}, {"starred", "m.is_starred = 1"},
                 {"attachments", "m.has_attachments = 1"}};
  // Pairs of limit and offset. With 60 inbox messages, {10, 55} ends in a short page of 5 and {3,
  // 100} lies past the end, while the unrestricted folder view still has rows there.
  const std::pair<std::uint32_t, std::uint32_t> pages[] = {{1, 0}, {5, 0}, {7, 3}, {200, 0}, {10, 55}, {3, 100}};

  for (const auto& v : views) {
    for (const auto& f : filters) {
      for (const auto& [limit, offset] : pages) {
        // group_concat gives NULL over no rows; COALESCE turns it into "", which matches `got` for
        // an empty page.
        const std::string expected = pm_test::sql_text(
            *db_, "SELECT COALESCE(group_concat(id, ','), '') FROM (SELECT m.id FROM messages m JOIN folders f ON "
                  "f.id = m.folder_id WHERE " + v.cond + " AND " + f.cond +
                      " ORDER BY m.received_at DESC, m.id DESC LIMIT " + std::to_string(limit) + " OFFSET " +
                      std::to_string(offset) + ")");
        std::string got;
        for (const auto& id : ids(v.view, v.account, v.folder, f.name, limit, offset))
          got += (got.empty() ? "" : ",") + id;
        EXPECT_EQ(got, expected) << v.view << " " << v.folder.value_or("") << " " << f.name << " " << limit << "/"
                                 << offset;
      }
    }
  }
}
