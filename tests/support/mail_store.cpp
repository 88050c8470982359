/*
 * Gives tests a shortcut past the store's own API: raw SQL on its SQLite connection, with the
 * connection lock held for the whole call. Statements that return nothing go through sql_exec, and
 * the seed functions and fts_integrity are built on it. Single-value queries go through
 * with_first_value, which turns a failure into a fallback value instead of reporting it. Folders
 * and messages carry the ids of the rows they belong to, so seed the account first, then the
 * folder, then the message.
 */
#include "mail_store.hpp"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

namespace pm_test {

namespace {

// Makes an SQL string literal, doubling each single quote: O'Brien becomes 'O''Brien'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

}  // namespace

std::shared_ptr<mail_v2::db::MailDb> open_store(const std::string& path) {
  auto db = mail_v2::db::MailDb::open(path);
  if (!db) {
    std::fprintf(stderr, "open_store(%s): %s\n", path.c_str(), db.error().display().c_str());
    // Ends the whole test program, not just the current test, so callers can use the returned
    // pointer unchecked.
    std::abort();
  }
  return *db;
}

testing::AssertionResult sql_exec(mail_v2::db::MailDb& db, const std::string& sql) {
  auto lock = db.lock_conn();
  if (!lock) return testing::AssertionFailure() << lock.error();
  char* msg = nullptr;
  // Rows are discarded. Statements before a failing one stay in effect unless the SQL opens its
  // own transaction.
  int rc = sqlite3_exec(lock->raw(), sql.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return testing::AssertionSuccess();
  // SQLite may leave msg null on failure; freeing null afterwards is harmless.
  std::string text = msg ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return testing::AssertionFailure() << text << " (in: " << sql << ")";
}

namespace {
template <class F>
auto with_first_value(mail_v2::db::MailDb& db, const std::string& sql, F&& f, decltype(f(nullptr)) fallback) {
  auto lock = db.lock_conn();
  if (!lock) return fallback;
  sqlite3_stmt* st = nullptr;
  // Compiles just the first statement in sql; anything after it is ignored.
  if (sqlite3_prepare_v2(lock->raw(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return fallback;
  }
  auto out = fallback;
  // No row and a failed step both leave the fallback. f must copy what it reads, since finalizing
  // frees the column memory.
  if (sqlite3_step(st) == SQLITE_ROW) out = f(st);
  sqlite3_finalize(st);
  return out;
}
}  // namespace

// An SQL NULL reads as 0, not -1.
std::int64_t sql_int(mail_v2::db::MailDb& db, const std::string& sql) {
  return with_first_value(
      db, sql, [](sqlite3_stmt* st) -> std::int64_t { return st ? sqlite3_column_int64(st, 0) : -1; },
      std::int64_t{-1});
}

std::string sql_text(mail_v2::db::MailDb& db, const std::string& sql) {
  return with_first_value(
      db, sql,
      [](sqlite3_stmt* st) -> std::string {
        if (!st) return "<error>";
        // Tested first because sqlite3_column_text returns a null pointer for NULL, which
        // std::string cannot be built from.
        if (sqlite3_column_type(st, 0) == SQLITE_NULL) return "<null>";
        return reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      },
      std::string("<error>"));
}

testing::AssertionResult fts_integrity(mail_v2::db::MailDb& db) {
  // rank = 1 asks FTS5 to compare the index with the external content table too.
  return sql_exec(db, "INSERT INTO messages_fts(messages_fts, rank) VALUES('integrity-check', 1);");
}

std::string seed_account(mail_v2::db::MailDb& db, const std::string& id, const std::string& email) {
  auto r = sql_exec(db,
                    "INSERT INTO accounts(id, email, display_name, provider_id, auth_mode, username, imap_host, "
                    "imap_port, imap_security, smtp_host, smtp_port, smtp_security, created_at, updated_at) VALUES (" +
                        quote(id) + ", " + quote(email) + ", 'Test', 'custom', 'password', " + quote(email) +
                        ", 'imap.test', 993, 'implicit_tls', 'smtp.test', 465, 'implicit_tls', 1, 1)");
  // A failed insert marks the test as failed but does not stop it; the id is returned either way.
  EXPECT_TRUE(r);
  return id;
}

std::string seed_folder(mail_v2::db::MailDb& db, const std::string& id, const std::string& account_id,
                        const std::string& remote_name, const std::string& special_use) {
  auto r = sql_exec(db,
                    "INSERT INTO folders(id, account_id, remote_name, display_name, special_use, created_at, "
                    "updated_at) VALUES (" +
                        quote(id) + ", " + quote(account_id) + ", " + quote(remote_name) + ", " + quote(remote_name) +
                        ", " + quote(special_use) + ", 1, 1)");
  EXPECT_TRUE(r);
  return id;
}

// Puts the message in a thread of its own: id "m1" gets thread "th-m1".
std::string seed_message(mail_v2::db::MailDb& db, const std::string& id, const std::string& account_id,
                         const std::string& folder_id, std::int64_t uid, const std::string& subject,
                         const std::string& body_text, std::int64_t received_at) {
  auto r = sql_exec(db,
                    "INSERT INTO messages(id, account_id, folder_id, imap_uid, uid_validity, thread_id, subject, "
                    "body_text, received_at, created_at, updated_at) VALUES (" +
                        quote(id) + ", " + quote(account_id) + ", " + quote(folder_id) + ", " + std::to_string(uid) +
                        ", 1, " + quote("th-" + id) + ", " + quote(subject) + ", " + quote(body_text) + ", " +
                        std::to_string(received_at) + ", 1, 1)");
  EXPECT_TRUE(r);
  return id;
}

}  // namespace pm_test
