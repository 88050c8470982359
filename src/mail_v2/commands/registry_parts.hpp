// Each group of commands registers the commands it builds; only built commands
// are registered, so every other name is refused like an unknown one.
#pragma once

#include "mail_v2/commands/ipc.hpp"

namespace mail_v2::commands {

void register_all_commands(Registry& r);

void register_listing_commands(Registry& r);   // accounts, folders, messages, search, threads
void register_settings_commands(Registry& r);  // mail settings

}  // namespace mail_v2::commands
