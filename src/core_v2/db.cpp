#include "core_v2/db.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <system_error>

namespace core_v2::db {

DbError DbError::sqlite(std::string text) {
  DbError e;
  e.kind = DbErrorKind::Sqlite;
  e.detail = std::move(text);
  return e;
}

DbError DbError::io(std::string text) {
  DbError e;
  e.kind = DbErrorKind::Io;
  e.detail = std::move(text);
  return e;
}

DbError DbError::migration_order(std::uint32_t expected, std::uint32_t found) {
  DbError e;
  e.kind = DbErrorKind::MigrationOrder;
  e.expected = expected;
  e.found = found;
  return e;
}

DbError DbError::schema_too_new(std::uint32_t found, std::uint32_t max) {
  DbError e;
  e.kind = DbErrorKind::SchemaTooNew;
  e.found = found;
  e.max = max;
  return e;
}

std::string DbError::display() const {
  switch (kind) {
    case DbErrorKind::Sqlite:
      return "erreur SQLite : " + detail;
    case DbErrorKind::Io:
      return "erreur systeme de fichiers : " + detail;
    case DbErrorKind::MigrationOrder:
      return "ordre de migration invalide : attendu version " + std::to_string(expected) + ", trouve " +
             std::to_string(found);
    case DbErrorKind::SchemaTooNew:
      return "version de schema trop recente (" + std::to_string(found) +
             ") pour cette application (max supporte : " + std::to_string(max) + ")";
  }
  return detail;
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  if (db_ != nullptr) {
    // close_v2 defers the close until leftover statements are finalised, so a
    // statement forgotten somewhere can never keep the handle half-open.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

std::string sqlite_error_text(sqlite3* db, int rc) {
  // The one failure a user can mend: said in French, as the pages show it.
  if ((rc & 0xff) == SQLITE_FULL) return std::string(kDiskFullText);
  if (db != nullptr) {
    int ext = sqlite3_extended_errcode(db);
    const char* msg = sqlite3_errmsg(db);
    if ((ext & 0xff) == (rc & 0xff) && msg != nullptr && *msg != '\0') return msg;
    if ((ext & 0xff) == (rc & 0xff)) rc = ext;
  }
  return "Error code " + std::to_string(rc) + ": " + sqlite3_errstr(rc);
}

namespace {

util::Result<void, DbError> exec_batch(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return util::ok_void;
  std::string text;
  if (msg != nullptr && *msg != '\0')
    text = msg;
  else
    text = sqlite_error_text(db, rc);
  sqlite3_free(msg);
  return util::err(DbError::sqlite(std::move(text)));
}

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);

constexpr const char* kSettings =
    "PRAGMA synchronous = NORMAL;\n"
    "PRAGMA foreign_keys = ON;\n"
    "PRAGMA busy_timeout = 5000;\n"
    "PRAGMA temp_store = MEMORY;\n"
    "PRAGMA cache_size = -16000;\n"
    "PRAGMA secure_delete = ON;";

}  // namespace

util::Result<Connection, DbError> open_db(const std::filesystem::path& path) {
  // 1. Missing parent folders (a bare file name creates none).
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return util::err(DbError::io(ec.message()));
    // create_directories answers "no error" when the parent exists as a file in
    // some library versions; opening would then fail with a vaguer text.
    if (!std::filesystem::is_directory(parent, ec))
      return util::err(DbError::io(std::make_error_code(std::errc::not_a_directory).message()));
  }

  // 2. Open through SQLite.
  const std::string& native = path.native();
  if (auto nul = native.find('\0'); nul != std::string::npos)
    return util::err(DbError::sqlite("nul byte found in provided data at position: " + std::to_string(nul)));
  // SQLite's memory statistics are process-wide counters behind one global
  // mutex taken on every allocation and free of every connection; the
  // search's connections, reading at once and allocating at every row, spent
  // much of their time waiting for it. Nothing here reads the statistics (nor
  // sets a heap limit, which needs them). The setting is only taken before
  // SQLite is first used in the process, so the first opening makes it.
  static const bool without_memory_statistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)without_memory_statistics;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(native.c_str(), &raw, kOpenFlags, nullptr);
  Connection conn(raw);
  if (rc != SQLITE_OK) {
    std::string text = raw != nullptr ? sqlite_error_text(raw, rc) : sqlite_error_text(nullptr, rc);
    return util::err(DbError::sqlite(std::move(text)));
  }

  // 3. Private file mode at every opening; errors are ignored (the store works
  // with whatever mode the file has). Journal files are left to SQLite.
  struct stat st {};
  if (::stat(native.c_str(), &st) == 0) (void)::chmod(native.c_str(), 0600);

  // 4-6. Pragmas; a failure closes the connection (conn's destructor).
  if (auto r = exec_batch(conn.get(), "PRAGMA journal_mode = WAL;"); !r) return util::err(std::move(r).error());
  if (auto r = exec_batch(conn.get(), kSettings); !r) return util::err(std::move(r).error());
  return conn;
}

util::Result<std::uint32_t, DbError> current_user_version(Connection& conn) {
  sqlite3* db = conn.get();
  if (db == nullptr) return util::err(DbError::sqlite("connection is closed"));
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
  if (rc != SQLITE_OK) return util::err(DbError::sqlite(sqlite_error_text(db, rc)));
  rc = sqlite3_step(st);
  if (rc != SQLITE_ROW) {
    std::string text = rc == SQLITE_DONE ? std::string("Query returned no rows") : sqlite_error_text(db, rc);
    sqlite3_finalize(st);
    return util::err(DbError::sqlite(std::move(text)));
  }
  sqlite3_int64 v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  if (v < 0 || v > static_cast<sqlite3_int64>(UINT32_MAX))
    return util::err(DbError::sqlite("Integral value out of range at index 0: " + std::to_string(v)));
  return static_cast<std::uint32_t>(v);
}

util::Result<void, DbError> check_migration_order(std::span<const Migration> migrations) {
  std::uint32_t expected = 1;
  for (const auto& m : migrations) {
    if (m.version != expected) return util::err(DbError::migration_order(expected, m.version));
    ++expected;
  }
  return util::ok_void;
}

util::Result<std::uint32_t, DbError> run_migrations(Connection& conn, std::span<const Migration> migrations) {
  if (auto r = check_migration_order(migrations); !r) return util::err(std::move(r).error());
  auto cur = current_user_version(conn);
  if (!cur) return util::err(std::move(cur).error());
  std::uint32_t current = *cur;
  const auto max = static_cast<std::uint32_t>(migrations.size());
  if (current > max) return util::err(DbError::schema_too_new(current, max));

  sqlite3* db = conn.get();
  for (const auto& m : migrations) {
    if (m.version <= current) continue;
    if (auto r = exec_batch(db, "BEGIN DEFERRED"); !r) return util::err(std::move(r).error());
    const std::string sql(m.sql);  // NUL-terminated copy for sqlite3_exec
    const std::string bump = "PRAGMA user_version = " + std::to_string(m.version) + ";";
    util::Result<void, DbError> step = exec_batch(db, sql.c_str());
    if (step) step = exec_batch(db, bump.c_str());
    if (step) step = exec_batch(db, "COMMIT");
    if (!step) {
      if (sqlite3_get_autocommit(db) == 0) (void)exec_batch(db, "ROLLBACK");
      return util::err(std::move(step).error());
    }
    current = m.version;
  }
  return current;
}

util::Result<Connection, DbError> open_and_migrate(const std::filesystem::path& path,
                                                   std::span<const Migration> migrations) {
  if (auto r = check_migration_order(migrations); !r) return util::err(std::move(r).error());
  auto conn = open_db(path);
  if (!conn) return conn;
  auto reached = run_migrations(*conn, migrations);
  if (!reached) return util::err(std::move(reached).error());  // conn closes here
  return std::move(*conn);
}

}  // namespace core_v2::db
