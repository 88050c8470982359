// The store's unicode61 tokenizer (a shorter path for ASCII words) against
// SQLite's own: the same tokens, folded forms and offsets for every text, and
// a store whose index SQLite's own tokenizer finds whole.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "mail_v2/db/internal.hpp"
#include "mail_v2/db/mail_db.hpp"
#include "support/mail_store.hpp"
#include "support/temp_dir.hpp"

using namespace mail_v2::db;

namespace {

using Token = std::tuple<std::string, int, int>;

using internal::fts5_of;

int collect(void* out, int, const char* token, int size, int start, int end) {
  static_cast<std::vector<Token>*>(out)->emplace_back(std::string(token, static_cast<std::size_t>(size)), start, end);
  return SQLITE_OK;
}

// One connection's "unicode61" with the given options.
class Cutter {
 public:
  Cutter(bool fast, const std::vector<const char*>& args) {
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    fts5_api* fts5 = fts5_of(db_);
    EXPECT_NE(fts5, nullptr);
    if (fast) {
      EXPECT_TRUE(internal::register_fast_tokenizer(db_, fts5));
    }
    void* user = nullptr;
    EXPECT_EQ(fts5->xFindTokenizer(fts5, "unicode61", &user, &methods_), SQLITE_OK);
    EXPECT_EQ(methods_.xCreate(user, const_cast<const char**>(args.data()), static_cast<int>(args.size()), &tok_),
              SQLITE_OK);
  }
  ~Cutter() {
    if (tok_ != nullptr) methods_.xDelete(tok_);
    sqlite3_close(db_);
  }
  std::vector<Token> cut(const std::string& text) const {
    std::vector<Token> out;
    EXPECT_EQ(methods_.xTokenize(tok_, &out, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()),
                                 &collect),
              SQLITE_OK);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
  fts5_tokenizer methods_{};
  Fts5Tokenizer* tok_ = nullptr;
};

// Texts built from pieces that each path treats differently.
std::vector<std::string> texts() {
  std::vector<std::string> out = {
      "",
      "Hello World 42",
      "  ann.lee@Example.CH, re: Budget-2026_final.pdf -- ok.",
      "Élève déjà, naïve café; ÉTÉ Ærø straße",
      "e\xCC\x81te \xCC\x81" "debut fin\xCC\x81 x",  // combining accents inside, at the start, at the end
      "\xC2\xABquote\xC2\xBB a\xC2\xA0" "b l\xE2\x80\x99heure",  // guillemets, no-break space, apostrophe
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E text \xF0\x9F\x98\x80smile",
      "bad\xFF\xFEutf8 cut\xC3 \xC3",  // invalid and truncated sequences
      std::string("nul\0inside", 10),
      std::string(5000, 'A') + " " + std::string(300, '.'),
  };
  const std::vector<std::string> pieces = {"a",  "Z",  "7",  "-",  "_",        "@",        ".",        " ",
                                           ",",  "\n", "'",  "+", "\xC3\xA9", "\xC3\x89", "\xCC\x81", "\xC2\xA0",
                                           "\xE2\x80\x99", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xFF", "\xC3", "\0",
                                           // stray continuation bytes, a surrogate, U+FFFE, overlong and
                                           // over-long runs, beyond U+10FFFF
                                           "\x80", "\xBF", "\xED\xA0\x80", "\xEF\xBF\xBE", "\xC0\xAF",
                                           "\xC3\x80\x80\x80\x80\x80\x80", "\xF4\x90\x80\x80",
                                           "\xF8\x88\x80\x80\x80",
                                           // folds: micro sign, sharp s, dotted I, ligature, Greek, Cyrillic,
                                           // Arabic mark, Devanagari sign, fullwidth A
                                           "\xC2\xB5", "\xC3\x9F", "\xC4\xB0", "\xEF\xAC\x81", "\xCE\xA3",
                                           "\xD0\xAF", "\xD9\x8E", "\xE0\xA4\x82", "\xEF\xBC\xA1"};
  std::mt19937 rng(20261218);
  for (int i = 0; i < 6000; ++i) {
    std::string t;
    const int n = static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) t += pieces[rng() % pieces.size()];
    out.push_back(std::move(t));
  }
  // Longer texts, read in blocks: words and characters that straddle a
  // block's end, texts that end just before, at or after one.
  for (int i = 0; i < 1500; ++i) {
    std::string t;
    const int n = 40 + static_cast<int>(rng() % 400);
    for (int k = 0; k < n; ++k) t += pieces[rng() % pieces.size()];
    out.push_back(std::move(t));
  }
  for (std::size_t len = 1; len <= 200; ++len) {
    out.push_back(std::string(len, 'Q'));
    out.push_back(std::string(len - 1, 'q') + "\xC3\x89");
    out.push_back(std::string(len, '.') + "x" + std::string(len % 7, ' '));
  }
  return out;
}

}  // namespace

TEST(StoreTokenizer, SameTokensAndOffsetsAsSqlitesOwnUnderEachOptionSet) {
  const std::vector<std::vector<const char*>> option_sets = {
      {"remove_diacritics", "2", "tokenchars", "-_@."},  // the store's table
      {},
      {"remove_diacritics", "0"},
      {"tokenchars", "-_@.", "separators", ".7"},  // later options win for a character
      {"separators", "a", "tokenchars", "a\xC3\xA9"},
      {"tokenchars", "!#$%&*+/", "separators", "qxz"},  // more characters changed than compared unrolled
      {"tokenchars", "!#$%&*+/=?^`{|}~"},               // more than compared in blocks
      {"categories", "L* N* Co Mn"},  // not modelled: SQLite's own cuts every text
  };
  const auto all = texts();
  for (const auto& args : option_sets) {
    const Cutter own(false, args);
    const Cutter fast(true, args);
    int differing = 0;
    for (const auto& text : all) {
      const auto want = own.cut(text);
      const auto got = fast.cut(text);
      if (got != want && ++differing <= 3) ADD_FAILURE() << "options " << args.size() << ", text: " << text;
    }
    EXPECT_EQ(differing, 0);
  }
}

TEST(StoreTokenizer, OptionErrorsAreSqlitesOwn) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_TRUE(internal::register_fast_tokenizer(db, fts5_of(db)));
  ASSERT_TRUE(internal::register_fast_tokenizer(db, fts5_of(db)));  // a second time wraps nothing
  char* err = nullptr;
  EXPECT_NE(sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(x, tokenize='unicode61 remove_diacritics 9')",
                         nullptr, nullptr, &err),
            SQLITE_OK);
  sqlite3_free(err);
  ASSERT_EQ(sqlite3_exec(db, "CREATE VIRTUAL TABLE u USING fts5(x, tokenize='unicode61 tokenchars ''-''')", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "INSERT INTO u VALUES ('Budget-2026 \xC3\x89T\xC3\x89')", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM u WHERE u MATCH '\"budget-2026\" AND \xC3\xA9t\xC3\xA9'",
                               -1, &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 1);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// A batch stored through the store's connection, then its index checked
// against the messages by a connection with SQLite's own tokenizer.
TEST(StoreTokenizer, IndexWrittenByTheStoreIsWholeForSqlitesOwnTokenizer) {
  pm_test::TempDir dir;
  const std::string file = dir.file("mail.sqlite3");
  {
    // Opened twice: the second opening finds the schema made and its index
    // is first used after the tokenizer is in place.
    { auto first = pm_test::open_store(file); }
    auto db = pm_test::open_store(file);
    pm_test::seed_account(*db, "a1", "ann@example.ch");
    pm_test::seed_folder(*db, "in1", "a1", "INBOX", "inbox");
    const auto all = texts();
    std::vector<UpsertMessageInput> batch;
    for (std::size_t i = 0; i < 400; ++i) {
      UpsertMessageInput in;
      in.account_id = "a1";
      in.folder_id = "in1";
      in.imap_uid = static_cast<std::uint32_t>(i + 1);
      in.uid_validity = 1;
      in.from_name = all[(i * 7) % all.size()];
      in.from_email = "Ann.Lee@Example.CH";
      in.subject = all[(i * 3) % all.size()];
      in.body_text = all[i % all.size()] + " " + all[(i + 11) % all.size()];
      in.received_at = 1'700'000'000 + static_cast<std::int64_t>(i);
      batch.push_back(std::move(in));
      if (batch.size() == 50) {
        ASSERT_TRUE(db->upsert_messages(batch));
        batch.clear();
      }
    }
    // The trigger's path too: one by one, then updated.
    UpsertMessageInput one;
    one.account_id = "a1";
    one.folder_id = "in1";
    one.imap_uid = 1000;
    one.uid_validity = 1;
    one.subject = "Réunion budget-2026 \xCC\x81x";
    one.received_at = 1'700'001'000;
    ASSERT_TRUE(db->upsert_message(one));
    one.subject = "Compte rendu FINAL";
    ASSERT_TRUE(db->upsert_message(one));
    EXPECT_EQ(pm_test::sql_int(*db, "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'rendu'"), 1);
  }
  sqlite3* plain = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &plain), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(plain, "INSERT INTO messages_fts(messages_fts, rank) VALUES('integrity-check', 1)", nullptr,
                         nullptr, &err),
            SQLITE_OK)
      << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(plain);
}
