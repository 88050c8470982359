// Folder discovery: the server's folder list (LIST "" "*") turned into folder
// rows of the store, each with its special use and a French display name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail_v2/db/mail_db.hpp"
#include "mail_v2/imap/session.hpp"
#include "util/result.hpp"

namespace mail_v2::imap {

// One folder of a LIST response: the name exactly as sent (modified UTF-7
// is not decoded), its delimiter (none for NIL) and its attributes in the
// server's order, as sent ("\\HasNoChildren", "\\Sent").
struct ListedFolder {
  std::string name;
  std::optional<std::string> delimiter;
  std::vector<std::string> attributes;
};

// "inbox", "sent", "drafts", "trash", "junk", "archive" or "custom": the name
// INBOX first, then the first attribute that says, then the name's last segment.
std::string classify_special_use(std::string_view name, const std::vector<std::string>& attributes);
// The French name of a special folder, else the name's last segment as it is.
std::string display_name_for_folder(std::string_view name, std::string_view special_use);
// The stored form of the attributes: a JSON array, known attributes by name
// ("Sent", "NoSelect"), others as Extension("\\HasNoChildren"); "[]" when empty.
std::string attributes_json(const std::vector<std::string>& attributes);

// The folders of LIST responses (other responses are left out).
std::vector<ListedFolder> listed_folders(const std::vector<Response>& responses);

// Lists every folder of the session's account and writes each selectable one
// into the store (insert or update by remote name); answers the account's
// folders as the store then holds them, or a French error text (a store error
// passes through unchanged).
util::Result<std::vector<db::FolderDto>, std::string> sync_folders_from_session(Session& session, db::MailDb& store,
                                                                                std::string_view account_id);

}  // namespace mail_v2::imap
