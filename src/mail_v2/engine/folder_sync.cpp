/*
 * Runs one folder's synchronisation from lock to hand-off and builds the texts and the payload
 * that go with it. sync_folder_locked lets sync_under_lock do the work with the folder's lock
 * held. Once the lock is released, it either records the failure in the main store or sends on the
 * messages picked out for hand-off. Callers get the report or the error as it was, and an
 * exception travels on after an attempt to record it.
 */
#include "mail_v2/engine/folder_sync.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "mail_v2/db/mail_db.hpp"
#include "mail_v2/engine/kesto_bridge.hpp"
#include "mail_v2/imap/session.hpp"
#include "mail_v2/imap/sync.hpp"
#include "util/task_failure.hpp"

namespace mail_v2::commands {

namespace {

// The lock ends with this function, by return or by exception, so the recording and the hand-offs
// in sync_folder_locked run without it. Only the incremental path fills handoffs; a custom
// synchronisation leaves it empty.
util::Result<InboxSyncReport, std::string> sync_under_lock(const MailState& state, imap::Session& session,
                                                           const db::AccountDto& account, const db::FolderDto& folder,
                                                           const InboxSync& custom,
                                                           std::vector<std::string>& handoffs) {
  const auto lock = state.folder_sync_lock(account.id, folder.id);
  std::lock_guard<std::mutex> held(*lock);
  if (custom) return custom(session, account, folder);
  auto r = imap::sync_folder_incremental(session, *state.main_db(), state.blobs(), account, folder);
  if (!r) return util::err(std::move(r).error());
  handoffs = std::move(r->handoff_message_ids);
  return InboxSyncReport{std::move(r->latest_message_ids), std::move(r->latest_sender), std::move(r->latest_subject),
                         r->initial_sync, r->more_pending};
}

}  // namespace

util::Result<InboxSyncReport, std::string> sync_folder_locked(const MailState& state, imap::Session& session,
                                                              const db::AccountDto& account,
                                                              const db::FolderDto& folder, const InboxSync& custom) {
  std::vector<std::string> handoffs;
  util::Result<InboxSyncReport, std::string> r = util::err(std::string());
  try {
    r = sync_under_lock(state, session, account, folder, custom, handoffs);
  } catch (...) {
    // The folder keeps its position and says why it stopped moving.
    try {
      (void)state.main_db()->record_sync_failure(folder.id, account.id, internal_sync_error_text());
    } catch (...) {
    }
    // Rethrows what the synchronisation threw: the inner catch swallows a failed recording, which
    // would otherwise replace the original exception.
    throw;
  }
  if (!r) {
    // Kept where the folder's state lives; the caller tells the account.
    (void)state.main_db()->record_sync_failure(folder.id, account.id, r.error());
    return r;
  }
  // A rule's hand-off goes like the user's, with the settings' destination; a
  // failure leaves the message as stored (its hand-off state stays "none").
  for (const auto& id : handoffs) (void)kesto_bridge::send_message_to_kesto(state, *state.main_db(), id);
  return r;
}

std::string internal_sync_error_text() {
  return "Erreur interne de synchronisation : " + util::current_exception_text();
}

std::string folder_failure_text(const db::FolderDto& folder, const std::string& error) {
  return "Synchronisation du dossier " + folder.remote_name + " interrompue : " + error;
}

std::string new_messages_payload(const std::string& account_id, const std::string& folder_id,
                                 const std::vector<std::string>& message_ids) {
  nlohmann::ordered_json p;
  p["account_id"] = account_id;
  // Taken from the list itself, so count and ids cannot disagree: no ids give 0 and an empty
  // array.
  p["count"] = message_ids.size();
  p["folder_id"] = folder_id;
  p["latest_message_ids"] = message_ids;
  return p.dump();
}

}  // namespace mail_v2::commands
