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

// The UIDs in the given order, each run of consecutive ascending UIDs written
// as a range: "7,3,7", "1:500,502:900".
std::string uid_set(const std::vector<Uid>& uids);
// Longest UID set one command carries: with the command's other words it stays
// well within the 8 KB a line may safely have (servers refuse far longer ones).
inline constexpr std::size_t kMaxUidSetBytes = 7680;
// The UIDs ascending, repeats dropped, cut into pieces whose uid_set is at
// most max_bytes long; one command per piece.
std::vector<std::vector<Uid>> uid_chunks(std::vector<Uid> uids, std::size_t max_bytes = kMaxUidSetBytes);
// Expands a COPYUID code's two UID sets position by position ("304,319:320"
// and "3956:3958"); none when they do not parse or differ in length.
std::optional<CopyUidMap> parse_copyuid(const std::vector<Value>& code_args);

// ------------------------------------------------------------ held session

// Each operation on a held session sends one command per piece of uid_chunks
// and checks each tagged answer; the first failure ends it (the pieces before
// it are done).
OpResult imap_store_flags_in_selected(Session& session, const std::vector<Uid>& uids, std::string_view flag_query);
util::Result<MoveOutcome, std::string> imap_move_in_selected(Session& session, const std::vector<Uid>& uids,
                                                             std::string_view target);
// \Deleted on the UIDs, then UID EXPUNGE of those UIDs (a plain EXPUNGE only
// when every \Deleted message of the folder is one of them); expunge failures
// are dropped.
OpResult imap_delete_in_selected(Session& session, const std::vector<Uid>& uids);
// SELECT within the command limit: the folder's EXISTS and UIDVALIDITY (0 when
// the server gave none). A refusal keeps ImapError::Kind::Refused.
struct Selected {
  std::optional<std::uint64_t> exists;
  std::uint32_t uid_validity = 0;
};
util::Result<Selected, ImapError> select_folder(Session& session, std::string_view folder);
// UID SEARCH with the given criteria: the UIDs found, ascending.
util::Result<std::vector<Uid>, ImapError> uid_search(Session& session, std::string_view criteria);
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
// Empties the folder of the messages the user saw in it (their UIDs), and of
// nothing else: \Deleted on those UIDs and UID EXPUNGE of them. A server
// without UIDPLUS gets STORE 1:* and EXPUNGE only when the folder holds exactly
// those UIDs (else nothing is removed, and the result is an error). A folder
// SELECT finds empty is left alone.
OpResult imap_empty_remote_folder(const db::AccountDto& account, const net::ImapAuth& credentials,
                                  std::string_view folder, const std::vector<Uid>& shown,
                                  const ConnectOptions& options = {});

}  // namespace mail_v2::imap
