/*
 * Checks how a SQLite store is opened and migrated, using real files in temporary folders. The
 * tests open a store, then look at it from outside the API: through raw SQL on the connection, the
 * file's permission bits or its bytes. Several close the store, alter the file and open it again,
 * so the first connection must be gone before the second open. Together they pin the rules of
 * migration: versions run 1, 2, 3 without gaps, a failed step leaves the last good version, and a
 * file newer than the program is refused unchanged. Error texts are compared word for word, so
 * changing one means changing it here too.
 */
#include "core_v2/db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "mail_v2/db/schema.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using core_v2::db::Connection;
using core_v2::db::DbErrorKind;
using core_v2::db::Migration;

namespace {

std::string query_text(Connection& c, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(c.get(), sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
  std::string out = "<none>";
  if (sqlite3_step(st) == SQLITE_ROW)
    out = sqlite3_column_type(st, 0) == SQLITE_NULL ? "<null>"
                                                    : reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  return out;
}

// Collects the first column of the rows in the order SQL gives them, so callers that compare whole
// lists need ORDER BY. The column must not be NULL, because its pointer goes straight into a
// std::string.
std::vector<std::string> names(Connection& c, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(c.get(), sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
  while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  return out;
}

// A file that cannot be opened reads as an empty string, so a caller comparing two reads has to
// check first that one of them is not empty.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps only the nine permission bits, dropping the file type that st_mode also holds. After a
// failed stat the result is 0, from the zeroed struct.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

}  // namespace

TEST(DbOpen, FreshStoreInMissingFoldersHasPrivateModeWalNewestVersionAndTheWholeSchema) {
  pm_test::TempDir dir;
  // Neither a nor b exists yet; opening has to make both.
  const std::string path = dir.path() + "/a/b/mail.sqlite3";
  auto conn = core_v2::db::open_and_migrate(path, mail_v2::db::mail_migrations());
  ASSERT_TRUE(conn) << conn.error().display();
  EXPECT_EQ(mode_of(path), 0600u);
  // Versions start at 1 and have no gaps, so the newest version equals the number of migrations.
  EXPECT_EQ(*core_v2::db::current_user_version(*conn), mail_v2::db::mail_migrations().size());

  // Settings of this connection.
  EXPECT_EQ(query_text(*conn, "PRAGMA journal_mode"), "wal");
  // SQLite answers these settings as numbers: synchronous 1 is NORMAL, temp_store 2 is MEMORY, the
  // busy timeout is in milliseconds, and a negative cache size is in KiB, so -16000 is 16000 KiB
  // whatever the page size.
  EXPECT_EQ(query_text(*conn, "PRAGMA synchronous"), "1");
  EXPECT_EQ(query_text(*conn, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(query_text(*conn, "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(query_text(*conn, "PRAGMA temp_store"), "2");
  EXPECT_EQ(query_text(*conn, "PRAGMA cache_size"), "-16000");
  EXPECT_EQ(query_text(*conn, "PRAGMA secure_delete"), "1");
  // Autocommit is back on, so the migrations left no transaction open on the connection they hand
  // over.
  EXPECT_EQ(sqlite3_get_autocommit(conn->get()), 1);
  // No process-wide memory statistics: every allocation of every connection
  // would take their global mutex (the search reads on several at once).
  EXPECT_EQ(sqlite3_memory_used(), 0);

  // Eleven ordinary tables, the two of the search's senders and recipients and
  // the kept server operations, the two of a send's progress (draft saves,
  // outbox send state), the FTS5 table (plus its own shadow tables), twenty
  // indexes of ours, three triggers of the full-text index, four of the search
  // tables and two numbering draft saves.
  auto tables = names(*conn,
                      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                      "AND name NOT LIKE 'messages_fts%' ORDER BY name");
  // Names come back in byte order, where '_' sorts before 's': draft_saves stands before drafts. A
  // new table has to be put at its sorted place here.
  EXPECT_EQ(tables, (std::vector<std::string>{"accounts", "app_settings", "attachments", "contacts", "draft_saves",
                                              "drafts", "folders", "fts_deferred", "messages", "outbox", "outbox_send_state", "rules",
                                              "search_recipients", "search_senders", "server_ops", "signatures",
                                              "sync_cursors"}));
  EXPECT_EQ(query_text(*conn, "SELECT sql LIKE 'CREATE VIRTUAL TABLE%fts5%' FROM sqlite_master WHERE name = "
                              "'messages_fts'"),
            "1");
  // The sqlite_autoindex_ names are left out because SQLite makes those itself for UNIQUE and
  // PRIMARY KEY constraints.
  auto indexes = names(*conn,
                       "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex_%' "
                       "ORDER BY name");
  EXPECT_EQ(indexes.size(), 20u);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  for (const auto& n : indexes) EXPECT_EQ(n.rfind("idx_", 0), 0u) << n;
  EXPECT_EQ(names(*conn, "SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
            (std::vector<std::string>{"trg_drafts_saved_ai", "trg_drafts_saved_au", "trg_messages_fts_ad",
                                      "trg_messages_fts_ai", "trg_messages_fts_au", "trg_messages_search_ad", "trg_messages_search_ai",
                                      "trg_messages_search_sender_au", "trg_messages_search_to_au"}));
  // No table gave up its rowid (the full-text index is keyed on it).
  EXPECT_EQ(query_text(*conn, "SELECT count(*) FROM sqlite_master WHERE sql LIKE '%WITHOUT ROWID%' AND name NOT LIKE 'messages_fts%'"), "0");
}

TEST(DbOpen, ReopeningRunsNoMigrationKeepsDataAndResetsTheMode) {
  pm_test::TempDir dir;
  const std::string path = dir.file("mail.sqlite3");
  {
    // The inner block ends this connection's life before the mode is changed and the file is
    // opened again.
    auto conn = core_v2::db::open_and_migrate(path, mail_v2::db::mail_migrations());
    ASSERT_TRUE(conn);
    ASSERT_EQ(sqlite3_exec(conn->get(), "INSERT INTO app_settings VALUES ('k', '{}', 5)", nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  // Widens the mode on purpose, so that 0600 after the next open shows that existing files are
  // tightened too, not just new ones.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // A list whose migrations would fail if they ran: reopening must not run them.
  const Migration failing[] = {{1, "SELECT * FROM no_such_table;"},
                               {2, "SELECT * FROM no_such_table;"},
                               {3, "SELECT * FROM no_such_table;"},
                               {4, "SELECT * FROM no_such_table;"},
                               {5, "SELECT * FROM no_such_table;"}};
  // The failing list must be as long as the real one. Shorter, the file would count as too new;
  // longer, the extra entry would run and fail. Adding a mail migration therefore means adding an
  // entry to the list above.
  auto conn = core_v2::db::open_and_migrate(path, failing);
  ASSERT_TRUE(conn) << conn.error().display();
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(query_text(*conn, "SELECT value_json FROM app_settings WHERE key = 'k'"), "{}");
  // Running the migrations again on a file that has them changes nothing (IF
  // NOT EXISTS, and the counts of the search tables are only filled in once).
  for (const auto& m : mail_v2::db::mail_migrations()) {
    // sqlite3_exec reads up to a NUL, which the std::string copy guarantees.
    std::string sql(m.sql);
    EXPECT_EQ(sqlite3_exec(conn->get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << m.version;
  }
}

TEST(DbOpen, BadMigrationListIsRefusedBeforeTheFileIsTouched) {
  struct Case {
    std::vector<std::uint32_t> versions;
    const char* text;
  };
  // Entry n must carry version n. In {1, 3} the second entry should be 2 but is 3, hence "attendu
  // version 2, trouve 3". The other rows pin that 0 is no valid start and that a repeated version
  // is refused.
  const Case cases[] = {
      {{1, 3}, "ordre de migration invalide : attendu version 2, trouve 3"},
      {{0}, "ordre de migration invalide : attendu version 1, trouve 0"},
      {{1, 1}, "ordre de migration invalide : attendu version 2, trouve 1"},
  };
  pm_test::TempDir dir;
  for (const auto& c : cases) {
    std::vector<Migration> list;
    for (auto v : c.versions) list.push_back({v, "CREATE TABLE t(x);"});
    // The cases share one path. As no case may create the file, the check at the end of each round
    // still tells whether that round did.
    const std::string path = dir.file("never.sqlite3");
    auto conn = core_v2::db::open_and_migrate(path, list);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind, DbErrorKind::MigrationOrder);
    EXPECT_EQ(conn.error().display(), c.text);
    EXPECT_FALSE(fs::exists(path));
  }
  // run_migrations on an open connection checks before reading the version.
  auto conn = core_v2::db::open_db(dir.file("open.sqlite3"));
  ASSERT_TRUE(conn);
  const Migration bad[] = {{2, "CREATE TABLE t(x);"}};
  auto r = core_v2::db::run_migrations(*conn, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "ordre de migration invalide : attendu version 1, trouve 2");
  EXPECT_EQ(*core_v2::db::run_migrations(*conn, {}), 0u);  // an empty list passes
}

TEST(DbOpen, FileOfANewerSchemaIsRefusedAndLeftByteIdentical) {
  pm_test::TempDir dir;
  const std::string path = dir.file("mail.sqlite3");
  {
    auto conn = core_v2::db::open_and_migrate(path, mail_v2::db::mail_migrations());
    ASSERT_TRUE(conn);
    // One above the highest known version is the smallest that must be refused.
    const std::string newer = "PRAGMA user_version = " + std::to_string(mail_v2::db::mail_migrations().size() + 1) + ";";
    ASSERT_EQ(sqlite3_exec(conn->get(), newer.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // Read only after the block has ended: in WAL mode, recent pages may sit beside the main file
  // until the last connection closes and moves them in.
  const std::string before = file_bytes(path);
  ASSERT_FALSE(before.empty());
  auto conn = core_v2::db::open_and_migrate(path, mail_v2::db::mail_migrations());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, DbErrorKind::SchemaTooNew);
  const auto max = mail_v2::db::mail_migrations().size();
  EXPECT_EQ(conn.error().display(), "version de schema trop recente (" + std::to_string(max + 1) +
                                        ") pour cette application (max supporte : " + std::to_string(max) + ")");
  EXPECT_EQ(file_bytes(path), before);
}

TEST(DbOpen, MigrationFailingHalfWayLeavesNothingOfItAndTheOldVersion) {
  pm_test::TempDir dir;
  const std::string path = dir.file("m.sqlite3");
  // Version 2 does two valid steps before its bad one, so there is something to undo. Version 1 is
  // complete by then and has to stay.
  const Migration list[] = {
      {1, "CREATE TABLE one(x);"},
      {2, "CREATE TABLE two_a(x); CREATE TABLE two_b(y); INSERT INTO no_such_table VALUES (1);"},
  };
  auto conn = core_v2::db::open_and_migrate(path, list);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, DbErrorKind::Sqlite);
  EXPECT_EQ(conn.error().display(), "erreur SQLite : no such table: no_such_table");

  // Opens without migrating, to see the file just as the failed run left it.
  auto again = core_v2::db::open_db(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*core_v2::db::current_user_version(*again), 1u);
  EXPECT_EQ(names(*again, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            std::vector<std::string>{"one"});
  EXPECT_EQ(sqlite3_get_autocommit(again->get()), 1);
  // A failing COMMIT-less path: the version bump itself is in the transaction.
  const Migration fixed[] = {{1, "CREATE TABLE one(x);"}, {2, "CREATE TABLE two_a(x);"}};
  // Plain CREATE TABLE fails if the table exists, so this also shows that no two_a was left
  // behind. The result is the version reached, 2, not the number of migrations run, which is 1
  // here.
  EXPECT_EQ(*core_v2::db::run_migrations(*again, fixed), 2u);
}

TEST(DbOpen, FileSystemAndPathFailures) {
  pm_test::TempDir dir;
  {
    std::ofstream(dir.file("plain")) << "x";
  }
  // A plain file stands where the parent folder should be, so the failure comes from the file
  // system before SQLite is involved, and the kind is Io.
  auto conn = core_v2::db::open_db(dir.file("plain") + "/mail.sqlite3");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, DbErrorKind::Io);
  // The reason comes from the system and may vary, so only the prefix is compared; the next check
  // makes sure some reason follows it.
  EXPECT_EQ(conn.error().display().rfind("erreur systeme de fichiers : ", 0), 0u) << conn.error().display();
  EXPECT_GT(conn.error().display().size(), std::string("erreur systeme de fichiers : ").size());

  std::string with_nul = dir.file("a");
  // The NUL is added on its own because a C string literal would end there. SQLite takes paths as
  // C strings too and would see only the part up to "a", a different file, so such a path has to
  // be refused.
  with_nul.push_back('\0');
  with_nul += "b.sqlite3";
  auto nul = core_v2::db::open_db(fs::path(with_nul));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind, DbErrorKind::Sqlite);
  EXPECT_EQ(nul.error().display().rfind("erreur SQLite : ", 0), 0u);

  // A folder in place of the file: SQLite cannot open it.
  fs::create_directory(dir.file("isdir"));
  auto d = core_v2::db::open_db(dir.file("isdir"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().display(), "erreur SQLite : unable to open database file");
}

TEST(DbOpen, BareFileNameCreatesNoFolder) {
  pm_test::TempDir dir;
  std::error_code ec;
  // The working folder belongs to the whole process, so it is put back before the last check.
  // Inside the block EXPECT is used rather than ASSERT, since an early return would leave later
  // tests in the temporary folder.
  auto old = fs::current_path();
  fs::current_path(dir.path());
  {
    auto conn = core_v2::db::open_db("bare.sqlite3");
    EXPECT_TRUE(conn);
  }
  fs::current_path(old, ec);
  EXPECT_TRUE(fs::exists(dir.file("bare.sqlite3")));
}

TEST(DbError, DisplayTexts) {
  using core_v2::db::DbError;
  EXPECT_EQ(DbError::sqlite("disk I/O error").display(), "erreur SQLite : disk I/O error");
  EXPECT_EQ(DbError::io("Permission denied").display(), "erreur systeme de fichiers : Permission denied");
  // The expected version comes first, then the one found. In schema_too_new the file's version
  // comes first, then the highest supported, so swapping arguments would still compile but give a
  // wrong message.
  EXPECT_EQ(DbError::migration_order(4, 7).display(), "ordre de migration invalide : attendu version 4, trouve 7");
  EXPECT_EQ(DbError::schema_too_new(9, 3).display(),
            "version de schema trop recente (9) pour cette application (max supporte : 3)");
  // SQLite's failure without a message of its own.
  EXPECT_EQ(core_v2::db::sqlite_error_text(nullptr, SQLITE_BUSY), "Error code 5: database is locked");
}
