/*
 * Builds the JSON payload that tells the page how an account's synchronisation stands, and emits
 * it. The text is made once and sent under two event names, so listeners of either see the same
 * data.
 */
#include "mail_v2/commands/events.hpp"

#include <nlohmann/json.hpp>

namespace mail_v2::commands {

namespace {
// nlohmann::json keeps object keys in a std::map: ascending byte order.
std::string dump_sorted(const nlohmann::json& j) {
  // Compact output. Invalid UTF-8 is replaced by U+FFFD, where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

std::string sync_status_payload(const std::string& account_id, const std::string& status,
                                const std::optional<std::string>& error_fr,
                                std::optional<std::int64_t> last_sync_at) {
  nlohmann::json p = nlohmann::json::object();
  p["account_id"] = account_id;
  p["status"] = status;
  // An absent error or time is written as null, so the payload has the same four keys whatever the
  // status.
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

}  // namespace mail_v2::commands
