// What a caller hands to MailDb::insert_account: one account, already validated.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mail_v2::db {

struct NewAccountRecord {
  std::string id;             // UUID v4 chosen by the caller (the credential store keys secrets by it)
  std::string email;          // as typed: stored trimmed and ASCII-lower-cased
  std::string display_name;   // trimmed
  std::string provider_id;
  std::string auth_mode;      // password | oauth2_google | oauth2_microsoft
  std::string username;       // trimmed
  std::string imap_host;      // trimmed
  std::uint16_t imap_port = 0;
  std::string imap_security;  // implicit_tls | starttls
  std::string smtp_host;      // trimmed
  std::uint16_t smtp_port = 0;
  std::string smtp_security;
  std::string badge_color;    // "#123A63"
  bool auto_save_sent_by_server = false;
  std::string sync_status;    // initial status ("syncing", the demo data "connected")
};

// The six local folders every new account starts with, in creation order.
struct DefaultFolder {
  const char* remote_name;
  const char* display_name;
  const char* special_use;
  int sort_order;
};
inline constexpr DefaultFolder kDefaultFolders[] = {
    {"INBOX", "Boite de reception", "inbox", 10}, {"Drafts", "Brouillons", "drafts", 20},
    {"Sent", "Envoyes", "sent", 30},              {"Archive", "Archives", "archive", 40},
    {"Junk", "Indesirables", "junk", 50},         {"Trash", "Corbeille", "trash", 60},
};

// Sort order of a folder by its special use (exact text): inbox 10, drafts 20,
// sent 30, archive 40, junk 50, trash 60, anything else 100.
int folder_sort_order(std::string_view special_use);

}  // namespace mail_v2::db
