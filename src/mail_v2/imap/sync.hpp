// Incremental synchronisation of one server folder into the mail store, on an
// authenticated session: SELECT, the folder's cursor (reset when UIDVALIDITY
// changed), UID SEARCH of the new UIDs (on a first run, those received within
// the settings' synchronisation window, 120 at most), UID FETCH in chunks of 10,
// parsing (on several threads), the user's rules for new inbox mail, the store
// (chunks grouped in one transaction while the store is busy, when no rule
// acts), the rules' server actions, then the cursor and the account's counters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mail_v2/db/records.hpp"
#include "mail_v2/imap/session.hpp"
#include "util/result.hpp"

namespace core_v2::blob_store {
class BlobStore;
}
namespace mail_v2::db {
class MailDb;
}

namespace mail_v2::imap {

inline constexpr std::size_t kFetchChunk = 10;
// UID FETCH commands sent ahead of the chunk being read, when no rule acts
// on the session between chunks: enough for the chunks under parse and a
// couple more, so that the server is preparing the next ones while the parse
// threads are busy.
inline constexpr std::size_t kFetchesInFlight = 12;
inline constexpr std::size_t kInitialSyncMax = 120;

struct FolderSyncReport {
  // Local ids of the messages stored by the run, ascending UID.
  std::vector<std::string> latest_message_ids;
  // The sender (name, else address) and subject of the first stored message
  // with a subject; without one, the sender of the last stored message.
  std::string latest_sender;
  std::string latest_subject;
  // The folder had no cursor, or its UIDVALIDITY changed.
  bool initial_sync = false;
  // The server announced new messages after the folder was selected: mail
  // that came in while the run searched and fetched, which the search may not
  // have included. The server announces an arrival only once, so a caller that
  // goes on to wait for news (IDLE) must run again first or that mail waits
  // for the next change of the folder.
  bool more_pending = false;
  // Stored messages a rule hands to the sorting product, in UID order.
  std::vector<std::string> handoff_message_ids;
  // Changes other clients made on the server to messages stored before: rows
  // whose flags changed, rows removed because the server expunged them.
  std::size_t flags_changed = 0;
  std::size_t expunged = 0;
  // Older mail of the synchronisation window the folder lacked, stored by this
  // run; not new mail, so not in latest_message_ids.
  std::size_t backfilled = 0;
};

struct SyncOptions {
  // Threads that parse a fetched chunk; 0: as many as the machine has, up to 4.
  unsigned parse_threads = 0;
};

// Leaves the session open with the folder selected. Errors are French texts
// (store errors passed on unchanged); a failed run writes no cursor, and the
// chunk being stored is rolled back, so the next run fetches it again.
util::Result<FolderSyncReport, std::string> sync_folder_incremental(Session& session, db::MailDb& store,
                                                                    const core_v2::blob_store::BlobStore& blobs,
                                                                    const db::AccountDto& account,
                                                                    const db::FolderDto& folder,
                                                                    const SyncOptions& options = {});

// "05-Mar-2026": day, English month, year, in UTC; a time no date can show
// gives today's date.
std::string format_imap_since_date(std::int64_t unix_seconds);

// An INTERNALDATE ("17-Jul-1996 02:44:25 -0700", the day possibly padded with a
// blank) as Unix seconds; none when it does not read as one.
std::optional<std::int64_t> parse_internal_date(std::string_view text);

}  // namespace mail_v2::imap
