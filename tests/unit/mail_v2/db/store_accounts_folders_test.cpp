/*
 * Exercises the account and folder side of the mail store against a real SQLite file, mostly by
 * calling the store and then reading the rows back with plain SQL. A small builder fills in an
 * account record, and the fixture opens a new store per test and inserts accounts through it,
 * which also creates their default folders. The tests then follow those rows through lookup,
 * ordering, status changes, upserts, recounts, emptying and removal. Unread and total counters are
 * stored values, so a test that seeds messages has to trigger a recount before it reads them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail_v2/db/mail_db.hpp"
#include "support/mail_store.hpp"
#include "support/temp_dir.hpp"

using namespace mail_v2::db;

namespace {

// Display name, user name and IMAP host carry stray spaces on purpose, so a test can see that the
// insert trims them. Only the id and the address vary between calls, so two records can clash on
// nothing else.
NewAccountRecord account(const std::string& id, const std::string& email) {
  NewAccountRecord r;
  r.id = id;
  r.email = email;
  r.display_name = "  Ann Martin ";
  r.provider_id = "custom";
  r.auth_mode = "password";
  r.username = " ann ";
  r.imap_host = " imap.example.ch ";
  r.imap_port = 993;
  r.imap_security = "implicit_tls";
  r.smtp_host = "smtp.example.ch";
  r.smtp_port = 465;
  r.smtp_security = "implicit_tls";
  r.badge_color = "#123A63";
  r.sync_status = "syncing";
  return r;
}

// The directory is declared before the store because members are built in order and the store's
// path comes from it. Destruction runs in reverse, so this pointer to the store is released before
// the directory object goes.
struct Accounts : ::testing::Test {
  pm_test::TempDir dir;
  std::shared_ptr<MailDb> db = pm_test::open_store(dir.file("mail.sqlite3"));

  // Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value. A
  // failed insert is reported with its error and an empty record comes back, so the test runs on.
  AccountDto add(const std::string& id, const std::string& email) {
    auto r = db->insert_account(account(id, email));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : AccountDto{};
  }
  // Gives each folder as the first two characters of its account id plus its display name, for
  // example "a1:Brouillons". Account ids in these tests therefore need to differ within two
  // characters. With nullopt the folders of every account are listed.
  std::vector<std::string> folder_names(const std::optional<std::string>& account_id) {
    auto list = db->list_folders(account_id);
    EXPECT_TRUE(list);
    std::vector<std::string> out;
    for (const auto& f : *list) out.push_back(f.account_id.substr(0, 2) + ":" + f.display_name);
    return out;
  }
};

using Strings = std::vector<std::string>;

}  // namespace

TEST_F(Accounts, NewAccountsGetOrderDefaultsAndSixFolders) {
  auto a = add("a1", "  Ann.Martin@Example.CH ");
  EXPECT_EQ(a.email, "ann.martin@example.ch");
  EXPECT_EQ(a.display_name, "Ann Martin");
  EXPECT_EQ(a.username, "ann");
  EXPECT_EQ(a.imap_host, "imap.example.ch");
  EXPECT_EQ(a.sync_window_days, 90u);
  EXPECT_TRUE(a.is_enabled);
  EXPECT_EQ(a.sync_status, "syncing");
  EXPECT_EQ(a.unread_count, 0);
  EXPECT_EQ(a.starred_count, 0);
  EXPECT_EQ(a.default_signature_id, std::nullopt);
  add("b2", "ÉLODIE@x.ch");  // only A-Z are lowered
  EXPECT_EQ(pm_test::sql_text(*db, "SELECT email FROM accounts WHERE id = 'b2'"), "Élodie@x.ch");
  // The first account gets order 0 and the next one 1. The inner query sorts by id, so a1's value
  // is the first in the text.
  EXPECT_EQ(pm_test::sql_text(*db, "SELECT group_concat(sort_order) FROM (SELECT sort_order FROM accounts ORDER BY id)"),
            "0,1");

  auto folders = db->list_folders(std::string("a1"));
  ASSERT_TRUE(folders);
  struct Expected {
    const char* remote;
    const char* display;
    const char* use;
    std::int64_t order;
  };
  // Listed in the order the store must return them: the loop below compares by position, and the
  // sort orders rise in steps of 10.
  const Expected expected[] = {
      {"INBOX", "Boite de reception", "inbox", 10}, {"Drafts", "Brouillons", "drafts", 20},
      {"Sent", "Envoyes", "sent", 30},              {"Archive", "Archives", "archive", 40},
      {"Junk", "Indesirables", "junk", 50},         {"Trash", "Corbeille", "trash", 60},
  };
  // Has to stop the test on a mismatch, since the loop indexes six entries without a further
  // check.
  ASSERT_EQ(folders->size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& f = (*folders)[i];
    EXPECT_EQ(f.remote_name, expected[i].remote);
    EXPECT_EQ(f.display_name, expected[i].display);
    EXPECT_EQ(f.special_use, expected[i].use);
    EXPECT_EQ(f.sort_order, expected[i].order);
    EXPECT_EQ(f.delimiter, "/");
    EXPECT_TRUE(f.is_subscribed);
    // 36 characters is the length of a UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(f.id.size(), 36u);
  }
}

TEST_F(Accounts, AddressLookupAndDuplicateRefusal) {
  add("a1", "ann@example.ch");
  auto found = db->get_account_by_email(" ANN@Example.ch\t");
  ASSERT_TRUE(found);
  // The outer result tells whether the query worked, the inner optional whether a row matched. An
  // unknown address is a success holding nothing, as the last lookup below shows.
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->id, "a1");
  EXPECT_FALSE(*db->get_account_by_email("nobody@example.ch"));

  // The id is new, so the primary key cannot be what refuses the row. The clash appears only once
  // the address has been trimmed and lowered.
  auto dup = db->insert_account(account("a2", " Ann@EXAMPLE.ch"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "Creation du compte echouee : UNIQUE constraint failed: accounts.email");
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT count(*) FROM accounts"), 1);
  // Six folders are those of a1 alone: the refused account left none of its own.
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT count(*) FROM folders"), 6);
}

TEST_F(Accounts, FailingFolderInsertLeavesNoAccountBehind) {
  // A trigger makes the fourth default folder fail.
  ASSERT_TRUE(pm_test::sql_exec(*db, "CREATE TRIGGER t BEFORE INSERT ON folders WHEN new.remote_name = 'Archive' "
                                     "BEGIN SELECT RAISE(ABORT, 'archive refused'); END;"));
  // RAISE(ABORT) undoes only the statement that fired the trigger. The account row and the first
  // three folders would stay if the insert did not run as one transaction that is rolled back as a
  // whole.
  auto r = db->insert_account(account("a1", "ann@example.ch"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "archive refused");
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT count(*) FROM accounts"), 0);
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT count(*) FROM folders"), 0);
}

TEST_F(Accounts, CountersListOrderStatusAndRemoval) {
  add("a1", "ann@x.ch");
  add("b2", "bob@x.ch");
  ASSERT_TRUE(pm_test::sql_exec(*db, "UPDATE accounts SET sort_order = 0"));  // same order: by creation time
  // Time 5 lies far before the insertion time a1 still has, so b2 must come first although it was
  // added second.
  ASSERT_TRUE(pm_test::sql_exec(*db, "UPDATE accounts SET created_at = 5 WHERE id = 'b2'"));
  auto list = db->list_accounts();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "b2");

  auto inbox = db->get_folder_by_special_use("a1", "inbox");
  auto trash = db->get_folder_by_special_use("a1", "trash");
  auto archive = db->get_folder_by_special_use("a1", "archive");
  ASSERT_TRUE(inbox && *inbox && trash && *trash && archive && *archive);
  pm_test::seed_message(*db, "m1", "a1", (*inbox)->id, 1, "un");
  pm_test::seed_message(*db, "m2", "a1", (*inbox)->id, 2, "deux");
  pm_test::seed_message(*db, "m3", "a1", (*archive)->id, 3, "trois");  // unread, not in an inbox
  pm_test::seed_message(*db, "m4", "a1", (*trash)->id, 4, "quatre");
  ASSERT_TRUE(pm_test::sql_exec(*db, "UPDATE messages SET is_starred = 1 WHERE id = 'm4'"));
  // The answer is the unread total over inbox folders: m1 and m2. m3 in the archive and m4 in the
  // trash are left out.
  EXPECT_EQ(*db->recompute_folder_counts(std::nullopt), 2);
  auto a = db->get_account("a1");
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->unread_count, 2);
  EXPECT_EQ((*a)->starred_count, 1);  // a starred message in the trash counts

  // The first call sets an error text and a sync time. The second passes nullopt for both, which
  // clears the error but keeps the time at 100, so the two absent values do not mean the same
  // thing.
  ASSERT_TRUE(db->set_account_sync_status("a1", "offline", std::string("Serveur injoignable"), 100));
  ASSERT_TRUE(db->set_account_sync_status("a1", "connected", std::nullopt, std::nullopt));
  a = db->get_account("a1");
  EXPECT_EQ((*a)->sync_status, "connected");
  EXPECT_EQ((*a)->last_error_fr, std::nullopt);
  EXPECT_EQ((*a)->last_sync_at, 100);
  // An unknown account is no error: the update just matches no row.
  EXPECT_TRUE(db->set_account_sync_status("nobody", "connected", std::nullopt, 1));
  auto bad = db->set_account_sync_status("a1", "busy", std::nullopt, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("CHECK constraint failed"), std::string::npos);

  // Gives a1 a contact, to show that removing the account deletes its folders and messages but
  // keeps the contact with a null account_id.
  ASSERT_TRUE(pm_test::sql_exec(*db,
                                "INSERT INTO contacts(id, account_id, email, created_at, updated_at) VALUES ('c', 'a1', "
                                "'c@x.ch', 0, 0)"));
  EXPECT_EQ(*db->remove_account("nobody"), false);
  EXPECT_EQ(*db->remove_account("a1"), true);
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT count(*) FROM folders WHERE account_id = 'a1'"), 0);
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT count(*) FROM messages"), 0);
  EXPECT_EQ(pm_test::sql_text(*db, "SELECT account_id FROM contacts"), "<null>");
  EXPECT_TRUE(pm_test::fts_integrity(*db));
  // The highest sort order is free again.
  ASSERT_TRUE(pm_test::sql_exec(*db, "UPDATE accounts SET sort_order = 3"));
  // Only b2 is left and it now has order 3, so the new account gets 3 + 1 = 4. An order taken from
  // the number of accounts would give 1 here.
  add("c3", "carl@x.ch");
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT sort_order FROM accounts WHERE id = 'c3'"), 4);
}

TEST_F(Accounts, FolderUpsertKeysOnRemoteNameAndOrdersBySpecialUse) {
  add("a1", "ann@x.ch");
  auto inbox_before = *db->get_folder_by_special_use("a1", "inbox");
  // No message backs this 4. An upsert that recounted or replaced the row would lose it.
  ASSERT_TRUE(pm_test::sql_exec(*db, "UPDATE folders SET unread_count = 4 WHERE remote_name = 'INBOX'"));
  // After C++ and JSON unescaping, the flag is \HasNoChildren with a single backslash.
  auto inbox = db->upsert_folder("a1", "INBOX", "Boite de reception", "/", "inbox", "[\"\\\\HasNoChildren\"]");
  ASSERT_TRUE(inbox) << inbox.error();
  EXPECT_EQ(inbox->id, inbox_before->id);
  EXPECT_EQ(inbox->unread_count, 4);  // counters kept

  // No folder of a1 has this remote name, so a second row with the sent role is added beside the
  // default "Sent". Its order of 30 comes from the role.
  auto sent = db->upsert_folder("a1", "Sent Items", "Elements envoyes", ".", "sent", "[]");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->sort_order, 30);
  EXPECT_EQ(folder_names(std::string("a1")),
            (Strings{"a1:Boite de reception", "a1:Brouillons", "a1:Elements envoyes", "a1:Envoyes", "a1:Archives",
                     "a1:Indesirables", "a1:Corbeille"}));
  // The server's folder beats the untouched default of the same role and order.
  EXPECT_EQ((*db->get_folder_by_special_use("a1", "sent"))->id, sent->id);

  // Same remote name, new role: the existing row is changed and its order moves from 10 to 100.
  // That leaves a1 with no inbox, which the lookup below relies on.
  auto custom = db->upsert_folder("a1", "INBOX", "Boite de reception", "/", "custom", "[]");
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->sort_order, 100);
  // Roles are matched with their case: "Inbox" fails the table's constraint although "inbox" is
  // valid.
  auto bad = db->upsert_folder("a1", "X", "X", "/", "Inbox", "[]");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("CHECK constraint failed"), std::string::npos);
  EXPECT_FALSE(*db->get_folder_by_special_use("a1", "inbox"));

  // All folders: the account's order comes first.
  add("b2", "bob@x.ch");
  // Puts b2 ahead of a1, against both insertion and id order, so only the account's sort order can
  // explain the result.
  ASSERT_TRUE(pm_test::sql_exec(*db, "UPDATE accounts SET sort_order = CASE id WHEN 'b2' THEN 0 ELSE 1 END"));
  auto all = folder_names(std::nullopt);
  // Seven folders of a1 (six defaults and "Sent Items") plus the six defaults of b2.
  ASSERT_EQ(all.size(), 13u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(all[i].substr(0, 3), "b2:") << i;
}

TEST_F(Accounts, EmptyingAndRecounting) {
  add("a1", "ann@x.ch");
  add("b2", "bob@x.ch");
  // Unwraps both the result and the optional, so it may only be asked for a role the account has.
  // The default folders cover those used here.
  auto id_of = [&](const char* acc, const char* use) { return (*db->get_folder_by_special_use(acc, use))->id; };
  const std::string trash = id_of("a1", "trash"), inbox = id_of("a1", "inbox"), drafts = id_of("a1", "drafts");
  for (int i = 1; i <= 3; ++i) pm_test::seed_message(*db, "t" + std::to_string(i), "a1", trash, i, "x");
  pm_test::seed_message(*db, "i1", "a1", inbox, 10, "x");
  pm_test::seed_message(*db, "d1", "a1", drafts, 20, "x");
  pm_test::seed_message(*db, "d2", "a1", drafts, 21, "x");
  pm_test::seed_message(*db, "bi", "b2", id_of("b2", "inbox"), 1, "x");
  // Leaves one unread message out of two in the drafts folder.
  ASSERT_TRUE(pm_test::sql_exec(*db, "UPDATE messages SET is_unread = 0 WHERE id = 'd2'"));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(pm_test::sql_exec(*db, "INSERT INTO drafts(id, account_id, auto_saved_at, created_at, updated_at) "
                                       "VALUES ('dr" + std::to_string(i) + "', 'a1', 0, 0, 0)"));

  // One account recounted; the unified count still spans every inbox.
  EXPECT_EQ(*db->recompute_folder_counts(std::string("a1")), 1);
  // Seeding does not touch the counters, so b2's inbox counted as 0 in the call above and the
  // answer was 1. Now that b2 is recounted, the sum is 1 + 1 = 2.
  EXPECT_EQ(*db->recompute_folder_counts(std::string("b2")), 2);
  auto d = *db->get_folder(drafts);
  EXPECT_EQ(d->total_count, 5);   // two stored messages + three local drafts
  EXPECT_EQ(d->unread_count, 1);  // local drafts never count as unread
  EXPECT_EQ((*db->get_folder(trash))->total_count, 3);

  // The refusal depends on the folder's role and comes before anything is deleted, so the inbox
  // message is still there.
  auto refused = db->empty_folder(inbox);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Seuls les dossiers Corbeille et Indesirables peuvent etre vides directement.");
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT count(*) FROM messages WHERE folder_id = '" + inbox + "'"), 1);
  EXPECT_EQ(db->empty_folder("nope").error(), "Dossier introuvable");
  EXPECT_EQ(*db->empty_folder(trash), 3u);
  EXPECT_EQ((*db->get_folder(trash))->total_count, 0);
  // Emptying an empty trash succeeds with 0. The answer is the number of messages deleted.
  EXPECT_EQ(*db->empty_folder(trash), 0u);
  EXPECT_TRUE(pm_test::fts_integrity(*db));
}

// On a store without accounts, lists are empty, the unread sum is 0 and single lookups succeed
// with nothing. None of them reports an error.
TEST(AccountsEmpty, EmptyStoreListsNothingAndCountsZero) {
  pm_test::TempDir dir;
  auto db = pm_test::open_store(dir.file("mail.sqlite3"));
  EXPECT_TRUE(db->list_accounts()->empty());
  EXPECT_TRUE(db->list_folders(std::nullopt)->empty());
  EXPECT_EQ(*db->recompute_folder_counts(std::nullopt), 0);
  EXPECT_FALSE(*db->get_account("x"));
  EXPECT_FALSE(*db->get_folder("x"));
}
