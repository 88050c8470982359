// Messages as the synchronisation stores them: the upsert keyed by (folder,
// UIDVALIDITY, UID), thread resolution for new rows, the per-folder
// synchronisation cursors and the reset after a UIDVALIDITY change.
#include <functional>
#include <unordered_map>

#include "mail_v2/db/internal.hpp"
#include "core_v2/sha256.hpp"
#include "util/clock.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace mail_v2::db {

using internal::R;
using internal::Stmt;

namespace {

// How many of an account's latest messages the subject rule looks at.
constexpr int kSubjectWindow = 80;

std::string sha256_hex16(std::string_view text) {
  const auto digest = mail_v2::sha256::sha256(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

// The thread of one message of the account whose Message-ID is exactly id.
std::optional<std::string> thread_of_message_id(sqlite3* db, internal::StmtCache& cache, std::string_view account_id,
                                                std::string_view id) {
  auto c_st = cache.get(db,
                      "SELECT thread_id FROM messages WHERE account_id = ?1 AND message_id_hdr = ?2 "
                      "AND message_id_hdr IS NOT NULL LIMIT 1");
  if (!c_st) return std::nullopt;
  Stmt* st = &**c_st;
  st->bind_text(1, account_id).bind_text(2, id);
  auto row = internal::first_row<std::string>(*st, [](Stmt& s) { return s.text(0); });
  if (!row || !*row) return std::nullopt;
  return std::move(**row);
}

// Values of an input that need no database, built before the lock is taken.
struct Prepared {
  std::string new_id;
  std::string to_json, cc_json, bcc_json, reply_to_json, references_json;
  std::string to_text;
  std::string from_email;
  std::string names_cache;
  bool has_attachments = false;
  std::vector<std::string> attachment_ids;
};

Prepared prepare_input(const UpsertMessageInput& in) {
  Prepared p;
  p.new_id = in.id ? *in.id : util::uuid_v7();
  p.to_json = internal::list_json(in.to);
  p.cc_json = internal::list_json(in.cc);
  p.bcc_json = internal::list_json(in.bcc);
  p.reply_to_json = internal::list_json(in.reply_to);
  p.references_json = internal::list_json(in.references);
  p.to_text = AddressEntry::flatten_list(in.to);
  p.from_email = util::ascii_lower(in.from_email);
  for (const auto& a : in.attachments) {
    if (a.is_inline) continue;
    if (p.has_attachments) p.names_cache += ' ';
    p.names_cache += a.filename;
    p.has_attachments = true;
  }
  for (const auto& a : in.attachments) p.attachment_ids.push_back(a.id.empty() ? util::uuid_v4() : a.id);
  return p;
}

R<std::optional<std::string>> find_id(sqlite3* db, internal::StmtCache& cache, const char* sql,
                                      const std::function<void(Stmt&)>& bind) {
  auto c_st = cache.get(db, sql);
  if (!c_st) return util::err(c_st.error());
  Stmt* st = &**c_st;
  bind(*st);
  return internal::first_row<std::string>(*st, [](Stmt& s) { return s.text(0); });
}

// Refreshes an existing row with the rules of a re-synchronisation. When
// adopt_key is set, the row also takes the input's UID and UIDVALIDITY (a copy
// moved here locally that the server has now numbered).
R<void> update_row(sqlite3* db, internal::StmtCache& cache, const std::string& id, const UpsertMessageInput& in,
                   const Prepared& p, std::int64_t now, bool adopt_key) {
  auto c_st = cache.get(db,
                          "UPDATE messages SET "
                          "modseq = COALESCE(?2, modseq), "
                          "from_name = ?3, from_email = ?4, to_json = ?5, to_text = ?6, cc_json = ?7, "
                          "bcc_json = ?8, reply_to_json = ?9, subject = ?10, snippet = ?11, "
                          "body_text = CASE WHEN ?12 = 1 THEN ?13 ELSE body_text END, "
                          "body_html_sanitized = CASE WHEN ?12 = 1 THEN ?14 ELSE body_html_sanitized END, "
                          "body_fetched = MAX(body_fetched, ?12), "
                          "has_attachments = CASE WHEN ?15 = 1 THEN 1 ELSE has_attachments END, "
                          "attachment_names_cache = CASE WHEN ?16 <> '' THEN ?16 ELSE attachment_names_cache END, "
                          "remote_images_count = CASE WHEN ?12 = 1 THEN ?17 ELSE remote_images_count END, "
                          "size_bytes = CASE WHEN ?18 > 0 THEN ?18 ELSE size_bytes END, "
                          // A local change still waiting to reach the server
                          // wins over the server's flags.
                          "is_unread = CASE WHEN EXISTS (SELECT 1 FROM server_ops o WHERE o.message_id = ?1) "
                          "THEN is_unread ELSE ?19 END, "
                          "is_starred = CASE WHEN EXISTS (SELECT 1 FROM server_ops o WHERE o.message_id = ?1) "
                          "THEN is_starred ELSE ?20 END, is_answered = ?21, "
                          "raw_eml_relpath = COALESCE(?22, raw_eml_relpath), "
                          "updated_at = ?23, "
                          "imap_uid = COALESCE(?24, imap_uid), uid_validity = COALESCE(?25, uid_validity) "
                          "WHERE id = ?1");
  if (!c_st) return util::err(c_st.error());
  Stmt* st = &**c_st;
  std::optional<std::int64_t> modseq;
  if (in.modseq) modseq = static_cast<std::int64_t>(*in.modseq);
  std::optional<std::int64_t> uid, validity;
  if (adopt_key) {
    uid = in.imap_uid;
    validity = in.uid_validity;
  }
  st->bind_text(1, id)
      .bind_opt_int(2, modseq)
      .bind_text(3, in.from_name)
      .bind_text(4, p.from_email)
      .bind_text(5, p.to_json)
      .bind_text(6, p.to_text)
      .bind_text(7, p.cc_json)
      .bind_text(8, p.bcc_json)
      .bind_text(9, p.reply_to_json)
      .bind_text(10, in.subject)
      .bind_text(11, in.snippet)
      .bind_bool(12, in.body_fetched)
      .bind_text_ref(13, in.body_text)
      .bind_opt_text_ref(14, in.body_html_sanitized)
      .bind_bool(15, p.has_attachments)
      .bind_text(16, p.names_cache)
      .bind_int(17, in.remote_images_count)
      .bind_int(18, in.size_bytes)
      .bind_bool(19, in.is_unread)
      .bind_bool(20, in.is_starred)
      .bind_bool(21, in.is_answered)
      .bind_opt_text(22, in.raw_eml_relpath)
      .bind_int(23, now)
      .bind_opt_int(24, uid)
      .bind_opt_int(25, validity);
  return st->run();
}

R<void> insert_row(sqlite3* db, internal::StmtCache& cache, const std::string& id, const std::string& thread_id,
                   const UpsertMessageInput& in, const Prepared& p, std::int64_t now) {
  auto c_st = cache.get(
      db,
      "INSERT INTO messages (id, account_id, folder_id, imap_uid, uid_validity, modseq, message_id_hdr, thread_id, "
      "in_reply_to, references_json, from_name, from_email, to_json, to_text, cc_json, bcc_json, reply_to_json, "
      "subject, snippet, body_text, body_html_sanitized, body_fetched, has_attachments, attachment_names_cache, "
      "remote_images_count, remote_images_allowed, size_bytes, sent_at, received_at, is_unread, is_starred, "
      "is_answered, is_forwarded, is_pinned, kesto_status, raw_eml_relpath, created_at, updated_at) VALUES "
      "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, "
      "?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32, 0, ?33, ?34, ?35, ?36, ?36)");
  if (!c_st) return util::err(c_st.error());
  Stmt* st = &**c_st;
  std::optional<std::int64_t> modseq;
  if (in.modseq) modseq = static_cast<std::int64_t>(*in.modseq);
  st->bind_text(1, id)
      .bind_text(2, in.account_id)
      .bind_text(3, in.folder_id)
      .bind_int(4, in.imap_uid)
      .bind_int(5, in.uid_validity)
      .bind_opt_int(6, modseq)
      .bind_opt_text(7, in.message_id_hdr)
      .bind_text(8, thread_id)
      .bind_opt_text(9, in.in_reply_to)
      .bind_text(10, p.references_json)
      .bind_text(11, in.from_name)
      .bind_text(12, p.from_email)
      .bind_text(13, p.to_json)
      .bind_text(14, p.to_text)
      .bind_text(15, p.cc_json)
      .bind_text(16, p.bcc_json)
      .bind_text(17, p.reply_to_json)
      .bind_text(18, in.subject)
      .bind_text(19, in.snippet)
      .bind_text_ref(20, in.body_text)
      .bind_opt_text_ref(21, in.body_html_sanitized)
      .bind_bool(22, in.body_fetched)
      .bind_bool(23, p.has_attachments)
      .bind_text(24, p.names_cache)
      .bind_int(25, in.remote_images_count)
      .bind_bool(26, in.remote_images_allowed)
      .bind_int(27, in.size_bytes)
      .bind_opt_int(28, in.sent_at)
      .bind_int(29, in.received_at)
      .bind_bool(30, in.is_unread)
      .bind_bool(31, in.is_starred)
      .bind_bool(32, in.is_answered)
      .bind_bool(33, in.is_pinned)
      .bind_text(34, in.kesto_status)
      .bind_opt_text(35, in.raw_eml_relpath)
      .bind_int(36, now);
  return st->run();
}

R<void> replace_attachments(sqlite3* db, internal::StmtCache& cache, const std::string& message_id,
                            const UpsertMessageInput& in, const Prepared& p, std::int64_t now) {
  {
    auto del = cache.get(db, "DELETE FROM attachments WHERE message_id = ?1");
    if (!del) return util::err(del.error());
    (*del)->bind_text(1, message_id);
    if (auto r = (*del)->run(); !r) return r;
  }
  for (std::size_t i = 0; i < in.attachments.size(); ++i) {
    const auto& a = in.attachments[i];
    auto c_ins = cache.get(db,
                             "INSERT INTO attachments (id, message_id, part_id, content_id, filename, mime_type, "
                             "size_bytes, is_inline, sha256_hex, local_blob_relpath, is_downloaded, created_at) "
                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    if (!c_ins) return util::err(c_ins.error());
    Stmt* ins = &**c_ins;
    ins->bind_text(1, p.attachment_ids[i])
        .bind_text(2, message_id)
        .bind_text(3, a.part_id)
        .bind_opt_text(4, a.content_id)
        .bind_text(5, a.filename)
        .bind_text(6, a.mime_type)
        .bind_int(7, static_cast<std::int64_t>(a.size_bytes))
        .bind_bool(8, a.is_inline)
        .bind_opt_text(9, a.sha256_hex)
        .bind_opt_text(10, a.local_blob_relpath)
        .bind_bool(11, a.is_downloaded)
        .bind_int(12, now);
    if (auto r = ins->run(); !r) return r;
  }
  return util::ok_void;
}

}  // namespace

std::string normalize_subject_for_thread(std::string_view subject) {
  static constexpr std::string_view kPrefixes[] = {"re:", "fwd:", "fw:", "tr:", "aw:"};
  std::string_view s = util::trim(subject);
  for (;;) {
    if (s.size() < 3) break;
    bool removed = false;
    for (auto prefix : kPrefixes) {
      if (util::starts_with_ignore_ascii_case(s, prefix)) {
        s = util::trim_start(s.substr(prefix.size()));
        removed = true;
        break;
      }
    }
    if (!removed) break;
  }
  return util::ascii_lower(s);
}

namespace {

// The subject rule's view of each account for one transaction of the batch
// entry point: the account's latest messages (thread and normalised subject),
// read once, then kept in step with the rows the transaction inserts, instead
// of reading and normalising up to 80 rows again for every new message. It
// gives what the query would give at that point of the transaction; where that
// is not certain (a row updated, an insert at the same time as a row already
// listed, a failed read) the account is read again at its next look-up.
class SubjectWindows {
 public:
  // The thread of the first of the account's latest messages whose normalised
  // subject is key; none when none matches or when they cannot be read.
  std::optional<std::string> find(sqlite3* db, internal::StmtCache& cache, std::string_view account_id,
                                  std::string_view key) {
    auto it = accounts_.find(std::string(account_id));
    if (it != accounts_.end()) return match(it->second, key);
    bool keep = true;
    auto rows = read(db, cache, account_id, keep);
    auto found = match(rows, key);
    if (keep) accounts_.emplace(std::string(account_id), std::move(rows));
    return found;
  }

  // A row just inserted into messages in this transaction.
  void inserted(std::string_view account_id, std::int64_t received_at, const std::string& thread_id,
                std::string_view subject) {
    auto it = accounts_.find(std::string(account_id));
    if (it == accounts_.end()) return;  // read with the row when needed
    auto& rows = it->second;
    // Newest first; among rows received at the same second the order is the
    // index's, which this list does not model: such an account is read again.
    std::size_t at = 0;
    while (at < rows.size() && rows[at].received_at > received_at) ++at;
    if (at < rows.size() && rows[at].received_at == received_at) {
      accounts_.erase(it);
      return;
    }
    // A full window holds the latest kSubjectWindow rows: an older row stays out.
    if (at == rows.size() && rows.size() >= static_cast<std::size_t>(kSubjectWindow)) return;
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(at),
                Row{received_at, thread_id, normalize_subject_for_thread(subject)});
    if (rows.size() > static_cast<std::size_t>(kSubjectWindow)) rows.pop_back();
  }

  // A stored row changed (its subject may have): every account is read again.
  void forget() { accounts_.clear(); }

 private:
  struct Row {
    std::int64_t received_at;
    std::string thread_id;
    std::optional<std::string> key;  // none: a row that cannot be read, no match
  };

  static std::optional<std::string> match(const std::vector<Row>& rows, std::string_view key) {
    for (const auto& row : rows)
      if (row.key && *row.key == key) return row.thread_id;
    return std::nullopt;
  }

  // The query of resolve_thread with each row's time. As there, a failed step
  // ends the list; keep is cleared when the list cannot be kept in step (a
  // failed read, a time that is not an integer).
  static std::vector<Row> read(sqlite3* db, internal::StmtCache& cache, std::string_view account_id, bool& keep) {
    std::vector<Row> rows;
    auto c_st = cache.get(db,
                          "SELECT thread_id, subject, received_at FROM messages WHERE account_id = ?1 "
                          "ORDER BY received_at DESC LIMIT ?2");
    if (!c_st) {
      keep = false;
      return rows;
    }
    Stmt* st = &**c_st;
    st->bind_text(1, account_id).bind_int(2, kSubjectWindow);
    for (;;) {
      auto row = st->step();
      if (!row) keep = false;
      if (!row || !*row) break;
      if (sqlite3_column_type(st->raw(), 2) != SQLITE_INTEGER) keep = false;
      Row r{sqlite3_column_int64(st->raw(), 2), {}, std::nullopt};
      if (sqlite3_column_type(st->raw(), 0) == SQLITE_TEXT && sqlite3_column_type(st->raw(), 1) == SQLITE_TEXT) {
        r.thread_id = st->text(0);
        r.key = normalize_subject_for_thread(st->text(1));
      }
      rows.push_back(std::move(r));
    }
    return rows;
  }

  std::unordered_map<std::string, std::vector<Row>> accounts_;
};

std::string resolve_thread(sqlite3* db, internal::StmtCache& cache, std::string_view account_id,
                           const std::optional<std::string>& message_id_hdr,
                           const std::optional<std::string>& in_reply_to, const std::vector<std::string>& references,
                           std::string_view subject, SubjectWindows* windows = nullptr) {
  std::vector<std::string_view> candidates;
  auto add = [&](std::string_view raw) {
    std::string_view c = util::trim(raw);
    if (c.empty()) return;
    for (auto seen : candidates)
      if (seen == c) return;
    candidates.push_back(c);
  };
  if (in_reply_to) add(*in_reply_to);
  for (auto it = references.rbegin(); it != references.rend(); ++it) add(*it);
  for (auto c : candidates)
    if (auto thread = thread_of_message_id(db, cache, account_id, c)) return std::move(*thread);

  const std::string key = normalize_subject_for_thread(subject);
  if (key.size() > 3 && windows) {
    if (auto thread = windows->find(db, cache, account_id, key)) return std::move(*thread);
  } else if (key.size() > 3) {
    auto c_st = cache.get(db,
                          "SELECT thread_id, subject FROM messages WHERE account_id = ?1 "
                          "ORDER BY received_at DESC LIMIT ?2");
    if (c_st) {
      Stmt* st = &**c_st;
      st->bind_text(1, account_id).bind_int(2, kSubjectWindow);
      for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        // A row that cannot be read is no match; the scan goes on.
        if (sqlite3_column_type(st->raw(), 0) != SQLITE_TEXT || sqlite3_column_type(st->raw(), 1) != SQLITE_TEXT)
          continue;
        if (normalize_subject_for_thread(st->text(1)) == key) return st->text(0);
      }
    }
  }

  if (message_id_hdr) {
    std::string_view id = util::trim(*message_id_hdr);
    if (!id.empty()) return "th-" + sha256_hex16(id);
  }
  return "th-" + util::uuid_v7();
}

// The row a fetched message refreshes: the one under its key, else a copy
// moved here locally that waits under a provisional UID (adopted: it takes the
// server's key). None: the message is not in the store.
struct StoredRow {
  std::string id;
  bool adopt_key = false;
};
R<std::optional<StoredRow>> find_stored(sqlite3* db, internal::StmtCache& cache, const UpsertMessageInput& in) {
  auto by_key = find_id(db, cache, "SELECT id FROM messages WHERE folder_id = ?1 AND uid_validity = ?2 AND imap_uid = ?3",
                        [&](Stmt& s) {
                          s.bind_text(1, in.folder_id).bind_int(2, in.uid_validity).bind_int(3, in.imap_uid);
                        });
  if (!by_key) return util::err(std::move(by_key).error());
  if (*by_key) return std::optional<StoredRow>(StoredRow{std::move(**by_key), false});
  if (in.imap_uid >= 1 && in.message_id_hdr && !in.message_id_hdr->empty()) {
    // A copy moved here locally waits under a provisional UID until the server
    // numbers it; the server's copy is that same message, not a new one. The
    // Message-ID alone is not enough: a message sent to oneself has a Sent copy
    // and a received copy under one Message-ID, of different sizes. Sizes are
    // compared when both are known (0 is unknown). Of several such copies,
    // the one with the highest provisional UID: MAX() takes its row as it
    // reads the matches (ORDER BY ... LIMIT 1 opened a sorter for every new
    // message, most of which match nothing); with no match it answers one row
    // whose id is NULL.
    auto c_st = cache.get(db,
                          "SELECT id, MAX(imap_uid) FROM messages WHERE folder_id = ?1 AND imap_uid < 0 "
                          "AND message_id_hdr = ?2 AND (?3 = 0 OR size_bytes = 0 OR size_bytes = ?3)");
    if (!c_st) return util::err(c_st.error());
    Stmt* st = &**c_st;
    st->bind_text(1, in.folder_id).bind_text(2, *in.message_id_hdr).bind_int(3, in.size_bytes);
    auto moved = internal::first_row<std::optional<std::string>>(*st, [](Stmt& s) { return s.opt_text(0); });
    if (!moved) return util::err(std::move(moved).error());
    if (*moved && **moved) return std::optional<StoredRow>(StoredRow{std::move(***moved), true});
  }
  return std::optional<StoredRow>();
}

// The full-text entries of the rows one transaction of the batch entry point
// inserts, written together after its last write to messages (see the table
// fts_deferred in the schema). Each write to messages opens a statement
// savepoint, at which the index writes what it holds in memory as a segment of
// its own; plain inserts into the index open none, so entries written after
// the last such statement stay in memory and make one segment at the commit.
class DeferredIndex {
 public:
  // From here on, rows inserted into messages in this transaction are left
  // unindexed by the insert trigger. A row left behind by an earlier failure
  // is taken over (and deleted by finish) instead of failing.
  R<void> begin(sqlite3* db, internal::StmtCache& cache) {
    auto st = cache.get(db, "INSERT OR IGNORE INTO fts_deferred (id) VALUES (1)");
    if (!st) return util::err(st.error());
    return (*st)->run();
  }

  // Records a row just inserted with in and p's values.
  void inserted(std::int64_t rowid, const UpsertMessageInput& in, const Prepared& p) {
    rows_.push_back(Row{rowid, &in, &p});
  }

  // Whether the row of this id is one still waiting for its entry.
  bool waiting(std::string_view id) const {
    for (const auto& r : rows_)
      if (r.p->new_id == id) return true;
    return false;
  }

  // Writes the entries of the rows waiting so far (before a row of them is
  // updated: the update trigger removes the entry it had).
  R<void> write(sqlite3* db, internal::StmtCache& cache) {
    for (const auto& r : rows_) {
      auto st = cache.get(db,
                          "INSERT INTO messages_fts(rowid, subject, from_name, from_email, to_text, body_text, "
                          "attachment_names_cache) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
      if (!st) return util::err(st.error());
      // The values insert_row stored in the row, as the trigger would read them.
      (*st)->bind_int(1, r.rowid)
          .bind_text(2, r.in->subject)
          .bind_text(3, r.in->from_name)
          .bind_text(4, r.p->from_email)
          .bind_text(5, r.p->to_text)
          .bind_text_ref(6, r.in->body_text)
          .bind_text(7, r.p->names_cache);
      if (auto done = (*st)->run(); !done) return done;
    }
    rows_.clear();
    return util::ok_void;
  }

  // Gives the insert trigger back its work, then writes the waiting entries;
  // the transaction may commit after this only.
  R<void> finish(sqlite3* db, internal::StmtCache& cache) {
    auto st = cache.get(db, "DELETE FROM fts_deferred");
    if (!st) return util::err(st.error());
    if (auto r = (*st)->run(); !r) return r;
    return write(db, cache);
  }

 private:
  struct Row {
    std::int64_t rowid;
    const UpsertMessageInput* in;
    const Prepared* p;
  };
  std::vector<Row> rows_;
};

// Stores one message inside the caller's transaction, under its lock: the
// lookup by key (or of a copy moved here locally), then the update or the
// insert with a resolved thread, then the attachment rows. Answers the row's id;
// `inserted` tells whether the row is a new one. With deferred, the new row's
// full-text entry is left to it; with windows, the subject rule reads and
// keeps the transaction's view of the accounts' latest messages.
R<std::string> store_message(sqlite3* db, internal::StmtCache& cache, const UpsertMessageInput& in, const Prepared& p,
                             std::int64_t now, bool& inserted, DeferredIndex* deferred = nullptr,
                             SubjectWindows* windows = nullptr) {
  auto found = find_stored(db, cache, in);
  if (!found) return util::err(std::move(found).error());
  std::string id;
  inserted = !*found;
  if (*found) {
    id = std::move((*found)->id);
    // The same message twice in one batch: its entry must exist before the
    // update trigger replaces it.
    if (deferred && deferred->waiting(id)) {
      if (auto r = deferred->write(db, cache); !r) return util::err(std::move(r).error());
    }
    if (windows) windows->forget();
    if (auto r = update_row(db, cache, id, in, p, now, (*found)->adopt_key); !r) return util::err(std::move(r).error());
  } else {
    id = p.new_id;
    const std::string thread = resolve_thread(db, cache, in.account_id, in.message_id_hdr, in.in_reply_to,
                                              in.references, in.subject, windows);
    if (auto r = insert_row(db, cache, id, thread, in, p, now); !r) return util::err(std::move(r).error());
    if (deferred) deferred->inserted(sqlite3_last_insert_rowid(db), in, p);
    if (windows) windows->inserted(in.account_id, in.received_at, thread, in.subject);
  }
  if (!in.attachments.empty()) {
    if (auto r = replace_attachments(db, cache, id, in, p, now); !r) return util::err(std::move(r).error());
  }
  return id;
}

}  // namespace

std::string resolve_thread_id_locked(sqlite3* db, std::string_view account_id,
                                     const std::optional<std::string>& message_id_hdr,
                                     const std::optional<std::string>& in_reply_to,
                                     const std::vector<std::string>& references, std::string_view subject) {
  internal::StmtCache once;  // the caller's connection, not the handle's cache
  return resolve_thread(db, once, account_id, message_id_hdr, in_reply_to, references, subject);
}

DbResult<std::string> MailDb::upsert_message(const UpsertMessageInput& in) {
  const std::int64_t now = util::now_unix();
  const Prepared p = prepare_input(in);

  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  sqlite3* db = lock->raw();
  bool inserted = false;
  return internal::with_transaction(
      db, [&]() -> R<std::string> { return store_message(db, lock->statements(), in, p, now, inserted); });
}

DbResult<std::vector<bool>> MailDb::messages_in_store(const std::vector<const UpsertMessageInput*>& inputs) {
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  std::vector<bool> out;
  out.reserve(inputs.size());
  for (const UpsertMessageInput* in : inputs) {
    auto found = find_stored(lock->raw(), lock->statements(), *in);
    if (!found) return util::err(std::move(found).error());
    out.push_back(found->has_value());
  }
  return out;
}

namespace {

// The batch entry point's transaction, under the store's lock.
R<std::vector<std::string>> store_chunk(sqlite3* db, internal::StmtCache& cache,
                                        const std::vector<UpsertMessageInput>& inputs,
                                        const std::vector<Prepared>& prepared, std::int64_t now,
                                        std::vector<bool>* inserted) {
  return internal::with_transaction(db, [&]() -> R<std::vector<std::string>> {
    DeferredIndex deferred;
    SubjectWindows windows;
    if (!inputs.empty()) {
      if (auto r = deferred.begin(db, cache); !r) return util::err(std::move(r).error());
    }
    std::vector<std::string> ids;
    ids.reserve(inputs.size());
    std::vector<bool> fresh;
    fresh.reserve(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      bool is_new = false;
      auto id = store_message(db, cache, inputs[i], prepared[i], now, is_new, &deferred, &windows);
      if (!id) return util::err(std::move(id).error());
      ids.push_back(std::move(*id));
      fresh.push_back(is_new);
    }
    if (!inputs.empty()) {
      if (auto r = deferred.finish(db, cache); !r) return util::err(std::move(r).error());
    }
    if (inserted) *inserted = std::move(fresh);
    return ids;
  });
}

}  // namespace

DbResult<std::vector<std::string>> MailDb::upsert_messages(const std::vector<UpsertMessageInput>& inputs,
                                                           std::vector<bool>* inserted) {
  const std::int64_t now = util::now_unix();
  std::vector<Prepared> prepared;
  prepared.reserve(inputs.size());
  for (const auto& in : inputs) prepared.push_back(prepare_input(in));

  // The log is copied back beside the caller's next calls, not inside this
  // call's commit, unless a run of batches (BackgroundCheckpoints) or a long
  // operation already copies it back beside its own steps.
  internal::LogCopier* copier = nullptr;
  auto stored = [&]() -> DbResult<std::vector<std::string>> {
    auto lock = lock_conn();
    if (!lock) return util::err(std::move(lock).error());
    sqlite3* db = lock->raw();
    if (log_copies_taken_ == 0) {
      if (!batch_copier_tried_) {
        batch_copier_ = internal::LogCopier::open(db);
        batch_copier_tried_ = true;
      }
      copier = batch_copier_.get();
    }
    if (copier) copier->take(db);
    auto done = store_chunk(db, lock->statements(), inputs, prepared, now, inserted);
    if (copier) internal::LogCopier::give_back(db);
    return done;
  }();
  if (copier) copier->after_commit(*this);
  return stored;
}

DbResult<bool> MailDb::set_moved_message_uid(std::string_view message_id, std::string_view folder_id,
                                             std::uint32_t uid_validity, std::uint32_t uid) {
  if (uid < 1) return false;
  const std::int64_t now = util::now_unix();
  std::string account_id;
  std::int64_t duplicates = 0;
  {
    auto lock = lock_conn();
    if (!lock) return util::err(std::move(lock).error());
    sqlite3* db = lock->raw();
    auto done = internal::with_transaction(db, [&]() -> R<bool> {
      auto st = Stmt::prepare(db, "SELECT account_id FROM messages WHERE id = ?1 AND folder_id = ?2 AND imap_uid < 0");
      if (!st) return util::err(st.error());
      st->bind_text(1, message_id).bind_text(2, folder_id);
      auto row = internal::first_row<std::string>(*st, [](Stmt& s) { return s.text(0); });
      if (!row) return util::err(std::move(row).error());
      if (!*row) return false;
      account_id = std::move(**row);

      auto del = Stmt::prepare(db,
                               "DELETE FROM messages WHERE folder_id = ?1 AND uid_validity = ?2 AND imap_uid = ?3 "
                               "AND id <> ?4");
      if (!del) return util::err(del.error());
      del->bind_text(1, folder_id).bind_int(2, uid_validity).bind_int(3, uid).bind_text(4, message_id);
      if (auto r = del->run(); !r) return util::err(std::move(r).error());
      duplicates = del->changes();

      auto up = Stmt::prepare(db, "UPDATE messages SET imap_uid = ?2, uid_validity = ?3, updated_at = ?4 WHERE id = ?1");
      if (!up) return util::err(up.error());
      up->bind_text(1, message_id).bind_int(2, uid).bind_int(3, uid_validity).bind_int(4, now);
      if (auto r = up->run(); !r) return util::err(std::move(r).error());
      return true;
    });
    if (!done) return util::err(std::move(done).error());
    if (!*done) return false;
  }
  if (duplicates > 0) {
    auto counts = recompute_folder_counts(account_id);
    if (!counts) return util::err(std::move(counts).error());
  }
  return true;
}

DbResult<void> MailDb::reset_folder_for_uidvalidity(std::string_view folder_id, std::string_view account_id,
                                                    std::uint32_t uid_validity) {
  const std::int64_t now = util::now_unix();
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  sqlite3* db = lock->raw();
  return internal::with_transaction(db, [&]() -> R<void> {
    auto del = Stmt::prepare(db, "DELETE FROM messages WHERE folder_id = ?1");
    if (!del) return util::err(del.error());
    del->bind_text(1, folder_id);
    if (auto r = del->run(); !r) return r;
    auto cur = Stmt::prepare(db,
                             "INSERT INTO sync_cursors (folder_id, account_id, uid_validity, last_uid, highest_modseq, "
                             "last_sync_started_at, consecutive_errors) VALUES (?1, ?2, ?3, 0, 0, ?4, 0) "
                             "ON CONFLICT(folder_id) DO UPDATE SET uid_validity = excluded.uid_validity, last_uid = 0, "
                             "highest_modseq = 0, last_sync_started_at = excluded.last_sync_started_at, "
                             "consecutive_errors = 0, last_error_fr = NULL, oldest_synced_at = NULL, "
                             "full_history_synced = 0");
    if (!cur) return util::err(cur.error());
    cur->bind_text(1, folder_id).bind_text(2, account_id).bind_int(3, uid_validity).bind_int(4, now);
    return cur->run();
  });
}

DbResult<std::optional<SyncCursorRow>> MailDb::get_sync_cursor(std::string_view folder_id) {
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  auto st = Stmt::prepare(lock->raw(),
                          "SELECT folder_id, account_id, uid_validity, last_uid, highest_modseq, consecutive_errors, "
                          "oldest_synced_at, full_history_synced FROM sync_cursors WHERE folder_id = ?1");
  if (!st) return util::err(st.error());
  st->bind_text(1, folder_id);
  return internal::first_row<SyncCursorRow>(*st, [](Stmt& s) {
    auto u32 = [&](int i) {
      std::int64_t v = s.int64(i);
      return v < 0 ? std::uint32_t{0} : static_cast<std::uint32_t>(v);
    };
    SyncCursorRow c;
    c.folder_id = s.text(0);
    c.account_id = s.text(1);
    c.uid_validity = u32(2);
    c.last_uid = u32(3);
    c.highest_modseq = s.size(4);
    c.consecutive_errors = s.int64(5);
    c.window_start = s.opt_int(6);
    c.window_filled = s.flag(7);
    return c;
  });
}

DbResult<void> MailDb::record_sync_failure(std::string_view folder_id, std::string_view account_id,
                                           const std::string& error_fr) {
  const std::int64_t now = util::now_unix();
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  // A folder that never synchronised gets a cursor with UIDVALIDITY 0, which no
  // server gives: its next run is still a first one.
  auto st = Stmt::prepare(
      lock->raw(),
      "INSERT INTO sync_cursors (folder_id, account_id, uid_validity, last_uid, highest_modseq, last_sync_started_at, "
      "last_sync_finished_at, consecutive_errors, last_error_fr) VALUES (?1, ?2, 0, 0, 0, ?3, ?3, 1, ?4) "
      "ON CONFLICT(folder_id) DO UPDATE SET "
      "last_sync_finished_at = excluded.last_sync_finished_at, "
      "consecutive_errors = sync_cursors.consecutive_errors + 1, "
      "last_error_fr = excluded.last_error_fr");
  if (!st) return util::err(st.error());
  st->bind_text(1, folder_id).bind_text(2, account_id).bind_int(3, now).bind_text(4, error_fr);
  return st->run();
}

DbResult<void> MailDb::upsert_sync_cursor(std::string_view folder_id, std::string_view account_id,
                                          std::uint32_t uid_validity, std::uint32_t last_uid,
                                          std::uint64_t highest_modseq, const std::optional<std::string>& error_fr) {
  const std::int64_t now = util::now_unix();
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  // The high-water marks only count within one UIDVALIDITY: after a change the
  // old marks say nothing about the new numbering, and keeping a higher old
  // last UID would skip the new messages below it.
  auto st = Stmt::prepare(
      lock->raw(),
      "INSERT INTO sync_cursors (folder_id, account_id, uid_validity, last_uid, highest_modseq, last_sync_started_at, "
      "last_sync_finished_at, consecutive_errors, last_error_fr) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7, ?8) "
      "ON CONFLICT(folder_id) DO UPDATE SET "
      "last_uid = CASE WHEN sync_cursors.uid_validity = excluded.uid_validity "
      "THEN MAX(sync_cursors.last_uid, excluded.last_uid) ELSE excluded.last_uid END, "
      "highest_modseq = CASE WHEN sync_cursors.uid_validity = excluded.uid_validity "
      "THEN MAX(sync_cursors.highest_modseq, excluded.highest_modseq) ELSE excluded.highest_modseq END, "
      "uid_validity = excluded.uid_validity, "
      "last_sync_finished_at = excluded.last_sync_finished_at, "
      "consecutive_errors = CASE WHEN excluded.last_error_fr IS NULL THEN 0 "
      "ELSE sync_cursors.consecutive_errors + 1 END, "
      "last_error_fr = excluded.last_error_fr");
  if (!st) return util::err(st.error());
  st->bind_text(1, folder_id)
      .bind_text(2, account_id)
      .bind_int(3, uid_validity)
      .bind_int(4, last_uid)
      .bind_int(5, static_cast<std::int64_t>(highest_modseq))
      .bind_int(6, now)
      .bind_int(7, error_fr ? 1 : 0)
      .bind_opt_text(8, error_fr);
  return st->run();
}

}  // namespace mail_v2::db
