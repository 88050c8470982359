#include "mail_v2/commands/registry_parts.hpp"

namespace mail_v2::commands {

void register_all_commands(Registry& r) {
  (void)r;  // command groups add themselves here as they are built
}

}  // namespace mail_v2::commands
