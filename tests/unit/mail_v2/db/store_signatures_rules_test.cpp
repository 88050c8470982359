/*
 * Runs signature and rule storage against a real SQLite file, comparing what the store returns
 * with what the tables hold. A test saves through the store's own calls, then reads back through
 * its listings or through raw SQL that bypasses them. Raw SQL also sets up states the calls would
 * not produce, such as a known creation time, a refusing trigger or damaged JSON. Both halves
 * check the same ground: scoping by account, refused input, what survives a second save, list
 * order and repeated deletion.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail_v2/db/mail_db.hpp"
#include "support/mail_store.hpp"
#include "support/temp_dir.hpp"

using namespace mail_v2::db;
using mail_v2::rules::RuleAction;
using mail_v2::rules::RuleCondition;

namespace {

// Both suites alias this one fixture, so each test starts with a new database holding two accounts
// and no signatures or rules. The accounts must exist first because rows naming an unknown account
// are refused by a foreign key. Members are destroyed in reverse order, so the store handle goes
// before the temporary directory that holds its file; keep dir declared first.
struct StoreFixture : ::testing::Test {
  pm_test::TempDir dir;
  std::shared_ptr<MailDb> db = pm_test::open_store(dir.file("mail.sqlite3"));
  void SetUp() override {
    pm_test::seed_account(*db, "acc-a", "a@example.org");
    pm_test::seed_account(*db, "acc-b", "b@example.org");
  }
};

using Signatures = StoreFixture;
using Rules = StoreFixture;

// No account at all, which the store treats as the global scope. Blank account strings are tested
// separately as another way to say the same.
const std::optional<std::string> kGlobal = std::nullopt;
std::optional<std::string> acc(const char* id) { return std::string(id); }

// A failed save is recorded without ending the test, and an empty DTO comes back, so later checks
// in the caller still run and may fail as a consequence.
SignatureDto save_sig(MailDb& db, const char* id, std::optional<std::string> account, const char* name, bool def_new,
                      bool def_reply) {
  auto r = db.upsert_signature(std::string(id), account, name, "<p>sig</p>", "sig", def_new, def_reply);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : SignatureDto{};
}

// "id:N:R" for each signature, ordered by id: which defaults each holds.
std::string defaults(MailDb& db) {
  // The inner SELECT does the sorting, since group_concat joins rows in the order they reach it.
  // Flags print as 0 or 1, so a1 with both defaults beside a2 with none reads "a1:1:1 a2:0:0".
  return pm_test::sql_text(db,
                           "SELECT group_concat(id || ':' || is_default_new || ':' || is_default_reply, ' ') "
                           "FROM (SELECT * FROM signatures ORDER BY id)");
}

}  // namespace

TEST_F(Signatures, DefaultFlagsAreUniquePerScope) {
  save_sig(*db, "a1", acc("acc-a"), "A1", true, true);
  save_sig(*db, "a2", acc("acc-a"), "A2", false, false);
  save_sig(*db, "b1", acc("acc-b"), "B1", true, true);
  save_sig(*db, "g1", kGlobal, "G1", true, true);
  save_sig(*db, "g2", kGlobal, "G2", false, false);
  EXPECT_EQ(defaults(*db), "a1:1:1 a2:0:0 b1:1:1 g1:1:1 g2:0:0");

  // One save and the state of the whole table after it, so a flag wrongly changed in another scope
  // shows up too.
  struct Step {
    const char* id;
    std::optional<std::string> account;
    bool def_new, def_reply;
    const char* after;
  };
  // The steps build on one another and cannot be reordered: each expected string starts from the
  // state the previous row left. For instance g2 takes both flags in the third step, then loses
  // only the reply flag when g1 claims it in the fourth.
  const Step steps[] = {
      // A new default for new messages in A: only A's default moves.
      {"a2", acc("acc-a"), true, false, "a1:0:1 a2:1:0 b1:1:1 g1:1:1 g2:0:0"},
      // Both flags false: nobody else changes (a2 loses its own flag by being saved so).
      {"a2", acc("acc-a"), false, false, "a1:0:1 a2:0:0 b1:1:1 g1:1:1 g2:0:0"},
      // A global with both flags: every other global loses both, no account's signature does.
      {"g2", kGlobal, true, true, "a1:0:1 a2:0:0 b1:1:1 g1:0:0 g2:1:1"},
      // A blank account id is the global scope.
      {"g1", acc("  "), false, true, "a1:0:1 a2:0:0 b1:1:1 g1:0:1 g2:1:0"},
      // Moving b1 into A as the reply default: A's reply default goes, B is left without one.
      {"b1", acc("acc-a"), false, true, "a1:0:0 a2:0:0 b1:0:1 g1:0:1 g2:1:0"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.after);
    // The id doubles as the name; the compared string contains no names, so the renaming has no
    // effect on it.
    save_sig(*db, s.id, s.account, s.id, s.def_new, s.def_reply);
    EXPECT_EQ(defaults(*db), s.after);
  }
}

TEST_F(Signatures, SaveTrimsTheNameSanitisesTheHtmlAndKeepsTheCreationTime) {
  auto s = db->upsert_signature(std::nullopt, acc("acc-a"), "  Pro  ",
                                "<p onclick=\"x()\">Bonjour<script>alert(1)</script></p>", "  texte  ", false,
                                false);
  ASSERT_TRUE(s) << s.error();
  // A missing id is replaced by a generated UUID in text form, 36 characters with hyphens. Index
  // 14 is the first character of the third group (8 + 1 + 4 + 1), which carries the version, here
  // 4.
  EXPECT_EQ(s->id.size(), 36u);
  EXPECT_EQ(s->id[14], '4');
  EXPECT_EQ(s->name, "Pro");
  // Only the name is trimmed; the plain text keeps its outer spaces.
  EXPECT_EQ(s->body_text, "  texte  ");
  EXPECT_EQ(s->body_html.find("script"), std::string::npos);
  EXPECT_EQ(s->body_html.find("onclick"), std::string::npos);
  EXPECT_NE(s->body_html.find("Bonjour"), std::string::npos);
  // The returned HTML must equal the stored HTML, so a caller never holds markup that differs from
  // the row.
  EXPECT_EQ(pm_test::sql_text(*db, "SELECT body_html FROM signatures"), s->body_html);

  // Plants a creation time that no clock would give now, so a second save that stamped the row
  // afresh could not pass unnoticed.
  ASSERT_TRUE(pm_test::sql_exec(*db, "UPDATE signatures SET created_at = 42"));
  auto again = db->upsert_signature(s->id, acc("acc-a"), "Pro 2", "<b>x</b>", "x", false, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT count(*) FROM signatures"), 1);
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT created_at FROM signatures"), 42);

  // An id that matches no row is not an error: the signature is created under that id.
  auto under_id = db->upsert_signature(std::string("my-id"), kGlobal, "G", "", "", false, false);
  ASSERT_TRUE(under_id);
  EXPECT_EQ(under_id->id, "my-id");
  EXPECT_FALSE(under_id->account_id);

  // Unknown account: the database's foreign-key failure.
  auto bad_acc = db->upsert_signature(std::nullopt, acc("no-such-account"), "x", "", "", true, false);
  ASSERT_FALSE(bad_acc);
  EXPECT_EQ(bad_acc.error(), "FOREIGN KEY constraint failed");
}

TEST_F(Signatures, FailedSaveRollsBackTheClearedDefaults) {
  save_sig(*db, "a1", acc("acc-a"), "A1", true, true);
  // The trigger makes SQLite itself refuse the insert, after the arguments have passed the store's
  // own handling. Only the name 'bad' sets it off, so a1 above is saved normally.
  ASSERT_TRUE(pm_test::sql_exec(*db,
                                "CREATE TRIGGER refuse BEFORE INSERT ON signatures WHEN NEW.name = 'bad' "
                                "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // Asks for both defaults in a1's scope, which on success would strip them from a1. As the insert
  // fails, a1 must still hold both afterwards and a2 must not exist.
  auto r = db->upsert_signature(std::string("a2"), acc("acc-a"), "bad", "", "", true, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refused");
  EXPECT_EQ(defaults(*db), "a1:1:1");
}

TEST_F(Signatures, ListingScopeOrderAndDeletion) {
  save_sig(*db, "1", acc("acc-a"), "beta", false, false);
  save_sig(*db, "2", acc("acc-a"), "Alpha", false, false);
  save_sig(*db, "3", kGlobal, "zulu", true, false);
  save_sig(*db, "4", acc("acc-b"), "other", false, false);
  save_sig(*db, "5", kGlobal, "Gamma", false, false);
  auto names = [&](const std::optional<std::string>& a) {
    std::vector<std::string> out;
    auto l = db->list_signatures(a);
    EXPECT_TRUE(l);
    if (l) {
      for (const auto& s : *l) out.push_back(s.name);
    }
    return out;
  };
  // An account sees its own signatures and the global ones, not those of acc-b. zulu leads because
  // it holds a default flag; the rest sort without regard to case, since a bytewise sort would put
  // Gamma before beta.
  EXPECT_EQ(names(acc("acc-a")), (std::vector<std::string>{"zulu", "Alpha", "beta", "Gamma"}));
  // A blank account id lifts the filter when listing, whereas in a save it means the global scope.
  EXPECT_EQ(names(acc(" ")), (std::vector<std::string>{"zulu", "Alpha", "beta", "Gamma", "other"}));
  EXPECT_EQ(names(kGlobal).size(), 5u);

  // A draft that points at signature 1, to show that deletion clears the reference instead of
  // being blocked by it or removing the draft.
  ASSERT_TRUE(pm_test::sql_exec(*db,
                                "INSERT INTO drafts (id, account_id, signature_id, auto_saved_at, created_at, "
                                "updated_at) VALUES ('d1', 'acc-a', '1', 1, 1, 1)"));
  auto del = db->delete_signature("1");
  ASSERT_TRUE(del);
  EXPECT_TRUE(*del);
  EXPECT_EQ(pm_test::sql_text(*db, "SELECT signature_id FROM drafts WHERE id = 'd1'"), "<null>");
  // Deleting a missing row succeeds and reports false, so callers can tell it from a database
  // error.
  auto again = db->delete_signature("1");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

namespace {

// Valid lists shared by the rule tests. The two actions differ on purpose: one carries a folder
// id, the other has none.
const std::vector<RuleCondition> kConds = {{"subject", "contains", "facture"}};
const std::vector<RuleAction> kActs = {{"move_folder", std::string("f-1")}, {"mark_read", std::nullopt}};

}  // namespace

TEST_F(Rules, ValidationFailureWritesNothing) {
  struct Case {
    const char* name;
    const char* mode;
    std::vector<RuleCondition> conds;
    std::vector<RuleAction> acts;
    const char* error;
  };
  // Each row breaks one thing and is otherwise valid, so the message identifies the check that
  // refused it. The mode is compared with case: "all" passes elsewhere while "ALL" is refused.
  const Case cases[] = {
      {"  ", "all", kConds, kActs, "Le nom de la regle ne peut pas etre vide."},
      {"r", "ALL", kConds, kActs, "Mode de correspondance invalide : ALL"},
      {"r", "all", {}, kActs, "Ajoutez au moins une condition a la regle."},
      {"r", "all", {{"cc", "equals", "x"}}, kActs, "Champ de condition inconnu : cc"},
      {"r", "all", {{"subject", "regex", "x"}}, kActs, "Operateur de condition inconnu : regex"},
      {"r", "all", kConds, {}, "Ajoutez au moins une action a la regle."},
      {"r", "all", kConds, {{"forward", std::nullopt}}, "Action de regle inconnue : forward"},
  };
  for (const auto& c : cases) {
    auto r = db->upsert_rule(std::nullopt, acc("acc-a"), c.name, 100, true, c.mode, c.conds, c.acts, true);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // Counted once after the loop: a row left by any of the refused saves would make it non-zero.
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT count(*) FROM rules"), 0);
}

TEST_F(Rules, SaveKeepsCountersAndStoresCompactLists) {
  auto r = db->upsert_rule(std::nullopt, acc("acc-a"), "  Factures  ", 10, true, "any", kConds, kActs, false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id.size(), 36u);
  EXPECT_EQ(r->id[14], '4');
  EXPECT_EQ(r->name, "Factures");
  EXPECT_EQ(r->hit_count, 0);
  // The stored text is compared exactly, so key order and the lack of spaces matter. An action
  // without a folder leaves the key out rather than writing null, as mark_read shows.
  EXPECT_EQ(pm_test::sql_text(*db, "SELECT conditions_json FROM rules"),
            R"([{"field":"subject","op":"contains","value":"facture"}])");
  EXPECT_EQ(pm_test::sql_text(*db, "SELECT actions_json FROM rules"),
            R"([{"type":"move_folder","folder_id":"f-1"},{"type":"mark_read"}])");

  ASSERT_TRUE(db->increment_rule_hit(r->id));
  ASSERT_TRUE(db->increment_rule_hit(r->id));
  // Counting a hit for an unknown rule succeeds and changes nothing; the total below stays at the
  // two real hits.
  EXPECT_TRUE(db->increment_rule_hit("no-such-rule"));
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT hit_count FROM rules"), 2);
  EXPECT_GT(pm_test::sql_int(*db, "SELECT last_hit_at FROM rules"), 0);
  ASSERT_TRUE(pm_test::sql_exec(*db, "UPDATE rules SET created_at = 7"));

  // Changes the priority, enabled state, mode and both lists under the same id. The hit count,
  // last hit time and creation time must survive, both in the row and, for the count, in the
  // returned rule.
  auto again = db->upsert_rule(r->id, acc("acc-a"), "Factures", 20, false, "all",
                               {{"from_email", "ends_with", "@bank.example"}}, {{"archive", std::nullopt}}, true);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->hit_count, 2);
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT hit_count FROM rules"), 2);
  EXPECT_GT(pm_test::sql_int(*db, "SELECT last_hit_at FROM rules"), 0);
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT created_at FROM rules"), 7);
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT count(*) FROM rules"), 1);

  auto under_id = db->upsert_rule(std::string("rule-x"), kGlobal, "G", 100, true, "all", kConds, kActs, true);
  ASSERT_TRUE(under_id);
  EXPECT_EQ(under_id->id, "rule-x");
  EXPECT_EQ(under_id->hit_count, 0);

  auto bad = db->upsert_rule(std::nullopt, acc("no-such-account"), "r", 1, true, "all", kConds, kActs, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "FOREIGN KEY constraint failed");
}

TEST_F(Rules, ListingScopeOrderAndUnreadableLists) {
  // Overwrites the creation time after saving, because the call takes none and the order of equal
  // priorities depends on it. The assertions leave only this lambda, not the test. The id is
  // pasted between SQL quotes, so it must not contain one.
  auto save = [&](const char* id, std::optional<std::string> account, std::int64_t prio, bool enabled,
                  std::int64_t created) {
    ASSERT_TRUE(db->upsert_rule(std::string(id), account, id, prio, enabled, "all", kConds, kActs, true));
    ASSERT_TRUE(pm_test::sql_exec(*db, "UPDATE rules SET created_at = " + std::to_string(created) + " WHERE id = '" +
                                           id + "'"));
  };
  save("p100", acc("acc-a"), 100, true, 1);
  save("p10-late", acc("acc-a"), 10, true, 50);
  save("p10-early", kGlobal, 10, false, 40);
  save("other", acc("acc-b"), 1, true, 1);
  auto ids = [&](const std::optional<std::string>& a) {
    std::vector<std::string> out;
    auto l = db->list_rules(a);
    EXPECT_TRUE(l) << (l ? "" : l.error());
    if (l) {
      for (const auto& r : *l) out.push_back(r.id);
    }
    return out;
  };
  // Lower priority numbers come first, and ties go to the older rule: (10, 40), (10, 50), (100,
  // 1). The disabled global rule is listed too, so callers that run rules must look at the enabled
  // flag themselves.
  EXPECT_EQ(ids(acc("acc-a")), (std::vector<std::string>{"p10-early", "p10-late", "p100"}));
  EXPECT_EQ(ids(acc("")), (std::vector<std::string>{"other", "p10-early", "p10-late", "p100"}));

  // Cuts the JSON off in the middle of an object, so the text cannot be parsed at all.
  ASSERT_TRUE(pm_test::sql_exec(*db, "UPDATE rules SET actions_json = '[{\"type\":' WHERE id = 'p100'"));
  // This text parses, but its second element has a number for the field and lacks the other keys.
  ASSERT_TRUE(pm_test::sql_exec(*db,
                                "UPDATE rules SET conditions_json = "
                                "'[{\"field\":\"subject\",\"op\":\"equals\",\"value\":\"x\"},{\"field\":1}]' "
                                "WHERE id = 'p10-late'"));
  // Damaged lists do not fail the listing or drop the rule. Positions follow the order checked
  // above: index 1 is p10-late, index 2 is p100. In each, the undamaged list is still read in
  // full.
  auto l = db->list_rules(acc("acc-a"));
  ASSERT_TRUE(l);
  EXPECT_TRUE((*l)[2].actions.empty());
  EXPECT_EQ((*l)[2].conditions.size(), 1u);
  EXPECT_TRUE((*l)[1].conditions.empty());  // one malformed element empties the list
  EXPECT_EQ((*l)[1].actions.size(), 2u);

  auto del = db->delete_rule("p100");
  ASSERT_TRUE(del);
  EXPECT_TRUE(*del);
  auto again = db->delete_rule("p100");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}
