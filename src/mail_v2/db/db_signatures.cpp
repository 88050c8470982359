// Signatures: per account or global (account_id NULL). Within one scope at most
// one signature is the default for new messages and one the default for replies.
#include "mail_v2/db/internal.hpp"
#include "mail_v2/safety/sanitize.hpp"
#include "util/clock.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace mail_v2::db {

using internal::R;
using internal::Stmt;

namespace {

// map_signature_row: id, account_id, name, body_html, body_text and the two flags.
SignatureDto map_signature_row(Stmt& s) {
  // The numbers are positions in the SELECT of list_signatures, so a column added or moved there
  // must be followed here.
  SignatureDto d;
  d.id = s.text(0);
  d.account_id = s.opt_text(1);
  d.name = s.text(2);
  d.body_html = s.text(3);
  d.body_text = s.text(4);
  d.is_default_new = s.flag(5);
  d.is_default_reply = s.flag(6);
  return d;
}

// Null, empty and blank all count as not given, for a signature's id and for an account alike.
bool present_not_blank(const std::optional<std::string>& s) { return s && !util::is_blank(*s); }

// Clears one default flag on every signature of the scope ("IS" matches NULL to
// NULL for the global scope). The column name is one of two fixed texts.
R<void> clear_default(sqlite3* db, const char* column, const std::optional<std::string>& scope) {
  // SQL cannot bind a column name as a parameter, so it is joined into the text; it must therefore
  // never come from input. The scope is bound, and with a plain = in place of IS a NULL scope
  // would match no row.
  auto st = Stmt::prepare(db, std::string("UPDATE signatures SET ") + column + " = 0 WHERE account_id IS ?1");
  if (!st) return util::err(st.error());
  st->bind_opt_text(1, scope);
  return st->run();
}

}  // namespace

// With an account it gives that account's signatures and the global ones; without one it gives the
// signatures of all accounts.
DbResult<std::vector<SignatureDto>> MailDb::list_signatures(const std::optional<std::string>& account_id) {
  const bool scoped = present_not_blank(account_id);
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  // Defaults for new messages come first, then names without regard to ASCII case. Two defaults
  // can lead the list for one account, its own and the global one, as each scope has its own.
  const std::string sql = std::string(
                              "SELECT id, account_id, name, body_html, body_text, is_default_new, is_default_reply "
                              "FROM signatures ") +
                          (scoped ? "WHERE account_id = ?1 OR account_id IS NULL " : "") +
                          "ORDER BY is_default_new DESC, name COLLATE NOCASE ASC";
  auto st = Stmt::prepare(lock->raw(), sql);
  if (!st) return util::err(st.error());
  // Without a scope the statement has no ?1, and SQLite refuses to bind a parameter that does not
  // exist.
  if (scoped) st->bind_text(1, *account_id);
  return internal::collect<SignatureDto>(*st, map_signature_row);
}

// Creates a signature when the id is blank, under a fresh UUID. A given id is updated if it exists
// and otherwise inserted as it stands. The result holds the values as stored, with the name
// trimmed and the HTML sanitized.
DbResult<SignatureDto> MailDb::upsert_signature(const std::optional<std::string>& id,
                                                const std::optional<std::string>& account_id, std::string_view name,
                                                std::string_view body_html, std::string_view body_text,
                                                bool is_default_new, bool is_default_reply) {
  const std::int64_t now = util::now_unix();
  SignatureDto out;
  out.id = present_not_blank(id) ? *id : util::uuid_v4();
  // A blank account becomes NULL, the mark of the global scope, so that no signature ends up under
  // an empty account id.
  out.account_id = present_not_blank(account_id) ? account_id : std::nullopt;
  out.name = std::string(util::trim(name));
  out.body_html = sanitize::sanitize_signature_html(body_html);
  out.body_text = std::string(body_text);
  out.is_default_new = is_default_new;
  out.is_default_reply = is_default_reply;

  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  internal::DurableCommits durable(lock->raw());
  sqlite3* db = lock->raw();
  return internal::with_transaction(db, [&]() -> R<SignatureDto> {
    // The old default is cleared before the new row is written; the other way round, this
    // signature would lose its own flag. The scope is the new account: a signature moved from
    // account A to B as default clears the flag in B and leaves the others in A alone.
    if (is_default_new) {
      if (auto r = clear_default(db, "is_default_new", out.account_id); !r) return util::err(std::move(r).error());
    }
    if (is_default_reply) {
      if (auto r = clear_default(db, "is_default_reply", out.account_id); !r) return util::err(std::move(r).error());
    }
    // On an insert ?8 fills both times. On a conflict created_at is not among the columns set, so
    // the first one is kept.
    auto st = Stmt::prepare(
        db,
        "INSERT INTO signatures (id, account_id, name, body_html, body_text, is_default_new, is_default_reply, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8) "
        "ON CONFLICT(id) DO UPDATE SET account_id = excluded.account_id, name = excluded.name, "
        "body_html = excluded.body_html, body_text = excluded.body_text, is_default_new = excluded.is_default_new, "
        "is_default_reply = excluded.is_default_reply, updated_at = excluded.updated_at");
    if (!st) return util::err(st.error());
    st->bind_text(1, out.id)
        .bind_opt_text(2, out.account_id)
        .bind_text(3, out.name)
        .bind_text(4, out.body_html)
        .bind_text(5, out.body_text)
        .bind_bool(6, is_default_new)
        .bind_bool(7, is_default_reply)
        .bind_int(8, now);
    if (auto r = st->run(); !r) return util::err(std::move(r).error());
    return out;
  });
}

// Returns false when no signature has this id. Deleting a default leaves its scope without one, as
// no other signature is put in its place.
DbResult<bool> MailDb::delete_signature(std::string_view signature_id) {
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  internal::DurableCommits durable(lock->raw());
  auto st = Stmt::prepare(lock->raw(), "DELETE FROM signatures WHERE id = ?1");
  if (!st) return util::err(st.error());
  st->bind_text(1, signature_id);
  if (auto r = st->run(); !r) return util::err(std::move(r).error());
  return st->changes() > 0;
}

}  // namespace mail_v2::db
