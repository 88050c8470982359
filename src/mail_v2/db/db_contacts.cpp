// Contacts: the address book shared by all accounts (unique by address), fed by
// hand, by sent mail and by senders trusted for remote images.
#include "mail_v2/db/internal.hpp"
#include "util/clock.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace mail_v2::db {

using internal::R;
using internal::Stmt;

namespace {

// The list, search and read-back queries share this column list, and map_contact_row reads it by
// index, so adding, removing or reordering a column means changing both. The trailing space lets
// callers append a WHERE or ORDER BY clause directly.
constexpr const char* kContactSelect =
    "SELECT id, account_id, email, display_name, company, phone, notes, source, send_count, is_vip, "
    "allow_remote_images FROM contacts ";

// map_contact_row: the eleven columns in ContactDto order.
ContactDto map_contact_row(Stmt& s) {
  ContactDto c;
  c.id = s.text(0);
  // The one column read as optional: trust_sender_remote_images stores NULL here for a sender tied
  // to no account.
  c.account_id = s.opt_text(1);
  c.email = s.text(2);
  c.display_name = s.text(3);
  c.company = s.text(4);
  c.phone = s.text(5);
  c.notes = s.text(6);
  c.source = s.text(7);
  c.send_count = s.int64(8);
  c.is_vip = s.flag(9);
  c.allow_remote_images = s.flag(10);
  return c;
}

std::string normalize_email(std::string_view email) { return util::ascii_lower(util::trim(email)); }

// An absent value and one holding only whitespace both count as not given.
bool present_not_blank(const std::optional<std::string>& s) { return s && !util::is_blank(*s); }

// Answers the row as stored after a write, which may have kept some older values. The caller must
// already hold the lock, since db is used directly, and where must take ?1 as its one parameter,
// bound to key.
R<ContactDto> read_back(sqlite3* db, const char* where, std::string_view key) {
  auto st = Stmt::prepare(db, std::string(kContactSelect) + where);
  if (!st) return util::err(st.error());
  st->bind_text(1, key);
  auto row = internal::first_row<ContactDto>(*st, map_contact_row);
  if (!row) return util::err(std::move(row).error());
  // A query that worked but found nothing is an error here as well: the row was written just
  // before under the same lock.
  if (!*row) return util::err(internal::no_row_text());
  return std::move(**row);
}

}  // namespace

DbResult<std::vector<ContactDto>> MailDb::list_contacts(const std::optional<std::string>& query) {
  // search_contacts takes the lock itself, so it is called before locking here. A missing or blank
  // query lists the whole book instead, with no limit.
  if (present_not_blank(query)) return search_contacts(util::trim(*query), 200);
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  // The address comes last as a tie-breaker: being unique, it fixes the order of contacts that
  // agree on everything before it.
  auto st = Stmt::prepare(lock->raw(), std::string(kContactSelect) +
                                           "ORDER BY is_vip DESC, send_count DESC, display_name COLLATE NOCASE ASC, "
                                           "email ASC");
  if (!st) return util::err(st.error());
  return internal::collect<ContactDto>(*st, map_contact_row);
}

DbResult<std::vector<ContactDto>> MailDb::search_contacts(std::string_view query, std::uint32_t limit) {
  // Held between 1 and 50: 0 becomes 1, 20 stays 20 and 80 becomes 50.
  const std::uint32_t capped = limit == 0 ? 1 : std::min<std::uint32_t>(limit, 50);
  // "%" and "_" in the query act as LIKE wildcards; the value is bound, never
  // spliced into the SQL.
  const std::string pattern = "%" + util::ascii_lower(util::trim(query)) + "%";
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  // The columns are lowered to meet the lowered pattern, and ?1 is bound once for all three. A
  // query of "Ali" becomes "%ali%" and matches anywhere in the address, name or company.
  auto st = Stmt::prepare(lock->raw(), std::string(kContactSelect) +
                                           "WHERE lower(email) LIKE ?1 OR lower(display_name) LIKE ?1 "
                                           "OR lower(company) LIKE ?1 "
                                           "ORDER BY is_vip DESC, send_count DESC, last_contacted_at DESC, "
                                           "display_name COLLATE NOCASE ASC LIMIT ?2");
  if (!st) return util::err(st.error());
  st->bind_text(1, pattern).bind_int(2, capped);
  return internal::collect<ContactDto>(*st, map_contact_row);
}

// Saves a contact in up to two steps: an UPDATE when an id is given, then an INSERT keyed by
// address when there was no id or no row has it. The two treat empty text differently: the update
// stores it and so clears the field, while the insert keeps what an existing contact has.
DbResult<ContactDto> MailDb::upsert_contact(const std::optional<std::string>& id,
                                            const std::optional<std::string>& account_id, std::string_view email,
                                            std::string_view display_name, std::string_view company,
                                            std::string_view phone, std::string_view notes, std::string_view source,
                                            bool is_vip, bool allow_remote_images) {
  const std::string addr = normalize_email(email);
  // The presence of an "@" is the whole check on the address. It comes before the lock, so a
  // refused address touches nothing.
  if (addr.find('@') == std::string::npos) return util::err(std::string("Adresse e-mail du contact invalide."));
  const std::int64_t now = util::now_unix();
  const bool by_id = present_not_blank(id);
  // An id that matches no row is still used by the insert below, so a new contact gets the id the
  // caller asked for.
  const std::string row_id = by_id ? *id : util::uuid_v4();
  const std::string name(util::trim(display_name));
  const std::string comp(util::trim(company));
  const std::string tel(util::trim(phone));
  const std::string note(util::trim(notes));

  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  internal::DurableCommits durable(lock->raw());
  sqlite3* db = lock->raw();

  if (by_id) {
    // The account, source and send count are left alone, even though the caller passes the first
    // two. When another contact already has the new address, the uniqueness of email makes the
    // statement fail; the two contacts are not merged.
    auto up = Stmt::prepare(db,
                            "UPDATE contacts SET email = ?2, display_name = ?3, company = ?4, phone = ?5, notes = ?6, "
                            "is_vip = ?7, allow_remote_images = ?8, updated_at = ?9 WHERE id = ?1");
    if (!up) return util::err(up.error());
    up->bind_text(1, row_id)
        .bind_text(2, addr)
        .bind_text(3, name)
        .bind_text(4, comp)
        .bind_text(5, tel)
        .bind_text(6, note)
        .bind_bool(7, is_vip)
        .bind_bool(8, allow_remote_images)
        .bind_int(9, now);
    if (auto r = up->run(); !r) return util::err(std::move(r).error());
    // No change means that the id is unknown, and control goes on to the insert.
    if (up->changes() > 0) return read_back(db, "WHERE id = ?1", row_id);
  }

  // When the address is known, the stored row keeps its id, account, source and send count. With a
  // stored phone "123", an empty phone leaves "123" and "456" replaces it; the two flags are
  // overwritten in either case.
  auto ins = Stmt::prepare(
      db,
      "INSERT INTO contacts (id, account_id, email, display_name, company, phone, notes, source, send_count, is_vip, "
      "allow_remote_images, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, ?9, ?10, ?11, ?11) "
      "ON CONFLICT(email) DO UPDATE SET "
      "display_name = CASE WHEN excluded.display_name <> '' THEN excluded.display_name ELSE contacts.display_name END, "
      "company = CASE WHEN excluded.company <> '' THEN excluded.company ELSE contacts.company END, "
      "phone = CASE WHEN excluded.phone <> '' THEN excluded.phone ELSE contacts.phone END, "
      "notes = CASE WHEN excluded.notes <> '' THEN excluded.notes ELSE contacts.notes END, "
      "is_vip = excluded.is_vip, allow_remote_images = excluded.allow_remote_images, "
      "updated_at = excluded.updated_at");
  if (!ins) return util::err(ins.error());
  ins->bind_text(1, row_id)
      .bind_opt_text(2, account_id)
      .bind_text(3, addr)
      .bind_text(4, name)
      .bind_text(5, comp)
      .bind_text(6, tel)
      .bind_text(7, note)
      .bind_text(8, source)
      .bind_bool(9, is_vip)
      .bind_bool(10, allow_remote_images)
      .bind_int(11, now);
  if (auto r = ins->run(); !r) return util::err(std::move(r).error());
  // Looked up by address, not by row_id: after a conflict the row still has its earlier id, and
  // row_id was not stored.
  return read_back(db, "WHERE email = ?1", addr);
}

DbResult<bool> MailDb::delete_contact(std::string_view contact_id) {
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  internal::DurableCommits durable(lock->raw());
  auto st = Stmt::prepare(lock->raw(), "DELETE FROM contacts WHERE id = ?1");
  if (!st) return util::err(st.error());
  st->bind_text(1, contact_id);
  if (auto r = st->run(); !r) return util::err(std::move(r).error());
  // An unknown id is not an error; it answers false.
  return st->changes() > 0;
}

// Raises the send count of each recipient, adding those not yet known. An address that appears
// twice in the list is counted twice. The rows are written in order and the first failure ends the
// call.
DbResult<void> MailDb::record_sent_contacts(std::string_view account_id, const std::vector<AddressEntry>& recipients) {
  const std::int64_t now = util::now_unix();
  struct Prepared {
    std::string id, email, name;
  };
  std::vector<Prepared> rows;
  rows.reserve(recipients.size());
  // Addresses and ids are prepared before the lock is taken, which leaves only database work under
  // it.
  for (const auto& r : recipients) {
    std::string addr = normalize_email(r.email);
    // A recipient without an "@" is passed over silently, so that it does not keep the others from
    // being recorded.
    if (addr.empty() || addr.find('@') == std::string::npos) continue;
    rows.push_back({util::uuid_v4(), std::move(addr), std::string(util::trim(r.name))});
  }

  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  internal::DurableCommits durable(lock->raw());
  sqlite3* db = lock->raw();
  for (const auto& row : rows) {
    // A stored name wins here, the reverse of upsert_contact: the recipient's name only fills an
    // empty one. A new contact starts at a count of 1, and one at 4 goes to 5.
    auto st = Stmt::prepare(
        db,
        "INSERT INTO contacts (id, account_id, email, display_name, source, send_count, last_contacted_at, is_vip, "
        "allow_remote_images, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'auto_sent', 1, ?5, 0, 0, ?5, ?5) "
        "ON CONFLICT(email) DO UPDATE SET "
        "display_name = CASE WHEN contacts.display_name = '' THEN excluded.display_name ELSE contacts.display_name END, "
        "send_count = contacts.send_count + 1, last_contacted_at = excluded.last_contacted_at, "
        "updated_at = excluded.updated_at");
    if (!st) return util::err(st.error());
    st->bind_text(1, row.id).bind_text(2, account_id).bind_text(3, row.email).bind_text(4, row.name).bind_int(5, now);
    if (auto r = st->run(); !r) return r;
  }
  return util::ok_void;
}

DbResult<void> MailDb::trust_sender_remote_images(std::string_view email, std::string_view display_name) {
  const std::string addr = normalize_email(email);
  // An address without an "@" stores nothing and still answers success.
  if (addr.find('@') == std::string::npos) return util::ok_void;
  const std::int64_t now = util::now_unix();
  const std::string id = util::uuid_v4();
  const std::string name(util::trim(display_name));
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  internal::DurableCommits durable(lock->raw());
  // For a known address only the permission and the update time change; the name passed in serves
  // a new row alone. That row starts with a send count of 0, as nothing was sent to it yet.
  auto st = Stmt::prepare(lock->raw(),
                          "INSERT INTO contacts (id, account_id, email, display_name, source, send_count, is_vip, "
                          "allow_remote_images, created_at, updated_at) VALUES (?1, NULL, ?2, ?3, 'auto_received', 0, "
                          "0, 1, ?4, ?4) ON CONFLICT(email) DO UPDATE SET allow_remote_images = 1, "
                          "updated_at = excluded.updated_at");
  if (!st) return util::err(st.error());
  st->bind_text(1, id).bind_text(2, addr).bind_text(3, name).bind_int(4, now);
  return st->run();
}

DbResult<bool> MailDb::is_sender_trusted_for_remote_images(std::string_view email) {
  const std::string addr = normalize_email(email);
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  auto st = Stmt::prepare(lock->raw(), "SELECT allow_remote_images FROM contacts WHERE email = ?1");
  if (!st) return util::err(st.error());
  st->bind_text(1, addr);
  auto row = internal::first_row<bool>(*st, [](Stmt& s) { return s.flag(0); });
  if (!row) return util::err(std::move(row).error());
  // An unknown sender counts as not trusted, while a failed lookup is answered as an error and not
  // as false.
  return row->value_or(false);
}

}  // namespace mail_v2::db
