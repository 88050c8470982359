/*
 * Exercises the settings document and the address book of the mail store against a real SQLite
 * file. Settings live as one JSON text in a single row: patches change parts of it under clamping
 * and filtering rules, while reading applies its own, looser rules and falls back to the defaults.
 * Contacts are identified by a normalised address, and they are saved by hand, recorded from sent
 * mail or created when a sender's remote images are trusted. Many checks look at the tables
 * directly with SQL, so what is stored is verified and not just what the calls return.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "mail_v2/db/mail_db.hpp"
#include "support/mail_store.hpp"
#include "support/temp_dir.hpp"
#include "util/json_record.hpp"

using namespace mail_v2::db;

namespace {

// Each test gets its own directory and store, so nothing carries over between tests. The directory
// must be declared before the store: members are initialised in declaration order and the store's
// path comes from it, and in reverse order the store is released first. The two aliases below give
// the suites separate names over this one fixture.
struct StoreFixture : ::testing::Test {
  pm_test::TempDir dir;
  std::shared_ptr<MailDb> db = pm_test::open_store(dir.file("mail.sqlite3"));
};

using Settings = StoreFixture;
using Contacts = StoreFixture;

// Reads a patch as a command would send it. A refused text fails the test and yields an empty
// patch, which changes no setting.
AppSettingsPatch patch_of(const char* json) {
  auto p = AppSettingsPatch::from_command(json);
  EXPECT_TRUE(p) << json << " -> " << (p ? "" : p.error());
  return p ? *p : AppSettingsPatch{};
}

// Compared as exact text, so the key order counts as well as the values.
constexpr const char* kDefaults =
    R"({"density":"comfortable","undo_send_secs":5,"sync_window_days":90,"kesto_mode":"auto",)"
    R"("remote_images_policy":"block_all","kesto_local_dir":null,"close_to_tray":true})";

}  // namespace

// Asking for settings computes the defaults without storing them: the table is still empty
// afterwards.
TEST_F(Settings, FreshStoreAnswersTheDefaults) {
  auto s = db->get_settings();
  ASSERT_TRUE(s);
  EXPECT_EQ(util::to_json_text(*s), kDefaults);
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT count(*) FROM app_settings"), 0);
}

// Numbers outside their range are moved to the nearest bound, while unknown words are dropped
// without an error and leave the earlier value in place.
TEST_F(Settings, PatchesAreClampedFilteredAndWritten) {
  struct Case {
    const char* patch;
    const char* key_value;  // expected piece of the stored document
  };
  // The rows share one store and build on each other, so their order matters. For instance "all"
  // is ignored and the policy stays "trusted_contacts" only because the row before set it. The
  // bounds show in the numbers: 45 seconds is stored as 30, 0 days as 7 and 5000 days as 3650. In
  // the array form the seventh value is close_to_tray and the nulls change nothing.
  const Case cases[] = {
      {R"({"undo_send_secs":45})", R"("undo_send_secs":30)"},
      {R"({"undo_send_secs":0})", R"("undo_send_secs":0)"},
      {R"({"sync_window_days":0})", R"("sync_window_days":7)"},
      {R"({"sync_window_days":5000})", R"("sync_window_days":3650)"},
      {R"({"sync_window_days":7})", R"("sync_window_days":7)"},
      {R"({"sync_window_days":3650})", R"("sync_window_days":3650)"},
      {R"({"density":"compact"})", R"("density":"compact")"},
      {R"({"density":"Compact"})", R"("density":"compact")"},   // ignored: keeps the earlier value
      {R"({"kesto_mode":"manual"})", R"("kesto_mode":"auto")"},  // ignored
      {R"({"kesto_mode":"cloud"})", R"("kesto_mode":"cloud")"},
      {R"({"remote_images_policy":"trusted_contacts"})", R"("remote_images_policy":"trusted_contacts")"},
      {R"({"remote_images_policy":"all"})", R"("remote_images_policy":"trusted_contacts")"},
      {R"({"kesto_local_dir":"  /home/u/Kesto  "})", R"("kesto_local_dir":"/home/u/Kesto")"},
      {R"({"kesto_local_dir":null})", R"("kesto_local_dir":"/home/u/Kesto")"},  // null: unchanged
      {R"({"kesto_local_dir":"   "})", R"("kesto_local_dir":null)"},            // blank: cleared
      {R"({"close_to_tray":false,"unknown":1})", R"("close_to_tray":false)"},
      {R"([null,null,null,null,null,null,true])", R"("close_to_tray":true)"},    // array form
  };
  for (const auto& c : cases) {
    auto r = db->update_settings(patch_of(c.patch));
    ASSERT_TRUE(r) << c.patch;
    const std::string stored = pm_test::sql_text(*db, "SELECT value_json FROM app_settings WHERE key = 'mail_settings'");
    EXPECT_NE(stored.find(c.key_value), std::string::npos) << c.patch << " -> " << stored;
    // The returned settings must be the stored ones, after clamping and filtering, and not an echo
    // of the patch.
    EXPECT_EQ(util::to_json_text(*r), stored);
  }
  // An empty patch rewrites the same document.
  const std::string before = pm_test::sql_text(*db, "SELECT value_json FROM app_settings");
  ASSERT_TRUE(db->update_settings(AppSettingsPatch{}));
  EXPECT_EQ(pm_test::sql_text(*db, "SELECT value_json FROM app_settings"), before);
}

// A wrong type is an error, unlike an unknown word or an out-of-range number, which a patch
// accepts and then ignores or clamps. A repeated key is refused too, even with valid values.
TEST_F(Settings, CommandArgumentsOfTheWrongTypeAreRefusedWhole) {
  for (const char* bad : {R"({"undo_send_secs":-1})", R"({"undo_send_secs":"5"})", R"({"close_to_tray":1})",
                          R"({"density":"compact","density":"comfortable"})", R"("compact")"}) {
    EXPECT_FALSE(AppSettingsPatch::from_command(bad)) << bad;
  }
}

TEST_F(Settings, StoredDocumentsAreReadByTheirOwnRules) {
  struct Case {
    const char* stored;
    const char* read;
  };
  // The limits applied to patches are not applied on reading: 99 seconds and 1 day come back
  // unchanged, as do the unknown words "x" and "y". Text after the end of the document makes all
  // of it unreadable.
  const Case cases[] = {
      // close_to_tray absent reads as false, not as the default.
      {R"({"density":"compact","undo_send_secs":99,"sync_window_days":1,"kesto_mode":"x","remote_images_policy":"y"})",
       R"({"density":"compact","undo_send_secs":99,"sync_window_days":1,"kesto_mode":"x","remote_images_policy":"y",)"
       R"("kesto_local_dir":null,"close_to_tray":false})"},
      // A required key missing: the whole default document.
      {R"({"density":"compact","undo_send_secs":5,"sync_window_days":90,"remote_images_policy":"block_all"})",
       kDefaults},
      {"not json", kDefaults},
      {R"({"density":"compact","undo_send_secs":5,"sync_window_days":90,"kesto_mode":"auto","remote_images_policy":"block_all"} x)",
       kDefaults},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(pm_test::sql_exec(*db, "DELETE FROM app_settings"));
    // The sample goes into the SQL text unescaped, so it must not contain a single quote.
    std::string sql = "INSERT INTO app_settings VALUES ('mail_settings', '";
    sql += c.stored;
    sql += "', 1)";
    ASSERT_TRUE(pm_test::sql_exec(*db, sql));
    auto s = db->get_settings();
    ASSERT_TRUE(s);
    EXPECT_EQ(util::to_json_text(*s), c.read) << c.stored;
    // Reading never rewrites the stored text.
    EXPECT_EQ(pm_test::sql_text(*db, "SELECT value_json FROM app_settings"), c.stored);
  }
}

// Both threads rewrite the same row although each changes a different key. If reading the document
// and writing it back were not one step, a thread could restore the other's older value.
TEST_F(Settings, ConcurrentPatchesAreNeverLost) {
  // One thread switches the density back and forth, the other the folder; each
  // patch must survive: the last values of both threads end up stored.
  auto worker = [&](bool density) {
    // The last round is i = 199, which is odd, so the density ends as "comfortable" and the folder
    // as "/dir/199".
    for (int i = 0; i < 200; ++i) {
      AppSettingsPatch p;
      if (density)
        p.density = (i % 2 == 0) ? "compact" : "comfortable";
      else
        p.kesto_local_dir = "/dir/" + std::to_string(i);
      ASSERT_TRUE(db->update_settings(p));
    }
  };
  std::thread a(worker, true), b(worker, false);
  // Both threads must have finished before the settings are read, or the final values would not be
  // settled.
  a.join();
  b.join();
  auto s = db->get_settings();
  EXPECT_EQ(s->density, "comfortable");
  EXPECT_EQ(s->kesto_local_dir, std::optional<std::string>("/dir/199"));
}

// Without an id, a contact is looked up by its trimmed, lower-case address and merged; with an id,
// its texts are replaced.
TEST_F(Contacts, SavingNormalisesAndMerges) {
  // Trimming does not help an address that has no at sign. The refusal must leave no row behind,
  // which the count below confirms.
  auto bad = db->upsert_contact(std::nullopt, std::nullopt, "  no-at-sign ", "", "", "", "", "manual", false, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Adresse e-mail du contact invalide.");
  EXPECT_FALSE(db->upsert_contact(std::nullopt, std::nullopt, "", "", "", "", "", "manual", false, false));
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT count(*) FROM contacts"), 0);

  pm_test::seed_account(*db, "acc", "me@x.ch");
  // Creates the contact the next call merges into, with source "auto_sent", the account set and
  // one message counted.
  ASSERT_TRUE(db->record_sent_contacts("acc", {{"Bob", " Bob@X.ch "}}));
  auto merged = db->upsert_contact(std::nullopt, std::nullopt, "BOB@x.ch", "", " Acme ", "", "", "manual", true, true);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(merged->email, "bob@x.ch");
  EXPECT_EQ(merged->display_name, "Bob");       // empty text keeps the stored one
  EXPECT_EQ(merged->company, "Acme");
  EXPECT_EQ(merged->source, "auto_sent");       // source, account and counters kept
  EXPECT_EQ(merged->account_id, std::optional<std::string>("acc"));
  EXPECT_EQ(merged->send_count, 1);
  EXPECT_TRUE(merged->is_vip);
  const std::string bob_id = merged->id;

  // By id: every text replaced, empty ones included.
  auto by_id = db->upsert_contact(bob_id, std::nullopt, "bob@x.ch", "Robert", "", "", "", "manual", false, false);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->id, bob_id);
  EXPECT_EQ(by_id->company, "");
  EXPECT_EQ(by_id->display_name, "Robert");

  // An id that names no contact creates one under it.
  auto fresh = db->upsert_contact(std::string("my-id"), std::nullopt, "eve@x.ch", "Eve", "", "", "", "manual", false,
                                  false);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->id, "my-id");
  // By id with another contact's address: SQLite's unique text.
  auto clash = db->upsert_contact(std::string("my-id"), std::nullopt, "bob@x.ch", "", "", "", "", "manual", false,
                                  false);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), "UNIQUE constraint failed: contacts.email");
  // A blank id makes a new id.
  auto blank = db->upsert_contact(std::string("  "), std::nullopt, "zoe@x.ch", "", "", "", "", "manual", false, false);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->id.size(), 36u);

  // The result tells whether a contact was removed, so deleting the same id twice is no error but
  // answers false the second time.
  EXPECT_EQ(*db->delete_contact("my-id"), true);
  EXPECT_EQ(*db->delete_contact("my-id"), false);
}

TEST_F(Contacts, SentMailAndTrustedSenders) {
  pm_test::seed_account(*db, "acc", "me@x.ch");
  ASSERT_TRUE(db->upsert_contact(std::nullopt, std::nullopt, "ann@x.ch", "", "", "", "", "manual", false, false));
  // Ann was saved by hand with nothing sent, and two entries here reach her despite the different
  // case, so her count becomes 2. The trimmed name "Ann" fills her empty one, and "Other" then
  // finds it taken. Carl is new and starts at 1.
  ASSERT_TRUE(db->record_sent_contacts("acc", {{" Ann ", "ann@x.ch"}, {"", "nobody"}, {"Carl", "carl@x.ch"},
                                              {"Other", "ANN@x.ch"}}));
  auto all = db->list_contacts(std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);  // the address without an at sign was skipped
  EXPECT_EQ((*all)[0].email, "ann@x.ch");  // sent twice: first by send count
  EXPECT_EQ((*all)[0].send_count, 2);
  EXPECT_EQ((*all)[0].display_name, "Ann");  // filled once, then kept
  EXPECT_EQ((*all)[0].source, "manual");
  EXPECT_EQ((*all)[1].source, "auto_sent");
  EXPECT_EQ((*all)[1].send_count, 1);

  // Being a known contact is not enough: the permission has to be given separately.
  EXPECT_FALSE(*db->is_sender_trusted_for_remote_images("ann@x.ch"));
  // On an existing contact only the permission changes; the name passed along does not replace
  // "Ann". The address is normalised both here and in the lookup that follows.
  ASSERT_TRUE(db->trust_sender_remote_images("Ann@X.CH", "Someone"));
  EXPECT_TRUE(*db->is_sender_trusted_for_remote_images("  ANN@x.ch "));
  EXPECT_EQ(pm_test::sql_text(*db, "SELECT display_name || '/' || source FROM contacts WHERE email = 'ann@x.ch'"),
            "Ann/manual");
  // An unknown sender gets a contact of its own, with the trimmed name and no account.
  ASSERT_TRUE(db->trust_sender_remote_images("new@x.ch", " New "));
  EXPECT_EQ(pm_test::sql_text(*db, "SELECT display_name || '/' || source || '/' || ifnull(account_id, '-') FROM "
                                   "contacts WHERE email = 'new@x.ch'"),
            "New/auto_received/-");
  // Text that is no address is accepted without an error and stores nothing: the three contacts
  // are Ann, Carl and the new sender.
  ASSERT_TRUE(db->trust_sender_remote_images("not-an-address", ""));
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT count(*) FROM contacts"), 3);
  EXPECT_FALSE(*db->is_sender_trusted_for_remote_images("stranger@x.ch"));
}

TEST_F(Contacts, SearchLimitsAndFields) {
  // Sixty matches, more than the 50 that a search returns at most, so the cap is visible.
  for (int i = 0; i < 60; ++i)
    ASSERT_TRUE(db->upsert_contact(std::nullopt, std::nullopt, "user" + std::to_string(i) + "@team.ch", "", "", "", "",
                                   "manual", false, false));
  ASSERT_TRUE(db->upsert_contact(std::nullopt, std::nullopt, "x@y.ch", "Zed", "Globex", "0790000000", "secret note",
                                 "manual", true, false));
  struct Case {
    const char* query;
    std::uint32_t limit;
    std::size_t count;
  };
  // The limit is held between 1 and 50: asking for 0 gives one contact and asking for 500 gives
  // 50. Matching ignores case, and an empty query matches every contact up to the limit.
  const Case cases[] = {
      {"team", 0, 1}, {"team", 500, 50}, {"TEAM", 10, 10}, {"globex", 10, 1}, {"zed", 10, 1},
      {"0790", 10, 0},    // phone is not searched
      {"secret", 10, 0},  // nor notes
      {"", 5, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(db->search_contacts(c.query, c.limit)->size(), c.count) << c.query;
  // Listing with a filter has the same cap of 50, whereas a blank filter counts as none and
  // returns all 61 contacts.
  EXPECT_EQ(db->list_contacts(std::string("team"))->size(), 50u);
  EXPECT_EQ(db->list_contacts(std::string("   "))->size(), 61u);
  EXPECT_EQ((*db->list_contacts(std::nullopt))[0].email, "x@y.ch");  // VIP first
}
