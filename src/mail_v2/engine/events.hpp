// Events the engine sends to the pages. Every payload but that of
// "mail:mailto-open" is a generic JSON object whose keys are written in ascending
// byte order at every depth.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_handle.hpp"
#include "util/result.hpp"

namespace mail_v2::db {
class MailDb;
struct OutboxItemDto;
}

namespace mail_v2::commands {

// Emits "mail:sync-status" and then the same payload as "mail:sync-state":
// {"account_id","error_fr","last_sync_at","status"}; a failed emission is dropped.
void emit_sync_status(platform::AppHandle& app, const std::string& account_id, const std::string& status,
                      const std::optional<std::string>& error_fr, std::optional<std::int64_t> last_sync_at);

// Recounts the folders of every account of the store (a failure counts as 0),
// updates the badge and the tray's tooltip and emits "mail:folder-counts" {"unified_unread"}.
void emit_folder_counts(platform::AppHandle& app, db::MailDb& store);

// Counts the items of the store's outbox listing (0 when it fails) and emits
// "mail:outbox-updated" {"item","pending_count"} with the item (or null).
void emit_outbox_updated(platform::AppHandle& app, db::MailDb& store, const std::optional<db::OutboxItemDto>& item);

// Parses a mailto: link, brings the main window forward and emits
// "mail:mailto-open" with the draft in its field order. Answers the parser's
// French text, or the emission's error text.
util::Result<void, std::string> handle_mailto_url(platform::AppHandle& app, std::string_view url);

// The payload text of a sync-status event (exposed for tests).
std::string sync_status_payload(const std::string& account_id, const std::string& status,
                                const std::optional<std::string>& error_fr,
                                std::optional<std::int64_t> last_sync_at);

}  // namespace mail_v2::commands
