// Changes repeated on the IMAP server after the store made them: flags,
// moves, permanent deletion, the Sent copy, the archive folder, creating and
// emptying folders.
//
// Operations on a held session work on its selected folder and leave the
// session open. The others open their own session (connect_and_authenticate),
// select the folder they work on, and end with LOGOUT on success; after a
// failure the connection is closed without LOGOUT. Every failure is a French
// text. UID lists go to the server in the caller's order, repeats kept
// ("7,3,7"); an empty list sends nothing and succeeds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail_v2/db/mail_db.hpp"
#include "mail_v2/db/records.hpp"
#include "mail_v2/imap/connect.hpp"
#include "mail_v2/imap/session.hpp"
#include "mail_v2/net/account_settings.hpp"
#include "util/result.hpp"

namespace mail_v2::imap {

using Uid = std::uint32_t;
using OpResult = util::Result<void, std::string>;

// The flag changes the program makes.
inline constexpr std::string_view kAddSeen = "+FLAGS.SILENT (\\Seen)";
inline constexpr std::string_view kRemoveSeen = "-FLAGS.SILENT (\\Seen)";
inline constexpr std::string_view kAddFlagged = "+FLAGS.SILENT (\\Flagged)";
inline constexpr std::string_view kRemoveFlagged = "-FLAGS.SILENT (\\Flagged)";
inline constexpr std::string_view kAddDeleted = "+FLAGS.SILENT (\\Deleted)";

// Where moved messages went (RFC 4315 COPYUID): the target's UIDVALIDITY and
// each source UID with its new UID.
struct CopyUidMap {
  std::uint32_t uid_validity = 0;
  std::vector<std::pair<Uid, Uid>> moved;  // (source UID, new UID)
  bool operator==(const CopyUidMap&) const = default;
};
struct MoveOutcome {
  std::optional<CopyUidMap> copyuid;  // when the server sent one
};

// "7,3,7"
std::string uid_set(const std::vector<Uid>& uids);
// Expands a COPYUID code's two UID sets position by position ("304,319:320"
// and "3956:3958"); none when they do not parse or differ in length.
std::optional<CopyUidMap> parse_copyuid(const std::vector<Value>& code_args);

// ------------------------------------------------------------ held session

OpResult imap_store_flags_in_selected(Session& session, const std::vector<Uid>& uids, std::string_view flag_query);
util::Result<MoveOutcome, std::string> imap_move_in_selected(Session& session, const std::vector<Uid>& uids,
                                                             std::string_view target);
// The account's archive folder, created and subscribed on the server (both
// outcomes ignored); when the store has none, the row "Archive" is written.
util::Result<db::FolderDto, std::string> ensure_archive_folder(db::MailDb& store, Session& session,
                                                               std::string_view account_id);

// ------------------------------------------------------------ own session

util::Result<MoveOutcome, std::string> imap_move_uids(const db::AccountDto& account, const net::ImapAuth& credentials,
                                                      std::string_view source, const std::vector<Uid>& uids,
                                                      std::string_view target, const ConnectOptions& options = {});
OpResult imap_update_flags(const db::AccountDto& account, const net::ImapAuth& credentials, std::string_view folder,
                           const std::vector<Uid>& uids, std::string_view flag_query,
                           const ConnectOptions& options = {});
OpResult imap_delete_uids_permanent(const db::AccountDto& account, const net::ImapAuth& credentials,
                                    std::string_view folder, const std::vector<Uid>& uids,
                                    const ConnectOptions& options = {});
// APPEND with the flag \Seen and no internal date.
OpResult imap_append_sent(const db::AccountDto& account, const net::ImapAuth& credentials, std::string_view folder,
                          std::string_view raw_message, const ConnectOptions& options = {});
OpResult imap_create_remote_folder(const db::AccountDto& account, const net::ImapAuth& credentials,
                                   std::string_view name, const ConnectOptions& options = {});
// Flags every message \Deleted and expunges; a folder SELECT finds empty is left alone.
OpResult imap_empty_remote_folder(const db::AccountDto& account, const net::ImapAuth& credentials,
                                  std::string_view folder, const ConnectOptions& options = {});

}  // namespace mail_v2::imap
