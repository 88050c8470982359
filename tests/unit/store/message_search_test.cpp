#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core_v2/db.hpp"
#include "mail_v2/db/latest_searches.hpp"
#include "mail_v2/db/mail_db.hpp"
#include "mail_v2/db/schema.hpp"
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

// from: and to: compare Unicode case-folded forms: the sender named "Élodie"
// is found by élodie and ÉLODIE, ASCII values behave as before, and the
// senders table follows renames and deletions.
TEST_F(MessageSearch, FromAndToFoldCaseBeyondAscii) {
  msg("u1", "a1", "a1-inbox", "Bilan", "chiffres", kJan31 + 100, "Élodie Ürdal", "elodie@corp.test",
      "ÖMER <omer@corp.test>");
  msg("u2", "a1", "a1-inbox", "Suite", "rien", kJan31 + 200, "ΣΟΦΊΑ", "sofia@corp.test", "Ægir <aegir@corp.test>");
  const struct {
    const char* query;
    V expected;
  } cases[] = {
      {"from:élodie", {"u1"}},
      {"from:ÉLODIE", {"u1"}},
      {"FROM:\"Élodie\" rien", {}},
      {"from:ürdal bilan", {"u1"}},
      {"from:üRDAL suite", {}},
      {"from:σοφία", {"u2"}},
      {"from:elodie", {"u1"}},
      {"to:ömer", {"u1"}},
      {"to:æGIR", {"u2"}},
      {"from:ALICE", {"m1"}},
      {"from:_lice", {"m1"}},
      {"from:nobody", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(search(c.query), c.expected) << c.query;

  ASSERT_TRUE(pm_test::sql_exec(*db_, "UPDATE messages SET from_name = 'Zoé' WHERE id = 'u1'"));
  EXPECT_EQ(search("from:élodie"), V{});
  EXPECT_EQ(search("from:ZOÉ"), V{"u1"});
  ASSERT_TRUE(pm_test::sql_exec(*db_, "DELETE FROM messages WHERE id = 'u2'"));
  EXPECT_EQ(pm_test::sql_int(*db_, "SELECT COUNT(*) FROM search_senders WHERE from_name = 'ΣΟΦΊΑ'"), 0);
  EXPECT_EQ(pm_test::sql_int(*db_, "SELECT message_count FROM search_senders WHERE from_name = 'Zoé'"), 1);
}

// A store of the first schema version is upgraded in place when opened: its
// messages are counted into the senders and recipients tables, and from: and
// to: find them.
TEST(SearchUpgrade, FirstVersionStoreIsUpgradedInPlace) {
  pm_test::TempDir tmp;
  const std::string path = tmp.path() + "/mail.sqlite3";
  {
    auto conn = core_v2::db::open_and_migrate(path, mail_v2::db::mail_migrations().first(1));
    ASSERT_TRUE(conn) << conn.error().display();
    MailDb v1(std::move(*conn));
    pm_test::seed_account(v1, "a1", "a1@example.test");
    pm_test::seed_folder(v1, "f1", "a1", "INBOX", "inbox");
    for (int i = 0; i < 5; ++i)
      pm_test::seed_message(v1, "m" + std::to_string(i), "a1", "f1", i + 1, "Sujet", "", kJan31 + i);
    ASSERT_TRUE(pm_test::sql_exec(v1, "UPDATE messages SET from_name = 'Élodie', from_email = 'e@corp.test', "
                                      "to_text = 'bob@corp.test' WHERE id IN ('m1', 'm3')"));
    EXPECT_EQ(pm_test::sql_int(v1, "PRAGMA user_version"), 1);
  }
  auto db = pm_test::open_store(path);
  EXPECT_EQ(pm_test::sql_int(*db, "PRAGMA user_version"), static_cast<std::int64_t>(mail_v2::db::mail_migrations().size()));
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT message_count FROM search_senders WHERE from_name = 'Élodie'"), 2);
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT SUM(message_count) FROM search_recipients"), 5);
  auto r = db->search_messages("from:ÉLODIE to:bob", std::nullopt, std::nullopt, "all", 10);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items[0].id, "m3");
  EXPECT_EQ(r->items[1].id, "m1");
}

namespace {

// A store where many messages share the same words, so that bm25 ties are
// common and received_at decides, and where every filter rejects some of the
// best-ranked messages.
class SearchAgainstPlainQuery : public testing::Test {
 protected:
  void SetUp() override {
    db_ = pm_test::open_store(tmp_.path() + "/mail.sqlite3");
    pm_test::seed_account(*db_, "a1", "a1@example.test");
    pm_test::seed_account(*db_, "a2", "a2@example.test");
    pm_test::seed_folder(*db_, "f1", "a1", "INBOX", "inbox");
    pm_test::seed_folder(*db_, "f2", "a1", "Archive", "archive");
    pm_test::seed_folder(*db_, "f3", "a2", "INBOX", "inbox");
    pm_test::seed_folder(*db_, "f4", "a2", "Vide");  // never holds a message
    const char* const words[] = {"alpha", "beta", "gamma", "delta"};
    const char* const senders[] = {"Anne", "Bruno", "Annick", "Carl"};
    std::uint64_t r = 12345;
    auto next = [&r](std::uint64_t n) {
      r = r * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<int>((r >> 33) % n);
    };
    for (int i = 0; i < 160; ++i) {
      std::string subject, body;
      for (int w = next(3) + 1; w > 0; --w) subject += std::string(words[next(4)]) + " ";
      for (int w = next(5); w > 0; --w) body += std::string(words[next(4)]) + " ";
      const int f = next(3);
      const std::string id = "s" + std::to_string(i);
      // Distinct times, not in insertion order.
      const std::int64_t at = kJan31 - 30 * 86400 + static_cast<std::int64_t>((i * 37) % 160) * 40000 + next(100);
      pm_test::seed_message(*db_, id, f == 2 ? "a2" : "a1", "f" + std::to_string(f + 1), i + 1, subject, body, at);
      const std::string sender = senders[next(4)];
      ASSERT_TRUE(pm_test::sql_exec(
          *db_, "UPDATE messages SET from_name = '" + sender + "', from_email = '" + util_lower(sender) +
                    "@corp.test', to_text = '" + (next(2) ? "bob@corp.test" : "eve@corp.test") +
                    "', is_unread = " + std::to_string(next(2)) + ", is_starred = " + std::to_string(next(4) == 0) +
                    ", is_pinned = " + std::to_string(next(6) == 0) +
                    ", has_attachments = " + std::to_string(next(3) == 0) + " WHERE id = '" + id + "'"));
    }
    // A rare sender and a rare recipient, so that from: and to: also take the
    // plans that read their few messages through the sender and recipient indexes.
    ASSERT_TRUE(pm_test::sql_exec(*db_, "UPDATE messages SET from_name = 'Élodie', from_email = 'elodie@corp.test' "
                                        "WHERE id IN ('s3', 's17', 's40', 's77', 's120', 's151')"));
    ASSERT_TRUE(pm_test::sql_exec(*db_, "UPDATE messages SET to_text = 'Zoé <zoe@corp.test>' "
                                        "WHERE id IN ('s5', 's17', 's60', 's99', 's130')"));
  }
  static std::string util_lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  // The search as one statement over the joined tables, ordered and limited by SQLite.
  // The search's rows for `query` over all folders, checked against the plain
  // statement's; whether it found any.
  bool same_as_plain(const char* query, std::uint32_t limit, std::size_t helpers) {
    auto r = db_->search_messages(query, std::nullopt, std::nullopt, "all", limit);
    if (!r.ok()) {
      ADD_FAILURE() << query << ": " << r.error();
      return false;
    }
    V got;
    for (const auto& s : r->items) got.push_back(s.id);
    EXPECT_EQ(got, plain(query, "all", std::nullopt, std::nullopt, limit))
        << query << " / limit " << limit << " / helpers " << helpers;
    return !got.empty();
  }
  V plain(std::string_view query, std::string_view filter, const std::optional<std::string>& account,
          const std::optional<std::string>& folder, std::uint32_t limit) {
    const auto q = parse_search_query(query);
    const auto match = build_fts5_match_expr(q.terms);
    std::vector<std::string> conds, texts;
    std::vector<std::int64_t> ints;
    auto t = [&](std::string v) {
      texts.push_back(std::move(v));
      return "?" + std::to_string(texts.size());
    };
    if (match) conds.push_back("messages_fts MATCH " + t(*match));
    if (account) conds.push_back("m.account_id = " + t(*account));
    if (folder) conds.push_back("m.folder_id = " + t(*folder));
    // from: and to: compare case-folded forms on both sides.
    if (q.from) {
      const auto a = t("%" + mail_v2::db::casefold(*q.from) + "%"), b = t("%" + mail_v2::db::casefold(*q.from) + "%");
      conds.push_back("(pm_casefold(m.from_email) LIKE " + a + " OR pm_casefold(m.from_name) LIKE " + b + ")");
    }
    if (q.to) conds.push_back("pm_casefold(m.to_text) LIKE " + t("%" + mail_v2::db::casefold(*q.to) + "%"));
    if (q.has_attachments || filter == "attachments") conds.push_back("m.has_attachments = 1");
    if (q.unread) conds.push_back(*q.unread ? "m.is_unread = 1" : "m.is_unread = 0");
    else if (filter == "unread") conds.push_back("m.is_unread = 1");
    if (q.starred.value_or(false) || filter == "starred") conds.push_back("m.is_starred = 1");
    if (q.pinned.value_or(false)) conds.push_back("m.is_pinned = 1");
    int n = static_cast<int>(texts.size());
    if (q.after) {
      conds.push_back("m.received_at >= ?" + std::to_string(++n));
      ints.push_back(*q.after);
    }
    if (q.before) {
      conds.push_back("m.received_at <= ?" + std::to_string(++n));
      ints.push_back(*q.before);
    }
    std::string sql = "SELECT m.id FROM ";
    sql += match ? "messages_fts JOIN messages m ON m.rowid = messages_fts.rowid" : "messages m";
    sql += " JOIN folders f ON f.id = m.folder_id WHERE 1";
    for (const auto& c : conds) sql += " AND " + c;
    sql += match ? " ORDER BY bm25(messages_fts) ASC, m.received_at DESC" : " ORDER BY m.received_at DESC";
    sql += " LIMIT ?" + std::to_string(n + 1);

    V out;
    auto lock = db_->lock_conn();
    EXPECT_TRUE(lock.ok());
    if (!lock) return out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(lock->raw(), sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    int i = 0;
    for (const auto& v : texts) sqlite3_bind_text(st, ++i, v.c_str(), -1, SQLITE_TRANSIENT);
    for (auto v : ints) sqlite3_bind_int64(st, ++i, v);
    sqlite3_bind_int64(st, ++i, limit);
    while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    return out;
  }

  pm_test::TempDir tmp_;
  std::shared_ptr<MailDb> db_;
};

}  // namespace

// Every combination of free terms and filters returns exactly the rows, in the
// order, of the plain statement, including when the best-ranked messages are
// filtered out and when the limit falls inside a run of equal bm25 scores.
TEST_F(SearchAgainstPlainQuery, SameRowsAndOrder) {
  const char* const queries[] = {"alp",
                                 "alpha beta",
                                 "gam DELTA",
                                 "",
                                 "is:unread",
                                 "is:read",
                                 "is:starred",
                                 "is:pinned",
                                 "has:attachment",
                                 "from:ann",
                                 "from:ann alpha",
                                 "to:bob beta",
                                 "alpha is:unread has:attachment",
                                 "beta after:2024-01-10 before:2024-01-25",
                                 "after:2024-01-20 is:unread",
                                 "before:2024-01-15 is:starred",
                                 "is:starred gamma",
                                 "from:carl is:pinned delta",
                                 "zzz",
                                 "from:ÉLODIE",
                                 "from:elodie alpha is:unread",
                                 "to:ZOÉ",
                                 "to:zoe beta",
                                 // Several phrases: a phrase of two tokens, one without tokens before
                                 // and after the others, the same phrase twice, one no row holds, and
                                 // several phrases within the few messages of a sender.
                                 "alpha'bet gam",
                                 "!!! alpha",
                                 "alpha !!!",
                                 "beta beta",
                                 "alpha beta gamma delta",
                                 "alp zzz",
                                 "from:elodie alpha beta",
                                 "to:zoe gam del"};
  const char* const filters[] = {"all", "unread", "starred", "attachments"};
  using Opt = std::optional<std::string>;
  const std::pair<Opt, Opt> scopes[] = {{Opt(), Opt()},     {"a1", Opt()},  {"a2", Opt()},
                                        {Opt(), "f2"},      {"a2", "f1"},   {Opt(), "nope"}};
  // On the search's connection alone, and with connections beside it.
  for (std::size_t helpers : {0u, 2u}) {
    db_->set_search_helpers(helpers);
    int nonempty = 0;
    for (const char* query : queries)
      for (const char* filter : filters)
        for (std::size_t scope = 0; scope < std::size(scopes); ++scope)
          for (std::uint32_t limit : {1u, 3u, 8u, 150u}) {
            const auto& [account, folder] = scopes[scope];
            auto r = db_->search_messages(query, account, folder, filter, limit);
            ASSERT_TRUE(r.ok()) << r.error();
            V got;
            for (const auto& s : r->items) got.push_back(s.id);
            const V want = plain(query, filter, account, folder, limit);
            ASSERT_EQ(got, want) << query << " / " << filter << " / scope " << scope << " / limit " << limit
                                 << " / helpers " << helpers;
            EXPECT_EQ(r->total, got.size());
            nonempty += !got.empty();
          }
    EXPECT_GT(nonempty, 400) << "the store must give the cases something to find";
  }
}

// Prefixes over words that fold, carry accents, digits, the characters that
// join a token, and words that are themselves a prefix of others, in an index
// holding deleted and rewritten rows: the rows, their occurrences and so the
// order are those of the plain statement, for one prefix and beside others.
TEST_F(SearchAgainstPlainQuery, PrefixesOverTrickyWords) {
  const char* const texts[] = {"Été ete étés", "ETE été-2024 été.", "l'été ete ete ete", "eté@corp.test ete.",
                               "2024 20240 2024-01", "e E e-mail e.g.", "œuvre Straße -x _y", "ête", "ÉTÉ été été ete",
                               "étés. 2024 e", "ee eee ete-", "été alpha ete beta"};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    for (int copy = 0; copy < 3; ++copy) {
      const std::string id = "t" + std::to_string(i) + "-" + std::to_string(copy);
      pm_test::seed_message(*db_, id, copy == 2 ? "a2" : "a1", copy == 2 ? "f3" : "f1",
                            1000 + static_cast<std::int64_t>(i * 3 + copy), copy == 1 ? texts[i] : "Note",
                            copy == 1 ? "rien" : std::string(texts[i]) + " " + texts[(i + copy) % std::size(texts)],
                            kJan31 + static_cast<std::int64_t>(i * 7 + copy) * 1000);
    }
  }
  // Deleted and rewritten rows leave their marks in the index.
  ASSERT_TRUE(pm_test::sql_exec(*db_, "DELETE FROM messages WHERE id IN ('t0-0', 't4-2', 't8-1', 's7')"));
  ASSERT_TRUE(pm_test::sql_exec(*db_, "UPDATE messages SET body_text = 'ete ete 2024 œuvres' "
                                      "WHERE id IN ('t1-0', 't5-2', 's9')"));
  const char* const queries[] = {"e",   "é",   "ét",   "ETE",  "été",    "ete-",  "été.",  "2",    "2024",
                                 "2024-", "l'ét", "e 2", "ét 20", "-",    "_",     "œ",     "stra", "straß",
                                 "e@",  "ee",  "ête",  "ete al", "al ete", "e ete",
                                 // Longer prefixes beside others, each read word by word on a
                                 // connection of its own: words in one row only, in subjects and
                                 // bodies, a prefix that is itself a word, joined and dotted words.
                                 "ete 2024", "2024- été.", "été ete-", "eté@corp ete", "œuvre straß", "étés alpha",
                                 "alpha été ete"};
  // Each prefix's words listed by its first search, then cut from the whole
  // vocabulary listed beforehand (as the store does in the background).
  for (bool vocabulary : {false, true}) {
    if (vocabulary) {
      auto kept = db_->warm_word_lists();
      ASSERT_TRUE(kept.ok()) << kept.error();
      ASSERT_TRUE(*kept);
    }
    for (std::size_t helpers : {0u, 2u}) {
      db_->set_search_helpers(helpers);
      int nonempty = 0;
      for (const char* query : queries)
        for (std::uint32_t limit : {2u, 150u}) nonempty += same_as_plain(query, limit, helpers);
      EXPECT_GE(nonempty, 44) << "vocabulary " << vocabulary;
    }
  }
}

// Words held by hundreds of rows are read by walking their rows inside the
// index rather than a statement step per row, beside words of few rows read
// together under a longer prefix: in subjects and bodies, with rows deleted
// and rewritten, the rows, their occurrences and so the order are those of
// the plain statement, for one prefix and beside others.
TEST_F(SearchAgainstPlainQuery, PrefixesOverWordsOfManyRows) {
  const char* const many[] = {"pomme", "pommes", "poire", "port"};
  for (int i = 0; i < 600; ++i) {
    std::string subject = i % 5 == 0 ? "pomme" : "note", body;
    for (int w = 0; w < 4; ++w)
      for (int k = (i * (w + 3)) % 4; k > 0; --k) body += std::string(many[w]) + " ";
    if (i % 50 == 0) body += "pomme-" + std::to_string(i) + " po" + std::to_string(i);
    const std::string id = "p" + std::to_string(i);
    pm_test::seed_message(*db_, id, i % 3 == 2 ? "a2" : "a1", i % 3 == 2 ? "f3" : "f1", 2000 + i, subject,
                          body + " alpha", kJan31 + static_cast<std::int64_t>((i * 53) % 600) * 1000);
  }
  ASSERT_TRUE(pm_test::sql_exec(*db_, "DELETE FROM messages WHERE id IN ('p3', 'p100', 'p101', 'p599', 's2')"));
  ASSERT_TRUE(pm_test::sql_exec(*db_, "UPDATE messages SET body_text = 'poire poire poire port' "
                                      "WHERE id IN ('p4', 'p250', 's11')"));
  const char* const queries[] = {"p", "po", "pom", "pomme", "poi", "por", "pomme poire", "p al", "alpha po"};
  for (bool vocabulary : {false, true}) {
    if (vocabulary) {
      ASSERT_TRUE(db_->warm_word_lists().value_or(false));
    }
    for (std::size_t helpers : {0u, 2u}) {
      db_->set_search_helpers(helpers);
      for (const char* query : queries)
        for (std::uint32_t limit : {2u, 150u}) EXPECT_TRUE(same_as_plain(query, limit, helpers)) << query;
    }
  }
}

// Searches run at once from several threads (more than the store's
// connections, so some read on their own connection alone) take the arrays
// they count in and rank with from what earlier searches kept: each answer is
// the plain statement's, never one mixed with another search's counts.
TEST_F(SearchAgainstPlainQuery, SearchesAtOnceCountApart) {
  const char* const words[] = {"pomme", "poire", "port", "prune", "alpha", "alpage"};
  for (int i = 0; i < 400; ++i) {
    std::string body;
    for (int w = 0; w < 6; ++w)
      for (int k = (i * (w + 2) + i / 7 + w) % 3; k > 0; --k) body += std::string(words[w]) + " ";
    pm_test::seed_message(*db_, "c" + std::to_string(i), i % 2 ? "a1" : "a2", i % 2 ? "f1" : "f3", 3000 + i,
                          i % 7 == 0 ? "pomme" : "note", body, kJan31 + static_cast<std::int64_t>((i * 37) % 400) * 1000);
  }
  const char* const queries[] = {"p", "po", "a", "al", "pr", "pomme poire", "alp"};
  std::vector<V> want;
  for (const char* q : queries) want.push_back(plain(q, "all", std::nullopt, std::nullopt, 150));
  for (bool vocabulary : {false, true}) {
    if (vocabulary) {
      ASSERT_TRUE(db_->warm_word_lists().value_or(false));
    }
    db_->set_search_helpers(2);
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int round = 0; round < 15; ++round) {
          const std::size_t k = static_cast<std::size_t>(t * 3 + round) % std::size(queries);
          auto r = db_->search_messages(queries[k], std::nullopt, std::nullopt, "all", 150);
          if (!r) {
            ++failed;
            continue;
          }
          V got;
          for (const auto& m : r->items) got.push_back(m.id);
          if (got != want[k]) ++wrong;
        }
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed.load(), 0) << "vocabulary " << vocabulary;
    EXPECT_EQ(wrong.load(), 0) << "vocabulary " << vocabulary;
  }
  for (const auto& w : want) EXPECT_FALSE(w.empty());
}

// Messages whose rows lie far apart in the index's rowid range, around the
// bounds of the chunks the document sizes are read in and beyond long empty
// stretches, some deleted again: the hits' sizes, read partly by other
// connections while the passes run and partly sought, or kept with the
// vocabulary listed beforehand, give the rows and the order of the plain
// statement.
TEST_F(SearchAgainstPlainQuery, HitsSpreadOverAWideRowidRange) {
  const char* const words[] = {"alpha", "beta", "gamma", "delta"};
  int n = 0;
  for (std::int64_t from : {4090, 8188, 12285, 30000}) {
    for (std::int64_t rowid = from; rowid < from + 10; ++rowid, ++n) {
      std::string text;
      for (int w = 0; w <= n % 5; ++w) text += std::string(words[(n + w * 3) % 4]) + " ";
      ASSERT_TRUE(pm_test::sql_exec(
          *db_, "INSERT INTO messages(rowid, id, account_id, folder_id, imap_uid, uid_validity, thread_id, subject, "
                "body_text, received_at, created_at, updated_at) VALUES (" +
                    std::to_string(rowid) + ", 'w" + std::to_string(rowid) + "', 'a1', 'f1', " +
                    std::to_string(1000 + rowid) + ", 1, 'th-w" + std::to_string(rowid) + "', '" + text + "', '" +
                    words[n % 4] + "', " + std::to_string(kJan31 + n * 977) + ", 1, 1)"));
    }
  }
  ASSERT_TRUE(pm_test::sql_exec(*db_, "DELETE FROM messages WHERE id IN ('w4092', 'w8193', 'w30009', 's160')"));
  const char* const queries[] = {"alp", "beta", "gam DELTA", "alpha beta gamma", "a", "de", "del alp be", "w"};
  for (bool vocabulary : {false, true}) {
    if (vocabulary) {
      ASSERT_TRUE(db_->warm_word_lists().value_or(false));
    }
    for (std::size_t helpers : {0u, 2u}) {
      db_->set_search_helpers(helpers);
      for (int round = 0; round < 5; ++round)
        for (const char* query : queries)
          for (std::uint32_t limit : {3u, 150u}) same_as_plain(query, limit, helpers);
    }
  }
  EXPECT_EQ(pm_test::sql_int(*db_, "SELECT COUNT(*) FROM messages WHERE rowid > 4000"), 37);
}

// A search keeps the words of its prefixes for the next searches, and the
// store the whole vocabulary; they must never outlive the state of the index
// they were listed from. After each write
// (words new to a prefix searched before, even one that had no word, a body
// rewritten, a message deleted, another account's message) the same searches,
// over the whole store and narrowed by account, folder and filter, on one
// connection and on several, give the rows and order of the plain statement.
TEST_F(SearchAgainstPlainQuery, KeptWordListsFollowEveryWrite) {
  const char* const queries[] = {"al", "alp bet", "gam alp", "zy", "zyth alp", "a"};
  using Opt = std::optional<std::string>;
  const struct {
    const char* filter;
    Opt account, folder;
  } scopes[] = {{"all", Opt(), Opt()}, {"unread", "a1", Opt()}, {"all", "a2", Opt()}, {"starred", Opt(), "f2"}};
  const auto check = [&](const std::string& step) {
    for (std::size_t helpers : {0u, 2u}) {
      db_->set_search_helpers(helpers);
      for (const char* query : queries)
        for (const auto& sc : scopes) {
          auto r = db_->search_messages(query, sc.account, sc.folder, sc.filter, 150);
          ASSERT_TRUE(r.ok()) << r.error();
          V got;
          for (const auto& s : r->items) got.push_back(s.id);
          ASSERT_EQ(got, plain(query, sc.filter, sc.account, sc.folder, 150))
              << step << " / " << query << " / " << sc.filter << " / " << sc.account.value_or("-") << " / "
              << sc.folder.value_or("-") << " / helpers " << helpers;
        }
    }
  };
  // The whole vocabulary, listed before each write as the store does in the
  // background, must not be served once the index has moved on; listed
  // again, it serves the new state.
  const auto listed = [&] {
    auto kept = db_->warm_word_lists();
    ASSERT_TRUE(kept.ok()) << kept.error();
    ASSERT_TRUE(*kept);
  };
  check("before the writes");
  listed();
  check("vocabulary listed before the writes");
  const struct {
    const char* step;
    std::function<void()> write;
  } writes[] = {
      {"new words", [&] { pm_test::seed_message(*db_, "n1", "a1", "f1", 501, "alpenglow zythum", "beta", kJan31); }},
      {"rewritten", [&] {
         ASSERT_TRUE(pm_test::sql_exec(*db_, "UPDATE messages SET body_text = 'alpaca alpaca gamma', is_starred = 1 "
                                             "WHERE id IN ('s5', 's6', 's8')"));
       }},
      {"deleted", [&] { ASSERT_TRUE(pm_test::sql_exec(*db_, "DELETE FROM messages WHERE id IN ('n1', 's2')")); }},
      {"other account", [&] { pm_test::seed_message(*db_, "n2", "a2", "f3", 502, "zythologie", "alpha beta", kJan31); }},
  };
  for (const auto& w : writes) {
    w.write();
    check(w.step);
    listed();
    check(std::string(w.step) + ", vocabulary listed again");
  }
  EXPECT_EQ(pm_test::sql_int(*db_, "SELECT COUNT(*) FROM messages WHERE subject LIKE 'zyth%'"), 1);
}

namespace {

// Pauses the store's writer inside its transaction, right after it inserted
// the n-th message row, until resumed.
struct WriterPause {
  int n = 0;
  int seen = 0;
  std::promise<void> paused;
  std::promise<void> resume;
  std::shared_future<void> resumed = resume.get_future().share();

  static void on_update(void* self, int op, const char*, const char* table, sqlite3_int64) {
    auto* p = static_cast<WriterPause*>(self);
    if (op != SQLITE_INSERT || std::string_view(table) != "messages" || ++p->seen != p->n) return;
    p->paused.set_value();
    p->resumed.wait();
  }
};

mail_v2::db::UpsertMessageInput chunk_message(std::uint32_t uid) {
  mail_v2::db::UpsertMessageInput in;
  in.account_id = "a1";
  in.folder_id = "a1-inbox";
  in.imap_uid = uid;
  in.uid_validity = 1;
  in.from_name = "Lotisseur";
  in.from_email = "lots@corp.test";
  in.subject = "Lotissement " + std::to_string(uid);
  in.body_text = "parcelle";
  in.received_at = kJan31 + 200000 + uid;
  in.is_unread = true;
  return in;
}

}  // namespace

// A chunk of the synchronisation is written in one transaction; a search made
// while it is half written runs to its end beside it (it waits for no lock)
// and sees the store without the chunk; once committed, with all of it.
TEST_F(MessageSearch, SearchDuringAChunkWriteSeesTheStoreBeforeOrAfterIt) {
  const std::vector<mail_v2::db::UpsertMessageInput> chunk = {chunk_message(100), chunk_message(101),
                                                              chunk_message(102)};
  WriterPause pause;
  pause.n = 2;
  auto paused = pause.paused.get_future();
  {
    auto lock = db_->lock_conn();
    ASSERT_TRUE(lock);
    sqlite3_update_hook(lock->raw(), &WriterPause::on_update, &pause);
  }
  std::thread writer([&] {
    auto r = db_->upsert_messages(chunk);
    EXPECT_TRUE(r) << (r ? "" : r.error());
  });
  ASSERT_EQ(paused.wait_for(std::chrono::seconds(60)), std::future_status::ready);

  auto during = std::async(std::launch::async, [&] {
    return std::make_pair(search("lotissement"), search("").size());
  });
  const bool finished = during.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  pause.resume.set_value();
  writer.join();
  EXPECT_TRUE(finished) << "the search waited for the chunk's write";
  const auto [found, all] = during.get();
  EXPECT_EQ(found, V{});
  EXPECT_EQ(all, 5u);

  {
    auto lock = db_->lock_conn();
    ASSERT_TRUE(lock);
    sqlite3_update_hook(lock->raw(), nullptr, nullptr);
  }
  EXPECT_EQ(search("lotissement").size(), 3u);
  EXPECT_EQ(search("").size(), 8u);
}

// Of two searches of one page's field, the older is abandoned: it answers the
// abandon text and no rows, both when it was under way as the newer one came
// and when it starts only after the newer one (the pool ran them out of
// order). Another field of the page, and a search without a key, run on.
TEST_F(MessageSearch, SupersededSearchAnswersNoRows) {
  mail_v2::db::LatestSearches latest;
  auto older = latest.begin("page-1|list", 1);
  auto palette = latest.begin("page-1|palette", 2);
  auto other_page = latest.begin("page-2|list", 3);
  auto newer = latest.begin("page-1|list", 5);
  auto late = latest.begin("page-1|list", 4);
  const mail_v2::db::LatestSearches::Turn none;
  const struct {
    const char* name;
    const mail_v2::db::LatestSearches::Turn& turn;
    bool abandoned;
  } cases[] = {{"older", older, true},        {"late", late, true},   {"newer", newer, false},
               {"palette", palette, false},   {"other page", other_page, false}, {"no key", none, false}};
  for (const auto& c : cases) {
    auto r = db_->search_messages("equipe", std::nullopt, std::nullopt, "all", 150, c.turn.abandon());
    if (c.abandoned) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), mail_v2::db::kSearchAbandonedText) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->items.size(), 3u) << c.name;
    }
  }
  // Once the newer one ended, a new search of the field runs unhindered.
  { auto done = std::move(newer); }
  auto next = latest.begin("page-1|list", 6);
  EXPECT_FALSE(next.abandon()->load());
}

namespace {

// A store whose rows swap in chunks: chunk j empties c<j> (which held every
// word) and fills d<j> with those words, in one transaction. A read that took
// some of its parts before a chunk and others after it would see both rows
// or neither, which no state of the store holds.
class SearchWhileChunksCommit : public testing::Test {
 protected:
  static constexpr int kChunks = 150;
  static constexpr const char* kWords = "alpha beta pa pb pc pd pe pf";

  void SetUp() override {
    db_ = pm_test::open_store(tmp_.path() + "/mail.sqlite3");
    pm_test::seed_account(*db_, "a1", "a1@example.test");
    pm_test::seed_folder(*db_, "f1", "a1", "INBOX", "inbox");
    for (int j = 0; j < kChunks; ++j) {
      pm_test::seed_message(*db_, "c" + std::to_string(j), "a1", "f1", 1 + j, "Note", kWords, kJan31 + j);
      pm_test::seed_message(*db_, "d" + std::to_string(j), "a1", "f1", 1 + kChunks + j, "Note", "gamma",
                            kJan31 + kChunks + j);
    }
  }
  bool write_chunk(int j) {
    const std::string n = std::to_string(j);
    return pm_test::sql_exec(*db_, "BEGIN; UPDATE messages SET body_text = 'gamma' WHERE id = 'c" + n +
                                       "'; UPDATE messages SET body_text = '" + kWords + "' WHERE id = 'd" + n +
                                       "'; COMMIT");
  }
  // The rows holding the words after `chunks` chunks, newest first (their
  // scores are equal, so the date orders them).
  static V state(int chunks) {
    V out;
    for (int j = kChunks - 1; j >= 0; --j)
      if (j < chunks) out.push_back("d" + std::to_string(j));
    for (int j = kChunks - 1; j >= 0; --j)
      if (j >= chunks) out.push_back("c" + std::to_string(j));
    return out;
  }
  // The state an answer is, or -1.
  static int which_state(const V& answer) {
    for (int k = 0; k <= kChunks; ++k)
      if (answer == state(k)) return k;
    return -1;
  }
  // The whole content as one read of the connection sees it.
  static std::string content(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    std::string out = "<error>";
    if (sqlite3_prepare_v2(db, "SELECT group_concat(id || ':' || length(body_text), ' ') FROM "
                               "(SELECT id, body_text FROM messages ORDER BY rowid)", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
  }

  pm_test::TempDir tmp_;
  std::shared_ptr<MailDb> db_;
};

}  // namespace

// The connections a search takes beside its own begin their reads on the
// state of the store its own one reads, while chunks commit as fast as they
// can; with the writer inside a chunk they are not given.
TEST_F(SearchWhileChunksCommit, HelperConnectionsReadTheSameState) {
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int j = 0; j < kChunks; ++j) EXPECT_TRUE(write_chunk(j));
    done = true;
  });
  int together = 0, checked = 0, after_writer = 0;
  bool same = true;
  // On a busy machine the writer can finish before any try was given the
  // helpers; the tries then go on, with the writer idle, until one is.
  while (same && (!done.load() || (together == 0 && after_writer++ < 100))) {
    auto primary = db_->read_conn();
    EXPECT_TRUE(primary) << primary.error();
    if (!primary) break;
    auto helpers = db_->begin_read_helpers(*primary, 2);
    ++checked;
    if (helpers.empty()) continue;
    ++together;
    EXPECT_LE(helpers.size(), 2u);
    const std::string seen = content(primary->raw());
    for (auto& h : helpers) same = same && content(h.raw()) == seen;
  }
  writer.join();
  EXPECT_TRUE(same) << "a helper read another state, after " << checked << " tries";
  EXPECT_GT(together, 0) << "the helpers were never given";

  // Another thread holds the store, as the writer inside a chunk does.
  std::promise<void> held, let_go;
  std::thread holder([&] {
    auto lock = db_->lock_conn();
    EXPECT_TRUE(lock);
    held.set_value();
    let_go.get_future().wait();
  });
  held.get_future().wait();
  {
    auto primary = db_->read_conn();
    EXPECT_TRUE(primary);
    if (primary) {
      EXPECT_TRUE(db_->begin_read_helpers(*primary, 2).empty()) << "given while the writer held the store";
    }
  }
  let_go.set_value();
  holder.join();
}

// Searches of two phrases (one connection each) and of a one-letter prefix
// (its words spread over the connections) made while the chunks commit each
// answer one state of the store, never a mix; states are seen on the way.
TEST_F(SearchWhileChunksCommit, SearchesAnswerOneStateOfTheStore) {
  for (const char* query : {"alpha beta", "p", "pa"}) {
    auto r = db_->search_messages(query, std::nullopt, std::nullopt, "all", 200);
    ASSERT_TRUE(r) << r.error();
    V got;
    for (const auto& s : r->items) got.push_back(s.id);
    ASSERT_EQ(got, state(0)) << query;
  }
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int j = 0; j < kChunks; ++j) {
      EXPECT_TRUE(write_chunk(j));
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    done = true;
  });
  const auto search_loop = [&](const char* query) {
    std::vector<int> states;
    while (!done.load()) {
      auto r = db_->search_messages(query, std::nullopt, std::nullopt, "all", 200);
      EXPECT_TRUE(r) << r.error();
      if (!r) break;
      V got;
      for (const auto& s : r->items) got.push_back(s.id);
      const int k = which_state(got);
      EXPECT_GE(k, 0) << query << ": a mix of states, " << got.size() << " rows";
      if (k < 0) break;
      states.push_back(k);
    }
    return states;
  };
  auto two = std::async(std::launch::async, search_loop, "alpha beta");
  auto prefix = std::async(std::launch::async, search_loop, "p");
  const auto two_states = two.get(), prefix_states = prefix.get();
  writer.join();
  for (const auto* states : {&two_states, &prefix_states}) {
    EXPECT_TRUE(std::is_sorted(states->begin(), states->end())) << "a later search saw an older state";
    EXPECT_GT(std::set<int>(states->begin(), states->end()).size(), 2u) << "the searches saw few states";
  }
}
