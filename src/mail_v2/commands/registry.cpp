/*
 * Builds the command table once, on first use, and hands out that same instance afterwards.
 */
#include "mail_v2/commands/ipc.hpp"
#include "mail_v2/commands/registry_parts.hpp"

namespace mail_v2::commands {

const Registry& mail_registry() {
  static const Registry registry = [] {
    Registry r;
    register_all_commands(r);
    return r;
  }();
  return registry;
}

}  // namespace mail_v2::commands
