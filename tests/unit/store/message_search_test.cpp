#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mail_v2/db/mail_db.hpp"
#include "support/mail_store.hpp"
#include "support/temp_dir.hpp"

using mail_v2::db::build_fts5_match_expr;
using mail_v2::db::MailDb;
using mail_v2::db::parse_search_query;

namespace {

using V = std::vector<std::string>;

constexpr std::int64_t kJan31 = 1706659200;  // 2024-01-31 00:00:00 UTC

class MessageSearch : public testing::Test {
 protected:
  void SetUp() override {
    db_ = pm_test::open_store(tmp_.path() + "/mail.sqlite3");
    pm_test::seed_account(*db_, "a1", "a1@example.test");
    pm_test::seed_account(*db_, "a2", "a2@example.test");
    pm_test::seed_folder(*db_, "a1-inbox", "a1", "INBOX", "inbox");
    pm_test::seed_folder(*db_, "a1-trash", "a1", "Trash", "trash");
    pm_test::seed_folder(*db_, "a2-inbox", "a2", "INBOX", "inbox");
    // m1..m5, newest last; received around 2024-01-31.
    msg("m1", "a1", "a1-inbox", "Réunion d'équipe", "ordre du jour", kJan31 - 1, "Alice Martin",
        "alice@corp.test", "bob@corp.test");
    msg("m2", "a1", "a1-inbox", "Facture janvier", "montant", kJan31, "Billing", "billing@shop.test",
        "alice@corp.test");
    msg("m3", "a1", "a1-trash", "Projet équipe", "planning", kJan31 + 86399, "Bob", "bob@corp.test",
        "carol@corp.test");
    msg("m4", "a2", "a2-inbox", "Equipe de nuit", "horaires", kJan31 + 86400, "Carol", "carol@corp.test",
        "dave@corp.test");
    msg("m5", "a2", "a2-inbox", "abcd", "texte", kJan31 + 90000, "Dave", "dave@corp.test", "eve@corp.test");
    ASSERT_TRUE(pm_test::sql_exec(*db_, "UPDATE messages SET is_unread = 0 WHERE id IN ('m1','m4')"));
    ASSERT_TRUE(pm_test::sql_exec(*db_, "UPDATE messages SET is_starred = 1 WHERE id IN ('m2','m4')"));
    ASSERT_TRUE(pm_test::sql_exec(*db_, "UPDATE messages SET is_pinned = 1 WHERE id = 'm5'"));
    ASSERT_TRUE(pm_test::sql_exec(*db_, "UPDATE messages SET has_attachments = 1 WHERE id = 'm3'"));
    ASSERT_TRUE(pm_test::sql_exec(*db_, "INSERT INTO drafts(id, account_id, subject, body_text, auto_saved_at, "
                                        "created_at, updated_at) VALUES ('d1','a1','Equipe brouillon','abcd',1,1,1)"));
  }
  void msg(const std::string& id, const std::string& acc, const std::string& folder, const std::string& subject,
           const std::string& body, std::int64_t at, const std::string& from_name, const std::string& from_email,
           const std::string& to) {
    pm_test::seed_message(*db_, id, acc, folder, static_cast<std::int64_t>(db_count_++) + 1, subject, body, at);
    ASSERT_TRUE(pm_test::sql_exec(*db_, "UPDATE messages SET from_name = '" + from_name + "', from_email = '" +
                                            from_email + "', to_text = '" + to + "' WHERE id = '" + id + "'"));
  }
  V search(std::string_view query, std::string_view filter = "all", std::optional<std::string> account = {},
           std::optional<std::string> folder = {}, std::uint32_t limit = 150) {
    auto r = db_->search_messages(query, account, folder, filter, limit);
    EXPECT_TRUE(r.ok()) << r.error();
    V out;
    if (!r) return out;
    EXPECT_EQ(r->total, r->items.size());
    EXPECT_GE(r->latency_ms, 0.0);
    for (const auto& s : r->items) out.push_back(s.id);
    return out;
  }
  static V sorted(V v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  pm_test::TempDir tmp_;
  std::shared_ptr<MailDb> db_;
  int db_count_ = 0;
};

}  // namespace

TEST(SearchQuery, ParsesOperatorsAndFreeTerms) {
  auto q = parse_search_query("  From:ALICE\tTO:\"Bob@X\" IS:UNREAD is:starred is:pinned has:attachments "
                              "after:2024-01-31 before:2024-01-31 Hello is:unread, ab\"cd \"\"  ");
  EXPECT_EQ(q.from, "alice");
  EXPECT_EQ(q.to, "bob@x");
  EXPECT_EQ(q.unread, true);
  EXPECT_EQ(q.starred, true);
  EXPECT_EQ(q.pinned, true);
  EXPECT_TRUE(q.has_attachments);
  EXPECT_EQ(q.after, kJan31);
  EXPECT_EQ(q.before, kJan31 + 86399);
  EXPECT_EQ(q.terms, (V{"Hello", "is:unread,", "abcd"}));

  auto ignored = parse_search_query("from: alice to: from:\"\" after:2024-02-30 before:demain after:2024-1-x "
                                    "has:attachment\x01 x\x7f" "y\u3000z");
  EXPECT_FALSE(ignored.from);
  EXPECT_FALSE(ignored.to);
  EXPECT_FALSE(ignored.after);
  EXPECT_FALSE(ignored.before);
  EXPECT_FALSE(ignored.has_attachments);
  EXPECT_EQ(ignored.terms, (V{"alice", "has:attachment", "xy", "z"}));

  EXPECT_EQ(parse_search_query("is:read is:unread is:read").unread, false) << "the last one wins";
  EXPECT_EQ(parse_search_query("after:2024-02-29").after, 1709164800);
  EXPECT_TRUE(parse_search_query(" \t\n").terms.empty());
}

TEST(SearchQuery, MatchExpressionQuotesEveryTerm) {
  EXPECT_FALSE(build_fts5_match_expr({}));
  EXPECT_FALSE(build_fts5_match_expr({"\"\"", " "}));
  EXPECT_EQ(build_fts5_match_expr({"A", "B"}), "\"A\"* AND \"B\"*");
  EXPECT_EQ(build_fts5_match_expr({"x\" OR y", "NEAR("}), "\"x OR y\"* AND \"NEAR(\"*");
}

TEST_F(MessageSearch, OperatorsFiltersAndRanking) {
  struct Case {
    const char* query;
    const char* filter;
    V expected;  // in result order
  } cases[] = {
      {"", "all", {"m5", "m4", "m3", "m2", "m1"}},
      {"   ", "all", {"m5", "m4", "m3", "m2", "m1"}},
      {"From:ALICE", "all", {"m1"}},
      {"from:corp.test", "all", {"m5", "m4", "m3", "m1"}},
      {"to:ALICE", "all", {"m2"}},
      {"is:read", "unread", {"m4", "m1"}},
      {"is:unread", "all", {"m5", "m3", "m2"}},
      {"", "unread", {"m5", "m3", "m2"}},
      {"", "starred", {"m4", "m2"}},
      {"is:starred is:unread", "all", {"m2"}},
      {"is:pinned", "all", {"m5"}},
      {"has:attachment", "all", {"m3"}},
      {"", "attachments", {"m3"}},
      {"", "autre", {"m5", "m4", "m3", "m2", "m1"}},
      {"after:2024-01-31 before:2024-01-31", "all", {"m3", "m2"}},
      {"after:2024-02-01", "all", {"m5", "m4"}},
      {"before:2024-01-30", "all", {"m1"}},
      {"after:2024-02-30 before:nope", "all", {"m5", "m4", "m3", "m2", "m1"}},
      {"!!!", "all", {}},
      {"!!! facture", "all", {}},
      {"ab\"cd", "all", {"m5"}},
      {"fact", "all", {"m2"}},
      {"FACTURE montant", "all", {"m2"}},
      {"planning is:unread", "all", {"m3"}},
      {"x\" OR \"y", "all", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(search(c.query, c.filter), c.expected) << c.query << " / " << c.filter;
  EXPECT_TRUE(pm_test::fts_integrity(*db_));
}

TEST_F(MessageSearch, DiacriticsScopeLimitsAndDrafts) {
  EXPECT_EQ(sorted(search("équipe")), (V{"m1", "m3", "m4"}));
  EXPECT_EQ(sorted(search("equipe")), (V{"m1", "m3", "m4"}));
  EXPECT_EQ(sorted(search("EQUIPE", "all", "a1")), (V{"m1", "m3"}));
  EXPECT_EQ(search("equipe", "all", {}, "a1-trash"), (V{"m3"})) << "trash is searched too";
  EXPECT_EQ(search("equipe", "all", "a2", "a1-trash"), V{});
  EXPECT_TRUE(search("brouillon").empty()) << "local drafts are never search results";
  EXPECT_EQ(search("", "all", {}, {}, 0).size(), 1u);
  for (int i = 0; i < 250; ++i)
    pm_test::seed_message(*db_, "n" + std::to_string(i), "a1", "a1-inbox", 100 + i, "lot", "", 1000 + i);
  EXPECT_EQ(search("", "all", {}, {}, 1000).size(), 200u);
  EXPECT_EQ(search("lot", "all", {}, {}, 1000).size(), 200u);

  // bm25: a term found in the subject and the body ranks above one found once.
  pm_test::seed_message(*db_, "r1", "a1", "a1-inbox", 900, "zebre", "autre", 10);
  pm_test::seed_message(*db_, "r2", "a1", "a1-inbox", 901, "zebre zebre", "zebre zebre", 5);
  EXPECT_EQ(search("zebre"), (V{"r2", "r1"}));
  EXPECT_TRUE(pm_test::fts_integrity(*db_));
}
