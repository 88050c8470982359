// The names of a folder the user creates: the name shown and the name on the server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mail_v2::commands {

// The name as typed, white space trimmed at both ends, then every control
// character (U+0000 to U+001F, U+007F to U+009F) removed wherever it stands. No
// second trim: " \u0001 Mail" becomes " Mail". Empty means no name.
std::string clean_folder_name(std::string_view name);

// The server's name for a new folder: the clean name in modified UTF-7, under
// the parent (already a server name, trimmed, used as given) joined with "/"
// when one is given and not blank.
std::string remote_folder_name(std::string_view clean_name, const std::optional<std::string>& parent_remote);

}  // namespace mail_v2::commands
