#include "mail_v2/engine/propagation.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "mail_v2/engine/credential_resolution.hpp"
#include "mail_v2/engine/events.hpp"
#include "mail_v2/imap/connect.hpp"
#include "mail_v2/imap/operations.hpp"
#include "platform/app_handle.hpp"

namespace mail_v2::commands {

namespace {

constexpr std::string_view kArchiveRemote = "Archive";
constexpr std::string_view kArchiveDisplay = "Archives";
constexpr std::string_view kArchiveAttributes = "[\"Archive\"]";

// What a group needs before its IMAP operation.
struct PreparedGroup {
  db::AccountDto account;
  db::FolderDto folder;
  AccountAuth auth;
};

// The account and the folder from the main store, then the credentials; none
// when any of them is missing or fails (the group is then skipped).
std::optional<PreparedGroup> prepare_group(platform::AppHandle& app, const MailState& state, const UidGroup& group) {
  db::MailDb& store = *state.main_db();
  auto account = store.get_account(group.account_id);
  if (!account || !*account) return std::nullopt;
  auto folder = store.get_folder(group.folder_id);
  if (!folder || !*folder) return std::nullopt;
  auto auth = state.resolve_auth_for_account(app, **account);
  if (!auth) return std::nullopt;
  return PreparedGroup{std::move(**account), std::move(**folder), std::move(*auth)};
}

imap::ConnectOptions connect_options(const MailState& state) {
  imap::ConnectOptions options;
  options.limits = state.inner().net_limits;
  return options;
}

// Runs a task body on a thread of its own that nobody joins. The task keeps the
// application handle and the state alive until it ends.
void detach(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] {
      try {
        body();
      } catch (...) {
        // A background task reports nothing.
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread could be started: the server is left as it is, like after any failed propagation.
  }
}

// Runs one group's work; whatever it throws only fails that group, like any
// other failure of a group, and the task goes on with the next one.
template <class F>
void guarded_group(F&& work) {
  try {
    work();
  } catch (...) {
  }
}

// Records the UIDs the server gave the moved copies on their local rows.
void record_new_uids(db::MailDb& store, const MoveJob& job, const imap::CopyUidMap& map) {
  std::map<std::uint32_t, const std::string*> by_uid;
  for (std::size_t i = 0; i < job.group.uids.size(); ++i) by_uid.emplace(job.group.uids[i], &job.group.message_ids[i]);
  for (const auto& [source, target] : map.moved) {
    auto it = by_uid.find(source);
    if (it == by_uid.end()) continue;
    (void)store.set_moved_message_uid(*it->second, job.target_folder_id, map.uid_validity, target);
  }
}

// Creates (and subscribes) the account's archive folder on the server in a
// session of its own; every failure only skips this step.
void ensure_archive_on_server(const MailState& state, const PreparedGroup& g) {
  auto security = net::transport_security_from_db_str(g.account.imap_security);
  if (!security) return;
  auto session = imap::connect_and_authenticate(g.account.imap_host, g.account.imap_port, *security, g.auth.imap,
                                                connect_options(state));
  if (!session) return;
  (void)imap::ensure_archive_folder(*state.main_db(), *session, g.account.id);
  imap::timeout_logout(std::move(*session));
}

std::vector<MoveJob> jobs_for(std::vector<db::ServerTarget> rows, const std::string& target_folder_id,
                              const std::string& target_remote_name) {
  std::vector<MoveJob> jobs;
  for (auto& g : group_uids_by_account_folder(std::move(rows)))
    jobs.push_back(MoveJob{std::move(g), target_folder_id, target_remote_name});
  return jobs;
}

}  // namespace

std::vector<UidGroup> group_uids_by_account_folder(std::vector<db::ServerTarget> rows) {
  std::vector<UidGroup> groups;
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  for (auto& row : rows) {
    if (row.uid == 0) continue;
    auto [it, fresh] = index.try_emplace({row.account_id, row.folder_id}, groups.size());
    if (fresh) groups.push_back(UidGroup{std::move(row.account_id), std::move(row.folder_id), {}, {}});
    UidGroup& g = groups[it->second];
    g.uids.push_back(row.uid);
    g.message_ids.push_back(std::move(row.message_id));
  }
  return groups;
}

bool has_server_uids(const std::vector<db::ServerTarget>& rows) {
  for (const auto& r : rows)
    if (r.uid != 0) return true;
  return false;
}

void run_flag_propagation(platform::AppHandle& app, const MailState& state, const std::vector<UidGroup>& groups,
                          std::string_view flag_query) {
  for (const auto& group : groups) {
    guarded_group([&] {
      auto g = prepare_group(app, state, group);
      if (!g) return;
      (void)imap::imap_update_flags(g->account, g->auth.imap, g->folder.remote_name, group.uids, flag_query,
                                    connect_options(state));
    });
  }
}

void run_move_jobs(platform::AppHandle& app, const MailState& state, const std::vector<MoveJob>& jobs,
                   bool ensure_archive) {
  for (const auto& job : jobs) {
    guarded_group([&] {
      auto g = prepare_group(app, state, job.group);
      if (!g) return;
      if (ensure_archive) ensure_archive_on_server(state, *g);
      auto moved = imap::imap_move_uids(g->account, g->auth.imap, g->folder.remote_name, job.group.uids,
                                        job.target_remote_name, connect_options(state));
      if (moved && moved->copyuid) record_new_uids(*state.main_db(), job, *moved->copyuid);
    });
  }
}

void run_delete_propagation(platform::AppHandle& app, const MailState& state, const std::vector<UidGroup>& groups) {
  for (const auto& group : groups) {
    guarded_group([&] {
      auto g = prepare_group(app, state, group);
      if (!g) return;
      (void)imap::imap_delete_uids_permanent(g->account, g->auth.imap, g->folder.remote_name, group.uids,
                                             connect_options(state));
    });
  }
}

void spawn_imap_flag_propagation(std::shared_ptr<platform::AppHandle> app, MailState state,
                                 std::vector<db::ServerTarget> rows, std::string flag_query) {
  detach([app = std::move(app), state = std::move(state), rows = std::move(rows),
          query = std::move(flag_query)]() mutable {
    run_flag_propagation(*app, state, group_uids_by_account_folder(std::move(rows)), query);
  });
}

void spawn_imap_move_propagation(std::shared_ptr<platform::AppHandle> app, MailState state,
                                 std::vector<db::ServerTarget> rows, std::string target_folder_id,
                                 std::string target_remote_name) {
  detach([app = std::move(app), state = std::move(state), rows = std::move(rows),
          target_id = std::move(target_folder_id), target_remote = std::move(target_remote_name)]() mutable {
    run_move_jobs(*app, state, jobs_for(std::move(rows), target_id, target_remote), false);
  });
}

void spawn_imap_delete_propagation(std::shared_ptr<platform::AppHandle> app, MailState state,
                                   std::vector<db::ServerTarget> rows) {
  detach([app = std::move(app), state = std::move(state), rows = std::move(rows)]() mutable {
    run_delete_propagation(*app, state, group_uids_by_account_folder(std::move(rows)));
  });
}

util::Result<void, MailErrorDto> move_messages_to_special_use(const std::shared_ptr<platform::AppHandle>& app,
                                                              const MailState& state,
                                                              const std::vector<std::string>& message_ids,
                                                              std::string_view special_use) {
  auto store = state.active_db();
  const bool on_main_store = store == state.main_db();

  // The selected messages per account, accounts in the order they first appear:
  // (message id, the folder it lies in).
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> per_account;
  for (const auto& id : message_ids) {
    auto found = store->get_message_detail(id);
    if (!found || !*found) continue;
    auto it = std::find_if(per_account.begin(), per_account.end(),
                           [&](const auto& a) { return a.first == (*found)->account_id; });
    if (it == per_account.end()) it = per_account.insert(per_account.end(), {(*found)->account_id, {}});
    it->second.emplace_back((*found)->id, (*found)->folder_id);
  }

  std::vector<MoveJob> jobs;
  for (const auto& [account_id, messages] : per_account) {
    auto target = store->get_folder_by_special_use(account_id, special_use);
    if (!target) return util::err(MailErrorDto::internal(std::move(target).error()));
    if (!*target) {
      if (special_use != "archive") continue;
      auto made = store->upsert_folder(account_id, kArchiveRemote, kArchiveDisplay, "/", "archive", kArchiveAttributes);
      if (!made) return util::err(MailErrorDto::internal(std::move(made).error()));
      *target = std::move(*made);
    }
    const db::FolderDto& folder = **target;
    std::vector<std::string> to_move;
    for (const auto& [message_id, folder_id] : messages)
      if (folder_id != folder.id) to_move.push_back(message_id);
    if (to_move.empty()) continue;
    auto rows = store->move_messages_local(to_move, folder.id);
    if (!rows) return util::err(MailErrorDto::internal(std::move(rows).error()));
    for (auto& job : jobs_for(std::move(*rows), folder.id, folder.remote_name)) jobs.push_back(std::move(job));
  }

  emit_folder_counts(*app, *store);
  if (on_main_store && !jobs.empty()) {
    const bool archive = special_use == "archive";
    detach([app, state, jobs = std::move(jobs), archive] { run_move_jobs(*app, state, jobs, archive); });
  }
  return util::ok_void;
}

}  // namespace mail_v2::commands
