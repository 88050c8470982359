// Folders: reads, the upsert keyed by (account, remote name), special-use
// lookup, emptying trash and junk, and the stored message counters.
#include <set>

#include "mail_v2/db/internal.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace mail_v2::db {

using internal::R;
using internal::Stmt;

namespace {

// map_folder reads these columns by index, so the order here and there must change together. The
// f. prefix relies on the alias set in folder_query and keeps names such as id and sort_order
// unambiguous once accounts is joined.
constexpr const char* kFolderColumns =
    "f.id, f.account_id, f.remote_name, f.display_name, f.delimiter, f.special_use, f.unread_count, f.total_count, "
    "f.is_subscribed, f.sort_order";

FolderDto map_folder(Stmt& s) {
  FolderDto f;
  f.id = s.text(0);
  f.account_id = s.text(1);
  f.remote_name = s.text(2);
  f.display_name = s.text(3);
  f.delimiter = s.text(4);
  f.special_use = s.text(5);
  f.unread_count = s.int64(6);
  f.total_count = s.int64(7);
  f.is_subscribed = s.flag(8);
  f.sort_order = s.int64(9);
  return f;
}

// tail follows the table alias directly, so it may begin with a JOIN as well as a WHERE. It is
// spliced into the SQL: values belong in bound parameters, not in it.
std::string folder_query(const char* tail) {
  return std::string("SELECT ") + kFolderColumns + " FROM folders f " + tail;
}

}  // namespace

// The rank stored with each folder at upsert; list_folders and get_folder_by_special_use sort by
// it. Roles are compared exactly, and an empty or unknown one gets 100, which places it after the
// known roles. A changed rank reaches an existing row only at its next upsert.
int folder_sort_order(std::string_view special_use) {
  if (special_use == "inbox") return 10;
  if (special_use == "drafts") return 20;
  if (special_use == "sent") return 30;
  if (special_use == "archive") return 40;
  if (special_use == "junk") return 50;
  if (special_use == "trash") return 60;
  return 100;
}

DbResult<std::optional<FolderDto>> MailDb::get_folder(std::string_view folder_id) {
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  auto st = Stmt::prepare(lock->raw(), folder_query("WHERE f.id = ?1"));
  if (!st) return util::err(st.error());
  st->bind_text(1, folder_id);
  // An unknown id gives an empty optional, not an error; callers have to check both levels.
  return internal::first_row<FolderDto>(*st, map_folder);
}

DbResult<std::vector<FolderDto>> MailDb::list_folders(const std::optional<std::string>& account_id) {
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  // With an account only its own folders are listed. Without one, the accounts follow their own
  // order first and each account's folders come together by rank, as long as no two accounts share
  // a sort_order.
  if (account_id) {
    auto st = Stmt::prepare(lock->raw(), folder_query("WHERE f.account_id = ?1 ORDER BY f.sort_order ASC, "
                                                      "f.display_name COLLATE NOCASE ASC"));
    if (!st) return util::err(st.error());
    st->bind_text(1, *account_id);
    return internal::collect<FolderDto>(*st, map_folder);
  }
  // The inner join also drops a folder whose account row does not exist.
  auto st = Stmt::prepare(lock->raw(), folder_query("JOIN accounts a ON a.id = f.account_id ORDER BY a.sort_order ASC, "
                                                    "f.sort_order ASC, f.display_name COLLATE NOCASE ASC"));
  if (!st) return util::err(st.error());
  return internal::collect<FolderDto>(*st, map_folder);
}

// Finds the folder by account and remote name, then updates it or inserts it, and answers the
// stored row. The lookup and the write share one hold of the lock, so two calls through this store
// cannot both find the folder missing and insert it twice.
DbResult<FolderDto> MailDb::upsert_folder(std::string_view account_id, std::string_view remote_name,
                                          std::string_view display_name, std::string_view delimiter,
                                          std::string_view special_use, std::string_view attributes_json) {
  const std::int64_t now = util::now_unix();
  const int sort_order = folder_sort_order(special_use);
  // Used only when no folder is found; an existing one keeps its id, which its messages refer to.
  const std::string new_id = util::uuid_v4();
  std::string id;
  {
    auto lock = lock_conn();
    if (!lock) return util::err(std::move(lock).error());
    sqlite3* db = lock->raw();
    auto find = Stmt::prepare(db, "SELECT id FROM folders WHERE account_id = ?1 AND remote_name = ?2");
    if (!find) return util::err(find.error());
    find->bind_text(1, account_id).bind_text(2, remote_name);
    auto found = internal::first_row<std::string>(*find, [](Stmt& s) { return s.text(0); });
    if (!found) return util::err(std::move(found).error());
    if (*found) {
      id = std::move(**found);
      // The counters, is_subscribed and created_at are not touched, so repeating the upsert for a
      // known folder does not reset them.
      auto up = Stmt::prepare(db,
                              "UPDATE folders SET display_name = ?2, delimiter = ?3, special_use = ?4, "
                              "attributes_json = ?5, sort_order = ?6, updated_at = ?7 WHERE id = ?1");
      if (!up) return util::err(up.error());
      up->bind_text(1, id)
          .bind_text(2, display_name)
          .bind_text(3, delimiter)
          .bind_text(4, special_use)
          .bind_text(5, attributes_json)
          .bind_int(6, sort_order)
          .bind_int(7, now);
      if (auto r = up->run(); !r) return util::err(std::move(r).error());
    } else {
      id = new_id;
      // A new folder starts as subscribed with both counters at 0; recompute_folder_counts fills
      // them in later.
      auto ins = Stmt::prepare(db,
                               "INSERT INTO folders (id, account_id, remote_name, display_name, delimiter, special_use, "
                               "attributes_json, unread_count, total_count, is_subscribed, sort_order, created_at, "
                               "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, 0, 1, ?8, ?9, ?9)");
      if (!ins) return util::err(ins.error());
      ins->bind_text(1, id)
          .bind_text(2, account_id)
          .bind_text(3, remote_name)
          .bind_text(4, display_name)
          .bind_text(5, delimiter)
          .bind_text(6, special_use)
          .bind_text(7, attributes_json)
          .bind_int(8, sort_order)
          .bind_int(9, now);
      if (auto r = ins->run(); !r) return util::err(std::move(r).error());
    }
  }
  // get_folder takes the lock itself, hence the block that ends above. The folder could be deleted
  // between the two, which is why a missing row is handled as an error.
  auto back = get_folder(id);
  if (!back) return util::err(std::move(back).error());
  if (!*back) return util::err(std::string("Dossier introuvable apres upsert"));
  return std::move(**back);
}

DbResult<std::optional<FolderDto>> MailDb::get_folder_by_special_use(std::string_view account_id,
                                                                     std::string_view special_use) {
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  // Among folders of the same role and order, the most recently inserted wins: a
  // folder found on the server is preferred to the untouched default beside it.
  auto st = Stmt::prepare(lock->raw(), folder_query("WHERE f.account_id = ?1 AND f.special_use = ?2 "
                                                    "ORDER BY f.sort_order ASC, f.rowid DESC LIMIT 1"));
  if (!st) return util::err(st.error());
  st->bind_text(1, account_id).bind_text(2, special_use);
  // An account without a folder in this role gives an empty optional, not an error.
  return internal::first_row<FolderDto>(*st, map_folder);
}

// Deletes all stored messages of a trash or junk folder and answers how many went. With keep, a
// server operation is first recorded for each message that the server may still hold; without it,
// server_emptied_uids is not looked at.
DbResult<std::uint64_t> MailDb::empty_folder(std::string_view folder_id, const ServerOpRequest* keep,
                                             const std::vector<std::uint32_t>* server_emptied_uids) {
  auto folder = get_folder(folder_id);
  if (!folder) return util::err(std::move(folder).error());
  if (!*folder) return util::err(std::string("Dossier introuvable"));
  // The deletion below has no other condition than the folder, so this check is what keeps an
  // inbox or archive from being emptied.
  if ((*folder)->special_use != "trash" && (*folder)->special_use != "junk")
    return util::err(std::string("Seuls les dossiers Corbeille et Indesirables peuvent etre vides directement."));
  std::uint64_t deleted = 0;
  {
    auto lock = lock_conn();
    if (!lock) return util::err(std::move(lock).error());
    sqlite3* db = lock->raw();
    auto body = [&]() -> R<void> {
      if (keep != nullptr) {
        // Every message the server was not emptied of (its way into this
        // folder still waiting, or a UID that was not among those removed) is
        // deleted there once it can be.
        std::set<std::int64_t> emptied;
        // The UIDs are widened to the signed 64-bit type of imap_uid, which also holds the
        // negative provisional UIDs given by move_messages_local. Those cannot be in the set, so
        // such messages are kept for the server. A null list leaves the set empty, and then every
        // message is.
        if (server_emptied_uids != nullptr) emptied.insert(server_emptied_uids->begin(), server_emptied_uids->end());
        auto pick = Stmt::prepare(db,
                                  "SELECT id, imap_uid, EXISTS (SELECT 1 FROM server_ops o WHERE o.message_id = "
                                  "messages.id) FROM messages WHERE folder_id = ?1");
        if (!pick) return util::err(pick.error());
        pick->bind_text(1, folder_id);
        struct Row {
          std::string id;
          std::int64_t uid;
          bool pending;
        };
        // The rows are read in full before the loop starts writing through the same connection.
        auto rows = internal::collect<Row>(*pick, [](Stmt& s) { return Row{s.text(0), s.int64(1), s.flag(2)}; });
        if (!rows) return util::err(std::move(rows).error());
        const std::int64_t now = util::now_unix();
        for (const auto& r : *rows) {
          // With UIDs 5 and 6 emptied, a message with UID 5 and nothing waiting is skipped. One
          // with UID 5 and an operation waiting, or with UID 9, gets its operation.
          if (!r.pending && emptied.count(r.uid)) continue;
          if (auto k = internal::keep_server_op(db, r.id, *keep, now); !k) return k;
        }
      }
      // This must come after the loop: the operations are recorded from message rows that are gone
      // once it has run.
      auto st = Stmt::prepare(db, "DELETE FROM messages WHERE folder_id = ?1");
      if (!st) return util::err(st.error());
      st->bind_text(1, folder_id);
      if (auto r = st->run(); !r) return util::err(std::move(r).error());
      deleted = static_cast<std::uint64_t>(st->changes());
      return util::ok_void;
    };
    // Without keep the body is a single DELETE, which is atomic by itself. With keep there are
    // several writes, and the transaction holds the recorded operations and the deletion together.
    auto r = keep == nullptr ? body() : internal::with_transaction(db, body);
    if (!r) return util::err(std::move(r).error());
  }
  // Only this folder's account lost messages, so the recount is limited to it.
  auto counts = recompute_folder_counts((*folder)->account_id);
  if (!counts) return util::err(std::move(counts).error());
  return deleted;
}

// Rebuilds the stored counters from the rows themselves, for one account or, with no id, for all.
// It answers the unread total of the inboxes of all accounts, even when only one was recounted. It
// takes the lock, so callers must have released theirs.
DbResult<std::int64_t> MailDb::recompute_folder_counts(const std::optional<std::string>& account_id) {
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  sqlite3* db = lock->raw();
  // A drafts folder adds the account's local drafts to its messages: 12 messages and 3 drafts give
  // a total of 15. Drafts do not count as unread. An unbound account leaves ?1 NULL, which makes
  // the WHERE true for every folder.
  auto up = Stmt::prepare(
      db,
      "UPDATE folders SET "
      "total_count = (SELECT COUNT(*) FROM messages m WHERE m.folder_id = folders.id) + "
      "CASE WHEN folders.special_use = 'drafts' "
      "THEN (SELECT COUNT(*) FROM drafts d WHERE d.account_id = folders.account_id) ELSE 0 END, "
      "unread_count = (SELECT COUNT(*) FROM messages m WHERE m.folder_id = folders.id AND m.is_unread = 1) "
      "WHERE ?1 IS NULL OR folders.account_id = ?1");
  if (!up) return util::err(up.error());
  up->bind_opt_text(1, account_id);
  if (auto r = up->run(); !r) return util::err(std::move(r).error());

  // The counters are already written by now, so a failure to read this sum is not answered as an
  // error; the result stays 0.
  std::int64_t unified = 0;
  if (auto st = Stmt::prepare(db, "SELECT COALESCE(SUM(unread_count), 0) FROM folders WHERE special_use = 'inbox'")) {
    auto row = st->step();
    if (row && *row) {
      std::int64_t v = st->int64(0);
      if (st->ok() && v > 0) unified = v;
    }
  }
  return unified;
}

}  // namespace mail_v2::db
