// Helpers for tests of the mail store: opening a store in a test folder, raw SQL
// for seeding and inspecting, and FTS5's own consistency check.
//
//   pm_test::TempDir dir;
//   auto db = pm_test::open_store(dir.file("mail.sqlite3"));
//   pm_test::sql_exec(*db, "UPDATE messages SET is_unread = 0");
//   EXPECT_TRUE(pm_test::fts_integrity(*db));
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "mail_v2/db/mail_db.hpp"

namespace pm_test {

// Opens and migrates a store; fails the test program when it cannot.
std::shared_ptr<mail_v2::db::MailDb> open_store(const std::string& path);

// Runs SQL (one or more statements) on the store under its lock; the error text on failure.
testing::AssertionResult sql_exec(mail_v2::db::MailDb& db, const std::string& sql);
// The first column of the first row of a query as an integer (-1 on error or no row).
std::int64_t sql_int(mail_v2::db::MailDb& db, const std::string& sql);
// The first column of the first row as text ("<null>" for NULL, "<error: …>" on error).
std::string sql_text(mail_v2::db::MailDb& db, const std::string& sql);

// FTS5's integrity-check of messages_fts, including the comparison of the index
// with the content of messages. Run it after any sequence of store operations.
testing::AssertionResult fts_integrity(mail_v2::db::MailDb& db);

// Minimal rows for tests that need an account, a folder or a message to exist.
// They return the id used. Columns not named take their schema defaults.
std::string seed_account(mail_v2::db::MailDb& db, const std::string& id, const std::string& email);
std::string seed_folder(mail_v2::db::MailDb& db, const std::string& id, const std::string& account_id,
                        const std::string& remote_name, const std::string& special_use = "custom");
std::string seed_message(mail_v2::db::MailDb& db, const std::string& id, const std::string& account_id,
                         const std::string& folder_id, std::int64_t uid, const std::string& subject,
                         const std::string& body_text = "", std::int64_t received_at = 1700000000);

}  // namespace pm_test
