/*
 * Opens the data folder and store, then answers questions on the state that copies of MailState
 * share through inner_. Each shared map or slot has its own lock, held just for the lookup or
 * change, and what callers receive is a shared pointer that stays valid once the lock is released.
 */
#include "mail_v2/commands/state.hpp"

#include <system_error>

#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mail_v2::commands {

namespace fs = std::filesystem;

namespace {
// Paths compare component by component: "a//b/" and "a/b" are the same path.
fs::path normalised(const fs::path& p) {
  fs::path out;
  for (const auto& part : p) {
    if (part.empty()) continue;
    out /= part;
  }
  return out;
}
}  // namespace

util::Result<MailState, std::string> MailState::open_in_dir(fs::path data_dir) {
  // The TLS layer's process-wide set-up; a second call is harmless.
  OPENSSL_init_ssl(0, nullptr);

  // The data folder holds the store, the vault and the blobs: it is created
  // private (0700), and one that another user owns is refused.
  std::error_code ec;
  // Read before the folder is created, so that the permissions of a folder already there are left
  // as they are.
  bool existed = fs::is_directory(data_dir, ec);
  fs::create_directories(data_dir, ec);
  if (ec) return util::err("Creation du dossier de donnees Mail impossible : " + ec.message());
  if (!existed) fs::permissions(data_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  struct stat st {};
  if (::stat(data_dir.c_str(), &st) != 0)
    return util::err("Creation du dossier de donnees Mail impossible : " + std::string(std::strerror(errno)));
  if (st.st_uid != ::geteuid())
    return util::err(std::string("Creation du dossier de donnees Mail impossible : ") +
                     "le dossier appartient a un autre utilisateur");

  auto db = db::MailDb::open(data_dir / "mail.sqlite3");
  if (!db) return util::err("Ouverture base SQLite Mail impossible : " + db.error().display());

  auto inner = std::make_shared<MailStateInner>();
  // Moved only now, after its last use in building the database path.
  inner->data_dir = std::move(data_dir);
  inner->db = std::move(*db);
  return MailState(std::move(inner));
}

bool MailState::is_demo_mode() const {
  auto g = inner_->demo_db.lock();
  if (g.poisoned()) return false;
  return static_cast<bool>(*g);
}

std::shared_ptr<db::MailDb> MailState::active_db() const {
  {
    // A poisoned lock falls through to the real store, matching is_demo_mode(), which then answers
    // false.
    auto g = inner_->demo_db.lock();
    if (!g.poisoned() && *g) return *g;
  }
  return inner_->db;
}

bool MailState::is_path_picked(const fs::path& p) const {
  std::error_code ec;
  // Resolving fails for a path that does not exist yet, such as a file about to be saved; the path
  // as given is then looked up.
  fs::path canon = fs::canonical(p, ec);
  if (ec) canon = p;
  auto g = inner_->picked_paths.lock();
  if (g.poisoned()) return false;
  if (g->count(normalised(canon)) != 0) return true;
  return g->count(normalised(p)) != 0;
}

void MailState::allow_picked_path(fs::path p) const {
  auto g = inner_->picked_paths.lock();
  if (g.poisoned()) return;
  g->insert(normalised(p));
}

std::shared_ptr<std::mutex> MailState::oauth_lock_for(const std::string& account_id) const {
  auto g = inner_->oauth_locks.lock();
  auto& slot = (*g)[account_id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

void MailState::stop_idle_for_account(const std::string& account_id) const {
  std::shared_ptr<StopSignal> s;
  {
    auto g = inner_->idle_stops.lock();
    if (g.poisoned()) return;
    auto it = g->find(account_id);
    if (it == g->end()) return;
    // Taken out of the map under the lock and sent after its release, so the woken watcher never
    // waits on this call for the map. A second call for the account finds nothing and returns.
    s = std::move(it->second);
    g->erase(it);
  }
  if (s) s->send();
}

}  // namespace mail_v2::commands
