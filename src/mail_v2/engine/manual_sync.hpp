// Manual synchronisation ("Synchroniser maintenant"): wakes the outbox worker,
// then, outside demo mode, synchronises every enabled account of the main store
// (or the one asked for) one after the other: credentials, one IMAP session,
// the folder list, the special-use folders (or the folder asked for) each under
// its per-(account, folder) lock, the new-mail event and notification for the
// inbox, LOGOUT, the prune to the settings' window, status "connected" and the
// folder counts. The accounts' outcomes fold into one answer: the new messages
// of all, or "NETWORK" with the last failing account's text when an account
// failed and nothing new arrived.
//
// Every failing account is left with a status the pages can show: a refused
// login or token gives "reauth_required", every other failure "offline" with
// the error's text (never "syncing" with no text).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mail_v2/engine/error_dto.hpp"
#include "mail_v2/engine/folder_sync.hpp"
#include "mail_v2/engine/state.hpp"
#include "platform/app_handle.hpp"
#include "util/result.hpp"

namespace util {
class RecordWriter;
}
namespace mail_v2::imap {
class Session;
}

namespace mail_v2::commands {

struct SyncNowResultDto {
  bool ok = true;
  std::int64_t synced_at = 0;  // Unix seconds when the answer was made
  std::uint64_t new_count = 0;
};
void write_record(util::RecordWriter& w, const SyncNowResultDto& v);

// What one folder's synchronisation brought (the watchers' report, for any folder).
using FolderSyncSummary = InboxSyncReport;

using FolderSyncFn = InboxSync;

struct ManualSyncHooks {
  // One folder on the session; empty: the incremental synchronisation into the
  // main store and blob store. Called with the folder's lock held.
  FolderSyncFn sync_folder;
  std::function<std::int64_t()> now;  // Unix seconds; empty: the system clock
};

// The six special uses synchronised when no folder is named.
inline constexpr std::string_view kSyncedSpecialUses[] = {"inbox", "sent", "drafts", "trash", "junk", "archive"};

util::Result<SyncNowResultDto, MailErrorDto> mail_sync_now(platform::AppHandle& app, const MailState& state,
                                                           const std::optional<std::string>& account_id,
                                                           const std::optional<std::string>& folder_id,
                                                           const ManualSyncHooks& hooks = {});

}  // namespace mail_v2::commands
