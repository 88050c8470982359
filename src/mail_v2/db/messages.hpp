// What the synchronisation hands to MailDb::upsert_message, the folder cursor it
// reads back, the server target the state changes answer, and the threading
// helpers shared by the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail_v2/db/records.hpp"

struct sqlite3;

namespace mail_v2::db {

// One message as fetched from a server folder. Message ids (Message-ID,
// In-Reply-To, References) come trimmed and inside one pair of angle brackets;
// the store compares them exactly.
struct UpsertMessageInput {
  std::optional<std::string> id;  // local id of a new row; none: a new UUID v7
  std::string account_id;
  std::string folder_id;
  std::uint32_t imap_uid = 0;
  std::uint32_t uid_validity = 0;
  std::optional<std::uint64_t> modseq;
  std::optional<std::string> message_id_hdr;
  std::optional<std::string> in_reply_to;
  std::vector<std::string> references;  // header order
  std::string from_name;
  std::string from_email;               // stored ASCII-lower-cased, not trimmed
  std::vector<AddressEntry> to;
  std::vector<AddressEntry> cc;
  std::vector<AddressEntry> bcc;
  std::vector<AddressEntry> reply_to;
  std::string subject;
  std::string snippet;
  std::string body_text;
  std::optional<std::string> body_html_sanitized;
  bool body_fetched = false;            // the body fields carry the message's body
  std::int64_t remote_images_count = 0;
  bool remote_images_allowed = false;
  std::int64_t size_bytes = 0;          // 0: unknown, keeps a stored size
  std::optional<std::int64_t> sent_at;
  std::int64_t received_at = 0;
  bool is_unread = false;
  bool is_starred = false;
  bool is_answered = false;
  bool is_pinned = false;
  std::string kesto_status = "none";    // none | queued | classified | error
  std::optional<std::string> raw_eml_relpath;
  std::vector<AttachmentDto> attachments;  // message_id and local_path are ignored
};

// What the last synchronisation of a folder reached.
struct SyncCursorRow {
  std::string folder_id;
  std::string account_id;
  std::uint32_t uid_validity = 0;
  std::uint32_t last_uid = 0;
  std::uint64_t highest_modseq = 0;
  std::int64_t consecutive_errors = 0;
  // The start of the synchronisation window (Unix seconds) the folder was last
  // filled for; none before the first record. A window that starts earlier than
  // this has grown, so mail older than what the folder holds may be missing.
  std::optional<std::int64_t> window_start;
  // Every message of that window is stored (or was, before a local deletion):
  // false after a first run that kept only the newest, or a fill left unfinished.
  bool window_filled = false;
};

// A message of a folder as the store knows it under the server's numbering.
struct KnownMessage {
  std::string id;
  std::uint32_t uid = 0;
  bool is_unread = false;
  bool is_starred = false;
  bool is_answered = false;
};

// The flags a server reported for one UID of a folder.
struct ServerFlags {
  std::uint32_t uid = 0;
  bool is_unread = false;
  bool is_starred = false;
  bool is_answered = false;
  std::optional<std::uint64_t> modseq;
};

// Where a change made locally must be repeated on the server: the message's
// account, its folder before the change and its UID there (0 when the server
// knows it under no UID yet, e.g. after a local move). message_id is the local
// row, so that the UID the server gives a moved copy can be recorded on it.
struct ServerTarget {
  std::string account_id;
  std::string folder_id;
  std::uint32_t uid = 0;
  std::string message_id;
};

// A server operation kept for each message a local change touched, so that
// the change reaches the server even when the first attempt cannot run (the
// message's UID there is not known yet) or fails (network, server down, the
// program stopped). kind is "flags" (flag_query), "move" (target folder, and
// whether the archive folder is made sure of on the server first) or "delete".
struct ServerOpRequest {
  std::string kind;
  std::string flag_query;
  std::string target_folder_id;
  std::string target_remote;
  bool ensure_archive = false;
};

// One kept server operation, as stored. folder_id and uid say where the
// message is on the server before it runs; none and 0 while an earlier
// operation of the same message has not run yet.
struct ServerOp {
  std::int64_t seq = 0;
  std::string account_id;
  std::string message_id;
  std::string kind;
  std::optional<std::string> folder_id;
  std::uint32_t uid = 0;
  std::string flag_query;
  std::string target_folder_id;
  std::string target_remote;
  bool ensure_archive = false;
  std::int64_t size_bytes = 0;
  std::optional<std::string> message_id_hdr;
  // The target's UIDNEXT read before a MOVE of it was first sent (0: never sent).
  std::uint32_t target_uidnext = 0;
  std::int64_t attempts = 0;
  std::int64_t next_attempt_at = 0;
};

// What became of a kept operation the server answered: where the message is
// on the server now (a move: the target folder and the UID the server gave
// it; flags: where it was). No place: the message is gone there (deleted, or
// moved under a UID nobody learnt), and the later operations of the message
// are dropped with this one.
struct ServerOpDone {
  std::int64_t seq = 0;
  std::optional<std::string> folder_id;
  std::uint32_t uid = 0;
  std::uint32_t uid_validity = 0;  // of folder_id, for a move
  // With no place: the message's row, when it still waits under a provisional
  // UID, goes too (a move whose copy could not be told apart: acting on the
  // row could reach nothing, or the wrong message).
  bool forget_row = false;
};

// The subject key used for threading: trimmed, reply and forward prefixes
// ("re:", "fwd:", "fw:", "tr:", "aw:", any ASCII case) removed, ASCII-lower-cased.
std::string normalize_subject_for_thread(std::string_view subject);

// The thread of a new message of account_id: the thread of the message named by
// In-Reply-To, then by References from last to first, then of the first of the
// account's 80 latest messages with the same subject key (when longer than 3
// bytes), else "th-" and 16 hex digits of the SHA-256 of the Message-ID, else
// "th-" and a new UUID v7. Runs on the connection of a caller that holds the
// store's lock; never fails (a failing lookup counts as no match).
std::string resolve_thread_id_locked(sqlite3* db, std::string_view account_id,
                                     const std::optional<std::string>& message_id_hdr,
                                     const std::optional<std::string>& in_reply_to,
                                     const std::vector<std::string>& references, std::string_view subject);

}  // namespace mail_v2::db
