// Each group of commands registers the commands it builds; only built commands
// are registered, so every other name is refused like an unknown one.
#pragma once

#include "mail_v2/commands/ipc.hpp"

namespace mail_v2::commands {

void register_all_commands(Registry& r);

void register_listing_commands(Registry& r);   // accounts, folders, messages, search, threads
void register_settings_commands(Registry& r);  // mail settings
void register_signature_commands(Registry& r);  // signatures
void register_rule_commands(Registry& r);       // filtering rules
void register_contact_commands(Registry& r);    // address book
void register_draft_commands(Registry& r);      // draft saving
void register_outbox_commands(Registry& r);    // queue-send and the send queue
void register_attachment_file_commands(Registry& r);  // attach dialog, saving attachments
void register_discovery_commands(Registry& r);  // server settings for an address
void register_demo_commands(Registry& r);            // entering and leaving demo mode
void register_message_detail_commands(Registry& r);  // reader detail, remote images
void register_oauth_commands(Registry& r);      // OAuth2 sign-in
void register_kesto_commands(Registry& r);           // sorting-product hand-off and configuration
void register_connection_commands(Registry& r);  // connection test, provider help page
void register_message_action_commands(Registry& r);  // read, star, archive, delete, move, spam
void register_folder_commands(Registry& r);          // creating and emptying folders
void register_account_commands(Registry& r);    // adding and removing accounts
void register_sync_commands(Registry& r);       // "Synchroniser maintenant"

}  // namespace mail_v2::commands
