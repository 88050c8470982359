#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mail_v2/db/internal.hpp"
#include "mail_v2/db/mail_db.hpp"
#include "mail_v2/db/schema.hpp"
#include "mail_v2/db/word_lists.hpp"
#include "support/mail_store.hpp"
#include "support/temp_dir.hpp"

using mail_v2::db::AddressEntry;
using mail_v2::db::AttachmentDto;
using mail_v2::db::MailDb;
namespace internal = mail_v2::db::internal;

namespace {

struct Store : ::testing::Test {
  pm_test::TempDir dir;
  std::shared_ptr<MailDb> db = pm_test::open_store(dir.file("mail.sqlite3"));

  void seed_basics() {
    pm_test::seed_account(*db, "acc-1", "ann@example.ch");
    pm_test::seed_folder(*db, "fld-in", "acc-1", "INBOX", "inbox");
    pm_test::seed_folder(*db, "fld-arch", "acc-1", "Archive", "archive");
  }

  // Ids of messages whose index entry matches an FTS5 query.
  std::vector<std::string> match(const std::string& query) {
    auto lock = db->lock_conn();
    EXPECT_TRUE(lock);
    auto st = internal::Stmt::prepare(lock->raw(),
                                      "SELECT m.id FROM messages_fts JOIN messages m ON m.rowid = messages_fts.rowid "
                                      "WHERE messages_fts MATCH ?1 ORDER BY m.id");
    EXPECT_TRUE(st);
    st->bind_text(1, query);
    auto rows = internal::collect<std::string>(*st, [](internal::Stmt& s) { return s.text(0); });
    EXPECT_TRUE(rows) << (rows ? "" : rows.error());
    return rows ? *rows : std::vector<std::string>{};
  }
};

using Ids = std::vector<std::string>;

}  // namespace

TEST_F(Store, FullTextIndexFollowsInsertsUpdatesAndCascadingDeletes) {
  seed_basics();
  pm_test::seed_message(*db, "m1", "acc-1", "fld-in", 1, "Rapport trimestriel", "Bonjour");
  pm_test::seed_message(*db, "m2", "acc-1", "fld-arch", 2, "Facture", "");
  EXPECT_EQ(match("trimestriel"), Ids{"m1"});
  EXPECT_TRUE(pm_test::fts_integrity(*db));

  // A change of flags names none of the indexed columns: the index is untouched.
  const std::string before = pm_test::sql_text(*db, "SELECT group_concat(hex(block), ',') FROM messages_fts_data");
  ASSERT_TRUE(pm_test::sql_exec(*db, "UPDATE messages SET is_unread = 0, is_starred = 1 WHERE id = 'm1'"));
  EXPECT_EQ(pm_test::sql_text(*db, "SELECT group_concat(hex(block), ',') FROM messages_fts_data"), before);

  // A new subject replaces the indexed words.
  ASSERT_TRUE(pm_test::sql_exec(*db, "UPDATE messages SET subject = 'Budget annuel' WHERE id = 'm1'"));
  EXPECT_EQ(match("trimestriel"), Ids{});
  EXPECT_EQ(match("budget"), Ids{"m1"});
  EXPECT_TRUE(pm_test::fts_integrity(*db));

  // Deleting a folder removes its messages from the index (cascade fires the trigger).
  ASSERT_TRUE(pm_test::sql_exec(*db, "DELETE FROM folders WHERE id = 'fld-in'"));
  EXPECT_EQ(match("budget"), Ids{});
  EXPECT_EQ(match("facture"), Ids{"m2"});
  EXPECT_TRUE(pm_test::fts_integrity(*db));
}

TEST_F(Store, IntegrityHelperSeesAnIndexOutOfStepWithItsContent) {
  seed_basics();
  pm_test::seed_message(*db, "m1", "acc-1", "fld-in", 1, "Alpha", "");
  ASSERT_TRUE(pm_test::fts_integrity(*db));
  // Change the content behind the index's back (triggers off for this statement).
  ASSERT_TRUE(pm_test::sql_exec(*db,
                                "DROP TRIGGER trg_messages_fts_au; UPDATE messages SET subject = 'Beta';"));
  EXPECT_FALSE(pm_test::fts_integrity(*db));
}

TEST_F(Store, TokenizerKeepsAddressesWholeAndFoldsAccents) {
  seed_basics();
  pm_test::seed_message(*db, "m1", "acc-1", "fld-in", 1, "Écrire à jean-luc_x@a.b", "");
  pm_test::seed_message(*db, "m2", "acc-1", "fld-in", 2, "L'équipe se réunit", "");
  pm_test::seed_message(*db, "m3", "acc-1", "fld-in", 3, "Equipe de nuit", "");
  struct Case {
    const char* query;
    Ids hits;
  };
  const Case cases[] = {
      {"\"jean-luc_x@a.b\"", {"m1"}},  // one token
      {"jean", {}},                     // not split at '-', '_', '@' or '.'
      {"\"luc_x\"", {}},
      {"jean*", {"m1"}},
      {"ecrire", {"m1"}},
      {"equipe", {"m2", "m3"}},  // "équipe" matches "equipe" and the other way round
      {"\"ÉQUIPE\"", {"m2", "m3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(match(c.query), c.hits) << c.query;
}

TEST_F(Store, ConstraintsRefuseWithSqliteOwnText) {
  seed_basics();
  struct Case {
    const char* sql;
    const char* text;
  };
  const Case cases[] = {
      {"UPDATE accounts SET sync_window_days = 6", "CHECK constraint failed: sync_window_days BETWEEN 7 AND 3650"},
      {"UPDATE accounts SET sync_window_days = 3651", "CHECK constraint failed: sync_window_days BETWEEN 7 AND 3650"},
      {"UPDATE accounts SET imap_port = 0", "CHECK constraint failed: imap_port BETWEEN 1 AND 65535"},
      {"INSERT INTO outbox(id, account_id, message_id_hdr, to_json, subject, raw_rfc5322_relpath, status, "
       "next_retry_at, created_at, updated_at) VALUES ('o', 'acc-1', '<m>', '[]', 's', 'r', 'queued', 0, 0, 0)",
       "CHECK constraint failed: status IN ('undo_wait', 'pending', 'sending', 'sent', 'failed', 'cancelled')"},
      {"INSERT INTO accounts(id, email, display_name, provider_id, auth_mode, username, imap_host, imap_port, "
       "imap_security, smtp_host, smtp_port, smtp_security, created_at, updated_at) VALUES ('acc-2', "
       "'ann@example.ch', '', '', 'password', '', 'h', 1, 'starttls', 'h', 1, 'starttls', 0, 0)",
       "UNIQUE constraint failed: accounts.email"},
      {"INSERT INTO folders(id, account_id, remote_name, display_name, created_at, updated_at) VALUES ('f', "
       "'nobody', 'X', 'X', 0, 0)",
       "FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    auto lock = db->lock_conn();
    ASSERT_TRUE(lock);
    auto st = internal::Stmt::prepare(lock->raw(), c.sql);
    ASSERT_TRUE(st) << st.error();
    auto r = st->run();
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error(), c.text);
  }
}

TEST_F(Store, DeletingAnAccountKeepsItsContactsWithoutAccount) {
  seed_basics();
  pm_test::seed_message(*db, "m1", "acc-1", "fld-in", 1, "Bonjour", "");
  ASSERT_TRUE(pm_test::sql_exec(
      *db, "INSERT INTO contacts(id, account_id, email, created_at, updated_at) VALUES ('c1', 'acc-1', 'bob@x.ch', 0, 0);"
           "INSERT INTO attachments(id, message_id, part_id, filename, mime_type, created_at) VALUES ('a1', 'm1', '2', "
           "'f.pdf', 'application/pdf', 0);"
           "INSERT INTO rules(id, account_id, name, conditions_json, actions_json, created_at, updated_at) VALUES "
           "('r1', 'acc-1', 'n', '[]', '[]', 0, 0);"));
  ASSERT_TRUE(pm_test::sql_exec(*db, "DELETE FROM accounts WHERE id = 'acc-1'"));
  EXPECT_EQ(pm_test::sql_text(*db, "SELECT account_id FROM contacts WHERE id = 'c1'"), "<null>");
  for (const char* t : {"folders", "messages", "attachments", "rules"})
    EXPECT_EQ(pm_test::sql_int(*db, std::string("SELECT count(*) FROM ") + t), 0) << t;
  EXPECT_TRUE(pm_test::fts_integrity(*db));
}

TEST_F(Store, ColumnReadersFollowTheStoreConventions) {
  seed_basics();
  pm_test::seed_message(*db, "m1", "acc-1", "fld-in", -3, "S", "");
  ASSERT_TRUE(pm_test::sql_exec(*db,
                                "UPDATE messages SET to_json = 'oops', cc_json = '[{\"name\":\"A\",\"email\":\"a@b\"}]', "
                                "bcc_json = '[{\"name\":\"no email\"}]', size_bytes = -5 WHERE id = 'm1'"));
  auto lock = db->lock_conn();
  ASSERT_TRUE(lock);
  auto st = internal::Stmt::prepare(lock->raw(),
                                    "SELECT imap_uid, to_json, cc_json, bcc_json, size_bytes, body_html_sanitized, "
                                    "is_unread, uid_validity FROM messages WHERE id = ?1");
  ASSERT_TRUE(st);
  st->bind_text(1, "m1");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->uid(0), 0u);                                 // -3 reads as 0
  EXPECT_TRUE(st->json_list<AddressEntry>(1).empty());       // "oops" reads as an empty list
  ASSERT_EQ(st->json_list<AddressEntry>(2).size(), 1u);
  EXPECT_TRUE(st->json_list<AddressEntry>(3).empty());       // one unreadable element: empty list
  EXPECT_EQ(st->size(4), 0u);                                // negative size reads as 0
  EXPECT_EQ(st->opt_text(5), std::nullopt);
  EXPECT_TRUE(st->flag(6));
  EXPECT_EQ(st->uid(7), 1u);
  EXPECT_TRUE(st->ok());
  // A NULL where a text is required is an error naming the column.
  (void)st->text(5);
  EXPECT_FALSE(st->ok());
  EXPECT_EQ(st->error(), "Invalid column type Null at index: 5, name: body_html_sanitized");
}

TEST_F(Store, TransactionFrameCommitsOrLeavesNothing) {
  seed_basics();
  auto insert = [](sqlite3* db, const char* id) -> internal::R<void> {
    auto st = internal::Stmt::prepare(db, "INSERT INTO contacts(id, email, created_at, updated_at) VALUES (?1, ?2, 0, 0)");
    if (!st) return util::err(st.error());
    st->bind_text(1, id).bind_text(2, std::string(id) + "@x.ch");
    return st->run();
  };
  {
    auto lock = db->lock_conn();
    ASSERT_TRUE(lock);
    sqlite3* raw = lock->raw();
    // Failure inside: the first insert is rolled back with the second.
    auto r = internal::with_transaction(raw, [&]() -> internal::R<void> {
      if (auto a = insert(raw, "a"); !a) return a;
      return insert(raw, "a");  // same id: refused
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "UNIQUE constraint failed: contacts.email");
    EXPECT_EQ(sqlite3_get_autocommit(raw), 1);
    // Exception inside: rolled back too, and the exception goes on.
    EXPECT_THROW((void)internal::with_transaction(raw, [&]() -> internal::R<void> {
                   (void)insert(raw, "b");
                   throw std::runtime_error("boom");
                 }),
                 std::runtime_error);
    EXPECT_EQ(sqlite3_get_autocommit(raw), 1);
    // Success commits.
    auto ok = internal::with_transaction(raw, [&]() -> internal::R<int> {
      if (auto a = insert(raw, "c"); !a) return util::err(a.error());
      return 7;
    });
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 7);
  }
  EXPECT_EQ(pm_test::sql_text(*db, "SELECT group_concat(id) FROM contacts"), "c");
}

namespace {

// An FTS5 position list (detail=full) as FTS5 writes it: each position a
// SQLite varint, a column change the byte 0x01 then the column's number.
struct PositionList {
  std::vector<unsigned char> bytes;
  int positions = 0;
  void varint(std::uint64_t v) {
    unsigned char groups[10];
    int n = 0;
    do {
      groups[n++] = static_cast<unsigned char>(v & 0x7f);
      v >>= 7;
    } while (v != 0);
    while (n > 1) bytes.push_back(static_cast<unsigned char>(groups[--n] | 0x80));
    bytes.push_back(groups[0]);
  }
  PositionList& position(std::uint64_t v) {
    varint(v);
    ++positions;
    return *this;
  }
  PositionList& column(std::uint64_t c) {
    bytes.push_back(0x01);
    varint(c);
    return *this;
  }
  int count() const { return internal::count_positions(bytes.data(), bytes.data() + bytes.size()); }
};

}  // namespace

// The positions of a list are counted on its bytes: varints of several bytes
// whose last byte is 0x01, changes to column 1 (0x01 0x01), changes one after
// the other, lists across the eight-byte steps; lists FTS5 never writes (cut
// inside a varint, or after a change's 0x01) count as read varint by varint.
TEST(PositionCount, CountsPositionsNotColumnChanges) {
  const struct {
    const char* name;
    PositionList list;
  } cases[] = {
      {"empty", PositionList()},
      {"one", PositionList().position(5)},
      {"a column change", PositionList().position(5).column(3).position(4)},
      {"column 1", PositionList().column(1).position(2).position(3)},
      {"changes in a row", PositionList().column(1).column(2).position(9)},
      {"varints ending in 0x01", PositionList().position(129).position(5).position(257)},
      {"0x01 ending a varint before a change", PositionList().position(257).column(4).position(16513)},
      {"a change to a column of two bytes", PositionList().position(2).column(129).position(3)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.list.count(), c.list.positions) << c.name;

  // Long lists: every start within the eight-byte steps, values of one to
  // four bytes, changes to column 1 among them.
  const std::uint64_t values[] = {2, 3, 127, 128, 129, 255, 257, 16385, 16513, 2113665, 300000};
  std::uint64_t r = 99;
  for (int round = 0; round < 200; ++round) {
    PositionList list;
    const int items = round % 40;
    for (int i = 0; i < items; ++i) {
      r = r * 6364136223846793005ULL + 1442695040888963407ULL;
      const auto pick = static_cast<std::size_t>(r >> 33);
      if (pick % 7 == 0)
        list.column(1 + pick % 5);
      else
        list.position(values[pick % std::size(values)]);
    }
    ASSERT_EQ(list.count(), list.positions) << "round " << round;
  }

  // Cut inside a varint: the varint counts; cut after a change's 0x01: no position.
  const unsigned char cut_varint[] = {0x05, 0x85};
  const unsigned char cut_change[] = {0x05, 0x01};
  EXPECT_EQ(internal::count_positions(cut_varint, cut_varint + 2), 2);
  EXPECT_EQ(internal::count_positions(cut_change, cut_change + 2), 1);
}

// A prefix's words are read in groups: each small word under the shortest
// longer prefix of it that no large word starts with, large words (here 1,000
// rows or more) alone, the costliest reads first. A large word listed before
// a small one under the same prefix (`paie` before `paique`), a prefix cut
// inside a character (`pé`), a word that is itself the token, and a prefix the
// tokenizer would not cut back to itself (then its words go one by one) must
// neither read a word twice nor leave one out.
TEST(WordReads, EveryWordReadOnceNoLargeWordGrouped) {
  const std::vector<std::string> words = {"p",      "pa-x",       "pa-y",    "pai",  "paie", "paiement", "paique",
                                          "paique-a.pdf", "paique.", "par",  "paru", "paru.",    "pz",
                                          "p\xc3\xa9", "p\xc3\xa9" "e"};
  const std::vector<std::int64_t> rows = {3, 2, 1, 5, 2000, 4, 1, 1, 2, 5000, 3, 1, 7, 2, 1};
  const struct {
    const char* refused;  // a prefix the tokenizer does not cut back to itself
    std::vector<std::string> want;
  } cases[] = {
      {"", {"\"par\"", "\"paie\"", "\"pz\"", "\"pai\"", "\"paiement\"", "\"paiq\"*", "\"paru\"*",
            "\"p\"", "\"pa-\"*", "\"p\xc3\xa9\"*"}},
      {"paiq", {"\"par\"", "\"paie\"", "\"pz\"", "\"pai\"", "\"paiement\"", "\"paru\"*", "\"p\"",
                "\"pa-\"*", "\"p\xc3\xa9\"*", "\"paique.\"", "\"paique\"", "\"paique-a.pdf\""}},
  };
  for (const auto& c : cases) {
    const auto reads = internal::plan_word_reads("p", words, rows, 1000,
                                                 [&](const std::string& prefix) { return prefix != c.refused; });
    std::vector<std::string> got;
    std::vector<int> read_times(words.size(), 0);
    for (std::size_t r = 0; r < reads.size(); ++r) {
      got.push_back(reads[r].match);
      if (r > 0) EXPECT_GE(reads[r - 1].rows, reads[r].rows) << c.refused;
      // The listed words the read matches, and their rows.
      const std::string& m = reads[r].match;
      const bool prefix = m.back() == '*';
      const std::string text = m.substr(1, m.size() - (prefix ? 3 : 2));
      std::int64_t sum = 0;
      for (std::size_t i = 0; i < words.size(); ++i) {
        if (prefix ? words[i].compare(0, text.size(), text) != 0 : words[i] != text) continue;
        ++read_times[i];
        sum += rows[i];
        if (prefix) EXPECT_LT(rows[i], 1000) << m << " holds the large " << words[i];
      }
      EXPECT_EQ(reads[r].rows, sum) << m;
    }
    for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(read_times[i], 1) << words[i] << " / " << c.refused;
    EXPECT_EQ(got, c.want) << c.refused;
  }
}

// The kept word lists stay bounded and are served only under the state of
// the index they were made under: a list under another state is not served
// and, once a list of a newer state is kept, gone; beyond the most lists the
// least recently used goes; a list of too many words is not kept.
TEST(KeptWordLists, BoundedAndServedOnlyUnderTheirState) {
  using Lists = internal::WordLists;
  const auto list = [](std::string state, std::size_t words) {
    auto l = std::make_shared<Lists::List>();
    l->index_state = std::move(state);
    for (std::size_t i = 0; i < words; ++i) l->words.push_back("w" + std::to_string(i));
    return l;
  };
  Lists lists;
  lists.keep("pro", list("s1", 3));
  ASSERT_NE(lists.find("pro", "s1"), nullptr);
  EXPECT_EQ(lists.find("pro", "s1")->words.size(), 3u);
  EXPECT_EQ(lists.find("pro", "s2"), nullptr);
  EXPECT_EQ(lists.find("pr", "s1"), nullptr);

  lists.keep("ra", list("s2", 1));
  EXPECT_EQ(lists.find("pro", "s1"), nullptr) << "a list of an older state outlived a newer one";
  EXPECT_EQ(lists.size(), 1u);

  for (std::size_t i = 0; i < Lists::kMaxLists; ++i) {
    lists.keep("t" + std::to_string(i), list("s2", 1));
    // "ra" stays the most recently used.
    ASSERT_NE(lists.find("ra", "s2"), nullptr);
  }
  EXPECT_EQ(lists.size(), Lists::kMaxLists);
  EXPECT_EQ(lists.find("t0", "s2"), nullptr) << "the least recently used list stayed";
  EXPECT_NE(lists.find("t1", "s2"), nullptr);

  lists.keep("ra", list("s2", 2));
  EXPECT_EQ(lists.find("ra", "s2")->words.size(), 2u) << "a prefix's new list replaces its old one";
  EXPECT_EQ(lists.size(), Lists::kMaxLists);
  lists.keep("huge", list("s2", Lists::kMaxWords + 1));
  EXPECT_EQ(lists.find("huge", "s2"), nullptr);
}

// A prefix's list cut from the kept vocabulary holds what the vocabulary
// table lists for it: every word that starts with the prefix, bytes compared
// unsigned (accented words after ASCII ones), in order, with their rows; a
// word that would not read back as itself refuses the prefixes that hold it
// only. The vocabulary is served under its own state only and goes when the
// index moves on.
TEST(KeptWordLists, ListsCutFromTheVocabularyUnderItsState) {
  using Lists = internal::WordLists;
  auto v = std::make_shared<Lists::Vocabulary>();
  v->index_state = "s1";
  const struct {
    const char* word;
    bool readable;
  } words[] = {{"2024", true}, {"e", true},   {"ete", true},     {"ete-", false}, {"etes", true},
               {"p", true},    {"pa", true},  {"pab", true},     {"pb", true},    {"p\xc3\xa9", true},
               {"q", true},    {"\xc3\xa9t\xc3\xa9", true}};
  std::int64_t n = 0;
  for (const auto& w : words) v->add(w.word, ++n, w.readable);
  Lists lists;
  lists.keep("p", std::make_shared<Lists::List>(Lists::List{"s1", {"stale"}, {1}, true, {}}));
  lists.keep_vocabulary(v);
  EXPECT_EQ(lists.size(), 0u) << "a list kept before the vocabulary stayed";

  using W = std::vector<std::string>;
  const struct {
    const char* token;
    W words;
    std::vector<std::int64_t> rows;
    bool readable;
  } cases[] = {
      {"p", {"p", "pa", "pab", "pb", "p\xc3\xa9"}, {6, 7, 8, 9, 10}, true},
      {"pa", {"pa", "pab"}, {7, 8}, true},
      {"p\xc3", {"p\xc3\xa9"}, {10}, true},
      {"2", {"2024"}, {1}, true},
      {"\xc3\xa9", {"\xc3\xa9t\xc3\xa9"}, {12}, true},
      {"pz", {}, {}, true},
      {"zz", {}, {}, true},
      {"ete", {}, {}, false},
      {"e", {}, {}, false},
      {"etes", {"etes"}, {5}, true},
  };
  for (const auto& c : cases) {
    const auto list = lists.find(c.token, "s1");
    ASSERT_NE(list, nullptr) << c.token;
    EXPECT_EQ(list->readable, c.readable) << c.token;
    EXPECT_EQ(list->words, c.words) << c.token;
    EXPECT_EQ(list->rows, c.rows) << c.token;
    EXPECT_EQ(list->index_state, "s1");
  }
  EXPECT_EQ(lists.find("p", "s2"), nullptr) << "the vocabulary served under another state";
  lists.keep("x", std::make_shared<Lists::List>(Lists::List{"s2", {}, {}, true, {}}));
  EXPECT_FALSE(lists.has_vocabulary()) << "the vocabulary outlived a newer state";
  EXPECT_EQ(lists.find("p", "s1"), nullptr);
}

TEST(StoreLock, ExceptionUnderTheLockPoisonsThatHandleOnly) {
  pm_test::TempDir dir;
  auto main_db = pm_test::open_store(dir.file("mail.sqlite3"));
  auto demo_db = pm_test::open_store(dir.file("mail-demo.sqlite3"));
  auto second_on_same_file = pm_test::open_store(dir.file("mail.sqlite3"));
  try {
    auto lock = main_db->lock_conn();
    ASSERT_TRUE(lock);
    throw std::runtime_error("fault while holding the lock");
  } catch (const std::runtime_error&) {
  }
  for (int i = 0; i < 2; ++i) {
    auto again = main_db->lock_conn();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Verrou base de donnees Mail empoisonne");
  }
  EXPECT_TRUE(pm_test::sql_exec(*demo_db, "INSERT INTO app_settings VALUES ('k', '{}', 1)"));
  EXPECT_TRUE(pm_test::sql_exec(*second_on_same_file, "INSERT INTO app_settings VALUES ('k', '{}', 1)"));
}

TEST(StoreLock, MethodsOfOneStoreRunOneAfterAnother) {
  pm_test::TempDir dir;
  auto db = pm_test::open_store(dir.file("mail.sqlite3"));
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  auto worker = [&](int base) {
    for (int i = 0; i < 200; ++i) {
      auto lock = db->lock_conn();
      ASSERT_TRUE(lock);
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      auto st = internal::Stmt::prepare(lock->raw(), "INSERT INTO app_settings VALUES (?1, '{}', 0)");
      ASSERT_TRUE(st);
      st->bind_text(1, std::to_string(base + i));
      EXPECT_TRUE(st->run());
      inside.fetch_sub(1);
    }
  };
  std::thread a(worker, 0), b(worker, 1000);
  a.join();
  b.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT count(*) FROM app_settings"), 400);
}

TEST(StoreOpen, OpenErrorCarriesTheDisplayText) {
  pm_test::TempDir dir;
  {
    auto db = pm_test::open_store(dir.file("mail.sqlite3"));
    ASSERT_TRUE(pm_test::sql_exec(*db, "PRAGMA user_version = 99"));
  }
  auto again = MailDb::open(dir.file("mail.sqlite3"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "version de schema trop recente (99) pour cette application (max supporte : " +
                                         std::to_string(mail_v2::db::mail_migrations().size()) + ")");
}
