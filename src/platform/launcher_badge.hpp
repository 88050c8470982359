// The unread badge of the application's launcher icon, through the
// com.canonical.Unity.LauncherEntry "Update" signal on the session bus (docks
// and panels that show counts listen to it; where nothing listens it is lost).
#pragma once

#include <cstdint>
#include <string>

#include "util/result.hpp"

namespace platform {

// The object path the signal is sent from.
inline constexpr const char* kLauncherEntryPath = "/ch/pellmora/mail/LauncherEntry";

// "application://" followed by the desktop file's name.
std::string launcher_app_uri(const std::string& desktop_id);

// Sends Update(app_uri, {"count": int64, "count-visible": boolean}); a count of
// 0 or below hides the badge. Without a session bus nothing is sent and the
// answer is an error; a bus is never started for it (no autolaunch).
util::Result<void, std::string> send_launcher_badge(const std::string& app_uri, std::int64_t count);

}  // namespace platform
