/*
 * Fills a registry by passing it through the registration function of each command group in turn.
 * A group whose call is absent here stays out of mail_registry(), and calls to its commands are
 * then dropped as unknown.
 */
#include "mail_v2/commands/registry_parts.hpp"

namespace mail_v2::commands {

void register_all_commands(Registry& r) {
  register_listing_commands(r);
  register_settings_commands(r);
  register_signature_commands(r);
  register_rule_commands(r);
  register_contact_commands(r);
  register_draft_commands(r);
  register_outbox_commands(r);
  register_attachment_file_commands(r);
  register_discovery_commands(r);
  register_demo_commands(r);
  register_message_detail_commands(r);
  register_oauth_commands(r);
  register_kesto_commands(r);
  register_connection_commands(r);
  register_message_action_commands(r);
  register_folder_commands(r);
  register_account_commands(r);
  register_sync_commands(r);
}

}  // namespace mail_v2::commands
