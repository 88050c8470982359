/*
 * Turns the folder name a user typed into the name shown and the name sent to the server.
 */
#include "mail_v2/commands/folder_names.hpp"

#include "mail_v2/imap/mutf7.hpp"
#include "util/utf8.hpp"

namespace mail_v2::commands {

std::string clean_folder_name(std::string_view name) {
  // Made valid UTF-8 first, so that the decoded value can be dereferenced below without a check.
  const auto scalars = util::decode_utf8(util::to_valid_utf8(util::trim(name)));
  std::string out;
  for (char32_t ch : *scalars)
    if (!util::is_control(ch)) util::append_utf8(out, ch);
  return out;
}

std::string remote_folder_name(std::string_view clean_name, const std::optional<std::string>& parent_remote) {
  // Only the new name is encoded. "Mail" under " INBOX " gives "INBOX/Mail".
  std::string remote = imap::encode_mailbox_utf7(clean_name);
  if (!parent_remote) return remote;
  const std::string_view parent = util::trim(*parent_remote);
  if (parent.empty()) return remote;
  return std::string(parent) + "/" + remote;
}

}  // namespace mail_v2::commands
