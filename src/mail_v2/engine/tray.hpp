// The engine's presence on the desktop besides its windows: the tray icon with
// its menu and unread tooltip, the unread badge of the launcher icon, and the
// new-mail notifications. Everything goes through the application handle's
// small desktop interfaces; nothing here knows the toolkit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_handle.hpp"
#include "platform/tray.hpp"
#include "util/result.hpp"

namespace mail_v2::db {
class MailDb;
}

namespace mail_v2::commands {

inline constexpr std::string_view kTrayId = "pellmora-mail-tray";
inline constexpr std::string_view kTrayOpen = "tray_open";
inline constexpr std::string_view kTrayCompose = "tray_compose";
inline constexpr std::string_view kTraySync = "tray_sync";
inline constexpr std::string_view kTrayUnread = "tray_unread";
inline constexpr std::string_view kTrayQuit = "tray_quit";

// "Aucun message non lu", "1 message non lu", "<n> messages non lus".
std::string format_unread_label(std::int64_t unread);
// "Pellmora Mail" at 0, else "Pellmora Mail (<unread label>)".
std::string tray_tooltip(std::int64_t unread);
// The menu, in order: open, compose, sync, separator, the unread label of
// `unread` (display only), separator, quit.
std::vector<platform::TrayMenuItem> tray_menu_items(std::int64_t unread);

// Makes the tray once (a second call only updates the badge), then sets the
// badge and tooltip from `unread`. Errors: the toolkit's text for the menu, or
// "Creation du System Tray impossible : " and the text for the tray itself
// (also when the desktop offers no tray at all); start-up goes on without it.
util::Result<void, std::string> setup_mail_tray(platform::AppHandle& app, std::int64_t unread);

// At start-up: recounts the folders of every account of `store` (a failure
// counts as 0) and sets the tray up with that total; answers setup_mail_tray's
// error, which the caller may ignore (badge and notifications work without it).
util::Result<void, std::string> setup_tray_at_start(platform::AppHandle& app, db::MailDb& store);

// Badge of the window "main" (none at 0) and tooltip of the tray when it exists;
// the menu's unread line keeps the count it was made with. Failures are dropped.
void update_unread_badge(platform::AppHandle& app, std::int64_t unread);

// A desktop notification for `count` new messages: none for 0; for 1 the sender
// (trimmed, else "Nouveau message") over the subject (trimmed, else "(Sans
// objet)"); for more "Pellmora Mail" over "<count> nouveaux messages recus".
void notify_new_messages(platform::AppHandle& app, std::int64_t count, std::string_view sender,
                         std::string_view subject);

// The tray menu's handler (main thread): open brings the main window forward;
// compose does that, then emits "mail:mailto-open" with an empty draft; sync
// emits "mail:tray-sync-request" {"source":"tray"}; quit ends the process with
// status 0 at once; any other id does nothing.
void handle_tray_menu(platform::AppHandle& app, std::string_view item_id);

// The icon's handler (main thread): the release of a left click brings the main
// window forward; every other event does nothing.
void handle_tray_icon_event(platform::AppHandle& app, const platform::TrayIconEvent& event);

}  // namespace mail_v2::commands
