// One folder synchronisation under the account's per-folder lock: the unit
// that both manual synchronisation and the IDLE watcher run, and the
// "mail:new-messages" payload they both emit for what it found.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "mail_v2/engine/state.hpp"
#include "util/result.hpp"

namespace mail_v2::imap {
class Session;
}

namespace mail_v2::commands {

// What a synchronisation of the inbox found.
struct InboxSyncReport {
  std::vector<std::string> latest_message_ids;  // the new messages' ids
  std::string latest_sender;
  std::string latest_subject;
  bool initial_sync = false;  // the folder's first synchronisation (or a UIDVALIDITY reset)
  // The server announced mail after the run's search: run again before idling.
  bool more_pending = false;
};

using InboxSync = std::function<util::Result<InboxSyncReport, std::string>(
    imap::Session& session, const db::AccountDto& account, const db::FolderDto& folder)>;

// One folder of the main store synchronised on the session under the folder's
// lock (MailState::folder_sync_lock), held for the whole run, so that a watcher
// and a manual synchronisation never fetch, store or announce the same messages
// twice. `custom` (tests) replaces the incremental synchronisation into the
// main store and blob store; it too runs with the lock held. A failure is
// counted in the folder's cursor with its text (a success clears it); the
// messages a rule hands to the sorting product go once the lock is released.
// Whatever the run throws (a failed allocation included) is counted the same
// way, with internal_sync_error_text(), and thrown on: the session may have
// stopped inside a response, so the caller ends it.
util::Result<InboxSyncReport, std::string> sync_folder_locked(const MailState& state, imap::Session& session,
                                                              const db::AccountDto& account,
                                                              const db::FolderDto& folder,
                                                              const InboxSync& custom = {});

// The text of a synchronisation that threw: "Erreur interne de
// synchronisation : " and what was thrown. Call it only inside a catch block.
std::string internal_sync_error_text();

// What the account's status says of a folder that could not be synchronised.
std::string folder_failure_text(const db::FolderDto& folder, const std::string& error);

// The "mail:new-messages" payload: account_id, count, folder_id,
// latest_message_ids, in that order.
std::string new_messages_payload(const std::string& account_id, const std::string& folder_id,
                                 const std::vector<std::string>& message_ids);

}  // namespace mail_v2::commands
