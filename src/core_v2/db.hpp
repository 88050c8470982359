// Opening an SQLite database with the store's fixed settings, and bringing its
// schema to the newest version through an ordered list of migrations.
//
// This module knows nothing of mail: the caller passes the file path and the
// list. Every setting of a connection is made here (pragmas, file mode); the
// caller only wraps the connection it gets back.
//
//   static const core_v2::db::Migration kList[] = {{1, kSchemaV1}};
//   auto conn = core_v2::db::open_and_migrate(dir / "mail.sqlite3", kList);
//   if (!conn) report(conn.error().display());
//
// A connection is opened without SQLite's own mutex: one thread at a time may use
// it, which the caller's lock must guarantee.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

struct sqlite3;  // from <sqlite3.h>; kept out of this header

namespace core_v2::db {

// One step of a schema history: its SQL text (one or more statements) runs as
// one batch inside one transaction, together with the version bump.
struct Migration {
  std::uint32_t version = 0;
  std::string_view sql;
};

enum class DbErrorKind { Sqlite, Io, MigrationOrder, SchemaTooNew };

struct DbError {
  DbErrorKind kind = DbErrorKind::Sqlite;
  // Sqlite: SQLite's English text of the failure; Io: the system's text.
  std::string detail;
  // MigrationOrder: expected, found. SchemaTooNew: found, max.
  std::uint32_t expected = 0;
  std::uint32_t found = 0;
  std::uint32_t max = 0;

  static DbError sqlite(std::string text);
  static DbError io(std::string text);
  static DbError migration_order(std::uint32_t expected, std::uint32_t found);
  static DbError schema_too_new(std::uint32_t found, std::uint32_t max);

  // French display text, e.g. "erreur SQLite : no such table: x".
  std::string display() const;
};

// Owns one open SQLite connection; closes it when destroyed. Movable only.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) noexcept : db_(db) {}
  Connection(Connection&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* get() const noexcept { return db_; }
  explicit operator bool() const noexcept { return db_ != nullptr; }
  void close() noexcept;

 private:
  sqlite3* db_ = nullptr;
};

// Opens or creates the file (creating missing parent folders), sets its mode to
// 0600 and applies the pragmas: WAL journal, synchronous NORMAL, foreign keys on,
// busy timeout 5000 ms, temporary storage in memory, 16,000 KiB page cache,
// secure delete. No schema work.
util::Result<Connection, DbError> open_db(const std::filesystem::path& path);

// PRAGMA user_version of the file (0 for a new file).
util::Result<std::uint32_t, DbError> current_user_version(Connection& conn);

// Checks that the versions are 1, 2, 3 ... in order (an empty list passes).
util::Result<void, DbError> check_migration_order(std::span<const Migration> migrations);

// Applies every migration newer than the file's version, each in its own
// transaction with its version bump; returns the version reached. A file newer
// than the list is refused with SchemaTooNew and left untouched.
util::Result<std::uint32_t, DbError> run_migrations(Connection& conn, std::span<const Migration> migrations);

// open_db then run_migrations. The list's order is checked first, so a bad list
// never creates or touches a file. On failure the connection is closed.
util::Result<Connection, DbError> open_and_migrate(const std::filesystem::path& path,
                                                   std::span<const Migration> migrations);

// SQLite's text for a failure on this connection: its own message, or
// "Error code {extended}: {description}" when it gives none.
std::string sqlite_error_text(sqlite3* db, int rc);
// What a write answers when the disk (or the database's size limit) is full.
inline constexpr std::string_view kDiskFullText =
    "Disque plein : la base locale ne peut plus rien enregistrer. Liberez de l'espace puis reessayez.";

}  // namespace core_v2::db
