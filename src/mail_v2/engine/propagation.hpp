// Local changes repeated on the IMAP servers: flags, moves (to a folder the
// user chose or to the account's archive, trash, junk or inbox folder) and
// permanent deletions.
//
// The commands change the store and answer at once; the server side runs
// afterwards in a detached task that nobody waits for. A task reports nothing
// and emits no event: a failed group is dropped and the next one follows.
// Tasks always work on the main store, and are never started for changes made
// in the demo store. A message the server knows under no UID (UID 0 in the
// change rows) is never sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mail_v2/engine/error_dto.hpp"
#include "mail_v2/engine/state.hpp"
#include "mail_v2/db/messages.hpp"
#include "util/result.hpp"

namespace platform {
class AppHandle;
}

namespace mail_v2::commands {

// The changed messages of one (account, folder) that have a server UID, in the
// order of the change rows; message_ids[i] is the local row of uids[i].
struct UidGroup {
  std::string account_id;
  std::string folder_id;
  std::vector<std::uint32_t> uids;
  std::vector<std::string> message_ids;
};

// Groups the rows by (account, folder), groups in the order their first row
// came; rows with UID 0 are left out, and a key none of whose rows has a UID
// makes no group. No I/O.
std::vector<UidGroup> group_uids_by_account_folder(std::vector<db::ServerTarget> rows);

// One server move: the UIDs of a group go from the group's folder to the target.
struct MoveJob {
  UidGroup group;
  std::string target_folder_id;
  std::string target_remote_name;
};

// True when a row has a UID the server knows (a task would have work to do).
bool has_server_uids(const std::vector<db::ServerTarget>& rows);

// Starts the detached flag task: per group one session, SELECT, one UID STORE
// of all the group's UIDs with the flag query ("+FLAGS.SILENT (\Seen)" ...), LOGOUT.
void spawn_imap_flag_propagation(std::shared_ptr<platform::AppHandle> app, MailState state,
                                 std::vector<db::ServerTarget> rows, std::string flag_query);
// Starts the detached task of a move to a chosen folder: per source group, UID
// MOVE (or copy, flag and expunge) into the target.
void spawn_imap_move_propagation(std::shared_ptr<platform::AppHandle> app, MailState state,
                                 std::vector<db::ServerTarget> rows, std::string target_folder_id,
                                 std::string target_remote_name);
// Starts the detached task of a permanent deletion: per group, \Deleted on the
// UIDs and UID EXPUNGE of those UIDs.
void spawn_imap_delete_propagation(std::shared_ptr<platform::AppHandle> app, MailState state,
                                   std::vector<db::ServerTarget> rows);

// Moves the messages, on the active store, into their account's folder of the
// special use ("archive", "trash", "junk" or "inbox"; the lowest sort order).
// An account without such a folder keeps its messages, except that a missing
// archive folder is made ("Archive", shown "Archives"). Messages not found, or
// already in the target, are left alone. Then emits the folder counts and,
// for the main store, starts the server task (the archive folder made sure of on
// the server first). A store failure ends it with "INTERNAL": the accounts
// handled before keep their local move, and no event or task follows.
util::Result<void, MailErrorDto> move_messages_to_special_use(const std::shared_ptr<platform::AppHandle>& app,
                                                              const MailState& state,
                                                              const std::vector<std::string>& message_ids,
                                                              std::string_view special_use);

// The bodies of the detached tasks, run on the calling thread. Each group is
// prepared the same way (account and folder read from the main store,
// credentials resolved) and skipped when that fails. Exposed for tests.
void run_flag_propagation(platform::AppHandle& app, const MailState& state, const std::vector<UidGroup>& groups,
                          std::string_view flag_query);
// After each move the UIDs the server gave (COPYUID) are recorded on the moved
// rows, so the next synchronisation of the target does not store them again.
// With `ensure_archive`, each job first makes sure the account's archive
// folder exists on the server, in a session of its own.
void run_move_jobs(platform::AppHandle& app, const MailState& state, const std::vector<MoveJob>& jobs,
                   bool ensure_archive);
void run_delete_propagation(platform::AppHandle& app, const MailState& state, const std::vector<UidGroup>& groups);

}  // namespace mail_v2::commands
