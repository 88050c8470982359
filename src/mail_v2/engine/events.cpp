/*
 * Builds the JSON payloads for the pages and emits them through the app handle. Sync status,
 * folder counts and outbox changes go out as objects with sorted keys and their emission result is
 * dropped, whereas opening a mailto link reports its failure to the caller. The folder and outbox
 * events read the store anew on each call, so a caller has to write its change first and emit
 * afterwards.
 */
#include "mail_v2/engine/events.hpp"

#include <nlohmann/json.hpp>

#include "mail_v2/engine/tray.hpp"
#include "mail_v2/db/mail_db.hpp"
#include "mail_v2/safety/mailto.hpp"
#include "util/json_record.hpp"

namespace mail_v2::commands {

namespace {
// nlohmann::json keeps object keys in a std::map: ascending byte order.
std::string dump_sorted(const nlohmann::json& j) {
  // Compact output; bytes that are not valid UTF-8 become the replacement character, where the
  // default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

std::string sync_status_payload(const std::string& account_id, const std::string& status,
                                const std::optional<std::string>& error_fr,
                                std::optional<std::int64_t> last_sync_at) {
  nlohmann::json p = nlohmann::json::object();
  p["account_id"] = account_id;
  p["status"] = status;
  // Absent values are written as null, so the page finds the same four keys in each payload.
  p["error_fr"] = error_fr ? nlohmann::json(*error_fr) : nlohmann::json(nullptr);
  p["last_sync_at"] = last_sync_at ? nlohmann::json(*last_sync_at) : nlohmann::json(nullptr);
  return dump_sorted(p);
}

void emit_sync_status(platform::AppHandle& app, const std::string& account_id, const std::string& status,
                      const std::optional<std::string>& error_fr, std::optional<std::int64_t> last_sync_at) {
  std::string payload = sync_status_payload(account_id, status, error_fr, last_sync_at);
  (void)app.emit("mail:sync-status", payload);
  (void)app.emit("mail:sync-state", payload);
}

void emit_folder_counts(platform::AppHandle& app, db::MailDb& store) {
  auto total = store.recompute_folder_counts(std::nullopt);  // takes and releases the store's lock
  std::int64_t unread = total ? *total : 0;
  update_unread_badge(app, unread);
  nlohmann::json p = {{"unified_unread", unread}};
  (void)app.emit("mail:folder-counts", dump_sorted(p));
}

void emit_outbox_updated(platform::AppHandle& app, db::MailDb& store, const std::optional<db::OutboxItemDto>& item) {
  auto items = store.list_outbox();  // takes and releases the store's lock
  std::uint64_t pending = items ? items->size() : 0;
  nlohmann::json p = nlohmann::json::object();
  p["pending_count"] = pending;
  // The record goes through a generic value, so its keys come out sorted too.
  p["item"] = item ? nlohmann::json::parse(util::to_json_text(*item)) : nlohmann::json(nullptr);
  (void)app.emit("mail:outbox-updated", dump_sorted(p));
}

util::Result<void, std::string> handle_mailto_url(platform::AppHandle& app, std::string_view url) {
  auto draft = mailto::parse_mailto_uri(url);
  if (!draft) return util::err(draft.error().message_fr());
  // Reached only with a parsed draft, so a malformed link does not raise the window.
  app.focus_main_window();
  // No sorting here: the text goes out as the record writer produced it.
  auto sent = app.emit("mail:mailto-open", util::to_json_text(*draft));
  if (!sent) return util::err(std::move(sent).error());
  return util::ok_void;
}

}  // namespace mail_v2::commands
