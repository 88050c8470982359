// Accounts: creation with the six default folders, reads with their two
// counters, lookup by address, removal and the synchronisation status.
#include <array>

#include "mail_v2/db/internal.hpp"
#include "util/clock.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace mail_v2::db {

using internal::R;
using internal::Stmt;

namespace {

// The 20 stored columns, then the inbox unread sum and the starred count.
constexpr const char* kAccountSelect =
    "SELECT a.id, a.email, a.display_name, a.provider_id, a.auth_mode, a.username, a.imap_host, a.imap_port, "
    "a.imap_security, a.smtp_host, a.smtp_port, a.smtp_security, a.badge_color, a.default_signature_id, "
    "a.sync_window_days, a.auto_save_sent_by_server, a.sync_status, a.last_error_fr, a.last_sync_at, a.is_enabled, "
    "COALESCE((SELECT SUM(f.unread_count) FROM folders f WHERE f.account_id = a.id AND f.special_use = 'inbox'), 0), "
    "COALESCE((SELECT COUNT(*) FROM messages m WHERE m.account_id = a.id AND m.is_starred = 1), 0) "
    "FROM accounts a";

// The indexes follow the column order of kAccountSelect: a column inserted in the middle there
// shifts every later index here. Columns 20 and 21 are computed, and come back as 0 rather than
// NULL for an account without an inbox or starred messages.
AccountDto map_account(Stmt& s) {
  AccountDto a;
  a.id = s.text(0);
  a.email = s.text(1);
  a.display_name = s.text(2);
  a.provider_id = s.text(3);
  a.auth_mode = s.text(4);
  a.username = s.text(5);
  a.imap_host = s.text(6);
  a.imap_port = s.int_as<std::uint16_t>(7);
  a.imap_security = s.text(8);
  a.smtp_host = s.text(9);
  a.smtp_port = s.int_as<std::uint16_t>(10);
  a.smtp_security = s.text(11);
  a.badge_color = s.text(12);
  a.default_signature_id = s.opt_text(13);
  a.sync_window_days = s.int_as<std::uint32_t>(14);
  a.auto_save_sent_by_server = s.flag(15);
  a.sync_status = s.text(16);
  a.last_error_fr = s.opt_text(17);
  a.last_sync_at = s.opt_int(18);
  a.is_enabled = s.flag(19);
  a.unread_count = s.int64(20);
  a.starred_count = s.int64(21);
  return a;
}

std::string normalize_email(std::string_view email) { return util::ascii_lower(util::trim(email)); }

}  // namespace

// Prepares the cleaned values and folder ids first, writes the account and its folders in one
// transaction under the store's lock, then reads the account back so that the caller gets it as
// stored, counters included.
DbResult<AccountDto> MailDb::insert_account(const NewAccountRecord& rec) {
  const std::int64_t now = util::now_unix();
  const std::string email = normalize_email(rec.email);
  const std::string display_name(util::trim(rec.display_name));
  const std::string username(util::trim(rec.username));
  const std::string imap_host(util::trim(rec.imap_host));
  const std::string smtp_host(util::trim(rec.smtp_host));
  std::array<std::string, std::size(kDefaultFolders)> folder_ids;
  // Drawn before the lock is taken, which keeps the time other callers wait down to the database
  // work.
  for (auto& id : folder_ids) id = util::uuid_v4();

  {
    auto lock = lock_conn();
    if (!lock) return util::err(std::move(lock).error());
    sqlite3* db = lock->raw();
    // The account row and its folders are written together: a failing folder
    // insert leaves no account without folders behind.
    auto written = internal::with_transaction(db, [&]() -> R<void> {
      std::int64_t sort_order = 0;
      // Places the new account after the existing ones: with orders 0, 1 and 4 it gets 5. On an
      // empty table MAX is NULL, NULL + 1 stays NULL, and COALESCE turns it into 0. A failed read
      // is not fatal: the order stays 0 and the account is still created.
      if (auto st = Stmt::prepare(db, "SELECT COALESCE(MAX(sort_order) + 1, 0) FROM accounts")) {
        auto row = st->step();
        if (row && *row) {
          std::int64_t v = st->int64(0);
          if (st->ok()) sort_order = v;
        }
      }
      // The sync window (90) and the enabled flag (1) are fixed in the text, so the parameter
      // numbers skip them: ?13 is the badge color and ?14 the auto-save flag. ?17 is used twice,
      // which makes the creation and update times equal.
      auto ins = Stmt::prepare(db,
                               "INSERT INTO accounts (id, email, display_name, provider_id, auth_mode, username, "
                               "imap_host, imap_port, imap_security, smtp_host, smtp_port, smtp_security, badge_color, "
                               "sync_window_days, auto_save_sent_by_server, sync_status, sort_order, is_enabled, "
                               "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
                               "90, ?14, ?15, ?16, 1, ?17, ?17)");
      if (!ins) return util::err("Creation du compte echouee : " + ins.error());
      ins->bind_text(1, rec.id)
          .bind_text(2, email)
          .bind_text(3, display_name)
          .bind_text(4, rec.provider_id)
          .bind_text(5, rec.auth_mode)
          .bind_text(6, username)
          .bind_text(7, imap_host)
          .bind_int(8, rec.imap_port)
          .bind_text(9, rec.imap_security)
          .bind_text(10, smtp_host)
          .bind_int(11, rec.smtp_port)
          .bind_text(12, rec.smtp_security)
          .bind_text(13, rec.badge_color)
          .bind_bool(14, rec.auto_save_sent_by_server)
          .bind_text(15, rec.sync_status)
          .bind_int(16, sort_order)
          .bind_int(17, now);
      if (auto r = ins->run(); !r) return util::err("Creation du compte echouee : " + r.error());

      // The folder at position i takes the id at position i; both arrays have the size of
      // kDefaultFolders, so adding a folder there needs no change here. OR IGNORE skips a row that
      // breaks a uniqueness rule, while a foreign key violation still fails and ends the
      // transaction.
      for (std::size_t i = 0; i < std::size(kDefaultFolders); ++i) {
        const auto& f = kDefaultFolders[i];
        auto st = Stmt::prepare(db,
                                "INSERT OR IGNORE INTO folders (id, account_id, remote_name, display_name, delimiter, "
                                "special_use, attributes_json, unread_count, total_count, is_subscribed, sort_order, "
                                "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, '/', ?5, '[]', 0, 0, 1, ?6, ?7, ?7)");
        if (!st) return util::err(st.error());
        st->bind_text(1, folder_ids[i])
            .bind_text(2, rec.id)
            .bind_text(3, f.remote_name)
            .bind_text(4, f.display_name)
            .bind_text(5, f.special_use)
            .bind_int(6, f.sort_order)
            .bind_int(7, now);
        if (auto r = st->run(); !r) return r;
      }
      return util::ok_void;
    });
    if (!written) return util::err(std::move(written).error());
  }

  // get_account takes the store's lock itself, which is why the block above has ended by now.
  // Another caller may remove the account in that gap, and the empty result is then reported as an
  // error.
  auto back = get_account(rec.id);
  if (!back) return util::err(std::move(back).error());
  if (!*back) return util::err(std::string("Compte introuvable apres insertion"));
  // The first star opens the result, the second the optional inside it; both were checked above.
  return std::move(**back);
}

// An unknown id is not an error: the result succeeds and holds an empty optional.
DbResult<std::optional<AccountDto>> MailDb::get_account(std::string_view account_id) {
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  auto st = Stmt::prepare(lock->raw(), std::string(kAccountSelect) + " WHERE a.id = ?1");
  if (!st) return util::err(st.error());
  st->bind_text(1, account_id);
  return internal::first_row<AccountDto>(*st, map_account);
}

DbResult<std::vector<AccountDto>> MailDb::list_accounts() {
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  // The creation time settles the order of accounts that share a sort order.
  auto st = Stmt::prepare(lock->raw(), std::string(kAccountSelect) + " ORDER BY a.sort_order ASC, a.created_at ASC");
  if (!st) return util::err(st.error());
  return internal::collect<AccountDto>(*st, map_account);
}

// Finds the id under the lock, then releases it before get_account, which locks again. An account
// removed between the two steps gives an empty optional, just like an unknown address.
DbResult<std::optional<AccountDto>> MailDb::get_account_by_email(std::string_view email) {
  const std::string wanted = normalize_email(email);
  std::string id;
  {
    auto lock = lock_conn();
    if (!lock) return util::err(std::move(lock).error());
    auto st = Stmt::prepare(lock->raw(), "SELECT id FROM accounts WHERE email = ?1");
    if (!st) return util::err(st.error());
    st->bind_text(1, wanted);
    auto row = internal::first_row<std::string>(*st, [](Stmt& s) { return s.text(0); });
    if (!row) return util::err(std::move(row).error());
    if (!*row) return std::optional<AccountDto>();
    id = std::move(**row);
  }
  return get_account(id);
}

DbResult<bool> MailDb::remove_account(std::string_view account_id) {
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  auto st = Stmt::prepare(lock->raw(), "DELETE FROM accounts WHERE id = ?1");
  if (!st) return util::err(st.error());
  st->bind_text(1, account_id);
  if (auto r = st->run(); !r) return util::err(std::move(r).error());
  // False means that no account had this id; a failing statement is returned as an error instead.
  return st->changes() > 0;
}

// The two optional values behave differently when empty: no error text clears the stored one,
// while no sync time keeps the previous one through COALESCE. Passing "syncing" with both empty
// thus erases an old error but leaves the last sync time. An unknown id changes no row and still
// reports success.
DbResult<void> MailDb::set_account_sync_status(std::string_view account_id, std::string_view status,
                                               const std::optional<std::string>& error_fr,
                                               std::optional<std::int64_t> last_sync_at) {
  const std::int64_t now = util::now_unix();
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  auto st = Stmt::prepare(lock->raw(),
                          "UPDATE accounts SET sync_status = ?2, last_error_fr = ?3, "
                          "last_sync_at = COALESCE(?4, last_sync_at), updated_at = ?5 WHERE id = ?1");
  if (!st) return util::err(st.error());
  st->bind_text(1, account_id).bind_text(2, status).bind_opt_text(3, error_fr).bind_opt_int(4, last_sync_at).bind_int(
      5, now);
  return st->run();
}

// Gathers hashes and relative paths into one list, where UNION removes duplicates. An attachment
// with both a hash and a path contributes two keys. For the JSON lists, a missing or null field
// yields NULL and the typeof test drops it: [{"sha256_hex":"ab"},{"sha256_hex":null}] gives just
// "ab". A new column or list that names blobs must be added here too, or its keys will be absent
// from the result.
DbResult<std::vector<std::string>> MailDb::referenced_blob_keys() {
  // On a reader connection of its own: the query reads every message row (0.4 s
  // at 100,000 messages), and holding the store's lock meanwhile would hold
  // back every command, the window's first lists at start among them. The read
  // sees every row committed before it starts.
  auto conn = read_conn();
  if (!conn) return util::err(std::move(conn).error());
  // Attachment lists are JSON arrays of records; a text that is not valid JSON
  // names nothing.
  auto st = Stmt::prepare(
      conn->raw(),
      "SELECT raw_eml_relpath FROM messages WHERE raw_eml_relpath IS NOT NULL "
      "UNION SELECT sha256_hex FROM attachments WHERE sha256_hex IS NOT NULL "
      "UNION SELECT local_blob_relpath FROM attachments WHERE local_blob_relpath IS NOT NULL "
      "UNION SELECT raw_rfc5322_relpath FROM outbox "
      "UNION SELECT k FROM (SELECT json_extract(j.value, '$.sha256_hex') AS k FROM outbox o, "
      "json_each(CASE WHEN json_valid(o.attachments_json) THEN o.attachments_json ELSE '[]' END) j "
      "UNION SELECT json_extract(j.value, '$.local_blob_relpath') FROM outbox o, "
      "json_each(CASE WHEN json_valid(o.attachments_json) THEN o.attachments_json ELSE '[]' END) j "
      "UNION SELECT json_extract(j.value, '$.sha256_hex') FROM drafts d, "
      "json_each(CASE WHEN json_valid(d.attachments_json) THEN d.attachments_json ELSE '[]' END) j "
      "UNION SELECT json_extract(j.value, '$.local_blob_relpath') FROM drafts d, "
      "json_each(CASE WHEN json_valid(d.attachments_json) THEN d.attachments_json ELSE '[]' END) j) "
      "WHERE typeof(k) = 'text'");
  if (!st) return util::err(st.error());
  return internal::collect<std::string>(*st, [](Stmt& s) { return s.text(0); });
}

}  // namespace mail_v2::db
