/*
 * Checks the account, folder, settings, message, thread and search commands inside the test
 * process, without starting a host. A command is found by name in the registry, run on a JSON
 * argument text, and its answer caught as a success flag plus JSON text. call() hands back either
 * outcome, while value() also expects success and parses the result. Most tests seed the main
 * store directly and then read it through the commands, so they cover argument reading and store
 * rules together.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "mail_v2/commands/args.hpp"
#include "mail_v2/engine/state.hpp"
#include "support/mail_store.hpp"
#include "support/command_state.hpp"
#include "support/temp_dir.hpp"

using namespace mail_v2::commands;
namespace fs = std::filesystem;

namespace {

// resolved starts as false, so a command that did not answer looks like a refusal, but with an
// empty json.
struct Answer {
  bool resolved = false;
  std::string json;
};

class Commands : public pm_test::CommandStateTest {
 protected:
  Answer call(const std::string& name, const std::string& args) {
    const CommandEntry* e = mail_registry().find(name);
    EXPECT_NE(e, nullptr) << name;
    Answer a;
    // The callback writes into a local variable by reference, so the command must answer before
    // run_in_frame returns; a later answer would be missed and would write to a variable that is
    // gone.
    Invocation inv{name, args, false, [&](bool ok, const std::string& j) { a = {ok, j}; }};
    run_in_frame(*e, *services_, inv);
    return a;
  }
  util::Json value(const std::string& name, const std::string& args) {
    auto a = call(name, args);
    // A refusal fails the test and shows its text; tests that expect one use call() instead.
    EXPECT_TRUE(a.resolved) << name << " " << args << " -> " << a.json;
    return util::Json::parse(a.json);
  }
};

}  // namespace

TEST_F(Commands, ListsAccountsAndFoldersFromTheActiveStore) {
  // Unknown arguments are ignored, and an empty store gives an empty array, not an error.
  EXPECT_EQ(call("mail_list_accounts", R"({"ignored":1})").json, "[]");
  pm_test::seed_account(*state_->main_db(), "acc-1", "a@example.test");
  pm_test::seed_folder(*state_->main_db(), "f-1", "acc-1", "INBOX", "inbox");
  auto accounts = value("mail_list_accounts", "{}");
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0]["id"], "acc-1");
  EXPECT_EQ(accounts[0].begin().key(), "id") << "record keys keep their declared order";
  EXPECT_EQ(value("mail_list_folders", "{}").size(), 1u);
  EXPECT_EQ(value("mail_list_folders", R"({"account_id":"acc-1"})").size(), 1u);
  EXPECT_EQ(value("mail_list_folders", R"({"account_id":"nobody"})").size(), 0u);
  // A wrong type is refused, whereas the unknown account above is just an empty list.
  EXPECT_FALSE(call("mail_list_folders", R"({"account_id":7})").resolved);

  // Demo mode: the same commands read the demo store.
  auto demo = mail_v2::db::MailDb::open(fs::path(tmp_.path()) / "data" / "mail-demo.sqlite3");
  ASSERT_TRUE(demo.ok());
  *state_->inner().demo_db.lock() = *demo;
  // While demo_db is set, the command reads the empty demo store and acc-1 disappears. After the
  // reset it is listed again, so the main store was left alone.
  EXPECT_EQ(call("mail_list_accounts", "{}").json, "[]");
  state_->inner().demo_db.lock()->reset();
  EXPECT_EQ(value("mail_list_accounts", "{}").size(), 1u);
}

TEST_F(Commands, StoreFailureIsInternalWithTheDatabaseText) {
  ASSERT_TRUE(pm_test::sql_exec(*state_->main_db(), "ALTER TABLE folders RENAME TO folders_gone"));
  auto a = call("mail_list_folders", "{}");
  EXPECT_FALSE(a.resolved);
  // The SQLite text is passed on unchanged in message_fr; renaming the table provokes a real
  // database error.
  EXPECT_EQ(a.json, R"({"code":"INTERNAL","message_fr":"no such table: folders","retryable":true})");
}

TEST_F(Commands, SettingsPatchesAreClampedByTheStoreAndBadPatchesRefused) {
  auto defaults = value("mail_get_settings", "{}");
  // Comparing the dumped text checks the key order along with the default values.
  EXPECT_EQ(defaults.dump(),
            R"({"density":"comfortable","undo_send_secs":5,"sync_window_days":90,"kesto_mode":"auto",)"
            R"("remote_images_policy":"block_all","kesto_local_dir":null,"close_to_tray":true})");
  // Numbers out of range are adjusted, not refused: 45 becomes 30 here, and below 2 days become 7
  // and 5000 become 3650.
  EXPECT_EQ(value("mail_update_settings", R"({"patch":{"undo_send_secs":45}})")["undo_send_secs"], 30);
  EXPECT_EQ(value("mail_update_settings", R"({"patch":{"sync_window_days":2}})")["sync_window_days"], 7);
  EXPECT_EQ(value("mail_update_settings", R"({"patch":{"sync_window_days":5000}})")["sync_window_days"], 3650);
  // An unknown density is no error either; the answer still says comfortable.
  EXPECT_EQ(value("mail_update_settings", R"({"patch":{"density":"huge"}})")["density"], "comfortable");
  // An empty patch is valid and leaves the 3650 set above in place.
  EXPECT_EQ(value("mail_update_settings", R"({"patch":{}})")["sync_window_days"], 3650);
  for (const char* bad : {R"({})", R"({"patch":{"undo_send_secs":"5"}})", R"({"patch":{"undo_send_secs":-1}})",
                          R"({"patch":{"undo_send_secs":1.5}})", R"({"patch":{"density":"a","density":"b"}})"}) {
    auto a = call("mail_update_settings", bad);
    EXPECT_FALSE(a.resolved) << bad;
    // Refused arguments answer with a bare JSON string, unlike the object with code and message_fr
    // of a store failure, so the first character tells them apart.
    EXPECT_EQ(a.json.front(), '"') << bad;
  }
  EXPECT_EQ(value("mail_get_settings", "{}")["undo_send_secs"], 30) << "refused patches changed nothing";
}

TEST_F(Commands, MessageListAndThreadCommandsApplyDefaultsAndPassValuesThrough) {
  auto& db = *state_->main_db();
  pm_test::seed_account(db, "acc", "a@example.test");
  pm_test::seed_folder(db, "inbox", "acc", "INBOX", "inbox");
  pm_test::seed_message(db, "m1", "acc", "inbox", 1, "Salut", "", 100);
  pm_test::seed_message(db, "m2", "acc", "inbox", 2, "Re: Salut", "", 200);
  auto page = value("mail_list_messages", "{}");
  EXPECT_EQ(page["total"], 2);
  // Newest first: m2 was seeded with 200, m1 with 100.
  EXPECT_EQ(page["items"][0]["id"], "m2");
  // An explicit null counts as an absent limit, so the default applies.
  EXPECT_EQ(value("mail_list_messages", R"({"limit":null})")["total"], 2);
  // The limit 0 becomes 1, and total is then 1 although the inbox holds two messages: total
  // follows the limit here.
  EXPECT_EQ(value("mail_list_messages", R"({"limit":0})")["total"], 1) << "0 is passed on and clamped by the store";
  // An empty folder_id is not treated as absent; it is matched as given and finds nothing.
  EXPECT_EQ(value("mail_list_messages", R"({"view":"folder","folder_id":""})")["total"], 0);
  auto refused = call("mail_list_messages", R"({"limit":"10"})");
  EXPECT_FALSE(refused.resolved);
  EXPECT_NE(refused.json.find("`limit`"), std::string::npos);

  auto thread = value("mail_get_thread", R"({"thread_id":"th-m1"})");
  // m2 is not in this thread, in spite of its "Re:" subject.
  ASSERT_EQ(thread.size(), 1u);
  EXPECT_EQ(thread[0]["id"], "m1");
  EXPECT_EQ(value("mail_get_thread", R"({"thread_id":"inconnu"})"), util::Json::array());
  // Argument names must match exactly: threadId leaves thread_id missing, which is refused, while
  // an unknown thread gives an empty array.
  EXPECT_FALSE(call("mail_get_thread", R"({"threadId":"th-m1"})").resolved);
}

TEST_F(Commands, SearchCommandAppliesDefaultsAndPassesTheQueryUnchanged) {
  auto& db = *state_->main_db();
  pm_test::seed_account(db, "acc", "a@example.test");
  pm_test::seed_folder(db, "inbox", "acc", "INBOX", "inbox");
  pm_test::seed_message(db, "m1", "acc", "inbox", 1, "Salut", "", 100);
  pm_test::seed_message(db, "m2", "acc", "inbox", 2, "Bonjour", "", 200);
  auto all = value("mail_search_messages", R"({"query":""})");
  // An empty query matches every message, not none.
  EXPECT_EQ(all["total"], 2);
  EXPECT_EQ(all["items"][0]["id"], "m2");
  EXPECT_TRUE(all["latency_ms"].is_number());
  // The spaces and the lower case do not prevent the match: "sal" finds "Salut" by the start of
  // the word.
  EXPECT_EQ(value("mail_search_messages", R"({"query":" sal "})")["items"][0]["id"], "m1");
  EXPECT_EQ(value("mail_search_messages", R"({"query":"","limit":0})")["total"], 1);
  EXPECT_EQ(value("mail_search_messages", R"({"query":"","filter":"unread","folder_id":"autre"})")["total"], 0);
  // query may be empty but must be present.
  EXPECT_FALSE(call("mail_search_messages", "{}").resolved);
}

// A search of a page's field that arrived before another search of the same
// page and field, but runs after it, is abandoned: it answers a failure the
// page ignores, never rows. Other pages, other fields and searches without a
// field are not affected.
TEST_F(Commands, OlderSearchOfTheSamePageAndFieldAnswersNoRows) {
  auto& db = *state_->main_db();
  pm_test::seed_account(db, "acc", "a@example.test");
  pm_test::seed_folder(db, "inbox", "acc", "INBOX", "inbox");
  pm_test::seed_message(db, "m1", "acc", "inbox", 1, "Salut", "", 100);
  // Works like call(), but sets the page and the arrival number, so searches can run in another
  // order than they arrived.
  auto search = [&](const std::string& page, std::uint64_t arrival, const std::string& args) {
    Answer a;
    Invocation inv{"mail_search_messages", args, false, [&](bool ok, const std::string& j) { a = {ok, j}; }, page,
                   arrival};
    run_in_frame(*mail_registry().find("mail_search_messages"), *services_, inv);
    return a;
  };
  const std::uint64_t base = next_arrival() + 1000;
  // The later arrival runs first and becomes the latest search known for vue-1 and list.
  EXPECT_TRUE(search("vue-1", base + 2, R"({"query":"sal","search_slot":"list"})").resolved);
  // These all run afterwards with the earlier number, base + 1. Only the first row has both the
  // page and the slot of the search above, so it alone is abandoned; a different page, a different
  // slot or no slot still returns m1.
  const struct {
    const char* page;
    const char* args;
    bool resolved;
  } later_calls_of_earlier_arrival[] = {
      {"vue-1", R"({"query":"sal","search_slot":"list"})", false},
      {"vue-1", R"({"query":"sal","search_slot":"palette"})", true},
      {"vue-2", R"({"query":"sal","search_slot":"list"})", true},
      {"vue-1", R"({"query":"sal"})", true},
      {"", R"({"query":"sal","search_slot":"list"})", true},
  };
  for (const auto& c : later_calls_of_earlier_arrival) {
    auto a = search(c.page, base + 1, c.args);
    EXPECT_EQ(a.resolved, c.resolved) << c.page << " " << c.args << " -> " << a.json;
    if (a.resolved) {
      EXPECT_EQ(util::Json::parse(a.json)["items"][0]["id"], "m1");
    } else {
      auto e = util::Json::parse(a.json);
      EXPECT_EQ(e["code"], "INTERNAL");
      // INTERNAL is also the code of a database failure, so the text is what identifies an
      // abandoned search.
      EXPECT_EQ(e["message_fr"], std::string(mail_v2::db::kSearchAbandonedText));
    }
  }
}
