// MailDb: the handle of one mail store (mail.sqlite3 or mail-demo.sqlite3).
//
// One SQLite connection behind one poisonable mutex. Every method takes the lock
// exactly once and holds it for its whole run, never calls another method while
// holding it, and answers its value or an error text: a French sentence of the
// store (without accents) or SQLite's English text passed on unchanged. Share the
// handle through std::shared_ptr; the connection closes when the last holder lets
// it go (no orderly close is needed).
//
// Methods are grouped by area below; each area is implemented in its own file
// (db_<area>.cpp) on the helpers of mail_v2/db/internal.hpp, which also states
// the conventions every method follows. Add an area's declarations in its own
// block so that several areas can grow side by side.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core_v2/db.hpp"
#include "mail_v2/db/records.hpp"
#include "util/poison_mutex.hpp"
#include "util/result.hpp"

struct sqlite3;

namespace mail_v2::db {

// The answer of every method once a thread has died (thrown) while holding the
// store's lock: the handle is unusable until the application restarts.
inline constexpr std::string_view kPoisonedLockText = "Verrou base de donnees Mail empoisonne";

template <class T>
using DbResult = util::Result<T, std::string>;

// The store's lock, held: gives the connection. Let it go (destroy it) before
// calling another method of the handle: the mutex is not re-entrant.
class ConnGuard {
 public:
  sqlite3* raw() { return guard_->get(); }

 private:
  friend class MailDb;
  explicit ConnGuard(util::PoisonGuard<core_v2::db::Connection> g) : guard_(std::move(g)) {}
  util::PoisonGuard<core_v2::db::Connection> guard_;
};

class MailDb {
 public:
  // Wraps a connection from core_v2::db::open_and_migrate.
  explicit MailDb(core_v2::db::Connection conn);
  MailDb(const MailDb&) = delete;
  MailDb& operator=(const MailDb&) = delete;

  // Opens (creating folders and file as needed) and migrates the store at path,
  // then wraps it. The error's display() is the text to report.
  static util::Result<std::shared_ptr<MailDb>, core_v2::db::DbError> open(const std::filesystem::path& path);

  // Waits for the lock. When an earlier holder died while holding it, releases it
  // at once and answers kPoisonedLockText.
  DbResult<ConnGuard> lock_conn() const;

  // ---- Accounts (db_accounts.cpp) ----

  // ---- Folders and counters (db_folders.cpp) ----

  // ---- Messages: upsert, threading, cursors (db_messages.cpp) ----

  // ---- Message lists, threads, detail (db_message_views.cpp) ----

  // ---- Search (db_search.cpp) ----

  // ---- Message state changes (db_message_state.cpp) ----

  // ---- Drafts (db_drafts.cpp) ----

  // ---- Outbox (db_outbox.cpp) ----

  // ---- Contacts and trusted senders (db_contacts.cpp) ----

  // ---- Signatures (db_signatures.cpp) ----

  // ---- Rules (db_rules.cpp) ----

  // ---- Settings (db_settings.cpp) ----

 private:
  mutable util::PoisonMutex<core_v2::db::Connection> conn_;
};

}  // namespace mail_v2::db
