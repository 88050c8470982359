// Read side of the message store: list pages, threads, one message in full (or a
// local draft shown as a message) and attachments.
#include <algorithm>
#include <string>

#include "mail_v2/db/internal.hpp"
#include "mail_v2/db/message_views.hpp"
#include "util/utf8.hpp"

namespace mail_v2::db {

using internal::Stmt;

// Turns rows of the messages, attachments and drafts tables into DTOs by pairing fixed column
// lists with mappers that read columns by position, so a list and its mapper must change together.
// The MailDb methods take the connection lock before they touch the database, then hand the raw
// connection to helpers that rely on that lock. A list page is read either by one query or by
// merging sorted keys from several folders and fetching only the rows that survive the cut.
// Attachments of stored messages come from a further query once the message rows are mapped. Local
// drafts live in their own table and are converted to the same DTOs, with draft_id set.
const char* const kSummaryColumns =
    "m.id, m.account_id, m.folder_id, f.special_use, m.imap_uid, m.thread_id, "
    "(SELECT COUNT(*) FROM messages t WHERE t.thread_id = m.thread_id), m.message_id_hdr, m.from_name, "
    "m.from_email, m.to_json, m.cc_json, m.subject, m.snippet, m.received_at, m.sent_at, m.is_unread, "
    "m.is_starred, m.is_pinned, m.has_attachments, m.kesto_status, m.remote_images_count, "
    "m.remote_images_allowed";

namespace {

// Read by map_message_detail_row as positions 0 to 32. The query must name messages m and folders
// f. The subselect counts the thread's rows in all folders and accounts, the current row included.
const char* const kDetailColumns =
    "m.id, m.account_id, m.folder_id, f.special_use, m.imap_uid, m.uid_validity, m.thread_id, "
    "(SELECT COUNT(*) FROM messages t WHERE t.thread_id = m.thread_id), m.message_id_hdr, m.in_reply_to, "
    "m.references_json, m.from_name, m.from_email, m.to_json, m.cc_json, m.bcc_json, m.reply_to_json, "
    "m.subject, m.snippet, m.body_text, m.body_html_sanitized, m.body_fetched, m.received_at, m.sent_at, "
    "m.size_bytes, m.is_unread, m.is_starred, m.is_pinned, m.has_attachments, m.kesto_status, "
    "m.kesto_document_id, m.remote_images_count, m.remote_images_allowed";

// The names carry no table alias, so this list suits a query on attachments alone; a join with
// another table that has an id column would make them ambiguous.
const char* const kAttachmentColumns =
    "id, message_id, part_id, content_id, filename, mime_type, size_bytes, is_inline, sha256_hex, "
    "local_blob_relpath, is_downloaded";

// A local draft row: its own columns and its account's address and name.
const char* const kDraftColumns =
    "d.id, d.account_id, d.to_json, d.cc_json, d.bcc_json, d.subject, d.body_html, d.body_text, "
    "d.attachments_json, d.updated_at, a.email, a.display_name";

// Carries one joined draft row from map_draft_row to the conversion. draft_summary and
// draft_detail take it by value, so they can move its lists out.
struct DraftRow {
  std::string id, account_id;
  std::vector<AddressEntry> to, cc, bcc;
  std::string subject, body_html, body_text;
  std::vector<AttachmentDto> attachments;
  std::int64_t updated_at = 0;
  std::string email, display_name;
};

// Positions follow kDraftColumns. The last two come from the joined account and become the sender,
// since a draft row holds no sender of its own.
DraftRow map_draft_row(Stmt& st) {
  DraftRow d;
  d.id = st.text(0);
  d.account_id = st.text(1);
  d.to = st.json_list<AddressEntry>(2);
  d.cc = st.json_list<AddressEntry>(3);
  d.bcc = st.json_list<AddressEntry>(4);
  d.subject = st.text(5);
  d.body_html = st.text(6);
  d.body_text = st.text(7);
  d.attachments = st.json_list<AttachmentDto>(8);
  d.updated_at = st.int64(9);
  d.email = st.text(10);
  d.display_name = st.text(11);
  return d;
}

// The cut text is copied into its own string, so the snippet does not depend on the draft row,
// which dies with the conversion.
std::string draft_snippet(const std::string& body_text) { return std::string(util::take_scalars(body_text, 160)); }

// A draft forms a thread of its own: its id serves as thread id and the count is 1. Fields with no
// counterpart in a draft, such as folder_id, keep their defaults.
MessageSummaryDto draft_summary(DraftRow d) {
  MessageSummaryDto s;
  s.id = d.id;
  s.account_id = d.account_id;
  s.special_use = "drafts";
  s.imap_uid = 0;
  s.thread_id = d.id;
  s.thread_count = 1;
  s.from_name = d.display_name;
  s.from_email = d.email;
  s.to = std::move(d.to);
  s.cc = std::move(d.cc);
  // The placeholder is for lists only; draft_detail passes an empty subject through unchanged, so
  // the placeholder does not end up as the draft's real subject.
  s.subject = d.subject.empty() ? std::string("(Brouillon sans objet)") : d.subject;
  s.snippet = draft_snippet(d.body_text);
  // A draft was never received, so its last change takes the place of the date.
  s.received_at = d.updated_at;
  s.is_pinned = true;
  s.is_draft = true;
  s.draft_id = d.id;
  // Must be worked out before the next statement moves the list away; a moved-from vector no
  // longer tells whether there were attachments.
  s.has_attachments = !d.attachments.empty();
  s.attachments = std::move(d.attachments);
  s.kesto_status = "none";
  return s;
}

// Unlike draft_summary, this keeps the bcc list, the full bodies and the subject as stored.
MessageDetailDto draft_detail(DraftRow d) {
  MessageDetailDto m;
  m.id = d.id;
  m.account_id = d.account_id;
  m.special_use = "drafts";
  m.thread_id = d.id;
  m.thread_count = 1;
  m.from_name = d.display_name;
  m.from_email = d.email;
  m.to = std::move(d.to);
  m.cc = std::move(d.cc);
  m.bcc = std::move(d.bcc);
  m.subject = d.subject;
  m.snippet = draft_snippet(d.body_text);
  m.body_text = d.body_text;
  // Left unset for a draft without HTML, so a reader can tell "no HTML part" from an HTML body.
  if (!d.body_html.empty()) m.body_html_sanitized = d.body_html;
  // The body is already in the local row, so nothing remains to be fetched from a server.
  m.body_fetched = true;
  m.received_at = d.updated_at;
  m.is_pinned = true;
  m.is_draft = true;
  m.draft_id = d.id;
  m.has_attachments = !d.attachments.empty();
  m.attachments = std::move(d.attachments);
  m.kesto_status = "none";
  return m;
}

}  // namespace

// Expects kSummaryColumns at positions 0 to 22; a query may add columns after them, as
// append_summaries_by_rowid does with the rowid at 23. Attachments are not filled here.
MessageSummaryDto map_message_summary_row(Stmt& st) {
  MessageSummaryDto s;
  s.id = st.text(0);
  s.account_id = st.text(1);
  s.folder_id = st.text(2);
  s.special_use = st.text(3);
  // The flag follows the folder, so a message stored in a drafts folder is also marked as a draft.
  // Only a local draft has draft_id set as well.
  s.is_draft = s.special_use == "drafts";
  s.imap_uid = st.uid(4);
  s.thread_id = st.text(5);
  s.thread_count = st.int64(6);
  s.message_id_hdr = st.opt_text(7);
  s.from_name = st.text(8);
  s.from_email = st.text(9);
  s.to = st.json_list<AddressEntry>(10);
  s.cc = st.json_list<AddressEntry>(11);
  s.subject = st.text(12);
  s.snippet = st.text(13);
  s.received_at = st.int64(14);
  s.sent_at = st.opt_int(15);
  s.is_unread = st.flag(16);
  s.is_starred = st.flag(17);
  s.is_pinned = st.flag(18);
  s.has_attachments = st.flag(19);
  s.kesto_status = st.text(20);
  s.remote_images_count = st.int64(21);
  s.remote_images_allowed = st.flag(22);
  return s;
}

// Expects exactly the order of kDetailColumns. The positions differ from the summary mapper's from
// 5 on, where uid_validity is inserted: thread_id is 5 there and 6 here. The caller loads the
// attachments.
MessageDetailDto map_message_detail_row(Stmt& st) {
  MessageDetailDto m;
  m.id = st.text(0);
  m.account_id = st.text(1);
  m.folder_id = st.text(2);
  m.special_use = st.text(3);
  m.is_draft = m.special_use == "drafts";
  m.imap_uid = st.uid(4);
  m.uid_validity = st.uid(5);
  m.thread_id = st.text(6);
  m.thread_count = st.int64(7);
  m.message_id_hdr = st.opt_text(8);
  m.in_reply_to = st.opt_text(9);
  m.references = st.json_list<std::string>(10);
  m.from_name = st.text(11);
  m.from_email = st.text(12);
  m.to = st.json_list<AddressEntry>(13);
  m.cc = st.json_list<AddressEntry>(14);
  m.bcc = st.json_list<AddressEntry>(15);
  m.reply_to = st.json_list<AddressEntry>(16);
  m.subject = st.text(17);
  m.snippet = st.text(18);
  m.body_text = st.text(19);
  m.body_html_sanitized = st.opt_text(20);
  m.body_fetched = st.flag(21);
  m.received_at = st.int64(22);
  m.sent_at = st.opt_int(23);
  m.size_bytes = st.int64(24);
  m.is_unread = st.flag(25);
  m.is_starred = st.flag(26);
  m.is_pinned = st.flag(27);
  m.has_attachments = st.flag(28);
  m.kesto_status = st.text(29);
  m.kesto_document_id = st.opt_text(30);
  m.remote_images_count = st.int64(31);
  m.remote_images_allowed = st.flag(32);
  return m;
}

// content_id, sha256_hex and local_blob_relpath are read as optional, so a NULL in them stays
// distinct from an empty text.
AttachmentDto map_attachment_row(Stmt& st) {
  AttachmentDto a;
  a.id = st.text(0);
  a.message_id = st.text(1);
  a.part_id = st.text(2);
  a.content_id = st.opt_text(3);
  a.filename = st.text(4);
  a.mime_type = st.text(5);
  a.size_bytes = st.size(6);
  a.is_inline = st.flag(7);
  a.sha256_hex = st.opt_text(8);
  a.local_blob_relpath = st.opt_text(9);
  a.is_downloaded = st.flag(10);
  return a;
}

namespace {

// Returned with ?1 still unbound, so the caller can run it for one message or reuse it for many.
util::Result<Stmt, std::string> prepare_attachments_of_message(sqlite3* db) {
  return Stmt::prepare(db, std::string("SELECT ") + kAttachmentColumns +
                               " FROM attachments WHERE message_id = ?1 ORDER BY created_at ASC");
}

}  // namespace

util::Result<std::vector<AttachmentDto>, std::string> load_attachments_for_message(sqlite3* db,
                                                                                  std::string_view message_id) {
  // The statement is prepared for this call alone. A message without attachments gives an empty
  // list, not an error.
  auto st = prepare_attachments_of_message(db);
  if (!st) return util::err(st.error());
  st->bind_text(1, message_id);
  return internal::collect<AttachmentDto>(*st, map_attachment_row);
}

util::Result<void, std::string> attach_summaries_attachments(sqlite3* db, std::vector<MessageSummaryDto>& items) {
  // One statement, prepared once and run again for each message: preparing it
  // anew for every summary cost about as much as reading the rows.
  std::optional<Stmt> st;
  for (auto& s : items) {
    // The stored flag spares a query for messages without attachments. It ignores inline parts
    // when a row is inserted, so a message with only inline images gets no list here, while
    // get_thread and get_message_detail do load them. A local draft already received its list from
    // draft_summary.
    if (!s.has_attachments || s.is_draft) continue;
    // Prepared at the first message that needs it, so a page without attachments prepares nothing.
    if (!st) {
      auto prepared = prepare_attachments_of_message(db);
      if (!prepared) return util::err(prepared.error());
      st.emplace(std::move(*prepared));
    }
    // The statement was stepped for the previous message, and SQLite refuses new bindings until it
    // is reset.
    st->clear();
    st->bind_text(1, s.id);
    auto list = internal::collect<AttachmentDto>(*st, map_attachment_row);
    if (!list) return util::err(std::move(list).error());
    s.attachments = std::move(*list);
  }
  return util::ok_void;
}

namespace {

// Where a listed message sits in the list order: newest first, then greater id.
struct ListKey {
  // received_at and id give the order; rowid takes no part in it and only serves to fetch the row
  // later.
  std::int64_t received_at = 0;
  std::string id;
  std::int64_t rowid = 0;
};

// Must match the ORDER BY of the key query, or the merged page would differ from a single sorted
// query. Example: (200, "a") comes before (100, "z"), and at equal times (100, "b") comes before
// (100, "a"). Equal keys give false both ways, as std::sort requires.
bool listed_before(const ListKey& a, const ListKey& b) {
  if (a.received_at != b.received_at) return a.received_at > b.received_at;
  return a.id > b.id;  // byte order, as SQLite's BINARY collation
}

// Runs a key query (received_at, id, rowid) and appends its rows.
util::Result<void, std::string> collect_keys(Stmt& st, std::vector<ListKey>& out) {
  for (;;) {
    auto row = st.step();
    // A failed step is an error, while a successful step without a row is the normal end of the
    // loop.
    if (!row) return util::err(std::move(row).error());
    if (!*row) break;
    ListKey k;
    k.received_at = st.int64(0);
    k.id = st.text(1);
    k.rowid = st.int64(2);
    // Checked after the three reads and before the key is kept, so a value that failed to read
    // never enters the sort.
    if (!st.ok()) return util::err(st.error());
    out.push_back(std::move(k));
  }
  return util::ok_void;
}

// Appends the summary rows of the keys, in key order, read in one statement.
util::Result<void, std::string> append_summaries_by_rowid(sqlite3* db, const std::vector<ListKey>& keys,
                                                         std::vector<MessageSummaryDto>& out) {
  if (keys.empty()) return util::ok_void;
  // The rowids travel as one JSON text, so the SQL has a single parameter whatever the page size.
  // Rowids 7, 3 and 12 give "[7,3,12]"; a size above 1 means a number already follows the bracket.
  std::string rowids = "[";
  for (const auto& k : keys) {
    if (rowids.size() > 1) rowids += ',';
    rowids += std::to_string(k.rowid);
  }
  rowids += ']';
  // IN promises no row order, so the rowid is selected too, to match each row with its key
  // afterwards.
  auto st = Stmt::prepare(db, std::string("SELECT ") + kSummaryColumns +
                                  ", m.rowid FROM messages m JOIN folders f ON f.id = m.folder_id "
                                  "WHERE m.rowid IN (SELECT value FROM json_each(?1))");
  if (!st) return util::err(st.error());
  st->bind_text(1, rowids);
  std::vector<std::pair<std::int64_t, MessageSummaryDto>> found;
  for (;;) {
    auto row = st->step();
    if (!row) return util::err(std::move(row).error());
    if (!*row) break;
    MessageSummaryDto s = map_message_summary_row(*st);
    // Position 23 is the first after the 23 columns of kSummaryColumns; adding a column to that
    // list shifts it.
    const std::int64_t rowid = st->int64(23);
    if (!st->ok()) return util::err(st->error());
    found.emplace_back(rowid, std::move(s));
  }
  // Sorted by rowid for the binary search below, while the loop over keys restores the list order.
  // With keys 7, 3, 12 the rows are sorted to 3, 7, 12 and come out as 7, 3, 12.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& k : keys) {
    auto it = std::lower_bound(found.begin(), found.end(), k.rowid,
                               [](const auto& f, std::int64_t r) { return f.first < r; });
    // A key whose row did not come back, for instance because the join found no folder, is
    // skipped. Moving the summary out is fine because a message belongs to one folder, so its
    // rowid occurs once among the keys.
    if (it != found.end() && it->first == k.rowid) out.push_back(std::move(it->second));
  }
  return util::ok_void;
}

}  // namespace

// The view and the filter first become SQL text plus a choice of plan: a null folder_query means
// one query over messages, otherwise the folders it selects are merged by key. An unknown view
// lists the inboxes and an unknown filter restricts nothing. Attachments are added last, whichever
// plan ran.
DbResult<MessageListPageDto> MailDb::list_messages(std::string_view view, const std::optional<std::string>& account_id,
                                                   const std::optional<std::string>& folder_id,
                                                   std::string_view filter, std::uint32_t limit,
                                                   std::uint32_t offset) {
  // Keeps the page between 1 and 500 rows: 0 becomes 1 and 900 becomes 500.
  if (limit == 0) limit = 1;
  if (limit > 500) limit = 500;

  // The view condition, then the filter condition; one bound text at most (?1).
  // Views over several whole folders also name that set (folder_query,
  // folder_bound): their page is read folder by folder, see below.
  std::string where;
  std::optional<std::string> bound;
  // The default set is the inboxes of all accounts; the branches below replace it or set it to
  // null. It must select the same folders as the view condition in where, since the merge uses
  // this query instead of that condition.
  const char* folder_query = "SELECT id FROM folders WHERE special_use = ?1";
  std::optional<std::string> folder_bound = std::string("inbox");
  if (view == "account") {
    where = "f.special_use = 'inbox'";
    if (account_id) {
      where = "m.account_id = ?1 AND f.special_use = 'inbox'";
      bound = *account_id;
      folder_query = nullptr;
    }
  } else if (view == "folder") {
    // Without a folder id the view spans all folders, so where stays empty and the folder query
    // has no condition.
    if (folder_id) {
      where = "m.folder_id = ?1";
      bound = *folder_id;
      folder_query = nullptr;
    } else {
      folder_query = "SELECT id FROM folders";
      // That query has no ?1, so nothing may be bound to it.
      folder_bound.reset();
    }
  } else if (view == "starred") {
    where = "m.is_starred = 1";
    folder_query = nullptr;
  } else if (view == "sent" || view == "drafts" || view == "junk" || view == "trash" || view == "archive") {
    where = "f.special_use = '" + std::string(view) + "'";  // one of five fixed words
    folder_bound = std::string(view);
  } else {
    where = "f.special_use = 'inbox'";
  }
  const char* filter_cond = filter == "unread"        ? "m.is_unread = 1"
                            : filter == "starred"     ? "m.is_starred = 1"
                            : filter == "attachments" ? "m.has_attachments = 1"
                                                      : nullptr;
  // Starred messages are found fastest through their own index.
  if (filter == "starred") folder_query = nullptr;
  // The filter is fixed text with no parameter, so the numbering of bound values is unaffected.
  // Example: "m.folder_id = ?1 AND m.is_unread = 1".
  if (filter_cond) where = where.empty() ? filter_cond : where + " AND " + filter_cond;
  if (where.empty()) where = "1";

  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  sqlite3* db = lock->raw();

  MessageListPageDto page;
  // Local drafts come on top of the limit and only on the first page: with limit 50 and 3 drafts,
  // up to 53 items are returned. The offset therefore counts stored messages only. A draft is
  // neither unread nor starred, so those filters leave drafts out.
  if (view == "drafts" && offset == 0 && filter != "unread" && filter != "starred") {
    auto st = Stmt::prepare(db, std::string("SELECT ") + kDraftColumns +
                                    " FROM drafts d JOIN accounts a ON a.id = d.account_id "
                                    "ORDER BY d.updated_at DESC");
    if (!st) return util::err(st.error());
    auto drafts = internal::collect<DraftRow>(*st, map_draft_row);
    if (!drafts) return util::err(std::move(drafts).error());
    for (auto& d : *drafts) {
      // A draft's attachments sit in a JSON column, so this filter is applied after parsing rather
      // than in the SQL.
      if (filter == "attachments" && d.attachments.empty()) continue;
      page.items.push_back(draft_summary(std::move(d)));
    }
  }

  if (!folder_query) {
    // These conditions have an index that gives their rows newest first (the
    // folder's, the starred or the account's date index): one query reads the page.
    const int limit_param = bound ? 2 : 1;
    // With a bound text, ?1 is that text and limit and offset are ?2 and ?3; without one they are
    // ?1 and ?2. The id as second sort key fixes the order of messages with the same date, so
    // consecutive pages do not repeat or miss them.
    auto st = Stmt::prepare(db, std::string("SELECT ") + kSummaryColumns +
                                    " FROM messages m JOIN folders f ON f.id = m.folder_id WHERE " + where +
                                    " ORDER BY m.received_at DESC, m.id DESC LIMIT ?" + std::to_string(limit_param) +
                                    " OFFSET ?" + std::to_string(limit_param + 1));
    if (!st) return util::err(st.error());
    if (bound) st->bind_text(1, *bound);
    st->bind_int(limit_param, limit).bind_int(limit_param + 1, offset);
    auto rows = internal::collect<MessageSummaryDto>(*st, map_message_summary_row);
    if (!rows) return util::err(std::move(rows).error());
    for (auto& r : *rows) page.items.push_back(std::move(r));
  } else {
    // Several whole folders. Sorting all their rows would read every row, and a
    // summary row reads columns stored after the body, so the page is found
    // from keys first: the newest limit + offset keys (date, id, rowid) of each
    // folder come in order from its (folder, date) index; merged, they give the
    // page, and only the page's summary rows are then read.
    auto fs = Stmt::prepare(db, folder_query);
    if (!fs) return util::err(fs.error());
    if (folder_bound) fs->bind_text(1, *folder_bound);
    auto folders = internal::collect<std::string>(*fs, [](Stmt& s) { return s.text(0); });
    if (!folders) return util::err(std::move(folders).error());

    std::vector<ListKey> keys;
    // Only the filter is added here, because the loop over the folders already stands for the view
    // condition. The alias m is needed by the filter text.
    auto st = Stmt::prepare(db, std::string("SELECT m.received_at, m.id, m.rowid FROM messages m WHERE m.folder_id = ?1") +
                                    (filter_cond ? std::string(" AND ") + filter_cond : std::string()) +
                                    " ORDER BY m.received_at DESC, m.id DESC LIMIT ?2");
    if (!st) return util::err(st.error());
    // The whole page may come from a single folder, so each must supply limit + offset keys: 50 +
    // 100 asks for 150. The sum is made in 64 bits because two 32-bit values could wrap round.
    const std::int64_t wanted = static_cast<std::int64_t>(limit) + offset;
    for (const auto& folder : *folders) {
      // The same statement serves one folder after another and must be reset before it is bound
      // again.
      st->reset();
      st->bind_text(1, folder).bind_int(2, wanted);
      if (auto r = collect_keys(*st, keys); !r) return util::err(std::move(r).error());
    }
    std::sort(keys.begin(), keys.end(), listed_before);
    // Drops the earlier pages. With offset 100, 130 keys leave 30 and 80 keys leave none; the test
    // also keeps erase from running past the end.
    if (keys.size() > offset) {
      keys.erase(keys.begin(), keys.begin() + offset);
    } else {
      keys.clear();
    }
    // Only ever shortens: without the test, resize would pad a short page with empty keys.
    if (keys.size() > limit) keys.resize(limit);
    if (auto r = append_summaries_by_rowid(db, keys, page.items); !r) return util::err(std::move(r).error());
  }

  if (auto a = attach_summaries_attachments(db, page.items); !a) return util::err(std::move(a).error());
  // This is the number of items in this page, local drafts included, not the number of messages
  // that match.
  page.total = page.items.size();
  return page;
}

// Returns the thread oldest first, across folders, with full bodies. An unknown thread id gives an
// empty list. Local drafts are not looked up here. Attachments are loaded for each message
// whatever its has_attachments flag says, so inline parts are included.
DbResult<std::vector<MessageDetailDto>> MailDb::get_thread(std::string_view thread_id) {
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  sqlite3* db = lock->raw();
  auto st = Stmt::prepare(db, std::string("SELECT ") + kDetailColumns +
                                  " FROM messages m JOIN folders f ON f.id = m.folder_id WHERE m.thread_id = ?1 "
                                  "ORDER BY m.received_at ASC, m.id ASC");
  if (!st) return util::err(st.error());
  st->bind_text(1, thread_id);
  auto rows = internal::collect<MessageDetailDto>(*st, map_message_detail_row);
  if (!rows) return util::err(std::move(rows).error());
  for (auto& m : *rows) {
    auto a = load_attachments_for_message(db, m.id);
    if (!a) return util::err(std::move(a).error());
    m.attachments = std::move(*a);
  }
  return std::move(*rows);
}

// Looks for a stored message first and for a local draft only if there is none. An id found in
// neither table gives an empty optional, which callers must tell apart from an error.
DbResult<std::optional<MessageDetailDto>> MailDb::get_message_detail(std::string_view id) {
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  sqlite3* db = lock->raw();
  auto st = Stmt::prepare(db, std::string("SELECT ") + kDetailColumns +
                                  " FROM messages m JOIN folders f ON f.id = m.folder_id WHERE m.id = ?1");
  if (!st) return util::err(st.error());
  st->bind_text(1, id);
  auto found = internal::first_row<MessageDetailDto>(*st, map_message_detail_row);
  if (!found) return util::err(std::move(found).error());
  // Two layers: the result was checked for failure above, and this tests whether a row exists.
  if (*found) {
    auto a = load_attachments_for_message(db, id);
    if (!a) return util::err(std::move(a).error());
    (*found)->attachments = std::move(*a);
    return std::move(*found);
  }
  auto dst = Stmt::prepare(db, std::string("SELECT ") + kDraftColumns +
                                   " FROM drafts d JOIN accounts a ON a.id = d.account_id WHERE d.id = ?1");
  if (!dst) return util::err(dst.error());
  dst->bind_text(1, id);
  auto draft = internal::first_row<DraftRow>(*dst, map_draft_row);
  if (!draft) return util::err(std::move(draft).error());
  // The join means a draft whose account row is missing also counts as not found.
  if (!*draft) return std::optional<MessageDetailDto>();
  // No attachment query is needed, since the list came with the draft row.
  return std::optional<MessageDetailDto>(draft_detail(std::move(**draft)));
}

// Answers the attachment's row, not its content; local_blob_relpath is empty when no path is
// stored. An unknown id gives an empty optional.
DbResult<std::optional<AttachmentDto>> MailDb::get_attachment(std::string_view attachment_id) {
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  auto st = Stmt::prepare(lock->raw(), std::string("SELECT ") + kAttachmentColumns + " FROM attachments WHERE id = ?1");
  if (!st) return util::err(st.error());
  st->bind_text(1, attachment_id);
  return internal::first_row<AttachmentDto>(*st, map_attachment_row);
}

}  // namespace mail_v2::db
