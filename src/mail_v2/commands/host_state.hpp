// Opening the mail state for the test-only IPC host, and its test lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mail_v2/commands/ipc.hpp"

namespace mail_v2::commands {

// True for a server name or address of this machine: localhost, *.localhost,
// 127.0.0.0/8, ::1.
bool is_loopback_host(std::string_view host);

// Starts the engine in the folder as the application does (the IDLE watchers of
// loopback servers only) and registers the state; answers the error text.
std::optional<std::string> open_state_for_host(Services& services, const std::string& data_dir,
                                                bool watchers = true);

// Answers a test line of the host (JSON text of the value), none when unknown.
std::optional<std::string> host_test_line(Services& services, const nlohmann::ordered_json& line);

}  // namespace mail_v2::commands
