// MailDb: the handle of one mail store (mail.sqlite3 or mail-demo.sqlite3).
//
// One SQLite connection behind one poisonable mutex. Every method takes the lock
// exactly once and holds it for its whole run (the search instead reads on a
// read-only connection of its own, beside the writer; the bulk changes and the
// prune hold it in short steps), never calls another method while holding it,
// and answers its value or an error text: a French sentence of the store
// (without accents) or SQLite's English text passed on unchanged. Share the
// handle through std::shared_ptr; the connections close when the last holder
// lets it go (no orderly close is needed).
//
// Methods are grouped by area below; each area is implemented in its own file
// (db_<area>.cpp) on the helpers of mail_v2/db/internal.hpp, which also states
// the conventions every method follows. Add an area's declarations in its own
// block so that several areas can grow side by side.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_v2/db.hpp"
#include "mail_v2/db/accounts.hpp"
#include "mail_v2/db/messages.hpp"
#include "mail_v2/db/records.hpp"
#include "mail_v2/db/settings.hpp"
#include "util/poison_mutex.hpp"
#include "util/result.hpp"

struct sqlite3;

namespace mail_v2::db {

// The answer of every method once a thread has died (thrown) while holding the
// store's lock: the handle is unusable until the application restarts.
inline constexpr std::string_view kPoisonedLockText = "Verrou base de donnees Mail empoisonne";

template <class T>
using DbResult = util::Result<T, std::string>;

// What a search answers when it was abandoned (a newer search of the same page
// replaced it) before its end: never a list the page would draw.
inline constexpr std::string_view kSearchAbandonedText = "Recherche abandonnee : une recherche plus recente l'a remplacee";

namespace internal {
class StmtCache;
class ReaderPool;
class SearchWarmup;
class LogCopier;
class WordLists;
}

// The store's lock, held: gives the connection (and the statements kept
// prepared on it). Let it go (destroy it) before calling another method of the
// handle: the mutex is not re-entrant.
class ConnGuard {
 public:
  sqlite3* raw() { return guard_->get(); }
  internal::StmtCache& statements() { return *stmts_; }

 private:
  friend class MailDb;
  ConnGuard(util::PoisonGuard<core_v2::db::Connection> g, internal::StmtCache* stmts)
      : guard_(std::move(g)), stmts_(stmts) {}
  util::PoisonGuard<core_v2::db::Connection> guard_;
  internal::StmtCache* stmts_;
};

// A read-only connection to the store's file, taken from the handle's pool for
// one read: it sees the store as of its read transaction (write-ahead log), so
// a read neither waits for the writer nor holds it up. Where no such connection
// can be had (a store without a file), it holds the store's lock instead.
class ReadGuard {
 public:
  ReadGuard(ReadGuard&& o) noexcept;
  ReadGuard& operator=(ReadGuard&&) = delete;
  ReadGuard(const ReadGuard&) = delete;
  ~ReadGuard();
  sqlite3* raw() const { return db_; }

 private:
  friend class MailDb;
  ReadGuard(internal::ReaderPool* pool, sqlite3* db) : pool_(pool), db_(db) {}
  explicit ReadGuard(ConnGuard writer);
  internal::ReaderPool* pool_ = nullptr;
  sqlite3* db_ = nullptr;
  std::optional<ConnGuard> writer_;
};

// ---- Search query (db_search.cpp) ----

// One search query, parsed: free terms and the operators from:, to:, is:read,
// is:unread, is:pinned, is:starred, has:attachment(s), after:, before:.
struct ParsedSearchQuery {
  std::vector<std::string> terms;       // as typed, without '"' and control characters
  std::optional<std::string> from;      // ASCII lower case
  std::optional<std::string> to;        // ASCII lower case
  std::optional<bool> unread;
  std::optional<bool> starred;
  std::optional<bool> pinned;
  bool has_attachments = false;
  std::optional<std::int64_t> after;    // 00:00:00 UTC of the day
  std::optional<std::int64_t> before;   // 23:59:59 UTC of the day
};

// Cuts the query at runs of Unicode white space; never fails (malformed
// operators are ignored or read as free terms).
ParsedSearchQuery parse_search_query(std::string_view query);
// The Unicode case-folded form of a text (plain ASCII: its lower case), the form
// in which from: and to: compare a value with senders and recipients.
std::string casefold(std::string_view text);
// "A"* AND "B"* for the terms A and B (each without '"', trimmed); none when no
// term is left.
std::optional<std::string> build_fts5_match_expr(const std::vector<std::string>& terms);

class BackgroundCheckpoints;

class MailDb {
 public:
  // Wraps a connection from core_v2::db::open_and_migrate.
  explicit MailDb(core_v2::db::Connection conn);
  ~MailDb();
  MailDb(const MailDb&) = delete;
  MailDb& operator=(const MailDb&) = delete;

  // Opens (creating folders and file as needed) and migrates the store at path,
  // then wraps it. The error's display() is the text to report.
  static util::Result<std::shared_ptr<MailDb>, core_v2::db::DbError> open(const std::filesystem::path& path);

  // Waits for the lock. When an earlier holder died while holding it, releases it
  // at once and answers kPoisonedLockText.
  DbResult<ConnGuard> lock_conn() const;
  // A read connection of its own (see ReadGuard). A poisoned handle answers
  // kPoisonedLockText here too.
  DbResult<ReadGuard> read_conn() const;
  // Up to `wanted` more read connections for a search that reads on several at
  // once, each in a read transaction begun on the same state of the store as
  // the one this begins on `primary` (a connection of the pool without a
  // transaction open). None, and `primary` left as it was, when the pool has no
  // spare connection (one always stays free for other reads), when the writer
  // is busy, or when the limit below is 0.
  std::vector<ReadGuard> begin_read_helpers(ReadGuard& primary, std::size_t wanted) const;
  // The most connections a search takes beside its own (2, so that one of the
  // pool's four stays free). 0 makes every search read on one connection, as
  // tests and measurements compare both ways.
  void set_search_helpers(std::size_t n) { search_helpers_.store(n, std::memory_order_relaxed); }

  // Lists the full-text index's whole vocabulary on connections of its own
  // (as many as a search reads on, each in a read transaction, all reading
  // the same state), keeps it for the searches of that state (see
  // internal::WordLists) and hands the connections to the pool, their page
  // caches allocated and filled, as far as it has room. False when a commit
  // came between the connections' beginnings and nothing was kept; an error
  // when `stop` was set, or the store's connection committed, meanwhile, or
  // the store could not be read. open() has it run once in the background,
  // once the store has gone kSearchWarmupDelay without a commit (the window's
  // first lists come well within that of the opening), at the lowest priority.
  DbResult<bool> warm_word_lists(const std::atomic<bool>* stop = nullptr) const;
  static constexpr std::chrono::milliseconds kSearchWarmupDelay{2000};
  // Starts the background listing above, once (nothing for a store without a file).
  void start_search_warmup(std::chrono::milliseconds delay);
  // Waits at most `timeout` for the background listing to end (true when it
  // ended or none was started).
  bool wait_search_warmup(std::chrono::milliseconds timeout) const;

  // ---- Accounts (db_accounts.cpp) ----
  // Creates the account and its six default folders in one transaction, then
  // reads it back. A duplicate address: "Creation du compte echouee : {sqlite}".
  DbResult<AccountDto> insert_account(const NewAccountRecord& record);
  DbResult<std::optional<AccountDto>> get_account(std::string_view account_id);
  // By sort order, then creation time.
  DbResult<std::vector<AccountDto>> list_accounts();
  // The address is trimmed and ASCII-lower-cased before the lookup.
  DbResult<std::optional<AccountDto>> get_account_by_email(std::string_view email);
  // Everything of the account goes with it; its contacts stay without account.
  DbResult<bool> remove_account(std::string_view account_id);
  // Every text by which a row names a blob: raw messages of messages and of
  // outbox items, attachment digests and blob paths of messages, outbox items
  // and drafts (as stored: a digest, or a path ending in one).
  DbResult<std::vector<std::string>> referenced_blob_keys();
  // error_fr absent clears the column; last_sync_at absent keeps it.
  DbResult<void> set_account_sync_status(std::string_view account_id, std::string_view status,
                                         const std::optional<std::string>& error_fr,
                                         std::optional<std::int64_t> last_sync_at);

  // ---- Folders and counters (db_folders.cpp) ----
  DbResult<std::optional<FolderDto>> get_folder(std::string_view folder_id);
  // One account's folders, or every folder (by account order) when none is given.
  DbResult<std::vector<FolderDto>> list_folders(const std::optional<std::string>& account_id);
  // Insert or update keyed by (account, remote name); sort order from the special use.
  DbResult<FolderDto> upsert_folder(std::string_view account_id, std::string_view remote_name,
                                    std::string_view display_name, std::string_view delimiter,
                                    std::string_view special_use, std::string_view attributes_json);
  // Lowest sort order first; among equals the most recently created row.
  DbResult<std::optional<FolderDto>> get_folder_by_special_use(std::string_view account_id,
                                                               std::string_view special_use);
  // Deletes the messages of a trash or junk folder, then recounts the account.
  // With `keep` (a deletion), in the same transaction, every message the
  // server was not emptied of gets that deletion kept for the server: those
  // with kept operations still waiting, and those whose UID is not among
  // server_emptied_uids (all of them when it is null).
  DbResult<std::uint64_t> empty_folder(std::string_view folder_id, const ServerOpRequest* keep = nullptr,
                                       const std::vector<std::uint32_t>* server_emptied_uids = nullptr);
  // Recounts one account's folders (or all) and answers the unified unread count.
  DbResult<std::int64_t> recompute_folder_counts(const std::optional<std::string>& account_id);

  // ---- Messages: upsert, threading, cursors (db_messages.cpp) ----
  // Stores one fetched message in one transaction and answers its local id. The
  // row keyed by (folder, UIDVALIDITY, UID) is refreshed (server flags win; pin,
  // thread, hand-off state and remote-image permission stay); failing that, a row
  // of the folder with a provisional (negative) UID and the same Message-ID, i.e.
  // a copy moved here locally, is refreshed and takes the real UID and
  // UIDVALIDITY; otherwise a new row is inserted with a resolved thread. A
  // non-empty attachment list replaces the stored attachment rows.
  // The caller recounts the folder counters afterwards.
  DbResult<std::string> upsert_message(const UpsertMessageInput& input);
  // Stores a fetched chunk of messages in one transaction, each with every rule
  // of upsert_message (a later input sees the earlier ones, as if stored one by
  // one), and answers their local ids in input order. All or nothing: when one
  // fails, the error is that message's and none of the chunk stays written.
  // `inserted` (when given) receives, in input order, whether each row is new:
  // false for a message already stored under its key and for a copy moved here
  // locally that the server has now numbered. The call's commit does not copy
  // the write-ahead log back into the file: a thread of the store does, beside
  // the next calls (as BackgroundCheckpoints, which it leaves the work to
  // while one lives).
  DbResult<std::vector<std::string>> upsert_messages(const std::vector<UpsertMessageInput>& inputs,
                                                     std::vector<bool>* inserted = nullptr);
  // Returns once the store's thread has no copy of the log under way or asked
  // for (one may go on after the call or the synchronisation that asked for
  // it): for a caller that must leave the disk quiet, such as a benchmark
  // before it times something else.
  void wait_for_log_copy();
  // For each input, whether upsert_messages would refresh a row already in the
  // store (under its key, or a local copy waiting under a provisional UID).
  DbResult<std::vector<bool>> messages_in_store(const std::vector<const UpsertMessageInput*>& inputs);
  // Records the UID the server gave a copy moved into folder_id (COPYUID): only a
  // row still in that folder under a provisional UID is changed (answers false
  // otherwise). A row the synchronisation stored meanwhile under that same UID is
  // the same message twice: it is deleted, the moved row (with its local state)
  // stays. Recounts the account when a duplicate went.
  DbResult<bool> set_moved_message_uid(std::string_view message_id, std::string_view folder_id,
                                       std::uint32_t uid_validity, std::uint32_t uid);
  // Deletes the folder's messages and resets its cursor to the new UIDVALIDITY,
  // in one transaction. The caller recounts afterwards.
  DbResult<void> reset_folder_for_uidvalidity(std::string_view folder_id, std::string_view account_id,
                                              std::uint32_t uid_validity);
  DbResult<std::optional<SyncCursorRow>> get_sync_cursor(std::string_view folder_id);
  // Records the end of a folder synchronisation. Under the same UIDVALIDITY the
  // last UID and mod-sequence never go down; under another one the given values
  // are stored. An error text counts one more failure in a row; none clears it.
  DbResult<void> upsert_sync_cursor(std::string_view folder_id, std::string_view account_id,
                                    std::uint32_t uid_validity, std::uint32_t last_uid,
                                    std::uint64_t highest_modseq, const std::optional<std::string>& error_fr);
  // Records a failed synchronisation of the folder: one more failure in a row
  // and its text, the marks untouched. A folder without a cursor gets one with
  // UIDVALIDITY 0 (read as no cursor yet by the synchronisation).
  DbResult<void> record_sync_failure(std::string_view folder_id, std::string_view account_id,
                                     const std::string& error_fr);

  // ---- Changes made on the server (db_server_changes.cpp) ----
  // The folder's messages under uid_validity with a real UID (not a provisional
  // one) of at most max_uid, ascending UID.
  DbResult<std::vector<KnownMessage>> list_known_messages(std::string_view folder_id, std::uint32_t uid_validity,
                                                          std::uint32_t max_uid);
  // Gives the folder's rows the flags the server reported, in one transaction;
  // a message with a local change still waiting to reach the server keeps its
  // own. Answers how many rows changed. The caller recounts afterwards.
  DbResult<std::size_t> apply_server_flags(std::string_view folder_id, std::uint32_t uid_validity,
                                           const std::vector<ServerFlags>& flags);
  // Deletes the folder's rows of UIDs the server no longer has, in one
  // transaction, except a message with a local change still waiting to reach
  // the server. Answers how many went. The caller recounts afterwards.
  DbResult<std::size_t> remove_expunged_messages(std::string_view folder_id, std::uint32_t uid_validity,
                                                 const std::vector<std::uint32_t>& uids);
  // The lowest real UID of the folder's messages received at or after `since`
  // that a prune may take (neither pinned nor starred: those stay whatever their
  // age, so they say nothing about where pruned mail ends); none when there is none.
  DbResult<std::optional<std::uint32_t>> oldest_prunable_uid_since(std::string_view folder_id, std::uint32_t uid_validity,
                                                          std::int64_t since);
  // Records the window the folder was filled for (see SyncCursorRow); the
  // cursor must exist.
  DbResult<void> record_sync_window(std::string_view folder_id, std::int64_t window_start, bool filled);

  // ---- Message lists, threads, detail (db_message_views.cpp) ----

  // One page of a list view ("unified", "account", "folder", "starred", "sent",
  // "drafts", "junk", "trash", "archive"; anything else reads as "unified") with a
  // filter ("unread", "starred", "attachments", else none). The limit is clamped
  // to 1..500; the drafts view's first page starts with every local draft.
  DbResult<MessageListPageDto> list_messages(std::string_view view, const std::optional<std::string>& account_id,
                                             const std::optional<std::string>& folder_id, std::string_view filter,
                                             std::uint32_t limit, std::uint32_t offset);
  // Every message of the thread, oldest first (local drafts never).
  DbResult<std::vector<MessageDetailDto>> get_thread(std::string_view thread_id);
  // A stored message, else a local draft shown as a message, else none.
  DbResult<std::optional<MessageDetailDto>> get_message_detail(std::string_view id);
  DbResult<std::optional<AttachmentDto>> get_attachment(std::string_view attachment_id);

  // ---- Search (db_search.cpp) ----
  // Searches the messages (never local drafts) with a query of free terms and
  // operators (see parse_search_query); free terms go through messages_fts and
  // rank by bm25, otherwise newest first. The limit is clamped to 1..200.
  // Runs on a read connection of its own, in one read transaction, beside the
  // writer. Once `abandon` is set (from any thread) the search stops within a
  // few thousand SQLite steps and answers kSearchAbandonedText, also when it
  // had already finished: an abandoned search never answers rows.
  DbResult<SearchResponseDto> search_messages(std::string_view query, const std::optional<std::string>& account_id,
                                              const std::optional<std::string>& folder_id, std::string_view filter,
                                              std::uint32_t limit, const std::atomic<bool>* abandon = nullptr);

  // ---- Message state changes (db_message_state.cpp) ----
  // The list operations go through the ids in order, skip ids that name no
  // message, answer the server target of each message found and stop at the
  // first failing write (earlier changes stay). They write in short
  // transactions with the lock let go between them, so a list of thousands
  // keeps no other call waiting for more than one of them. Recounts run after
  // the lock is released; a failing recount is the operation's error.
  //
  // With `keep`, each changed message the server knows (a UID, or a server
  // operation still kept for it) also gets that server operation kept: the
  // message's change and its operation are written together or not at all.
  DbResult<std::vector<ServerTarget>> mark_messages_read(const std::vector<std::string>& message_ids, bool read,
                                                         const ServerOpRequest* keep = nullptr);
  // Every listed message gets the given value. No recount.
  DbResult<std::vector<ServerTarget>> toggle_messages_star(const std::vector<std::string>& message_ids,
                                                           bool starred, const ServerOpRequest* keep = nullptr);
  // Deletes the messages, and local drafts with the same ids.
  DbResult<std::vector<ServerTarget>> delete_messages_permanent(const std::vector<std::string>& message_ids,
                                                                const ServerOpRequest* keep = nullptr);
  // Moves the messages into the target folder under provisional UIDs -1, -2, ...
  // (one below the folder's lowest negative UID). Targets name the source folders.
  DbResult<std::vector<ServerTarget>> move_messages_local(const std::vector<std::string>& message_ids,
                                                          std::string_view target_folder_id,
                                                          const ServerOpRequest* keep = nullptr);
  // Deletes unpinned, unstarred messages received before now - days, outside
  // drafts folders; answers how many went (recount only when some did). The
  // rows go in short transactions with the lock let go between them, so other
  // calls wait at most one of them; when one fails, the earlier ones stay
  // deleted, the counters are recounted and the error is answered.
  DbResult<std::uint64_t> prune_rolling_cache(std::int64_t now, std::uint32_t days);
  DbResult<void> set_message_kesto_status(std::string_view message_id, std::string_view status,
                                          const std::optional<std::string>& document_id);
  DbResult<void> update_message_html_remote_images(std::string_view message_id, std::string_view html,
                                                   bool allowed);

  // ---- Kept server operations (db_server_ops.cpp) ----
  // Whether a local change of the message still waits to reach the server: a
  // synchronisation must not overwrite such a message with the server's state.
  DbResult<bool> has_pending_server_ops(std::string_view message_id);
  // The account's kept operations, in the order they were made.
  DbResult<std::vector<ServerOp>> list_server_ops(std::string_view account_id);
  // Accounts with at least one operation due at `now`.
  DbResult<std::vector<std::string>> accounts_with_due_server_ops(std::int64_t now);
  // Removes answered operations, in one transaction. Where the message now is
  // passes to its next operation; the message's last move records the
  // server's UID on its row when the row still lies in the target (a row the
  // synchronisation stored meanwhile under that UID is the same message: it
  // goes). No place: the message's later operations go too, and with
  // forget_row its row, when it still waits under a provisional UID.
  DbResult<void> complete_server_ops(const std::vector<ServerOpDone>& done);
  // One more failed attempt: the operations wait until next_at.
  DbResult<void> defer_server_ops(const std::vector<std::int64_t>& seqs, std::int64_t next_at,
                                  std::string_view error);
  // Records the target's UIDNEXT before a MOVE is sent, where none is recorded
  // yet (an earlier attempt may have moved the messages already).
  DbResult<void> note_server_move_sending(const std::vector<std::int64_t>& seqs, std::uint32_t target_uidnext);
  // The server UIDs of a folder's stored messages (those above 0), ascending.
  DbResult<std::vector<std::uint32_t>> folder_server_uids(std::string_view folder_id);

  // ---- Drafts (db_drafts.cpp) ----
  // Creates or replaces a draft (a blank id makes a new UUID v7; any other id is
  // used as given). A signature or reply-to id naming no row is dropped; a
  // compose mode other than reply, reply_all or forward is stored as new. Then
  // recounts the draft's account, and the account it came from when it moved.
  DbResult<DraftDto> save_draft(const std::optional<std::string>& id, std::string_view account_id,
                                const std::optional<std::string>& reply_to_message_id,
                                std::string_view compose_mode, const std::vector<AddressEntry>& to,
                                const std::vector<AddressEntry>& cc, const std::vector<AddressEntry>& bcc,
                                std::string_view subject, std::string_view body_html, std::string_view body_text,
                                const std::vector<AttachmentDto>& attachments,
                                const std::optional<std::string>& signature_id);
  // Whether a row went; recounts every account when one did.
  DbResult<bool> delete_draft(std::string_view draft_id);
  // Deletes the draft an outbox item was queued from, unless the user saved it
  // again after queueing (those edits are newer than what went out and stay).
  // Whether a row went; recounts every account when one did.
  DbResult<bool> delete_sent_draft(std::string_view outbox_id);

  // ---- Outbox (db_outbox.cpp) ----
  // Queues a built message: "undo_wait" until now + undo_delay_secs when the delay
  // is above 0, else "pending" due now. Answers the item read back.
  DbResult<OutboxItemDto> enqueue_outbox(std::string_view account_id, const std::optional<std::string>& draft_id,
                                         std::string_view message_id_hdr, const std::vector<AddressEntry>& to,
                                         const std::vector<AddressEntry>& cc, const std::vector<AddressEntry>& bcc,
                                         std::string_view subject, std::string_view body_html,
                                         std::string_view body_text, const std::optional<std::string>& in_reply_to,
                                         const std::vector<std::string>& references,
                                         const std::vector<AttachmentDto>& attachments,
                                         std::string_view raw_rfc5322_relpath, std::uint32_t undo_delay_secs);
  DbResult<std::optional<OutboxItemDto>> get_outbox_item(std::string_view id);
  // Every item not "sent" nor "cancelled", newest first.
  DbResult<std::vector<OutboxItemDto>> list_outbox();
  // In one transaction: due "undo_wait" items become "pending", then the first due
  // "pending" item (earliest due time, then oldest) becomes "sending" and is
  // answered; none when nothing is due.
  DbResult<std::optional<OutboxItemDto>> claim_next_due_outbox(std::int64_t now);
  DbResult<void> mark_outbox_sent(std::string_view id, bool appended_to_sent);
  // One failed attempt: "failed" when permanent or when attempts reach
  // max_attempts, else "pending" due at next_retry_at.
  DbResult<OutboxItemDto> mark_outbox_retry_or_failed(std::string_view id, bool permanent,
                                                      std::int64_t next_retry_at, std::string_view error_fr);
  // A "failed", "pending" or "undo_wait" item becomes "pending", due now, with no attempts.
  DbResult<void> retry_outbox_now(std::string_view id);
  // Cancels an "undo_wait", "pending" or "failed" item and gives its content back
  // as a draft, both in one transaction: when the draft cannot be written the
  // item keeps its status. An existing draft keeps its compose mode, reply target
  // and signature; only recipients, subject, bodies and attachments are written.
  DbResult<DraftDto> cancel_outbox_and_restore_draft(std::string_view id);
  // Records that the SMTP server accepted a "sending" item, before its Sent copy:
  // from then on the item is never offered for a resend.
  DbResult<void> mark_outbox_accepted(std::string_view id);
  // Items still "sending" whose submission the server accepted (a run ended
  // between the acceptance and "sent"): they only need completing.
  DbResult<std::vector<OutboxItemDto>> list_accepted_outbox_sends();
  // Run once at start, before the outbox worker's first pass: items left "sending"
  // by an interrupted run, and not known to be accepted, become "failed" with a
  // text asking the user to check the Sent folder, so nothing is sent twice
  // without the user. Answers how many.
  DbResult<std::uint64_t> fail_interrupted_outbox_sends();

  // ---- Contacts and trusted senders (db_contacts.cpp) ----
  // A non-blank query searches (limit 200, capped at 50); otherwise every contact.
  DbResult<std::vector<ContactDto>> list_contacts(const std::optional<std::string>& query);
  DbResult<std::vector<ContactDto>> search_contacts(std::string_view query, std::uint32_t limit);
  DbResult<ContactDto> upsert_contact(const std::optional<std::string>& id, const std::optional<std::string>& account_id,
                                      std::string_view email, std::string_view display_name,
                                      std::string_view company, std::string_view phone, std::string_view notes,
                                      std::string_view source, bool is_vip, bool allow_remote_images);
  DbResult<bool> delete_contact(std::string_view contact_id);
  DbResult<void> record_sent_contacts(std::string_view account_id, const std::vector<AddressEntry>& recipients);
  DbResult<void> trust_sender_remote_images(std::string_view email, std::string_view display_name);
  DbResult<bool> is_sender_trusted_for_remote_images(std::string_view email);

  // ---- Signatures (db_signatures.cpp) ----
  // An account's signatures with the global ones (every signature when the id is
  // absent or blank); defaults for new messages first, then by name (NOCASE).
  DbResult<std::vector<SignatureDto>> list_signatures(const std::optional<std::string>& account_id);
  // Saves with sanitised HTML and a trimmed name. A default flag set clears that
  // flag on the other signatures of the same scope (the account, or the global
  // set), in one transaction with the save.
  DbResult<SignatureDto> upsert_signature(const std::optional<std::string>& id,
                                          const std::optional<std::string>& account_id, std::string_view name,
                                          std::string_view body_html, std::string_view body_text,
                                          bool is_default_new, bool is_default_reply);
  DbResult<bool> delete_signature(std::string_view signature_id);

  // ---- Rules (db_rules.cpp) ----
  // An account's rules with the global ones (every rule when the id is absent or
  // blank), disabled ones included; by priority, then creation.
  DbResult<std::vector<RuleDto>> list_rules(const std::optional<std::string>& account_id);
  // Validates first (the rule model's French text, nothing written), then saves;
  // a re-save keeps the hit count, the last hit time and the creation time.
  DbResult<RuleDto> upsert_rule(const std::optional<std::string>& id, const std::optional<std::string>& account_id,
                                std::string_view name, std::int64_t priority, bool is_enabled,
                                std::string_view match_mode, const std::vector<rules::RuleCondition>& conditions,
                                const std::vector<rules::RuleAction>& actions, bool stop_processing);
  DbResult<bool> delete_rule(std::string_view rule_id);
  // One statement: hit_count + 1 and last_hit_at now. An unknown id changes nothing.
  DbResult<void> increment_rule_hit(std::string_view rule_id);

  // ---- Settings (db_settings.cpp) ----
  // The stored document, or the defaults when there is none or it is unreadable.
  DbResult<AppSettingsDto> get_settings();
  // Reads, patches and writes under one hold of the lock.
  DbResult<AppSettingsDto> update_settings(const AppSettingsPatch& patch);

 private:
  friend class BackgroundCheckpoints;
  mutable util::PoisonMutex<core_v2::db::Connection> conn_;
  // Guarded by conn_; declared after it, so the statements go before the connection.
  std::unique_ptr<internal::StmtCache> stmts_;
  // Threads blocked in lock_conn. A long operation that works in steps lets
  // them in between its steps (let_waiters_in, called without the lock).
  mutable std::atomic<int> waiting_{0};
  void let_waiters_in() const;
  // Runs each(sqlite3*, const std::string& id) -> DbResult<void> for the ids
  // in order, in short transactions with the lock let go between them
  // (db_message_state.cpp).
  template <class Each>
  DbResult<void> write_in_steps(const std::vector<std::string>& ids, Each&& each);
  // The read connections (none for a store without a file).
  std::unique_ptr<internal::ReaderPool> readers_;
  // The prefixes' word lists searches keep for the next ones (db_search.cpp).
  std::unique_ptr<internal::WordLists> word_lists_;
  // Guarded by conn_. The copier of the log behind the batch entry point,
  // opened at its first call (none for a store without a file), and how many
  // others (BackgroundCheckpoints, write_in_steps) have the connection's
  // checkpoints taken now: the batch entry point then leaves them to those.
  std::unique_ptr<internal::LogCopier> batch_copier_;
  bool batch_copier_tried_ = false;
  int log_copies_taken_ = 0;
  std::atomic<std::size_t> search_helpers_{2};
  // Set at each commit of the store's connection (its commit hook).
  friend class internal::SearchWarmup;
  mutable std::atomic<bool> commit_seen_{false};
  // Last: stopped and joined before everything it uses goes.
  std::unique_ptr<internal::SearchWarmup> search_warmup_;
};

// For a run of large transactions one after the other (a synchronisation
// storing batch after batch): the write-ahead log is copied back into the
// database file by a connection and a thread of their own, beside the next
// transactions, instead of inside the commit that crosses SQLite's usual
// threshold, which held the writer and the store's lock while it wrote and
// synced the file. Should the copy fall behind, the writer copies back itself
// once the log reaches a bound, so the log stays within some 64 MB. Copying back
// changes nothing a reader sees; a store without a file is left as it is.
class BackgroundCheckpoints {
 public:
  explicit BackgroundCheckpoints(MailDb& store);
  // Gives the checkpoints back to the store's connection; a copy under way
  // goes on.
  ~BackgroundCheckpoints();
  BackgroundCheckpoints(const BackgroundCheckpoints&) = delete;
  BackgroundCheckpoints& operator=(const BackgroundCheckpoints&) = delete;

  // After a commit of the run, without the store's lock.
  void after_commit();

 private:
  MailDb& store_;
  sqlite3* main_ = nullptr;
  internal::LogCopier* copier_ = nullptr;  // the store's
};

}  // namespace mail_v2::db
