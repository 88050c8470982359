// Changes made on the server by other clients, brought into the store by the
// folder synchronisation: flags changed elsewhere (read on a phone, starred in
// webmail), messages expunged elsewhere, and mail of the synchronisation window
// the folder lacks (pruned by a smaller window that grew again, or left out by
// a first run that kept only the newest).
//
// Everything here works on the selected folder of a held session. UID sets go
// to the server as ranges ("1:5,7,9:12"), cut so that no command line grows
// past kMaxUidSetChars, whatever the size of the folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mail_v2/db/records.hpp"
#include "mail_v2/imap/operations.hpp"
#include "mail_v2/imap/session.hpp"
#include "util/result.hpp"

namespace mail_v2::db {
class MailDb;
}

namespace mail_v2::imap {

inline constexpr std::size_t kMaxUidSetChars = 8000;
// The most messages of the window one run fetches below what the folder holds;
// the rest follows in the next runs.
inline constexpr std::size_t kWindowFillMax = 120;

// Ascending UIDs without repeats as ranges, in pieces of at most `max_chars`
// characters (never fewer than one range per piece).
std::vector<std::string> uid_ranges(const std::vector<Uid>& ascending, std::size_t max_chars = kMaxUidSetChars);

struct KnownChanges {
  std::size_t flags_changed = 0;  // rows whose flags the server's changed
  std::size_t expunged = 0;       // rows removed because the server no longer has them
  // Everything was asked and answered. False when the server refused a
  // command: the caller then keeps the folder's mod-sequence, so the next run
  // asks again for what this one could not learn.
  bool complete = true;
};

// For the messages the store holds in the selected folder with UIDs up to
// last_uid: the flags the server changed since cursor_modseq (CONDSTORE), or
// all their flags (without CONDSTORE, or without a mod-sequence to start
// from), then which of them the server still has. A server offering QRESYNC
// whose HIGHESTMODSEQ has not moved changed nothing, and is asked nothing. A
// message whose local change still waits to reach the server keeps it.
// Errors (the connection failed) are French texts.
util::Result<KnownChanges, std::string> apply_server_changes(Session& session, db::MailDb& store,
                                                             const db::FolderDto& folder, std::uint32_t uid_validity,
                                                             Uid last_uid, std::uint64_t cursor_modseq,
                                                             std::uint64_t server_modseq);

struct WindowGap {
  // UIDs of the window the folder lacks, ascending: the newest kWindowFillMax.
  std::vector<Uid> missing;
  // Nothing more is missing once these are fetched.
  bool complete = true;
};

// Mail of the window (received since window_start) that the folder lacks below
// the oldest UID it holds within the window that a prune could have taken
// (below last_uid + 1 when it holds none), by UID SEARCH. A refused search leaves the gap incomplete and empty.
util::Result<WindowGap, std::string> find_window_gap(Session& session, db::MailDb& store, const db::FolderDto& folder,
                                                     std::uint32_t uid_validity, Uid last_uid,
                                                     std::int64_t window_start);

}  // namespace mail_v2::imap
