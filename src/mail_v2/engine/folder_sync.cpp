#include "mail_v2/engine/folder_sync.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "mail_v2/imap/session.hpp"
#include "mail_v2/imap/sync.hpp"

namespace mail_v2::commands {

util::Result<InboxSyncReport, std::string> sync_folder_locked(const MailState& state, imap::Session& session,
                                                              const db::AccountDto& account,
                                                              const db::FolderDto& folder, const InboxSync& custom) {
  const auto lock = state.folder_sync_lock(account.id, folder.id);
  std::lock_guard<std::mutex> held(*lock);
  if (custom) return custom(session, account, folder);
  auto r = imap::sync_folder_incremental(session, *state.main_db(), state.blobs(), account, folder);
  if (!r) return util::err(std::move(r).error());
  return InboxSyncReport{std::move(r->latest_message_ids), std::move(r->latest_sender), std::move(r->latest_subject),
                         r->initial_sync, r->more_pending};
}

std::string new_messages_payload(const std::string& account_id, const std::string& folder_id,
                                 const std::vector<std::string>& message_ids) {
  nlohmann::ordered_json p;
  p["account_id"] = account_id;
  p["count"] = message_ids.size();
  p["folder_id"] = folder_id;
  p["latest_message_ids"] = message_ids;
  return p.dump();
}

}  // namespace mail_v2::commands
