// The shared state of the mail engine: one handle, cheap to copy, shared by every
// command, worker and detached task.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core_v2/blob_store.hpp"
#include "core_v2/http_cloud.hpp"
#include "core_v2/credentials.hpp"
#include "mail_v2/db/mail_db.hpp"
#include "mail_v2/safety/image_proxy.hpp"
#include "mail_v2/net/limits.hpp"
#include "util/poison_mutex.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace platform {
class AppHandle;
}

namespace mail_v2::commands {

// The stop signal of one IDLE watcher: a flag its network waits also watch.
using StopSignal = util::StopSignal;

struct CredentialHooks;
struct ServerOpHooks;
struct AccountAuth;
struct AuthResolutionError;

// The IDLE watchers whose thread still runs, by account.
struct RunningWatchers {
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, int> by_account;
};

struct MailStateInner {
  std::filesystem::path data_dir;
  std::shared_ptr<db::MailDb> db;  // the main store; never changes after start
  util::PoisonMutex<std::shared_ptr<db::MailDb>> demo_db;  // filled while demo mode is on
  // Held for a whole entry into or exit from demo mode: one switch deleting the
  // demo files while another opens or seeds them fails with a raw store error.
  std::mutex demo_switch;
  std::unique_ptr<credentials::VaultCredentialStore> vault;  // passwords, tokens, the cloud token
  std::unique_ptr<core_v2::blob_store::BlobStore> blobs;                // raw messages and attachments
  std::shared_ptr<util::Notifier> outbox_notify = std::make_shared<util::Notifier>();
  util::PoisonMutex<std::map<std::string, std::shared_ptr<StopSignal>>> idle_stops;
  util::PoisonMutex<std::map<std::string, std::shared_ptr<std::mutex>>> oauth_locks;
  RunningWatchers running_watchers;
  // One lock per (account, folder), held for a whole synchronisation of it.
  util::PoisonMutex<std::map<std::pair<std::string, std::string>, std::shared_ptr<std::mutex>>> folder_sync_locks;
  util::PoisonMutex<std::set<std::filesystem::path>> picked_paths;
  // Intake folders typed or chosen for the sorting product. Kept apart from the
  // picked paths: a folder named here must never make its files sendable.
  util::PoisonMutex<std::set<std::filesystem::path>> kesto_folders;
  // Where the sorting product's cloud client connects; tests send it to a local
  // server, the program never changes it.
  core_v2::http_cloud::ClientNetwork kesto_cloud_network;
  // The remote-image proxy of the message commands: the real one, with the
  // program's address policy. Only tests put another function here.
  std::function<util::Result<std::string, std::string>(std::string_view html)> load_remote_images =
      [](std::string_view html) { return image_proxy::proxy_load_remote_images(html); };
  // Time-outs of every network step; tests shorten them to milliseconds.
  net::NetLimits net_limits;
  // Token refresh and clock of credential resolution; empty: the real ones.
  std::shared_ptr<const CredentialHooks> credential_hooks;
  // Clock and stop points of the kept server operations; empty: the real clock.
  std::shared_ptr<const ServerOpHooks> server_op_hooks;
  // Accounts whose kept server operations are being run, each with whether a
  // later call asked the run to look again before it ends.
  util::PoisonMutex<std::map<std::string, bool>> server_op_runs;
};

class MailState {
 public:
  explicit MailState(std::shared_ptr<MailStateInner> inner) : inner_(std::move(inner)) {}

  // Builds the state in the data folder: creates it, opens and migrates the main
  // store "mail.sqlite3", opens the vault and the blob store. Answers the first
  // failure's French text; nothing stays open then.
  static util::Result<MailState, std::string> open_in_dir(std::filesystem::path data_dir);
  MailStateInner& inner() const { return *inner_; }
  const std::filesystem::path& data_dir() const { return inner_->data_dir; }
  // The main store (synchronisation, IDLE watchers and propagation always use it).
  const std::shared_ptr<db::MailDb>& main_db() const { return inner_->db; }
  const credentials::VaultCredentialStore& vault() const { return *inner_->vault; }
  const core_v2::blob_store::BlobStore& blobs() const { return *inner_->blobs; }

  // True while the demo slot holds a store; a poisoned slot answers false.
  bool is_demo_mode() const;
  // The store user-facing commands work on: the demo store in demo mode, else the
  // main store (also when the slot's lock is poisoned).
  std::shared_ptr<db::MailDb> active_db() const;

  bool is_path_picked(const std::filesystem::path& p) const;
  void allow_picked_path(std::filesystem::path p) const;
  // Records a sorting-product intake folder (never a picked path).
  void allow_kesto_folder(std::filesystem::path p) const;
  std::shared_ptr<std::mutex> oauth_lock_for(const std::string& account_id) const;
  void stop_idle_for_account(const std::string& account_id) const;
  // The lock every synchronisation of the folder holds from start to end, so
  // that two of them never fetch, store and announce the same messages. It is
  // held across network reads; nothing else is taken while it is held.
  std::shared_ptr<std::mutex> folder_sync_lock(const std::string& account_id, const std::string& folder_id) const;
  // IDLE watcher threads of the account still running.
  int running_idle_watchers(const std::string& account_id) const;
  // Waits until at most `count` watchers of the account run; answers whether
  // that happened within `limit`.
  bool wait_idle_watchers(const std::string& account_id, int count, std::chrono::milliseconds limit) const;

  // The credentials of one connection for the account (credential_resolution.hpp):
  // the stored password, or the OAuth2 access token, refreshed under the
  // account's lock when it expires within 120 s.
  util::Result<AccountAuth, AuthResolutionError> resolve_auth_for_account(platform::AppHandle& app,
                                                                          const db::AccountDto& account) const;

 private:
  std::shared_ptr<MailStateInner> inner_;
};

}  // namespace mail_v2::commands

namespace mail_v2::commands {

// Reads a blob named by a stored relative path ("ab/<digest>"): the key is the text
// after the last "/", trimmed.
util::Result<std::vector<std::uint8_t>, std::string> read_blob_by_relpath(const core_v2::blob_store::BlobStore& blobs,
                                                                          std::string_view relpath);

// The content of an attachment from the blob store: by digest, else by stored
// relative path, else the French text asking for a synchronisation.
util::Result<std::vector<std::uint8_t>, std::string> load_attachment_bytes(const MailState& state,
                                                                           const db::AttachmentDto& attachment);

}  // namespace mail_v2::commands
