// Local changes repeated on the IMAP servers: flags, moves (to a folder the
// user chose or to the account's archive, trash, junk or inbox folder) and
// permanent deletions.
//
// The commands change the store and answer at once. With the change, in the
// same transaction, the store keeps one server operation per message
// (MailDb::keep_server_op through the ServerOpRequest the command passes); a
// detached run then repeats them on the server right away. An operation stays
// kept until the server has answered it, so one that cannot run yet (the
// message's UID there comes from a move still waiting) or that failed (network,
// server down, the program stopped) runs later: the outbox worker's loop, which
// wakes every second for the life of the program, starts a run for each account
// with operations due, the failed ones after a back-off. Operations of one
// message run in the order they were made, each on the UID the one before it
// left the message under. Runs report nothing and emit no event; they always
// work on the main store, and nothing is kept for the demo store.
#pragma once

#include <cstdint>
#include <functional>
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

// True when a row has a UID the server knows.
bool has_server_uids(const std::vector<db::ServerTarget>& rows);

// The clock and the stop points of the runs; tests set them on the state
// (MailStateInner::server_op_hooks).
struct ServerOpHooks {
  // Unix seconds; empty: the system clock.
  std::function<std::int64_t()> now;
  // Called at named points of a run: "connecting" (a batch is about to reach
  // the server), "move-answered" (a MOVE was answered, nothing of the answer
  // recorded yet). A test throws from it to stop the run there, as a kill
  // would: what the store holds at that point is all that survives.
  std::function<void(std::string_view point)> at;
};

// Delay before the next attempt, by the attempts an operation had before this
// failure: 2, 5, 15, 60, 300 s, then 900 s.
std::int64_t server_op_retry_delay_secs(std::int64_t attempts_before) noexcept;

// Runs the account's due operations, in order, batch after batch (one session
// per batch: the operations of one kind, folder and target; one command per
// piece of at most kMaxUidSetBytes of UIDs, each answer checked and recorded
// before the next), until none is due or one fails (the failed batch waits for
// its back-off). One run per account at a time: a call while one runs makes
// that run look again before it ends, and returns at once.
void run_server_ops(platform::AppHandle& app, const MailState& state, const std::string& account_id);
// run_server_ops for every account with operations due, one after another.
void run_due_server_ops(platform::AppHandle& app, const MailState& state);
// Starts run_server_ops for each account on a detached thread.
void spawn_server_ops(std::shared_ptr<platform::AppHandle> app, MailState state, std::vector<std::string> account_ids);
// Starts a detached run for each account with operations due and no run going.
void spawn_due_server_ops(std::shared_ptr<platform::AppHandle> app, const MailState& state);

// The accounts of the change rows, each once.
std::vector<std::string> accounts_of(const std::vector<db::ServerTarget>& rows);

// Moves the messages, on the active store, into their account's folder of the
// special use ("archive", "trash", "junk" or "inbox"; the lowest sort order).
// An account without such a folder keeps its messages, except that a missing
// archive folder is made ("Archive", shown "Archives"). Messages not found, or
// already in the target, are left alone. On the main store each moved message
// keeps its server move (the archive folder made sure of on the server first).
// Then emits the folder counts and starts the runs. A store failure ends it
// with "INTERNAL": the accounts handled before keep their local move (and
// their kept operations), and no event follows.
util::Result<void, MailErrorDto> move_messages_to_special_use(const std::shared_ptr<platform::AppHandle>& app,
                                                              const MailState& state,
                                                              const std::vector<std::string>& message_ids,
                                                              std::string_view special_use);

}  // namespace mail_v2::commands
