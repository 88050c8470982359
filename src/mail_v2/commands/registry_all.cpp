#include "mail_v2/commands/registry_parts.hpp"

namespace mail_v2::commands {

void register_all_commands(Registry& r) {
  register_listing_commands(r);
  register_settings_commands(r);
}

}  // namespace mail_v2::commands
