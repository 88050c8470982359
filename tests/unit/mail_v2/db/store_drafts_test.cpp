// Local drafts: saving (ids, compose modes, dropped references, replacement),
// deleting, and the drafts-folder counters of the accounts involved.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail_v2/db/mail_db.hpp"
#include "support/mail_store.hpp"
#include "support/temp_dir.hpp"
#include "util/json_record.hpp"

using namespace mail_v2::db;

namespace {

// Two accounts with a drafts folder each let a test tell which side was recounted. m1 and the
// signature are valid targets for the optional references of a draft. The rows are seeded
// directly, so only the folders named here exist.
struct Drafts : ::testing::Test {
  pm_test::TempDir dir;
  std::shared_ptr<MailDb> db = pm_test::open_store(dir.file("mail.sqlite3"));

  void SetUp() override {
    pm_test::seed_account(*db, "a1", "ann@example.ch");
    pm_test::seed_account(*db, "a2", "bob@example.ch");
    pm_test::seed_folder(*db, "dr1", "a1", "Drafts", "drafts");
    pm_test::seed_folder(*db, "dr2", "a2", "Drafts", "drafts");
    pm_test::seed_folder(*db, "in1", "a1", "INBOX", "inbox");
    pm_test::seed_message(*db, "m1", "a1", "in1", 1, "Question");
    ASSERT_TRUE(pm_test::sql_exec(*db, "INSERT INTO signatures (id, account_id, name, created_at, updated_at) "
                                       "VALUES ('sig', NULL, 'Global', 1, 1)"));
  }

  // Saves a draft with fixed recipients, body and one attachment, so a test names only what it
  // varies. A nullopt id asks the store to make one.
  DbResult<DraftDto> save(const std::optional<std::string>& id, const std::string& account = "a1",
                          const std::string& mode = "new", std::optional<std::string> reply_to = std::nullopt,
                          std::optional<std::string> signature = std::nullopt, const std::string& subject = "Objet") {
    AttachmentDto picked;
    picked.filename = "plan.pdf";
    picked.size_bytes = 12;
    picked.local_path = "/home/ann/plan.pdf";
    // The empty list is cc and the last one is bcc, so the address cc@x ends up in bcc_json
    // despite its name.
    return db->save_draft(id, account, reply_to, mode, {{"Bob", "bob@x"}}, {}, {{"", "cc@x"}}, subject, "<p>Hi</p>",
                          "Hi", {picked}, signature);
  }
  // The column text goes into the query as it is, so callers can pass whole SQL expressions and
  // check several columns in one string.
  std::string draft(const std::string& id, const std::string& column) {
    return pm_test::sql_text(*db, "SELECT " + column + " FROM drafts WHERE id = '" + id + "'");
  }
  // Reads the stored counter and does not count rows, so it shows whether a recount took place.
  std::int64_t total(const std::string& folder) {
    return pm_test::sql_int(*db, "SELECT total_count FROM folders WHERE id = '" + folder + "'");
  }
};

}  // namespace

TEST_F(Drafts, SaveStoresTheRowAndAnswersTheSavedValues) {
  auto d = save(std::nullopt, "a1", "reply", std::string("m1"), std::string("sig"));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->id.size(), 36u);
  // Position 14 is the UUID's version digit: 8 digits, a hyphen, 4 digits and a hyphen come before
  // it. New ids are version 7.
  EXPECT_EQ(d->id[14], '7');
  EXPECT_EQ(d->reply_to_message_id, std::optional<std::string>("m1"));
  EXPECT_EQ(d->signature_id, std::optional<std::string>("sig"));
  EXPECT_EQ(d->compose_mode, "reply");
  ASSERT_EQ(d->attachments.size(), 1u);
  EXPECT_EQ(d->attachments[0].local_path, std::optional<std::string>("/home/ann/plan.pdf"));
  EXPECT_EQ(util::to_json_text(d->to), draft(d->id, "to_json"));
  EXPECT_EQ(draft(d->id, "cc_json || bcc_json"), R"([][{"name":"","email":"cc@x"}])");
  EXPECT_NE(draft(d->id, "attachments_json").find(R"("local_path":"/home/ann/plan.pdf")"), std::string::npos);
  // In SQLite || joins text, so "111" means three true values: the draft is marked dirty for the
  // server and has neither a remote UID nor a UID validity yet.
  EXPECT_EQ(draft(d->id, "is_dirty_remote || (remote_imap_uid IS NULL) || (remote_uid_validity IS NULL)"), "111");
  // One clock reading must fill all three time columns and the returned value, or the comparison
  // would not give 1.
  EXPECT_EQ(draft(d->id, "auto_saved_at = updated_at AND created_at = updated_at AND updated_at = " +
                             std::to_string(d->updated_at)),
            "1");
  EXPECT_EQ(total("dr1"), 1);
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT unread_count FROM folders WHERE id = 'dr1'"), 0);
}

TEST_F(Drafts, IdsAndComposeModes) {
  // An id of spaces counts as no id and gets a generated one. Any other id is kept exactly as
  // given, so " d-1 " keeps its spaces and must be looked up with them.
  auto blank = save(std::string("   "));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->id.size(), 36u);
  auto spaced = save(std::string(" d-1 "));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->id, " d-1 ");
  EXPECT_EQ(draft(" d-1 ", "subject"), "Objet");

  struct Case {
    const char* given;
    const char* stored;
  };
  // Modes match exactly. A different case, a leading space, an empty text or an unknown word is
  // stored as "new" and gives no error.
  const Case cases[] = {{"reply", "reply"},    {"reply_all", "reply_all"}, {"forward", "forward"},
                        {"Reply", "new"},      {" reply", "new"},         {"", "new"},
                        {"bogus", "new"}};
  for (const auto& c : cases) {
    auto d = save(std::nullopt, "a1", c.given);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->compose_mode, c.stored) << c.given;
    EXPECT_EQ(draft(d->id, "compose_mode"), c.stored) << c.given;
  }
}

TEST_F(Drafts, MissingSignatureOrReplyToIsDropped) {
  ASSERT_TRUE(pm_test::sql_exec(*db, "DELETE FROM signatures"));
  // Neither reference exists now: the signatures were just deleted and no message is called
  // "gone". The save drops both and succeeds, where storing them would break the foreign keys.
  auto d = save(std::string("d"), "a1", "reply", std::string("gone"), std::string("sig"));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->reply_to_message_id, std::nullopt);
  EXPECT_EQ(d->signature_id, std::nullopt);
  // Without coalesce a single NULL would turn the whole joined text into NULL.
  EXPECT_EQ(draft("d", "coalesce(reply_to_message_id, 'null') || coalesce(signature_id, 'null')"), "nullnull");

  // The account is required, so it is not dropped like the other references and the save fails.
  auto bad = save(std::string("e"), "no-account");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "FOREIGN KEY constraint failed");
}

TEST_F(Drafts, SavingTheSameIdReplacesAndKeepsTheCreationTime) {
  ASSERT_TRUE(save(std::string("d"), "a1", "reply", std::string("m1"), std::string("sig")));
  // Sets old times and clears the dirty flag, so that whatever the next save writes or keeps can
  // be told apart.
  ASSERT_TRUE(pm_test::sql_exec(*db, "UPDATE drafts SET created_at = 5, auto_saved_at = 5, updated_at = 5, "
                                     "is_dirty_remote = 0"));
  // Saving replaces the whole content: the reply target and signature left out here are cleared
  // and do not survive from the first save. Only the creation time, 5, is carried over.
  auto d = save(std::string("d"), "a1", "forward", std::nullopt, std::nullopt, "Second");
  ASSERT_TRUE(d);
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT COUNT(*) FROM drafts"), 1);
  EXPECT_EQ(draft("d", "subject || compose_mode || coalesce(reply_to_message_id, '-') || coalesce(signature_id, '-')"),
            "Secondforward--");
  EXPECT_EQ(draft("d", "created_at"), "5");
  EXPECT_EQ(draft("d", "is_dirty_remote || (auto_saved_at = " + std::to_string(d->updated_at) + ")"), "11");
}

TEST_F(Drafts, DraftMovedToAnotherAccountRecountsBothAccounts) {
  ASSERT_TRUE(save(std::string("d"), "a1"));
  ASSERT_TRUE(save(std::string("k"), "a1"));
  EXPECT_EQ(total("dr1"), 2);
  EXPECT_EQ(total("dr2"), 0);
  // The same id under another account moves the row. dr1 must drop from 2 to 1 because only k is
  // left, and dr2 rises to 1. Recounting just the new account would leave dr1 at 2.
  ASSERT_TRUE(save(std::string("d"), "a2"));
  EXPECT_EQ(draft("d", "account_id"), "a2");
  EXPECT_EQ(total("dr1"), 1);
  EXPECT_EQ(total("dr2"), 1);
}

TEST_F(Drafts, DeleteAnswersWhetherARowWentAndRecountsOnlyThen) {
  ASSERT_TRUE(save(std::string("d")));
  EXPECT_EQ(total("dr1"), 1);
  auto gone = db->delete_draft("d");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  EXPECT_EQ(total("dr1"), 0);

  // A false total no recount would produce. If it is still 42 after the second delete, no recount
  // ran.
  ASSERT_TRUE(pm_test::sql_exec(*db, "UPDATE folders SET total_count = 42"));
  auto again = db->delete_draft("d");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(total("dr1"), 42);  // no recount
}
