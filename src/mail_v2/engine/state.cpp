#include "mail_v2/engine/state.hpp"

#include <system_error>

#include <openssl/ssl.h>

#include "core_v2/fs_safe.hpp"
#include "util/app_identity.hpp"
#include "util/utf8.hpp"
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

  auto vault = core_v2::vault::LocalVault::open_os(std::string(util::identity::kBundleId), data_dir);
  if (!vault)
    return util::err("Ouverture du coffre chiffre impossible : " + credentials::map_vault_err(vault.error()).debug());

  fs::path blob_root = data_dir / "blobs";
  fs::create_directories(blob_root, ec);
  if (ec) {
    return util::err("Initialisation du stockage blobs impossible : " +
                     core_v2::fs_safe::FsSafeError::io(ec).display());
  }

  auto blobs = std::make_unique<core_v2::blob_store::BlobStore>(std::move(blob_root));
  // Writes a crash or a power cut interrupted leave hidden temporary files.
  (void)blobs->remove_stray_temporaries();

  auto inner = std::make_shared<MailStateInner>();
  inner->data_dir = std::move(data_dir);
  inner->db = std::move(*db);
  inner->vault = std::make_unique<credentials::VaultCredentialStore>(std::move(*vault));
  inner->blobs = std::move(blobs);
  return MailState(std::move(inner));
}

bool MailState::is_demo_mode() const {
  auto g = inner_->demo_db.lock();
  if (g.poisoned()) return false;
  return static_cast<bool>(*g);
}

std::shared_ptr<db::MailDb> MailState::active_db() const {
  {
    auto g = inner_->demo_db.lock();
    if (!g.poisoned() && *g) return *g;
  }
  return inner_->db;
}

bool MailState::is_path_picked(const fs::path& p) const {
  std::error_code ec;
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

void MailState::allow_kesto_folder(fs::path p) const {
  auto g = inner_->kesto_folders.lock();
  if (g.poisoned()) return;
  g->insert(normalised(p));
}

std::shared_ptr<std::mutex> MailState::oauth_lock_for(const std::string& account_id) const {
  auto g = inner_->oauth_locks.lock();
  auto& slot = (*g)[account_id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::shared_ptr<std::mutex> MailState::folder_sync_lock(const std::string& account_id,
                                                        const std::string& folder_id) const {
  auto g = inner_->folder_sync_locks.lock();
  auto& slot = (*g)[{account_id, folder_id}];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

int MailState::running_idle_watchers(const std::string& account_id) const {
  auto& r = inner_->running_watchers;
  std::lock_guard<std::mutex> g(r.mu);
  auto it = r.by_account.find(account_id);
  return it == r.by_account.end() ? 0 : it->second;
}

bool MailState::wait_idle_watchers(const std::string& account_id, int count, std::chrono::milliseconds limit) const {
  auto& r = inner_->running_watchers;
  std::unique_lock<std::mutex> g(r.mu);
  return r.changed.wait_for(g, limit, [&] {
    auto it = r.by_account.find(account_id);
    return (it == r.by_account.end() ? 0 : it->second) <= count;
  });
}

void MailState::stop_idle_for_account(const std::string& account_id) const {
  std::shared_ptr<StopSignal> s;
  {
    auto g = inner_->idle_stops.lock();
    if (g.poisoned()) return;
    auto it = g->find(account_id);
    if (it == g->end()) return;
    s = std::move(it->second);
    g->erase(it);
  }
  if (s) s->send();
}

}  // namespace mail_v2::commands

namespace mail_v2::commands {

util::Result<std::vector<std::uint8_t>, std::string> read_blob_by_relpath(const core_v2::blob_store::BlobStore& blobs,
                                                                          std::string_view relpath) {
  auto slash = relpath.rfind('/');
  std::string_view key = util::trim(slash == std::string_view::npos ? relpath : relpath.substr(slash + 1));
  auto got = blobs.get(key);
  if (!got) return util::err("Lecture blob impossible : " + got.error().display());
  if (!*got) return util::err(std::string("Contenu local du message introuvable dans le cache."));
  return std::move(**got);
}

util::Result<std::vector<std::uint8_t>, std::string> load_attachment_bytes(const MailState& state,
                                                                           const db::AttachmentDto& a) {
  if (a.sha256_hex) {
    auto got = state.blobs().get(*a.sha256_hex);
    if (!got) return util::err(got.error().display());
    if (*got) return std::move(**got);
  }
  if (a.local_blob_relpath) {
    auto got = read_blob_by_relpath(state.blobs(), *a.local_blob_relpath);
    if (got) return std::move(*got);
  }
  return util::err(std::string(
      "Contenu de la piece jointe absent du cache local. Synchronisez le dossier puis reessayez."));
}

}  // namespace mail_v2::commands
