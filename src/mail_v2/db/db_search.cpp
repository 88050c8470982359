// Message search: the query language, the full-text match expression and the
// ranked search over messages (local drafts are not messages and never appear).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include <glib.h>

#include "mail_v2/db/internal.hpp"
#include "mail_v2/db/message_views.hpp"
#include "mail_v2/db/word_lists.hpp"
#include "util/clock.hpp"
#include "util/utf8.hpp"

namespace mail_v2::db {

using internal::R;
using internal::Stmt;

namespace {

// Stage clocks of a search, for measuring: with PM_SEARCH_STAGE_CLOCKS set in
// the environment, each search prints to stderr the milliseconds from its
// start at which each stage ended (the stages its path went through, in
// order), and each connection of a shared read when it ran out of work. Off,
// a stage costs one test of a flag.
class StageClock {
 public:
  static bool on() {
    static const bool v = std::getenv("PM_SEARCH_STAGE_CLOCKS") != nullptr;
    return v;
  }
  StageClock() : start_(std::chrono::steady_clock::now()) {}
  ~StageClock() {
    if (marks_.empty()) return;
    std::string line = "stages:";
    for (const auto& [name, ms] : marks_) line += " " + std::string(name) + "=" + std::to_string(ms).substr(0, 6);
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  void mark(const char* name) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    std::lock_guard<std::mutex> g(mu_);
    marks_.emplace_back(name, ms);
  }
  // The clock of the search under way on this thread (none when off).
  static StageClock*& current() {
    thread_local StageClock* c = nullptr;
    return c;
  }

 private:
  std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
  std::vector<std::pair<const char*, double>> marks_;
};

void stage(const char* name) {
  if (StageClock* c = StageClock::current()) c->mark(name);
}

// Splits at every run of Unicode white space; no empty token.
std::vector<std::u32string> tokenize(const std::u32string& q) {
  std::vector<std::u32string> out;
  std::u32string cur;
  for (char32_t c : q) {
    if (util::is_unicode_whitespace(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::u32string ascii_lower32(const std::u32string& s) {
  std::u32string out(s);
  for (auto& c : out)
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
  return out;
}

bool starts_with(const std::u32string& s, std::u32string_view prefix) {
  return s.size() >= prefix.size() && std::u32string_view(s).substr(0, prefix.size()) == prefix;
}

// The rest after an operator prefix with its leading and trailing '"' removed.
std::string operator_value(const std::u32string& lower, std::size_t prefix_len) {
  std::u32string_view v(lower);
  v.remove_prefix(prefix_len);
  while (!v.empty() && v.front() == U'"') v.remove_prefix(1);
  while (!v.empty() && v.back() == U'"') v.remove_suffix(1);
  return util::encode_utf8(v);
}

// Reads up to max_digits ASCII digits (at least one) starting at i.
std::optional<unsigned> read_number(std::u32string_view s, std::size_t& i, std::size_t max_digits) {
  std::size_t start = i;
  unsigned v = 0;
  while (i < s.size() && i - start < max_digits && s[i] >= U'0' && s[i] <= U'9') {
    v = v * 10 + static_cast<unsigned>(s[i] - U'0');
    ++i;
  }
  if (i == start) return std::nullopt;
  return v;
}

// A "%Y-%m-%d" date (year of 1 to 4 digits, month and day of 1 or 2) as the
// Unix time of its 00:00:00 UTC; none for anything else or an impossible day.
std::optional<std::int64_t> parse_day(std::u32string_view s) {
  std::size_t i = 0;
  auto y = read_number(s, i, 4);
  if (!y || i >= s.size() || s[i] != U'-') return std::nullopt;
  ++i;
  auto m = read_number(s, i, 2);
  if (!m || i >= s.size() || s[i] != U'-') return std::nullopt;
  ++i;
  auto d = read_number(s, i, 2);
  if (!d || i != s.size()) return std::nullopt;
  if (*m < 1 || *m > 12 || *d < 1) return std::nullopt;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  const unsigned max_day = *m == 2 && leap ? 29 : kDays[*m - 1];
  if (*d > max_day) return std::nullopt;
  return util::days_from_civil(*y, *m, *d) * 86400;
}

std::u32string_view trim32(std::u32string_view s) {
  while (!s.empty() && util::is_unicode_whitespace(s.front())) s.remove_prefix(1);
  while (!s.empty() && util::is_unicode_whitespace(s.back())) s.remove_suffix(1);
  return s;
}

std::u32string decode_lossy(std::string_view s) {
  if (auto d = util::decode_utf8(s)) return std::move(*d);
  return util::decode_utf8(util::to_valid_utf8(s)).value_or(std::u32string());
}

// SQL pm_casefold(text): the Unicode case-folded form (NULL stays NULL).
void casefold_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int n = sqlite3_value_bytes(argv[0]);
  const std::string folded = casefold(std::string_view(text != nullptr ? text : "", static_cast<std::size_t>(n)));
  sqlite3_result_text64(ctx, folded.data(), folded.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

std::string casefold(std::string_view s) {
  const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return util::ascii_lower(s);
  const std::string valid = util::to_valid_utf8(s);
  gchar* folded = g_utf8_casefold(valid.data(), static_cast<gssize>(valid.size()));
  std::string out = folded != nullptr ? std::string(folded) : valid;
  g_free(folded);
  return out;
}

ParsedSearchQuery parse_search_query(std::string_view query) {
  ParsedSearchQuery q;
  for (const auto& token : tokenize(decode_lossy(query))) {
    const std::u32string lower = ascii_lower32(token);
    if (starts_with(lower, U"from:")) {
      if (auto v = operator_value(lower, 5); !v.empty()) q.from = std::move(v);
    } else if (starts_with(lower, U"to:")) {
      if (auto v = operator_value(lower, 3); !v.empty()) q.to = std::move(v);
    } else if (lower == U"is:read") {
      q.unread = false;
    } else if (lower == U"is:unread") {
      q.unread = true;
    } else if (lower == U"is:pinned") {
      q.pinned = true;
    } else if (lower == U"is:starred") {
      q.starred = true;
    } else if (lower == U"has:attachment" || lower == U"has:attachments") {
      q.has_attachments = true;
    } else if (starts_with(lower, U"after:")) {
      if (auto day = parse_day(std::u32string_view(lower).substr(6))) q.after = *day;
    } else if (starts_with(lower, U"before:")) {
      if (auto day = parse_day(std::u32string_view(lower).substr(7))) q.before = *day + 86399;
    } else {
      std::u32string term;
      for (char32_t c : token)
        if (c != U'"' && !util::is_control(c)) term.push_back(c);
      if (!term.empty()) q.terms.push_back(util::encode_utf8(term));
    }
  }
  return q;
}

namespace {

// Each usable term as a quoted prefix phrase, "term"*, in the terms' order.
std::vector<std::string> fts5_phrases(const std::vector<std::string>& terms) {
  std::vector<std::string> out;
  for (const auto& t : terms) {
    std::u32string term;
    for (char32_t c : decode_lossy(t))
      if (c != U'"') term.push_back(c);
    auto trimmed = trim32(term);
    if (trimmed.empty()) continue;
    out.push_back('"' + util::encode_utf8(trimmed) + "\"*");
  }
  return out;
}

}  // namespace

std::optional<std::string> build_fts5_match_expr(const std::vector<std::string>& terms) {
  std::string expr;
  for (const auto& phrase : fts5_phrases(terms)) {
    if (!expr.empty()) expr += " AND ";
    expr += phrase;
  }
  if (expr.empty()) return std::nullopt;
  return expr;
}

namespace {

// The conditions of a search other than the full-text match, in their fixed
// order, with every value a numbered parameter: texts first, then integers. The
// next free number (`key_param`) is left for the statement that uses them: the
// rowid of one message, or a folder id. The SQL text only ever holds fixed
// fragments, so nothing typed in the query can change a statement.
struct Conditions {
  std::string where;                // "cond AND cond AND " (or empty)
  std::vector<std::string> texts;   // ?1 ...
  std::vector<std::int64_t> ints;   // after the texts
  int key_param = 0;

  std::string key() const { return "?" + std::to_string(key_param); }
  void bind(Stmt& st) const {
    int i = 0;
    for (const auto& t : texts) st.bind_text(++i, t);
    for (auto v : ints) st.bind_int(++i, v);
  }
};

// The LIKE pattern of a from: or to: value: folded, between two "%". A "%" or
// "_" typed in the value keeps its LIKE meaning.
std::string like_pattern(std::string_view value) { return "%" + casefold(value) + "%"; }

Conditions build_conditions(const ParsedSearchQuery& q, const std::optional<std::string>& account_id,
                            const std::optional<std::string>& folder_id, std::string_view filter) {
  Conditions c;
  std::vector<std::string> conds;
  auto text_param = [&](std::string v) {
    c.texts.push_back(std::move(v));
    return "?" + std::to_string(c.texts.size());
  };
  // The unary plus keeps the planner off the account index, which is ordered
  // over every folder of the account and would make per-folder reads scan it.
  if (account_id) conds.push_back("+m.account_id = " + text_param(*account_id));
  if (folder_id) conds.push_back("m.folder_id = " + text_param(*folder_id));
  // from: and to: compare case-folded forms on both sides: LIKE alone folds
  // ASCII letters only, so "from:élodie" would miss "Élodie".
  if (q.from) {
    const std::string pattern = like_pattern(*q.from);
    const std::string a = text_param(pattern);
    const std::string b = text_param(pattern);
    conds.push_back("(pm_casefold(m.from_email) LIKE " + a + " OR pm_casefold(m.from_name) LIKE " + b + ")");
  }
  if (q.to) conds.push_back("pm_casefold(m.to_text) LIKE " + text_param(like_pattern(*q.to)));
  if (q.has_attachments || filter == "attachments") conds.push_back("m.has_attachments = 1");
  if (q.unread) {
    conds.push_back(*q.unread ? "m.is_unread = 1" : "m.is_unread = 0");
  } else if (filter == "unread") {
    conds.push_back("m.is_unread = 1");
  }
  if (q.starred.value_or(false) || filter == "starred") conds.push_back("m.is_starred = 1");
  if (q.pinned.value_or(false)) conds.push_back("m.is_pinned = 1");
  int next = static_cast<int>(c.texts.size());
  if (q.after) {
    conds.push_back("m.received_at >= ?" + std::to_string(++next));
    c.ints.push_back(*q.after);
  }
  if (q.before) {
    conds.push_back("m.received_at <= ?" + std::to_string(++next));
    c.ints.push_back(*q.before);
  }
  c.key_param = ++next;
  for (const auto& cond : conds) c.where += cond + " AND ";
  return c;
}

// Applies the conditions (and the join to folders) to a batch of messages in
// one statement, so that looking at many candidates costs one seek per row and
// no statement per row. Only the rows are read, not their summaries.
class BatchFilter {
 public:
  static R<BatchFilter> prepare(sqlite3* db, const Conditions& c) {
    auto st = Stmt::prepare(db, "SELECT m.rowid FROM messages m JOIN folders f ON f.id = m.folder_id WHERE " + c.where +
                                    "m.rowid IN (SELECT value FROM json_each(" + c.key() + "))");
    if (!st) return util::err(st.error());
    c.bind(*st);
    return BatchFilter(std::move(*st), c.key_param);
  }

  // The rowids of the batch that pass.
  R<std::unordered_set<std::int64_t>> passing(const std::vector<std::int64_t>& rowids) {
    std::string list = "[";
    for (std::size_t i = 0; i < rowids.size(); ++i) {
      if (i) list += ',';
      list += std::to_string(rowids[i]);
    }
    list += ']';
    st_.reset();
    st_.bind_text(key_param_, list);
    std::unordered_set<std::int64_t> out;
    for (;;) {
      auto row = st_.step();
      if (!row) return util::err(std::move(row).error());
      if (!*row) break;
      out.insert(st_.int64(0));
      if (!st_.ok()) return util::err(st_.error());
    }
    st_.reset();
    return out;
  }

 private:
  BatchFilter(Stmt st, int key_param) : st_(std::move(st)), key_param_(key_param) {}
  Stmt st_;
  int key_param_;
};

// The summaries of the chosen messages, in the given order.
R<std::vector<MessageSummaryDto>> read_summaries(sqlite3* db, const std::vector<std::int64_t>& rowids) {
  auto st = Stmt::prepare(db, std::string("SELECT ") + kSummaryColumns +
                                  " FROM messages m JOIN folders f ON f.id = m.folder_id WHERE m.rowid = ?1");
  if (!st) return util::err(st.error());
  std::vector<MessageSummaryDto> out;
  out.reserve(rowids.size());
  for (auto rowid : rowids) {
    st->reset();
    st->bind_int(1, rowid);
    auto row = internal::first_row<MessageSummaryDto>(*st, map_message_summary_row);
    if (!row) return util::err(std::move(row).error());
    if (*row) out.push_back(std::move(**row));
  }
  return out;
}

// Candidates are filtered in batches. The first one is a page; each next one is
// sized from the share of candidates that passed so far, so a filter that
// passes most rows costs about one page of checks and a selective one a few
// statements, without checking many more rows than the page needs.
class BatchSizer {
 public:
  explicit BatchSizer(std::size_t limit) : limit_(limit), next_(limit) {}
  std::size_t next() const { return next_; }
  void record(std::size_t checked, std::size_t passed, std::size_t still_needed) {
    checked_ += checked;
    passed_ += passed;
    if (passed_ == 0) {
      next_ = std::min(next_ * 4, kMax);
    } else {
      // A quarter more than the rate so far predicts.
      const std::size_t predicted = still_needed * checked_ / passed_;
      next_ = std::clamp(predicted + predicted / 4, std::min<std::size_t>(limit_, 64), kMax);
    }
  }

 private:
  static constexpr std::size_t kMax = 4096;
  std::size_t limit_, next_, checked_ = 0, passed_ = 0;
};

// The messages a from: or to: value can match, found without reading them:
// the distinct senders (address and name) or To texts of the store whose
// folded form contains the value, with how many messages carry each. A
// message passes from: exactly when its sender is among these keys, so the
// keys' messages, read through the sender or recipient index, are all the
// candidates.
struct AddressKeys {
  bool sender = true;                                      // else To texts
  std::vector<std::pair<std::string, std::string>> keys;   // (address, name) or (To text, "")
  std::int64_t messages = 0;                               // carried by the keys
  std::int64_t store_messages = 0;                         // carried by every key of the table
};

R<AddressKeys> address_keys(sqlite3* db, bool sender, std::string_view value) {
  auto st = Stmt::prepare(db, sender ? "SELECT from_email, from_name, message_count, "
                                       "pm_casefold(from_email) LIKE ?1 OR pm_casefold(from_name) LIKE ?1 "
                                       "FROM search_senders"
                                     : "SELECT to_text, '', message_count, pm_casefold(to_text) LIKE ?1 "
                                       "FROM search_recipients");
  if (!st) return util::err(st.error());
  st->bind_text(1, like_pattern(value));
  AddressKeys out;
  out.sender = sender;
  for (;;) {
    auto row = st->step();
    if (!row) return util::err(std::move(row).error());
    if (!*row) break;
    const std::int64_t count = st->int64(2);
    out.store_messages += count;
    if (st->int64(3) != 0) {
      out.keys.emplace_back(st->text(0), st->text(1));
      out.messages += count;
    }
    if (!st->ok()) return util::err(st->error());
  }
  return out;
}

// The keys to read candidates from when the query has from: or to: (the side
// with fewer messages when it has both), or none.
R<std::optional<AddressKeys>> choose_address_keys(sqlite3* db, const ParsedSearchQuery& q) {
  std::optional<AddressKeys> best;
  for (bool sender : {true, false}) {
    const auto& value = sender ? q.from : q.to;
    if (!value) continue;
    auto keys = address_keys(db, sender, *value);
    if (!keys) return util::err(std::move(keys).error());
    if (!best || keys->messages < best->messages) best = std::move(*keys);
  }
  return best;
}

// The rowids of the keys' messages (index reads only), sorted.
R<std::vector<std::int64_t>> address_rowids(sqlite3* db, const AddressKeys& a) {
  auto st = Stmt::prepare(db, a.sender ? "SELECT rowid FROM messages WHERE from_email = ?1 AND from_name = ?2"
                                       : "SELECT rowid FROM messages WHERE to_text = ?1");
  if (!st) return util::err(st.error());
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(a.messages));
  for (const auto& [first, second] : a.keys) {
    st->reset();
    st->bind_text(1, first);
    if (a.sender) st->bind_text(2, second);
    for (;;) {
      auto row = st->step();
      if (!row) return util::err(std::move(row).error());
      if (!*row) break;
      out.push_back(st->int64(0));
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Progress handler of a search's connection: a non-zero answer makes SQLite
// stop the running statement with SQLITE_INTERRUPT.
int abandon_check(void* flag) {
  return static_cast<const std::atomic<bool>*>(flag)->load(std::memory_order_relaxed) ? 1 : 0;
}

// SQLite virtual-machine steps between two checks. Steps are uneven: while
// FTS5 merges the doclists of every term a short prefix starts (one step of the
// outer statement), only its reads of the index count, and 1,000 of them took
// about 60 ms at 100k messages, 100 about 5 ms. A check costs an atomic read.
constexpr int kAbandonCheckSteps = 50;

// Plans on the sender and recipient keys: used when the keys' messages are at
// most one in kAddressShare of the store (so that the checks of other plans
// would mostly fail), and, without free terms, when there are at most
// kMaxAddressReads keys to read and merge.
constexpr std::int64_t kAddressShare = 4;
constexpr std::size_t kMaxAddressReads = 1000;

struct Hit {
  double score;  // bm25: lower is a better match
  std::int64_t rowid;
};

// What the ranking needs of one phrase, gathered by the auxiliary function
// pm_rank_parts in one pass over the phrase's own matches: how many rows hold
// the phrase (bm25's document frequency), and for the rows that can still be
// hits, how often the phrase occurs in the row (over all columns); plus the
// table's row and token counts. The hits' sizes in tokens are read afterwards
// (hit_sizes).
//
// A search of several phrases runs one pass per phrase instead of FTS5's AND
// of them: bm25 needs every phrase's row count anyway, which FTS5 would get
// with a full query of each phrase beside the AND, so the passes give the
// counts and, intersected, the hits, and each phrase's index is read once
// instead of twice. Each pass records only the rows the passes before it
// recorded (and the candidates, when the search has them), so the last pass
// records exactly the hits. The score is computed afterwards with FTS5's own
// formula and constants (rank_scores), so it is the same value bm25() gives.
struct PhrasePass {
  const std::vector<std::int64_t>* keep = nullptr;  // sorted; only these rows are recorded (all when null)
  bool started = false;
  sqlite3_int64 table_rows = 0;    // rows of the table
  sqlite3_int64 table_tokens = 0;  // tokens of every column of every row
  sqlite3_int64 rows = 0;          // rows holding the phrase
  int columns = 0;                 // columns of the table
  std::vector<std::int64_t> rowids;
  std::vector<int> freqs;  // occurrences of the phrase in each recorded row
};

constexpr const char* kPhrasePassType = "pm-phrase-pass";

// Reads the table's counts into the pass on its first row.
int start_pass(const Fts5ExtensionApi* api, Fts5Context* fts, PhrasePass& pass) {
  if (pass.started) return SQLITE_OK;
  pass.started = true;
  pass.columns = api->xColumnCount(fts);
  int rc = api->xRowCount(fts, &pass.table_rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &pass.table_tokens);
  return rc;
}

// pm_rank_parts(messages_fts, pass): adds the row to the collector bound by
// pointer; answers NULL. The match must be one phrase.
void rank_parts_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n_val,
                         sqlite3_value** args) {
  auto* pass = n_val == 1 ? static_cast<PhrasePass*>(sqlite3_value_pointer(args[0], kPhrasePassType)) : nullptr;
  if (pass == nullptr || api->xPhraseCount(fts) != 1) {
    sqlite3_result_error(ctx, "pm_rank_parts: no collector or not one phrase", -1);
    return;
  }
  int rc = start_pass(api, fts, *pass);
  ++pass->rows;
  const std::int64_t rowid = api->xRowid(fts);
  if (rc == SQLITE_OK && (pass->keep == nullptr || std::binary_search(pass->keep->begin(), pass->keep->end(), rowid))) {
    // With one phrase in the match, every instance is one of that phrase.
    int inst = 0;
    rc = api->xInstCount(fts, &inst);
    if (rc == SQLITE_OK) {
      pass->rowids.push_back(rowid);
      pass->freqs.push_back(inst);
    }
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_result_null(ctx);
}

// Sorts a pass's recorded rows by rowid (FTS5 yields them in that order
// already, so this is a check), keeping each row's parts beside it.
void sort_by_rowid(PhrasePass& p) {
  if (std::is_sorted(p.rowids.begin(), p.rowids.end())) return;
  std::vector<std::size_t> order(p.rowids.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return p.rowids[a] < p.rowids[b]; });
  PhrasePass sorted;
  for (auto i : order) {
    sorted.rowids.push_back(p.rowids[i]);
    sorted.freqs.push_back(p.freqs[i]);
  }
  p.rowids = std::move(sorted.rowids);
  p.freqs = std::move(sorted.freqs);
}

// The size in tokens (all columns) of a row as FTS5's xColumnSize(-1) gives
// it, from the row's entry in the document-size table: a blob of one varint per
// column, summed. `columns` varints are read when it is known (0 or more),
// otherwise every varint of the blob; `read` gets how many. None when the blob
// is malformed (a varint running past its end, or bytes left over).
std::optional<int> docsize_total(const unsigned char* blob, int n, int columns, int* read) {
  int at = 0;
  int count = 0;
  std::int64_t total = 0;
  while (columns >= 0 ? count < columns : at < n) {
    // SQLite's varint: 7 bits a byte, high bit set on all but the last.
    std::uint64_t v = 0;
    int len = 0;
    for (;;) {
      if (at >= n || len == 9) return std::nullopt;
      const unsigned char byte = blob[at++];
      ++len;
      if (len == 9) {
        v = (v << 8) | byte;
        break;
      }
      v = (v << 7) | (byte & 0x7f);
      if ((byte & 0x80) == 0) break;
    }
    total += static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    ++count;
  }
  if (at != n) return std::nullopt;
  if (read != nullptr) *read = count;
  return static_cast<int>(total);
}

// Per-row arrays over the table's rowid range (the walk by words' counters,
// one set per connection of the search, and the size walk's), kept from one
// search to the next instead of taken from the system anew: at 100,000
// messages a one-letter prefix filled some 2 MB of them at every search, whose
// fresh pages the system faulted in one by one (about 5 ms of its 60). A
// search takes zeroed arrays of the range's length, reusing kept ones, and
// gives them back at its end; two searches at once each take their own (a
// second one finding none kept makes new ones). At most kKept arrays of each
// type are kept, and none longer than kMaxRows (4 MB of counters), so what
// stays is bounded whatever the store.
template <class T>
class KeptArrays {
 public:
  static constexpr std::size_t kKept = 6;
  static constexpr std::size_t kMaxRows = std::size_t{1} << 20;

  static std::vector<T> take(std::size_t n) {
    std::vector<T> v;
    {
      auto& p = pool();
      std::lock_guard<std::mutex> g(p.mu);
      // The smallest kept array that holds n, else the largest.
      auto best = p.kept.end();
      for (auto it = p.kept.begin(); it != p.kept.end(); ++it) {
        if (best == p.kept.end()) {
          best = it;
          continue;
        }
        const bool fits = it->capacity() >= n, best_fits = best->capacity() >= n;
        if (fits != best_fits ? fits : (fits ? it->capacity() < best->capacity() : it->capacity() > best->capacity()))
          best = it;
      }
      if (best != p.kept.end()) {
        v = std::move(*best);
        p.kept.erase(best);
      }
    }
    v.assign(n, T{});
    return v;
  }

  static void give(std::vector<T>&& v) {
    if (v.capacity() == 0 || v.capacity() > kMaxRows) return;
    auto& p = pool();
    std::lock_guard<std::mutex> g(p.mu);
    if (p.kept.size() < kKept) p.kept.push_back(std::move(v));
  }

 private:
  struct Pool {
    std::mutex mu;
    std::vector<std::vector<T>> kept;
  };
  static Pool& pool() {
    static Pool p;
    return p;
  }
};

// The sizes of the rows of a rowid range, read from the document-size table in
// chunks by connections that have nothing else to do while a search's passes
// run, so that the hits' sizes are mostly known when the passes end. A chunk
// is walked on one connection; `stop` ends the walk at its next row when the
// hits turn out few enough to be sought one by one sooner than the walk ends.
struct SizeWalk {
  static constexpr std::int64_t kChunkRows = 4096;
  std::int64_t first = 0;            // rowid of slot 0
  std::vector<std::int32_t> total;   // size of each row read
  std::vector<std::uint8_t> varints; // varints of its entry (0: not read)
  std::size_t chunks = 0;
  std::atomic<std::size_t> next_chunk{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> malformed{false};

  SizeWalk(std::int64_t first_rowid, std::int64_t last_rowid)
      : first(first_rowid),
        total(KeptArrays<std::int32_t>::take(static_cast<std::size_t>(last_rowid - first_rowid + 1))),
        varints(KeptArrays<std::uint8_t>::take(total.size())),
        chunks((total.size() + kChunkRows - 1) / kChunkRows) {}
  SizeWalk(const SizeWalk&) = delete;
  SizeWalk& operator=(const SizeWalk&) = delete;
  ~SizeWalk() {
    KeptArrays<std::int32_t>::give(std::move(total));
    KeptArrays<std::uint8_t>::give(std::move(varints));
  }
  // Whether waiting for the walk to end costs more than seeking `hits` rows
  // on one connection (a seek costs about eight steps of the walk, and the
  // walk's rows are shared by `walkers` connections).
  bool not_worth_waiting(std::size_t hits, std::size_t walkers) const {
    return 8 * hits * walkers < total.size();
  }
};

// Walks chunks of the size walk on conn until none is left or it is stopped.
R<void> walk_sizes(sqlite3* conn, SizeWalk& walk) {
  if (walk.next_chunk.load(std::memory_order_relaxed) >= walk.chunks) return util::ok_void;
  auto st = Stmt::prepare(conn, "SELECT id, sz FROM messages_fts_docsize WHERE id BETWEEN ?1 AND ?2");
  if (!st) return util::err(st.error());
  for (std::size_t c; !walk.stop.load(std::memory_order_relaxed) &&
                      (c = walk.next_chunk.fetch_add(1, std::memory_order_relaxed)) < walk.chunks;) {
    const std::int64_t lo = walk.first + static_cast<std::int64_t>(c) * SizeWalk::kChunkRows;
    st->reset();
    st->bind_int(1, lo);
    st->bind_int(2, std::min<std::int64_t>(lo + SizeWalk::kChunkRows - 1,
                                           walk.first + static_cast<std::int64_t>(walk.total.size()) - 1));
    while (!walk.stop.load(std::memory_order_relaxed)) {
      auto row = st->step();
      if (!row) return util::err(std::move(row).error());
      if (!*row) break;
      const auto slot = static_cast<std::size_t>(st->int64(0) - walk.first);
      int read = 0;
      const auto size =
          docsize_total(static_cast<const unsigned char*>(sqlite3_column_blob(st->raw(), 1)),
                        sqlite3_column_bytes(st->raw(), 1), -1, &read);
      // A malformed entry is left unread here: seeking it reports it.
      if (!size || read == 0 || read > 255) continue;
      walk.total[slot] = *size;
      walk.varints[slot] = static_cast<std::uint8_t>(read);
    }
  }
  st->reset();
  return util::ok_void;
}

// The size in tokens (all columns) of each row of `rowids` (sorted), as FTS5's
// xColumnSize(-1) gives it (docsize_total). xColumnSize reads the
// document-size table with a statement run anew for every row, which cost as
// much as the match itself for a broad term; here the sizes a walk already read
// are taken from it, and one statement reads the others: walking the table over
// their range when they are dense in it, seeking each otherwise. A missing or
// malformed entry is the corruption FTS5 would report.
// Sizes read before a search's hits are known: by a size walk of the search,
// or kept with the vocabulary (WordLists::Vocabulary::sizes).
struct KnownSizes {
  std::int64_t first = 0;                   // rowid of slot 0
  const std::int32_t* total = nullptr;      // size of each row read
  const std::uint8_t* varints = nullptr;    // varints of its entry (0: not read)
  std::size_t slots = 0;

  static KnownSizes of(const SizeWalk& w) { return {w.first, w.total.data(), w.varints.data(), w.total.size()}; }
  static KnownSizes of(const internal::WordLists::Vocabulary& v) {
    return {v.first_rowid, v.sizes.data(), v.size_varints.data(), v.sizes.size()};
  }
};

R<void> hit_sizes(sqlite3* db, const std::vector<std::int64_t>& rowids, int columns, const KnownSizes* known,
                  std::vector<int>& sizes) {
  sizes.assign(rowids.size(), 0);
  const auto corrupt = [] { return util::err(std::string(sqlite3_errstr(SQLITE_CORRUPT_VTAB))); };
  // The hits (their indexes in rowids) whose size the walk did not read.
  std::vector<std::size_t> missing;
  for (std::size_t h = 0; h < rowids.size(); ++h) {
    const std::int64_t slot = known != nullptr ? rowids[h] - known->first : -1;
    if (slot >= 0 && static_cast<std::uint64_t>(slot) < known->slots &&
        known->varints[static_cast<std::size_t>(slot)] != 0) {
      if (known->varints[static_cast<std::size_t>(slot)] != columns) return corrupt();
      sizes[h] = known->total[static_cast<std::size_t>(slot)];
    } else {
      missing.push_back(h);
    }
  }
  if (missing.empty()) return util::ok_void;
  const std::int64_t first = rowids[missing.front()], last = rowids[missing.back()];
  // A step of the walk costs about an eighth of a seek (instructions counted
  // at 100k messages: some 500 against 4,000).
  const bool walk = static_cast<std::uint64_t>(last - first) / 8 <= missing.size();
  auto st = Stmt::prepare(db, walk ? "SELECT id, sz FROM messages_fts_docsize WHERE id BETWEEN ?1 AND ?2 ORDER BY id"
                                   : "SELECT id, sz FROM messages_fts_docsize WHERE id = ?1");
  if (!st) return util::err(st.error());
  // Sets the size of hit h from the row the statement stands on; false when malformed.
  const auto add = [&](Stmt& row, std::size_t h) {
    const auto size = docsize_total(static_cast<const unsigned char*>(sqlite3_column_blob(row.raw(), 1)),
                                    sqlite3_column_bytes(row.raw(), 1), columns, nullptr);
    if (!size) return false;
    sizes[h] = *size;
    return true;
  };
  if (walk) {
    st->bind_int(1, first);
    st->bind_int(2, last);
    std::size_t k = 0;
    while (k < missing.size()) {
      auto row = st->step();
      if (!row) return util::err(std::move(row).error());
      if (!*row) break;
      const std::int64_t id = st->int64(0);
      if (id < rowids[missing[k]]) continue;
      if (id > rowids[missing[k]] || !add(*st, missing[k])) return corrupt();
      ++k;
    }
    if (k != missing.size()) return corrupt();
  } else {
    for (auto h : missing) {
      st->reset();
      st->bind_int(1, rowids[h]);
      auto row = st->step();
      if (!row) return util::err(std::move(row).error());
      if (!*row || !add(*st, h)) return corrupt();
    }
  }
  return util::ok_void;
}

// The bm25 score of every hit (the rows the last pass recorded), as FTS5's
// bm25() with its default weights (1 for every column) computes it, operation
// for operation, so the doubles are equal: k1 = 1.2, b = 0.75, IDF = log((N -
// n + 0.5) / (n + 0.5)) floored at 1e-6, the sum over the phrases in their
// order, negated.
void rank_scores(const std::vector<PhrasePass>& passes, const std::vector<int>& sizes, std::vector<Hit>& hits) {
  hits.clear();
  const PhrasePass& last = passes.back();
  const std::size_t n = last.rowids.size();
  if (n == 0) return;
  const double k1 = 1.2;
  const double b = 0.75;
  const double avgdl = static_cast<double>(last.table_tokens) / static_cast<double>(last.table_rows);
  std::vector<double> idf(passes.size());
  for (std::size_t i = 0; i < idf.size(); ++i) {
    const sqlite3_int64 hit_rows = passes[i].rows;
    double v = std::log((last.table_rows - hit_rows + 0.5) / (hit_rows + 0.5));
    if (v <= 0.0) v = 1e-6;
    idf[i] = v;
  }
  // Each earlier pass recorded a superset of the hits, in rowid order: one
  // cursor per pass finds each hit's occurrences there.
  std::vector<std::size_t> at(passes.size(), 0);
  std::vector<double> freq(passes.size());
  hits.reserve(n);
  for (std::size_t h = 0; h < n; ++h) {
    const std::int64_t rowid = last.rowids[h];
    for (std::size_t i = 0; i < passes.size(); ++i) {
      const auto& ids = passes[i].rowids;
      while (at[i] < ids.size() && ids[at[i]] < rowid) ++at[i];
      freq[i] = at[i] < ids.size() && ids[at[i]] == rowid ? static_cast<double>(passes[i].freqs[at[i]]) : 0.0;
    }
    const double size = static_cast<double>(sizes[h]);
    double score = 0.0;
    for (std::size_t i = 0; i < idf.size(); ++i)
      score += idf[i] * ((freq[i] * (k1 + 1.0)) / (freq[i] + k1 * (1 - b + b * size / avgdl)));
    hits.push_back(Hit{-1.0 * score, rowid});
  }
}

// The large arrays of a ranked search (each pass's rows and occurrences, the
// hits' sizes, the scored hits), kept from one search to the next instead of
// taken from the system anew: a broad prefix fills megabytes of them (`p` at
// 100,000 messages 100,000 hits, 1.6 MB of scored hits alone), whose fresh
// pages the system faulted in one by one at every search (some 9 ms of the
// 80 of `p` at 100,000 messages). One set is kept for the whole process, the
// arrays emptied; a search that finds it taken (another search under way)
// makes its own, and a set grown past kMaxKeptRows rows is let go.
struct RankBuffers {
  std::vector<std::vector<std::int64_t>> rowids;  // a pass's rows, by pass
  std::vector<std::vector<int>> freqs;            // a pass's occurrences, by pass
  std::vector<int> sizes;
  std::vector<Hit> hits;

  static constexpr std::size_t kMaxKeptRows = std::size_t{1} << 21;
  static RankBuffers take();
  static void give(RankBuffers b);
};

struct RankBufferPool {
  std::mutex mu;
  RankBuffers kept;
  static RankBufferPool& get() {
    static RankBufferPool p;
    return p;
  }
};

RankBuffers RankBuffers::take() {
  auto& pool = RankBufferPool::get();
  std::lock_guard<std::mutex> g(pool.mu);
  RankBuffers out = std::move(pool.kept);
  pool.kept = RankBuffers{};
  return out;
}

void RankBuffers::give(RankBuffers b) {
  bool small = b.sizes.capacity() <= kMaxKeptRows && b.hits.capacity() <= kMaxKeptRows;
  for (const auto& v : b.rowids) small = small && v.capacity() <= kMaxKeptRows;
  for (const auto& v : b.freqs) small = small && v.capacity() <= kMaxKeptRows;
  if (!small) return;
  auto& pool = RankBufferPool::get();
  std::lock_guard<std::mutex> g(pool.mu);
  pool.kept = std::move(b);
}

// The table's tokenizer, as its tokenize option names it: the texts of a search
// are cut and folded as the index was.
constexpr const char* kTokenizerName = "unicode61";
constexpr const char* kTokenizerArgs[] = {"remove_diacritics", "2", "tokenchars", "-_@."};

}  // namespace

namespace internal {

fts5_api* fts5_of(sqlite3* db) {
  fts5_api* fts5 = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(st, 1, static_cast<void*>(&fts5), "fts5_api_ptr", nullptr);
    (void)sqlite3_step(st);
  }
  sqlite3_finalize(st);
  return fts5 != nullptr && fts5->iVersion >= 2 ? fts5 : nullptr;
}

}  // namespace internal

using internal::fts5_of;

namespace {

// An instance of the table's tokenizer, to cut a text as a MATCH query does.
class QueryTokenizer {
 public:
  static std::unique_ptr<QueryTokenizer> open(sqlite3* db) {
    fts5_api* fts5 = fts5_of(db);
    if (fts5 == nullptr) return nullptr;
    void* user = nullptr;
    fts5_tokenizer methods{};
    if (fts5->xFindTokenizer(fts5, kTokenizerName, &user, &methods) != SQLITE_OK) return nullptr;
    Fts5Tokenizer* tok = nullptr;
    if (methods.xCreate(user, const_cast<const char**>(kTokenizerArgs),
                        static_cast<int>(std::size(kTokenizerArgs)), &tok) != SQLITE_OK)
      return nullptr;
    return std::unique_ptr<QueryTokenizer>(new QueryTokenizer(methods, tok));
  }
  QueryTokenizer(const QueryTokenizer&) = delete;
  QueryTokenizer& operator=(const QueryTokenizer&) = delete;
  ~QueryTokenizer() {
    if (tok_ != nullptr) methods_.xDelete(tok_);
  }

  // Whether an index word can be queried as an exact term: it must cut back
  // to itself (a word holding a quote cannot be written as a term).
  bool reads_back(const std::string& word) {
    if (word.find('"') != std::string::npos) return false;
    auto again = single_token(word);
    return again && *again == word;
  }

  // The one token of `text` as a prefix query cuts it; none when it holds no
  // token or several.
  std::optional<std::string> single_token(std::string_view text) {
    struct Tokens {
      int count = 0;
      std::string first;
    } tokens;
    const auto add = [](void* ctx, int flags, const char* token, int n, int, int) -> int {
      auto* t = static_cast<Tokens*>(ctx);
      // A token at the place of the one before (a synonym) is not one the
      // index walk below could match alone.
      if ((flags & FTS5_TOKEN_COLOCATED) != 0 || ++t->count > 1) return SQLITE_DONE;
      t->first.assign(token, static_cast<std::size_t>(n));
      return SQLITE_OK;
    };
    const int rc = methods_.xTokenize(tok_, &tokens, FTS5_TOKENIZE_QUERY | FTS5_TOKENIZE_PREFIX, text.data(),
                                      static_cast<int>(text.size()), add);
    if ((rc != SQLITE_OK && rc != SQLITE_DONE) || tokens.count != 1) return std::nullopt;
    return std::move(tokens.first);
  }

 private:
  QueryTokenizer(fts5_tokenizer methods, Fts5Tokenizer* tok) : methods_(methods), tok_(tok) {}
  fts5_tokenizer methods_;
  Fts5Tokenizer* tok_;
};

// What a prefix phrase's rows hold, gathered one indexed word at a time (see
// prefix_pass_by_words): for each row of the table's rowid range, whether a
// word of the prefix is in it and how often the prefix's words occur in it.
struct WordCounts {
  std::int64_t base = 0;          // rowid of slot 0
  std::vector<std::int32_t> inst; // occurrences per row
  std::vector<std::uint8_t> seen; // a word of the prefix is in the row
  bool out_of_range = false;
  PhrasePass* pass = nullptr;     // receives the table's counts
  // Whether the positions are counted on the bytes of the position list
  // (count_positions): unknown until a row of several positions has been
  // counted both ways, then kept for the rest of the counts.
  enum class ByteCount : std::uint8_t { unchecked, agrees, differs } byte_count = ByteCount::unchecked;
  // Rows walked by pm_word_rows, and what tells it to stop (none: never).
  std::uint32_t walked = 0;
  std::function<bool()> stop;

  // Whether the counters were taken from the kept ones (KeptArrays), to
  // which they go back.
  bool kept = false;

  WordCounts() = default;
  WordCounts(WordCounts&&) = default;
  WordCounts& operator=(WordCounts&&) = default;
  ~WordCounts() {
    if (!kept) return;
    KeptArrays<std::int32_t>::give(std::move(inst));
    KeptArrays<std::uint8_t>::give(std::move(seen));
  }
};

constexpr const char* kWordCountsType = "pm-word-counts";

}  // namespace

namespace internal {

// The positions left in a position list from `a` (where a varint starts) to
// `end`, read on its bytes as FTS5 writes them (detail=full): one varint per
// position and, where the column changes, the byte 0x01 followed by the
// column's number as a varint. A phrase iterator holds the part of the list
// it has not read yet in those two pointers; stepping it instead costs a call
// and a varint decoding per position. Each varint ends at its one byte with
// the high bit clear, so the list holds as many varints as such bytes, counted
// eight bytes at a time; a column change is two of them (its 0x01 where a
// varint starts, then the number), found among the 0x01 bytes (memchr); the
// rest are positions. Decoding varint by varint was about a seventh of the
// instructions of reading the words of a search of several words at 100,000
// messages (a frequent word's list in a long body is hundreds of bytes). A
// list that ends inside a varint, or on a column change without its number
// (FTS5 writes neither), is read varint by varint, as it always was; so is a
// list shorter than one eight-byte step (most of them: a word a few times in
// a message), where the search for changes cost more than the loop (the count
// and memchr were a sixth of a one-letter prefix's reading at 100,000
// messages).
int count_positions(const unsigned char* a, const unsigned char* end) {
  constexpr std::size_t kShortList = 8;
  const std::size_t len = a < end ? static_cast<std::size_t>(end - a) : 0;
  if (len == 0) return 0;
  std::size_t ends = 0;
  std::size_t changes = 0;
  if (len >= kShortList && (end[-1] & 0x80) == 0) {
    std::size_t i = 0;
    constexpr std::uint64_t kLowBits = 0x0101010101010101ULL;
    for (; i + 8 <= len; i += 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, a + i, 8);
      // Each byte's high bit moved to its lowest, the eight summed into the top byte.
      ends += 8 - static_cast<std::size_t>((((w >> 7) & kLowBits) * kLowBits) >> 56);
    }
    for (; i < len; ++i) ends += (a[i] & 0x80) == 0 ? 1 : 0;
    // A 0x01 within a varint (after a byte with the high bit set), or the
    // number of the change just before it, changes no column.
    const unsigned char* number_at = nullptr;
    for (const unsigned char* p = a; p < end; ++p) {
      p = static_cast<const unsigned char*>(std::memchr(p, 0x01, static_cast<std::size_t>(end - p)));
      if (p == nullptr) break;
      if ((p != a && (p[-1] & 0x80) != 0) || p == number_at) continue;
      ++changes;
      number_at = p + 1;
    }
    if (number_at != end) return static_cast<int>(ends - 2 * changes);
  }
  int n = 0;
  while (a < end) {
    const bool column = *a == 0x01;
    if (column) ++a;
    while (a < end && (*a & 0x80) != 0) ++a;
    if (a < end) ++a;
    n += column ? 0 : 1;
  }
  return n;
}

// The words that start with a prefix are listed one after the other, so a
// small word's group is found by two binary searches per candidate prefix and
// the count of large words before each listed word. The prefix query of a
// group reads exactly its words: the listed words are every indexed word that
// starts with the token, so every indexed word that starts with the longer
// prefix is among them.
std::vector<WordRead> plan_word_reads(const std::string& token, const std::vector<std::string>& words,
                                      const std::vector<std::int64_t>& rows, std::int64_t large_rows,
                                      const std::function<bool(const std::string&)>& cuts_back) {
  std::vector<WordRead> reads;
  reads.reserve(words.size());
  const auto alone = [](const std::string& w, std::int64_t n) { return WordRead{'"' + w + '"', n}; };
  if (rows.size() != words.size() || !std::is_sorted(words.begin(), words.end())) {
    for (std::size_t i = 0; i < words.size(); ++i) reads.push_back(alone(words[i], i < rows.size() ? rows[i] : 0));
    return reads;
  }
  // large[i]: the large words before words[i].
  std::vector<std::size_t> large(words.size() + 1, 0);
  for (std::size_t i = 0; i < words.size(); ++i) large[i + 1] = large[i] + (rows[i] >= large_rows ? 1 : 0);
  for (std::size_t i = 0; i < words.size();) {
    const std::string& w = words[i];
    std::size_t end = i + 1;
    std::string start;
    if (rows[i] < large_rows && w.compare(0, token.size(), token) == 0) {
      for (std::size_t len = token.size() + 1; len <= w.size(); ++len) {
        if (len < w.size() && (static_cast<unsigned char>(w[len]) & 0xc0) == 0x80) continue;  // inside a character
        std::string p = w.substr(0, len);
        // The words that start with p: [lo, hi). Once no large word is among
        // them, words[i] is the first (a small word before it would have been
        // read with it already).
        const auto at = static_cast<std::ptrdiff_t>(i);
        const auto lo =
            static_cast<std::size_t>(std::lower_bound(words.begin(), words.begin() + at, p) - words.begin());
        const auto hi =
            static_cast<std::size_t>(std::lower_bound(words.begin() + at, words.end(), p + '\xff') - words.begin());
        if (large[hi] != large[lo]) continue;
        if (lo == i && hi > i + 1 && cuts_back(p)) {
          end = hi;
          start = std::move(p);
        }
        break;
      }
    }
    if (end == i + 1) {
      reads.push_back(alone(w, rows[i]));
    } else {
      std::int64_t sum = 0;
      for (std::size_t k = i; k < end; ++k) sum += rows[k];
      reads.push_back(WordRead{'"' + start + "\"*", sum});
    }
    i = end;
  }
  std::stable_sort(reads.begin(), reads.end(), [](const WordRead& a, const WordRead& b) { return a.rows > b.rows; });
  return reads;
}

}  // namespace internal

namespace {

using internal::count_positions;

// Adds the occurrences of the matched word in the row `fts` stands on to the
// counts. The occurrences are counted on the row's position list: on its
// bytes once they gave the iterator's count on a row of several positions,
// else by stepping the iterator (always, should they ever differ).
int add_word_row(const Fts5ExtensionApi* api, Fts5Context* fts, WordCounts& counts) {
  const std::int64_t slot = api->xRowid(fts) - counts.base;
  int inst = 0;
  Fts5PhraseIter it;
  int col = 0, off = 0;
  int rc = api->xPhraseFirst(fts, 0, &it, &col, &off);
  using ByteCount = WordCounts::ByteCount;
  if (rc == SQLITE_OK && col >= 0 && counts.byte_count == ByteCount::agrees) {
    inst = 1 + count_positions(it.a, it.b);
  } else {
    const int by_bytes = rc == SQLITE_OK && col >= 0 ? 1 + count_positions(it.a, it.b) : 0;
    for (; rc == SQLITE_OK && col >= 0; api->xPhraseNext(fts, &it, &col, &off)) ++inst;
    if (rc == SQLITE_OK && inst > 1 && counts.byte_count == ByteCount::unchecked)
      counts.byte_count = by_bytes == inst ? ByteCount::agrees : ByteCount::differs;
  }
  if (rc != SQLITE_OK) return rc;
  if (slot < 0 || static_cast<std::uint64_t>(slot) >= counts.inst.size()) {
    counts.out_of_range = true;
  } else {
    counts.inst[static_cast<std::size_t>(slot)] += inst;
    counts.seen[static_cast<std::size_t>(slot)] = 1;
  }
  return SQLITE_OK;
}

// The collector bound by pointer as the function's one argument, for a match
// of one phrase; else sets `error` as the call's result and answers null.
WordCounts* word_counts_arg(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n_val,
                            sqlite3_value** args, const char* error) {
  auto* counts = n_val == 1 ? static_cast<WordCounts*>(sqlite3_value_pointer(args[0], kWordCountsType)) : nullptr;
  if (counts == nullptr || api->xPhraseCount(fts) != 1) {
    sqlite3_result_error(ctx, error, -1);
    return nullptr;
  }
  return counts;
}

// pm_word_counts(messages_fts, counts): adds the row's occurrences of the
// matched word to the counts bound by pointer; answers NULL.
void word_counts_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n_val,
                          sqlite3_value** args) {
  auto* counts = word_counts_arg(api, fts, ctx, n_val, args, "pm_word_counts: no collector or not one phrase");
  if (counts == nullptr) return;
  int rc = start_pass(api, fts, *counts->pass);
  if (rc == SQLITE_OK) rc = add_word_row(api, fts, *counts);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_result_null(ctx);
}

// pm_word_rows(messages_fts, counts): on the first row of the match, adds the
// occurrences of the matched word in every row that holds it to the counts,
// walking them with FTS5's own query of the phrase (xQueryPhrase) instead of
// one step of the statement per row; answers NULL. The statement asks for one
// row. A step of the statement per row (its virtual machine, the hidden
// column's pointer, the function's call) cost about as much as FTS5's reading
// of the row; the walk seeks the word once more in the index's segments, which
// a word of a few hundred rows or more repays.
void word_rows_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n_val,
                        sqlite3_value** args) {
  auto* counts = word_counts_arg(api, fts, ctx, n_val, args, "pm_word_rows: no collector or not one phrase");
  if (counts == nullptr) return;
  int rc = start_pass(api, fts, *counts->pass);
  if (rc == SQLITE_OK) {
    rc = api->xQueryPhrase(fts, 0, counts, [](const Fts5ExtensionApi* a, Fts5Context* f, void* user) -> int {
      auto& c = *static_cast<WordCounts*>(user);
      // The walk runs no statement step, so it checks for a stop itself.
      if ((++c.walked & 0xfff) == 0 && c.stop != nullptr && c.stop()) return SQLITE_INTERRUPT;
      return add_word_row(a, f, c);
    });
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_result_null(ctx);
}

// The widest rowid range whose per-row counters the walk by words allocates
// (5 bytes a row, 10 MB at most, and as much again for each connection when
// the words are read on several); a store spread wider takes FTS5's own
// prefix query.
constexpr std::int64_t kMaxWordWalkRange = std::int64_t{1} << 21;

// The longest prefix, in characters, read word by word. Measured at 100k
// messages: one letter (2,558 words) about twice as fast as FTS5's merge, two
// letters (854 words) a little faster, three letters (438 words) alike, and
// longer prefixes, whose few words FTS5 merges cheaply, slower: the walk reads
// every position twice, once to list the words and once to count them.
constexpr std::size_t kMaxWordWalkChars = 2;
// The same when the words are read on three connections at once. Measured at
// 100k messages: three letters (438 words) 66-73 ms median against 104-108
// through FTS5's merge; longer prefixes slower (`proj` 44 against 24 ms,
// `facture` 41 against 22), their listing alone about as long as the merge.
constexpr std::size_t kMaxSharedWordWalkChars = 3;
// The same for each pass of a search of several phrases, read one phrase per
// connection at once: a prefix of any length. FTS5's merge of a longer
// prefix's words costs most where two of its words share many rows (`projet`
// and `projet.` in 11,000 messages at 100k: their position lists are merged
// row by row), while reading the words one after the other only adds up their
// occurrences; the listing costs about a third of the pass.
constexpr std::size_t kMaxPassWordWalkChars = std::numeric_limits<std::size_t>::max();

// A search's means of reading a prefix phrase word by word on one connection:
// the table's tokenizer, and a vocabulary table of the index's words with the
// rowid range of the table, made on first use; the store's kept word lists
// (none: every list is made anew) and the state of the index they are kept
// under, as this connection's read transaction sees it, read on first use.
struct WordWalk {
  bool tokenizer_opened = false;
  std::unique_ptr<QueryTokenizer> tokenizer;
  bool ready = false;
  bool usable = false;
  std::int64_t first_rowid = 0, last_rowid = -1;
  internal::WordLists* lists = nullptr;
  std::optional<std::string> index_state;
  // What tells a long read of one word to stop (none: it runs to its end).
  std::function<bool()> stop;
};

// Readies the walk (once per search): the vocabulary table lives in the
// connection's temporary schema and reads the index of the same transaction.
R<void> ready_word_walk(sqlite3* db, WordWalk& walk) {
  if (walk.ready) return util::ok_void;
  walk.ready = true;
  if (auto r = internal::exec(db, "CREATE VIRTUAL TABLE IF NOT EXISTS temp.pm_fts_words "
                                  "USING fts5vocab(main, messages_fts, row)");
      !r)
    return util::err(std::move(r).error());
  auto st = Stmt::prepare(db, "SELECT (SELECT min(id) FROM messages_fts_docsize), (SELECT max(id) FROM messages_fts_docsize)");
  if (!st) return util::err(st.error());
  auto row = st->step();
  if (!row) return util::err(std::move(row).error());
  if (*row && sqlite3_column_type(st->raw(), 0) == SQLITE_INTEGER) {
    walk.first_rowid = st->int64(0);
    walk.last_rowid = st->int64(1);
  }
  walk.usable = walk.last_rowid - walk.first_rowid < kMaxWordWalkRange;
  return util::ok_void;
}

// Connections of one search beyond its own (see MailDb::begin_read_helpers),
// each in a read transaction on the same state of the store as the search's,
// and what stops them all at their next progress check: the search abandoned,
// or one of its connections failed.
struct Helpers {
  std::vector<sqlite3*> dbs;
  const std::atomic<bool>* abandon = nullptr;
  const std::atomic<bool>* abandon_too = nullptr;  // a second reason to stop (none: only abandon)
  std::atomic<bool> failed{false};
  bool stopped() const {
    return failed.load(std::memory_order_relaxed) || (abandon != nullptr && abandon->load(std::memory_order_relaxed)) ||
           (abandon_too != nullptr && abandon_too->load(std::memory_order_relaxed));
  }
};

int helpers_stop_check(void* helpers) { return static_cast<const Helpers*>(helpers)->stopped() ? 1 : 0; }

R<void> stopped_error() { return util::err(std::string(sqlite3_errstr(SQLITE_INTERRUPT))); }

// Runs work(index, db) on the search's own connection (index 0, this thread)
// and on each helper (a thread each) at once, and waits for them all. The work
// takes its parts from a shared queue, so a helper whose thread could not
// start leaves its parts to the others. The first failure stops the others and
// is the answer (the interruptions it causes come after it). Afterwards the
// search's connection checks for abandon as before.
template <class Work>
R<void> run_on_all(sqlite3* db, Helpers& helpers, Work&& work) {
  std::mutex mu;
  std::optional<std::string> failure;
  const auto fail = [&](std::string error) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (!failure) failure = std::move(error);
    }
    helpers.failed.store(true, std::memory_order_relaxed);
  };
  // An exception (memory running out) is a failure like the others: it must
  // not leave a helper's thread or unjoined threads behind.
  const auto run = [&](std::size_t index, sqlite3* conn) {
    try {
      auto r = work(index, conn);
      if (!r) fail(std::move(r).error());
    } catch (const std::exception& e) {
      fail(e.what());
    }
  };
  sqlite3_progress_handler(db, kAbandonCheckSteps, helpers_stop_check, &helpers);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < helpers.dbs.size(); ++i) {
    sqlite3_progress_handler(helpers.dbs[i], kAbandonCheckSteps, helpers_stop_check, &helpers);
    try {
      threads.emplace_back(run, i + 1, helpers.dbs[i]);
    } catch (const std::system_error&) {
      break;
    }
  }
  run(0, db);
  for (auto& t : threads) t.join();
  for (sqlite3* h : helpers.dbs) sqlite3_progress_handler(h, 0, nullptr, nullptr);
  if (helpers.abandon != nullptr)
    sqlite3_progress_handler(db, kAbandonCheckSteps, abandon_check, const_cast<std::atomic<bool>*>(helpers.abandon));
  else
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
  if (failure) return util::err(std::move(*failure));
  return util::ok_void;
}

// The auxiliary functions answer NULL, so as conditions they pass no row: the
// statement gathers every match in one step instead of handing each row back
// to the caller (measured at 100,000 messages: a tenth fewer instructions for
// `p` and for a search of three words).
constexpr const char* kWordCountsSql =
    "SELECT 1 FROM messages_fts WHERE messages_fts MATCH ?1 AND pm_word_counts(messages_fts, ?2)";
constexpr const char* kWordRowsSql =
    "SELECT pm_word_rows(messages_fts, ?2) FROM messages_fts WHERE messages_fts MATCH ?1 LIMIT 1";
constexpr const char* kRankPartsSql =
    "SELECT 1 FROM messages_fts WHERE messages_fts MATCH ?1 AND pm_rank_parts(messages_fts, ?2)";

// The token a prefix phrase is read word by word with, readying the walk; none
// when the phrase must take FTS5's own query: not one token, a token longer
// than the walk takes, or a rowid range too wide.
R<std::optional<std::string>> word_walk_token(sqlite3* db, WordWalk& walk, const std::string& phrase,
                                              std::size_t max_chars) {
  const std::optional<std::string> none;
  // The phrase is "text"*, the text free of double quotes.
  if (phrase.size() < 3 || phrase.front() != '"' || phrase.compare(phrase.size() - 2, 2, "\"*") != 0) return none;
  const std::string_view text = std::string_view(phrase).substr(1, phrase.size() - 3);
  // ASCII letters and digits are token characters, all kept in the one token
  // there may be: more of them than the walk takes and the tokenizer is not
  // needed to tell.
  if (static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      })) > max_chars)
    return none;
  if (!walk.tokenizer_opened) {
    walk.tokenizer_opened = true;
    walk.tokenizer = QueryTokenizer::open(db);
  }
  if (!walk.tokenizer) return none;
  auto token = walk.tokenizer->single_token(text);
  if (!token) return none;
  const auto chars = std::count_if(token->begin(), token->end(), [](char c) { return (c & 0xc0) != 0x80; });
  if (static_cast<std::size_t>(chars) > max_chars) return none;
  if (auto r = ready_word_walk(db, walk); !r) return util::err(std::move(r).error());
  if (!walk.usable) return none;
  return token;
}

// The state of the index the walk's connection reads: FTS5's averages record
// (rows and tokens of the table) and structure record (its segments and write
// counter), each as its length and bytes. Every committed change of the index
// rewrites both (see WordLists).
R<const std::string*> index_state(sqlite3* db, WordWalk& walk) {
  if (walk.index_state) return &*walk.index_state;
  auto st = Stmt::prepare(db, "SELECT block FROM messages_fts_data WHERE id IN (1, 10) ORDER BY id");
  if (!st) return util::err(st.error());
  std::string state;
  for (;;) {
    auto row = st->step();
    if (!row) return util::err(std::move(row).error());
    if (!*row) break;
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(st->raw(), 0));
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st->raw(), 0));
    state += std::to_string(n) + ':';
    if (bytes != nullptr) state.append(bytes, n);
  }
  walk.index_state = std::move(state);
  return &*walk.index_state;
}

// The list of the token's words kept by an earlier search under the state of
// the index this connection reads, or none.
R<std::shared_ptr<const internal::WordLists::List>> kept_words(sqlite3* db, WordWalk& walk,
                                                               const std::string& token) {
  if (walk.lists == nullptr) return std::shared_ptr<const internal::WordLists::List>();
  auto state = index_state(db, walk);
  if (!state) return util::err(std::move(state).error());
  return walk.lists->find(token, **state);
}

// The vocabulary with every row's size kept under the state of the index this
// connection reads, or none.
R<std::shared_ptr<const internal::WordLists::Vocabulary>> kept_sizes(sqlite3* db, internal::WordLists* lists) {
  using Kept = std::shared_ptr<const internal::WordLists::Vocabulary>;
  if (lists == nullptr || !lists->has_vocabulary()) return Kept();
  WordWalk walk;
  auto state = index_state(db, walk);
  if (!state) return util::err(std::move(state).error());
  Kept v = lists->vocabulary(**state);
  if (!v || v->sizes.empty()) return Kept();
  return v;
}

// Lists the index's words that start with the token, in order, handing each
// with the rows holding it to add(word, rows). False when one would not read
// back as itself as an exact term. A list kept by an earlier search under the
// same state of the index is handed over without reading the vocabulary
// table; a list made here is kept.
template <class Add>
R<bool> list_words(sqlite3* db, WordWalk& walk, const std::string& token, Add&& add) {
  std::shared_ptr<internal::WordLists::List> made;
  if (walk.lists != nullptr) {
    auto kept = kept_words(db, walk, token);
    if (!kept) return util::err(std::move(kept).error());
    if (*kept) {
      if (!(*kept)->readable) return false;
      for (std::size_t i = 0; i < (*kept)->words.size(); ++i) add(std::string((*kept)->words[i]), (*kept)->rows[i]);
      return true;
    }
    made = std::make_shared<internal::WordLists::List>();
    made->index_state = *walk.index_state;
  }
  const auto keep = [&](bool readable) {
    if (!made) return;
    made->readable = readable;
    if (!readable) {
      made->words.clear();
      made->rows.clear();
    }
    walk.lists->keep(token, std::move(made));
  };
  auto words = Stmt::prepare(db, "SELECT term, doc FROM temp.pm_fts_words WHERE term >= ?1 AND term <= ?2");
  if (!words) return util::err(words.error());
  // Every word that starts with the token sorts between it and it followed by
  // 0xFF, a byte UTF-8 never holds.
  words->bind_text(1, token);
  words->bind_text(2, token + '\xff');
  for (;;) {
    auto row = words->step();
    if (!row) return util::err(std::move(row).error());
    if (!*row) break;
    std::string w = words->text(0);
    if (w.compare(0, token.size(), token) != 0) continue;
    // Each word is queried as an exact term: it must cut back to itself.
    if (!walk.tokenizer->reads_back(w)) {
      keep(false);
      return false;
    }
    const std::int64_t rows = words->int64(1);
    if (made) {
      made->words.push_back(w);
      made->rows.push_back(rows);
    }
    add(std::move(w), rows);
  }
  keep(true);
  return true;
}

using internal::WordRead;

WordRead exact_read(const std::string& word, std::int64_t rows) { return WordRead{'"' + word + '"', rows}; }

// Words held by fewer rows than this are read together under a longer prefix
// of theirs that no larger word starts with. Each read of a term seeks it in
// every segment of the index (some 25 microseconds at 100,000 messages,
// whatever its rows), and most of a short prefix's words are in a few rows
// (1,687 of the 2,558 words of `p` in fewer than ten): FTS5 merges such a
// prefix's words cheaply, while merging large words that share many rows is
// what the walk by words avoids. Measured at 100,000 messages (instructions):
// with 1,000 here `p` took 363 reads instead of 2,558 yet hardly fewer
// instructions (its groups' merges cost what the seeks saved), with 64 1,166
// reads and a tenth fewer; `projet rapport budget` 3 reads a phrase with
// either, instead of 61 to 86.
constexpr std::int64_t kGroupedWordRows = 64;

// The reads of a prefix's listed words (internal::plan_word_reads), the
// prefixes of grouped words checked with the table's tokenizer.
std::vector<WordRead> plan_reads(const std::string& token, const std::vector<std::string>& words,
                                 const std::vector<std::int64_t>& rows, QueryTokenizer& tokenizer) {
  return internal::plan_word_reads(token, words, rows, kGroupedWordRows, [&](const std::string& prefix) {
    auto again = tokenizer.single_token(prefix);
    return again && *again == prefix;
  });
}

// Words of at least this many rows are read with pm_word_rows (kWordRowsSql),
// the others a statement step per row (kWordCountsSql).
constexpr std::int64_t kWalkedWordRows = 256;

// The two statements a connection reads a prefix's words with.
struct WordReaders {
  Stmt by_steps;  // kWordCountsSql
  Stmt by_walk;   // kWordRowsSql
  static R<WordReaders> prepare(sqlite3* db) {
    auto a = Stmt::prepare(db, kWordCountsSql);
    if (!a) return util::err(a.error());
    auto b = Stmt::prepare(db, kWordRowsSql);
    if (!b) return util::err(b.error());
    return WordReaders{std::move(*a), std::move(*b)};
  }
};

// Adds the occurrences per row of one read's words to the counts.
R<void> read_word(WordReaders& readers, WordCounts& counts, const WordRead& read) {
  const bool walk = read.rows >= kWalkedWordRows && !read.match.empty() && read.match.back() == '"';
  Stmt& st = walk ? readers.by_walk : readers.by_steps;
  st.reset();
  st.bind_text(1, read.match);
  sqlite3_bind_pointer(st.raw(), 2, &counts, kWordCountsType, nullptr);
  // The auxiliary function gathers as the rows pass; no row comes out.
  if (auto done = st.run(); !done) return done;
  st.reset();
  return util::ok_void;
}

// Counters over the walk's rowid range: kept ones (KeptArrays) for a short
// prefix's words read on every connection of the search, whose fresh pages
// cost most (several sets at once, at nearly every search of one or two
// letters); others as before: timed at 100,000 messages, searches of
// several words, whose passes read three at once, took a millisecond or two
// longer in a build that kept theirs too.
WordCounts empty_counts(const WordWalk& walk, PhrasePass* pass, bool kept) {
  WordCounts counts;
  counts.base = walk.first_rowid;
  const auto range =
      static_cast<std::size_t>(walk.last_rowid >= walk.first_rowid ? walk.last_rowid - walk.first_rowid + 1 : 0);
  counts.kept = kept;
  if (kept) {
    counts.inst = KeptArrays<std::int32_t>::take(range);
    counts.seen = KeptArrays<std::uint8_t>::take(range);
  } else {
    counts.inst.assign(range, 0);
    counts.seen.assign(range, 0);
  }
  counts.pass = pass;
  return counts;
}

// Reads the words on every connection of the search at once: this one lists
// them and hands each over as it comes, every connection (this one once the
// list is done) takes the next word not taken yet and adds its occurrences to
// counts of its own (this one to `counts`), which are added up afterwards. The sums are those of one
// connection reading every word: a row's occurrences are a sum over its words,
// whatever the order. The table's counts come from whichever connection read a
// row (they all read the same state of the store).
R<bool> read_words_on_all(sqlite3* db, Helpers& helpers, WordWalk& walk, const std::string& token,
                          WordCounts& counts) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<WordRead> words;
    std::size_t next = 0;
    bool listed = false;
    bool refused = false;
  } shared;
  const std::size_t workers = helpers.dbs.size() + 1;
  std::vector<PhrasePass> tables(workers);
  std::vector<WordCounts> helper_counts;
  for (std::size_t i = 1; i < workers; ++i) helper_counts.push_back(empty_counts(walk, &tables[i], true));
  std::vector<WordCounts*> own{&counts};
  for (auto& c : helper_counts) own.push_back(&c);
  StageClock* clock = StageClock::current();
  static const char* const kReadEnds[] = {"read0", "read1", "read2", "read3", "read4"};
  if (clock) clock->mark("counts_made");
  auto ran = run_on_all(db, helpers, [&](std::size_t index, sqlite3* conn) -> R<void> {
    if (index == 0) {
      // However the listing ends, the others stop waiting for words.
      struct Listed {
        Shared& s;
        ~Listed() {
          {
            std::lock_guard<std::mutex> g(s.mu);
            s.listed = true;
          }
          s.cv.notify_all();
        }
      } listed{shared};
      // A kept list is read in its planned reads, the costliest first; a list
      // made now word by word as it comes.
      auto kept = kept_words(conn, walk, token);
      if (!kept) return util::err(std::move(kept).error());
      if (*kept && (*kept)->readable) {
        const auto& list = **kept;
        std::call_once(list.plan.once,
                       [&] { list.plan.reads = plan_reads(token, list.words, list.rows, *walk.tokenizer); });
        {
          std::lock_guard<std::mutex> g(shared.mu);
          shared.words = list.plan.reads;
        }
        shared.cv.notify_all();
      } else {
        auto all = list_words(conn, walk, token, [&](std::string w, std::int64_t rows) {
          {
            std::lock_guard<std::mutex> g(shared.mu);
            shared.words.push_back(exact_read(w, rows));
          }
          shared.cv.notify_one();
        });
        if (!all) return util::err(std::move(all).error());
        if (!*all) {
          std::lock_guard<std::mutex> g(shared.mu);
          shared.refused = true;
        }
      }
      if (clock) clock->mark("listed");
    }
    auto readers = WordReaders::prepare(conn);
    if (!readers) return util::err(readers.error());
    own[index]->stop = [&helpers] { return helpers.stopped(); };
    for (;;) {
      WordRead word;
      {
        std::unique_lock<std::mutex> lk(shared.mu);
        shared.cv.wait(lk, [&] { return shared.refused || shared.listed || shared.next < shared.words.size(); });
        if (shared.refused || shared.next == shared.words.size()) break;
        word = shared.words[shared.next++];
      }
      if (helpers.stopped()) return stopped_error();
      if (auto r = read_word(*readers, *own[index], word); !r) return r;
    }
    if (clock && index < std::size(kReadEnds)) clock->mark(kReadEnds[index]);
    return util::ok_void;
  });
  if (!ran) return util::err(std::move(ran).error());
  if (shared.refused) return false;
  if (counts.out_of_range) return false;
  for (std::size_t i = 1; i < workers; ++i) {
    const WordCounts& part = *own[i];
    if (part.out_of_range) return false;
    if (tables[i].started && !counts.pass->started) {
      counts.pass->started = true;
      counts.pass->columns = tables[i].columns;
      counts.pass->table_rows = tables[i].table_rows;
      counts.pass->table_tokens = tables[i].table_tokens;
    }
    for (std::size_t slot = 0; slot < counts.inst.size(); ++slot) {
      counts.inst[slot] += part.inst[slot];
      counts.seen[slot] |= part.seen[slot];
    }
  }
  if (clock) clock->mark("added_up");
  return true;
}

R<std::unique_ptr<SizeWalk>> prepare_size_walk(sqlite3* db);

}  // namespace

namespace internal {

void ready_search_arrays(std::size_t rows, std::size_t connections) {
  if (rows == 0 || rows > KeptArrays<std::int32_t>::kMaxRows || rows > RankBuffers::kMaxKeptRows) return;
  connections = std::min(connections, KeptArrays<std::int32_t>::kKept);
  std::vector<std::vector<std::int32_t>> inst;
  std::vector<std::vector<std::uint8_t>> seen;
  for (std::size_t i = 0; i < connections; ++i) {
    inst.push_back(KeptArrays<std::int32_t>::take(rows));
    seen.push_back(KeptArrays<std::uint8_t>::take(rows));
  }
  for (auto& v : inst) KeptArrays<std::int32_t>::give(std::move(v));
  for (auto& v : seen) KeptArrays<std::uint8_t>::give(std::move(v));
  // One pass's rows and occurrences, the hits' sizes and scores, each
  // written once so that its pages are there, then emptied.
  RankBuffers b = RankBuffers::take();
  if (b.rowids.empty()) b.rowids.resize(1);
  if (b.freqs.empty()) b.freqs.resize(1);
  b.rowids[0].resize(std::max(b.rowids[0].size(), rows));
  b.freqs[0].resize(std::max(b.freqs[0].size(), rows));
  b.sizes.resize(std::max(b.sizes.size(), rows));
  b.hits.resize(std::max(b.hits.size(), rows));
  b.rowids[0].clear();
  b.freqs[0].clear();
  b.sizes.clear();
  b.hits.clear();
  RankBuffers::give(std::move(b));
}

// The vocabulary is listed by ranges of words, one for each first byte, taken
// in turn by the connections (a range of 9 % of the index's rows at most at
// 100,000 generated messages, `s`), then put together in order.
R<std::shared_ptr<WordLists::Vocabulary>> list_vocabulary(const std::vector<sqlite3*>& conns,
                                                          const std::atomic<bool>* stop,
                                                          const std::atomic<bool>* stop_too,
                                                          std::chrono::steady_clock::time_point deadline) {
  using Vocabulary = WordLists::Vocabulary;
  if (conns.empty()) return std::shared_ptr<Vocabulary>();
  constexpr std::size_t kRanges = 256;
  struct Range {
    std::vector<std::string> words;
    std::vector<std::int64_t> rows;
    std::vector<std::uint8_t> readable;
  };
  std::vector<Range> ranges(kRanges);
  std::vector<std::optional<std::string>> states(conns.size());
  std::atomic<std::size_t> next{0};
  Helpers helpers;
  helpers.abandon = stop;
  helpers.abandon_too = stop_too;
  helpers.dbs.assign(conns.begin() + 1, conns.end());
  // Then every row's size (each connection takes chunks of the rowid range
  // once no range of words is left).
  auto size_walk = prepare_size_walk(conns[0]);
  if (!size_walk) return util::err(std::move(size_walk).error());
  auto ran = run_on_all(conns[0], helpers, [&](std::size_t index, sqlite3* conn) -> R<void> {
    WordWalk walk;
    if (auto r = ready_word_walk(conn, walk); !r) return r;
    auto state = index_state(conn, walk);
    if (!state) return util::err(std::move(state).error());
    states[index] = **state;
    auto tokenizer = QueryTokenizer::open(conn);
    if (!tokenizer) return util::err(std::string("the index's tokenizer is not available"));
    auto st = Stmt::prepare(conn, "SELECT term, doc FROM temp.pm_fts_words WHERE term >= ?1 AND term < ?2");
    if (!st) return util::err(st.error());
    auto last = Stmt::prepare(conn, "SELECT term, doc FROM temp.pm_fts_words WHERE term >= ?1");
    if (!last) return util::err(last.error());
    for (std::size_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < kRanges;) {
      if (helpers.stopped() || std::chrono::steady_clock::now() > deadline) return stopped_error();
      // Words from byte b (included) to byte b + 1 (excluded), checked here
      // as well: the range is exactly the words that start with byte b.
      const std::string lo = b == 0 ? std::string() : std::string(1, static_cast<char>(b));
      Stmt& q = b + 1 < kRanges ? *st : *last;
      q.reset();
      q.bind_text(1, lo);
      if (b + 1 < kRanges) q.bind_text(2, std::string(1, static_cast<char>(b + 1)));
      Range& out = ranges[b];
      for (;;) {
        auto row = q.step();
        if (!row) return util::err(std::move(row).error());
        if (!*row) break;
        std::string w = q.text(0);
        if (w.empty() ? b != 0 : static_cast<unsigned char>(w[0]) != b) continue;
        // As list_words: a word is read as an exact term only when it cuts back to itself.
        out.readable.push_back(tokenizer->reads_back(w) ? 1 : 0);
        out.rows.push_back(q.int64(1));
        out.words.push_back(std::move(w));
      }
      q.reset();
    }
    if (*size_walk) return walk_sizes(conn, **size_walk);
    return util::ok_void;
  });
  if (!ran) return util::err(std::move(ran).error());
  for (const auto& s : states)
    if (!s || *s != *states[0]) return std::shared_ptr<Vocabulary>();
  auto v = std::make_shared<Vocabulary>();
  v->index_state = *states[0];
  for (const auto& r : ranges)
    for (std::size_t i = 0; i < r.words.size(); ++i) {
      if (v->size() > 0 && !(v->word(v->size() - 1) < r.words[i])) return std::shared_ptr<Vocabulary>();
      v->add(r.words[i], r.rows[i], r.readable[i] != 0);
    }
  if (v->unreadable_before.empty()) v->unreadable_before.push_back(0);
  if (*size_walk && (*size_walk)->total.size() <= WordLists::kMaxSizeRows) {
    v->first_rowid = (*size_walk)->first;
    v->sizes = std::move((*size_walk)->total);
    v->size_varints = std::move((*size_walk)->varints);
  }
  return v;
}

}  // namespace internal

namespace {

// One pass of a prefix phrase of a single token read word by word: the index's
// words that start with the token, listed by the vocabulary table, each read
// as an exact term, their occurrences added up per row. Without a prefix index
// FTS5 answers "token"* by merging the position lists of all those words into
// one before the first row, which for a prefix of one or two letters is most
// of the index; the ranking needs only the rows and the occurrences per row,
// which the words give alone: a row holds the prefix when it holds one of its
// words, and the prefix occurs in it as often as its words do (each position
// holds one token). False when the phrase must take FTS5's own query (see
// word_walk_token and list_words). With helpers, the words are read on every
// connection of the search at once (read_words_on_all).
R<bool> prefix_pass_by_words(sqlite3* db, WordWalk& walk, const std::string& phrase, PhrasePass& pass,
                             Helpers* helpers, std::size_t max_chars) {
  const bool shared = helpers != nullptr && !helpers->dbs.empty();
  auto token = word_walk_token(db, walk, phrase, shared ? kMaxSharedWordWalkChars : max_chars);
  if (!token) return util::err(std::move(token).error());
  if (!*token) return false;

  WordCounts counts = empty_counts(walk, &pass, shared);
  const std::size_t range = counts.inst.size();
  stage("counts0");
  if (shared) {
    auto read = read_words_on_all(db, *helpers, walk, **token, counts);
    if (!read || !*read) return read;
  } else {
    std::vector<std::string> list;
    std::vector<std::int64_t> rows;
    auto all = list_words(db, walk, **token, [&](std::string w, std::int64_t n) {
      list.push_back(std::move(w));
      rows.push_back(n);
    });
    if (!all || !*all) return all;
    auto readers = WordReaders::prepare(db);
    if (!readers) return util::err(readers.error());
    counts.stop = walk.stop;
    for (const auto& read : plan_reads(**token, list, rows, *walk.tokenizer)) {
      if (auto r = read_word(*readers, counts, read); !r) return util::err(std::move(r).error());
      if (counts.out_of_range) return false;
    }
  }

  // The rows in rowid order, as FTS5 yields them.
  const auto record = [&](std::size_t slot) {
    pass.rowids.push_back(counts.base + static_cast<std::int64_t>(slot));
    pass.freqs.push_back(counts.inst[slot]);
  };
  for (std::size_t slot = 0; slot < range; ++slot) pass.rows += counts.seen[slot];
  if (pass.keep == nullptr) {
    for (std::size_t slot = 0; slot < range; ++slot)
      if (counts.seen[slot]) record(slot);
  } else {
    for (auto rowid : *pass.keep) {
      const std::int64_t slot = rowid - counts.base;
      if (slot >= 0 && static_cast<std::uint64_t>(slot) < range && counts.seen[static_cast<std::size_t>(slot)])
        record(static_cast<std::size_t>(slot));
    }
  }
  stage("recorded");
  return true;
}

// Whether the phrase may be a prefix read word by word (word_walk_token
// decides): at most as many ASCII letters and digits as the walk takes.
bool may_walk_by_words(const std::string& phrase) {
  return static_cast<std::size_t>(std::count_if(phrase.begin(), phrase.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         })) <= kMaxSharedWordWalkChars;
}

// One phrase's pass on db (st: kRankPartsSql): word by word when it is a
// prefix of one token of at most `max_chars` characters (kMaxSharedWordWalkChars
// when the words are shared with helpers), else FTS5's query of it.
R<void> phrase_pass(sqlite3* db, Stmt& st, WordWalk& walk, const std::string& phrase, PhrasePass& pass,
                    Helpers* helpers, std::size_t max_chars) {
  const auto* keep = pass.keep;
  auto by_words = prefix_pass_by_words(db, walk, phrase, pass, helpers, max_chars);
  if (!by_words) return util::err(std::move(by_words).error());
  if (*by_words) return util::ok_void;
  pass = PhrasePass{};
  pass.keep = keep;
  st.reset();
  st.bind_text(1, phrase);
  sqlite3_bind_pointer(st.raw(), 2, &pass, kPhrasePassType, nullptr);
  // The auxiliary function gathers as the rows pass; no row comes out.
  if (auto done = st.run(); !done) return done;
  st.reset();
  sort_by_rowid(pass);
  return util::ok_void;
}

// Cuts the last pass's rows to those every pass recorded: the hits, as the
// passes one after the other would have left them.
void keep_common_rows(std::vector<PhrasePass>& passes) {
  PhrasePass& last = passes.back();
  std::vector<std::size_t> at(passes.size() - 1, 0);
  std::size_t kept = 0;
  for (std::size_t k = 0; k < last.rowids.size(); ++k) {
    const std::int64_t rowid = last.rowids[k];
    bool everywhere = true;
    for (std::size_t i = 0; everywhere && i + 1 < passes.size(); ++i) {
      const auto& ids = passes[i].rowids;
      while (at[i] < ids.size() && ids[at[i]] < rowid) ++at[i];
      everywhere = at[i] < ids.size() && ids[at[i]] == rowid;
    }
    if (!everywhere) continue;
    last.rowids[kept] = rowid;
    last.freqs[kept] = last.freqs[k];
    ++kept;
  }
  last.rowids.resize(kept);
  last.freqs.resize(kept);
}

// A size walk over the document-size table's rowid range, when the range is
// not empty and at most kMaxWordWalkRange rows wide; none otherwise.
R<std::unique_ptr<SizeWalk>> prepare_size_walk(sqlite3* db) {
  auto st = Stmt::prepare(db, "SELECT (SELECT min(id) FROM messages_fts_docsize), (SELECT max(id) FROM messages_fts_docsize)");
  if (!st) return util::err(st.error());
  auto row = st->step();
  if (!row) return util::err(std::move(row).error());
  if (!*row || sqlite3_column_type(st->raw(), 0) != SQLITE_INTEGER) return std::unique_ptr<SizeWalk>();
  const std::int64_t first = st->int64(0), last = st->int64(1);
  if (last < first || last - first >= kMaxWordWalkRange) return std::unique_ptr<SizeWalk>();
  return std::make_unique<SizeWalk>(first, last);
}

// The passes of a search's phrases, each on one connection of the search, as
// many at once as it has connections. Each pass records every row of its
// phrase (among the candidates, when the search has them) instead of only the
// rows the pass before recorded; the last pass to end cuts the last phrase's
// rows to those every pass recorded (keep_common_rows). A prefix phrase of
// one token is read word by word whatever its length (kMaxPassWordWalkChars).
// With a size walk, a connection left without a pass walks the document sizes
// meanwhile, until the passes have ended with hits few enough to seek.
R<void> phrase_passes_on_all(sqlite3* db, Helpers& helpers, const std::vector<std::string>& phrases,
                             std::vector<PhrasePass>& passes, SizeWalk* sizes, internal::WordLists* lists) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> ended{0};
  const std::size_t connections = helpers.dbs.size() + 1;
  auto ran = run_on_all(db, helpers, [&](std::size_t, sqlite3* conn) -> R<void> {
    auto st = Stmt::prepare(conn, kRankPartsSql);
    if (!st) return util::err(st.error());
    WordWalk walk;
    walk.lists = lists;
    walk.stop = [&helpers] { return helpers.stopped(); };
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < phrases.size();) {
      if (helpers.stopped()) return stopped_error();
      if (auto r = phrase_pass(conn, *st, walk, phrases[i], passes[i], nullptr, kMaxPassWordWalkChars); !r) return r;
      // The pass that ends last sees every other pass's rows.
      if (ended.fetch_add(1, std::memory_order_acq_rel) + 1 == phrases.size()) {
        if (passes.size() > 1) keep_common_rows(passes);
        if (sizes != nullptr && sizes->not_worth_waiting(passes.back().rowids.size(), connections))
          sizes->stop.store(true, std::memory_order_relaxed);
      }
    }
    if (sizes != nullptr) return walk_sizes(conn, *sizes);
    return util::ok_void;
  });
  return ran;
}

// The hits of every phrase together and their bm25 scores, one pass per
// phrase (see PhrasePass); with a candidate set (sorted rowids), only
// candidates are hits. With helpers, the passes of several phrases, or the
// words of one short prefix, are read on several connections at once, and
// beside the pass of a single phrase without candidates the other connections
// read the document sizes.
R<void> scored_hits(sqlite3* db, const std::vector<std::string>& phrases, const std::vector<std::int64_t>* only,
                    Helpers* helpers, internal::WordLists* lists, RankBuffers& buffers) {
  buffers.hits.clear();
  std::vector<PhrasePass> passes(phrases.size());
  buffers.rowids.resize(std::max(buffers.rowids.size(), passes.size()));
  buffers.freqs.resize(std::max(buffers.freqs.size(), passes.size()));
  for (std::size_t i = 0; i < passes.size(); ++i) {
    passes[i].rowids = std::move(buffers.rowids[i]);
    passes[i].freqs = std::move(buffers.freqs[i]);
    passes[i].rowids.clear();
    passes[i].freqs.clear();
  }
  // However the search ends, the passes' arrays go back to the buffers.
  struct GiveBack {
    std::vector<PhrasePass>& passes;
    RankBuffers& buffers;
    ~GiveBack() {
      for (std::size_t i = 0; i < passes.size(); ++i) {
        buffers.rowids[i] = std::move(passes[i].rowids);
        buffers.freqs[i] = std::move(passes[i].freqs);
      }
    }
  } give_back{passes, buffers};
  // Every row's size, when kept under the state of the index this search
  // reads, spares the walks below.
  auto kept = kept_sizes(db, lists);
  if (!kept) return util::err(std::move(kept).error());
  std::unique_ptr<SizeWalk> sizes_read;
  if (helpers != nullptr && !helpers->dbs.empty() && (phrases.size() > 1 || !may_walk_by_words(phrases[0]))) {
    if (only != nullptr && only->empty()) return util::ok_void;
    // The hits of several phrases, fewer than any phrase's rows, are sought
    // soon enough; a third connection walking beside two passes only took
    // their share of the cores.
    if (only == nullptr && phrases.size() == 1 && !*kept) {
      auto walk = prepare_size_walk(db);
      if (!walk) return util::err(std::move(walk).error());
      sizes_read = std::move(*walk);
    }
    for (auto& pass : passes) pass.keep = only;
    if (auto r = phrase_passes_on_all(db, *helpers, phrases, passes, sizes_read.get(), lists); !r)
      return util::err(std::move(r).error());
  } else {
    auto st = Stmt::prepare(db, kRankPartsSql);
    if (!st) return util::err(st.error());
    WordWalk walk;
    walk.lists = lists;
    if (helpers != nullptr) walk.stop = [helpers] { return helpers->stopped(); };
    for (std::size_t i = 0; i < phrases.size(); ++i) {
      PhrasePass& pass = passes[i];
      pass.keep = i > 0 ? &passes[i - 1].rowids : only;
      // No row left that could be a hit: nothing matches every phrase.
      if (pass.keep != nullptr && pass.keep->empty()) return util::ok_void;
      // A search narrowed by from: or to: reads its phrases word by word
      // whatever their length, as the passes of several phrases do: FTS5's
      // merge of a longer prefix's words costs most where two of them share
      // many rows (`budget` and `budget.`), and the kept word lists spare the
      // listing. Measured at 100,000 messages: `from:alice budget` 14–18 ms
      // median through the merge, 4–5 ms by words (10–14 against 55–66 at
      // 300,000).
      if (auto r = phrase_pass(db, *st, walk, phrases[i], pass, helpers,
                               only != nullptr ? kMaxPassWordWalkChars : kMaxWordWalkChars);
          !r)
        return util::err(std::move(r).error());
    }
    // Hits dense in their range (a short prefix's, read word by word on every
    // connection) have their sizes walked on every connection too, each
    // taking chunks of the range.
    const auto& hits = passes.back().rowids;
    if (!*kept && helpers != nullptr && !helpers->dbs.empty() && !hits.empty() &&
        static_cast<std::uint64_t>(hits.back() - hits.front()) / 8 <= hits.size() &&
        hits.back() - hits.front() < kMaxWordWalkRange) {
      sizes_read = std::make_unique<SizeWalk>(hits.front(), hits.back());
      stage("before_size_walk");
      if (auto r = run_on_all(db, *helpers, [&](std::size_t, sqlite3* conn) { return walk_sizes(conn, *sizes_read); });
          !r)
        return util::err(std::move(r).error());
    }
  }
  stage("passes");
  const KnownSizes known = *kept ? KnownSizes::of(**kept) : sizes_read ? KnownSizes::of(*sizes_read) : KnownSizes{};
  if (auto r = hit_sizes(db, passes.back().rowids, passes.back().columns, known.slots > 0 ? &known : nullptr,
                         buffers.sizes);
      !r)
    return r;
  stage("sizes");
  rank_scores(passes, buffers.sizes, buffers.hits);
  stage("scores");
  return util::ok_void;
}

// With free terms: the order is bm25 ascending, then received_at descending.
// bm25 of every hit comes from the full-text index alone. The hits are then
// taken best first and filtered until `limit` of them pass and the score has
// moved past the last one's, so that every hit tied with it on bm25 is there for
// the received_at tie-break. What comes out is the first `limit` rows of the
// full ordering, whatever the conditions reject.
R<std::vector<MessageSummaryDto>> ranked_search(sqlite3* db, const std::vector<std::string>& phrases,
                                                BatchFilter& filter, std::size_t limit,
                                                const std::vector<std::int64_t>* only, Helpers* helpers,
                                                internal::WordLists* lists) {
  struct Lease {
    RankBuffers buffers = RankBuffers::take();
    ~Lease() { RankBuffers::give(std::move(buffers)); }
  } lease;
  if (auto r = scored_hits(db, phrases, only, helpers, lists, lease.buffers); !r) return util::err(std::move(r).error());
  std::vector<Hit>& hits = lease.buffers.hits;
  // A heap gives the hits best first without sorting those never looked at.
  const auto worse = [](const Hit& a, const Hit& b) { return a.score > b.score; };
  std::make_heap(hits.begin(), hits.end(), worse);

  std::vector<Hit> picked;
  BatchSizer sizer(limit);
  bool done = false;
  for (auto end = hits.end(); !done && end != hits.begin();) {
    std::vector<std::int64_t> batch;
    const auto batch_end = end;
    while (batch.size() < sizer.next() && end != hits.begin()) {
      std::pop_heap(hits.begin(), end, worse);
      --end;
      batch.push_back(end->rowid);
    }
    auto pass = filter.passing(batch);
    if (!pass) return util::err(std::move(pass).error());
    sizer.record(batch.size(), pass->size(), limit - std::min(limit, picked.size() + pass->size()));
    // The batch sits best first from batch_end - 1 down to end.
    for (auto it = batch_end; it != end;) {
      const Hit& h = *--it;
      if (picked.size() >= limit && h.score > picked[limit - 1].score) {
        done = true;
        break;
      }
      if (pass->count(h.rowid)) picked.push_back(h);
    }
  }

  stage("picked");
  std::vector<std::int64_t> ids;
  for (const auto& p : picked) ids.push_back(p.rowid);
  auto rows = read_summaries(db, ids);
  if (!rows) return rows;
  stage("summaries");
  if (rows->size() != picked.size()) return util::err(internal::no_row_text());
  struct Ranked {
    double score;
    MessageSummaryDto summary;
  };
  std::vector<Ranked> ranked;
  for (std::size_t i = 0; i < picked.size(); ++i) ranked.push_back(Ranked{picked[i].score, std::move((*rows)[i])});
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score < b.score;
    return a.summary.received_at > b.summary.received_at;
  });
  std::vector<MessageSummaryDto> out;
  for (auto& r : ranked) {
    if (out.size() == limit) break;
    out.push_back(std::move(r.summary));
  }
  return out;
}

// Without free terms: the order is received_at descending. Candidates come
// newest first from index reads that hold received_at and the rowid, so no
// message row is read to order them: the starred index when only starred
// messages can pass, else the date index of each folder (of the given folder
// only), or the unread index when the read state is fixed, merged here. Each
// read yields every message that can pass, in received_at order; the batches
// are then filtered in that order until `limit` pass, so only the rows up to the
// page's oldest one (and the rest of the last batch) are looked at.
R<std::vector<MessageSummaryDto>> newest_search(sqlite3* db, const ParsedSearchQuery& q,
                                                const std::optional<std::string>& folder_id, std::string_view filter,
                                                BatchFilter& batch_filter, std::size_t limit,
                                                const AddressKeys* address) {
  const bool starred = q.starred.value_or(false) || filter == "starred";
  // The read state every passing message has: 0, 1, or -1 when it is free.
  const int unread = q.unread ? (*q.unread ? 1 : 0) : filter == "unread" ? 1 : -1;

  // ?1 the folder, the sender's address or the To text (or nothing), ?2 the
  // read state, ?3 and ?4 the date range, ?5 the sender's name.
  std::string sql = "SELECT rowid, received_at FROM messages WHERE ";
  if (address) {
    sql += address->sender ? "from_email = ?1 AND from_name = ?5" : "to_text = ?1";
  } else {
    sql += starred ? "is_starred = 1" : "folder_id = ?1";
    if (!starred && unread >= 0) sql += " AND is_unread = ?2";
  }
  if (q.after) sql += " AND received_at >= ?3";
  if (q.before) sql += " AND received_at <= ?4";
  sql += " ORDER BY received_at DESC";

  std::vector<std::pair<std::optional<std::string>, std::string>> keys;
  if (address) {
    for (const auto& [first, second] : address->keys) keys.emplace_back(first, second);
  } else if (starred) {
    keys.emplace_back(std::nullopt, "");
  } else if (folder_id) {
    keys.emplace_back(*folder_id, "");
  } else {
    // Folders without messages give empty reads: no statement for them.
    auto st = Stmt::prepare(
        db, "SELECT f.id FROM folders f WHERE EXISTS (SELECT 1 FROM messages m WHERE m.folder_id = f.id)");
    if (!st) return util::err(st.error());
    auto ids = internal::collect<std::string>(*st, [](Stmt& s) { return s.text(0); });
    if (!ids) return util::err(std::move(ids).error());
    for (auto& id : *ids) keys.emplace_back(std::move(id), "");
  }
  std::vector<Stmt> streams;
  streams.reserve(keys.size());
  for (const auto& [key, name] : keys) {
    auto st = Stmt::prepare(db, sql);
    if (!st) return util::err(st.error());
    if (key) st->bind_text(1, *key);
    if (address && address->sender) st->bind_text(5, name);
    if (!address && !starred && unread >= 0) st->bind_int(2, unread);
    if (q.after) st->bind_int(3, *q.after);
    if (q.before) st->bind_int(4, *q.before);
    streams.push_back(std::move(*st));
  }

  struct Head {
    std::int64_t received_at;
    std::int64_t rowid;
    std::size_t stream;
    bool operator<(const Head& o) const { return received_at < o.received_at; }
  };
  std::priority_queue<Head> heads;
  auto advance = [&](std::size_t i) -> R<void> {
    auto row = streams[i].step();
    if (!row) return util::err(std::move(row).error());
    if (*row) {
      Head h{streams[i].int64(1), streams[i].int64(0), i};
      if (!streams[i].ok()) return util::err(streams[i].error());
      heads.push(h);
    }
    return util::ok_void;
  };
  for (std::size_t i = 0; i < streams.size(); ++i)
    if (auto a = advance(i); !a) return util::err(std::move(a).error());

  std::vector<std::int64_t> picked;
  BatchSizer sizer(limit);
  while (picked.size() < limit && !heads.empty()) {
    std::vector<std::int64_t> batch;
    while (batch.size() < sizer.next() && !heads.empty()) {
      const Head h = heads.top();
      heads.pop();
      batch.push_back(h.rowid);
      if (auto a = advance(h.stream); !a) return util::err(std::move(a).error());
    }
    auto pass = batch_filter.passing(batch);
    if (!pass) return util::err(std::move(pass).error());
    sizer.record(batch.size(), pass->size(), limit - std::min(limit, picked.size() + pass->size()));
    for (auto rowid : batch) {
      if (picked.size() == limit) break;
      if (pass->count(rowid)) picked.push_back(rowid);
    }
  }
  return read_summaries(db, picked);
}

}  // namespace

DbResult<SearchResponseDto> MailDb::search_messages(std::string_view query,
                                                    const std::optional<std::string>& account_id,
                                                    const std::optional<std::string>& folder_id,
                                                    std::string_view filter, std::uint32_t limit,
                                                    const std::atomic<bool>* abandon) {
  const auto started = std::chrono::steady_clock::now();
  std::optional<StageClock> clock;
  if (StageClock::on()) clock.emplace();
  struct ClockScope {
    ClockScope(StageClock* c) { StageClock::current() = c; }
    ~ClockScope() { StageClock::current() = nullptr; }
  } clock_scope(clock ? &*clock : nullptr);
  const ParsedSearchQuery q = parse_search_query(query);
  if (limit == 0) limit = 1;
  if (limit > 200) limit = 200;
  const auto abandoned = [abandon] { return abandon != nullptr && abandon->load(std::memory_order_relaxed); };
  if (abandoned()) return util::err(std::string(kSearchAbandonedText));

  auto conn = read_conn();
  if (!conn) return util::err(std::move(conn).error());
  // It may have waited for a free connection meanwhile.
  if (abandoned()) return util::err(std::string(kSearchAbandonedText));
  sqlite3* db = conn->raw();
  if (abandon != nullptr)
    sqlite3_progress_handler(db, kAbandonCheckSteps, abandon_check, const_cast<std::atomic<bool>*>(abandon));

  const std::vector<std::string> phrases = fts5_phrases(q.terms);
  const Conditions conds = build_conditions(q, account_id, folder_id, filter);
  // Several phrases are read one per connection, a prefix short enough to be
  // read word by word spreads its words over them, and beside a single longer
  // phrase the other connections read the document sizes (unless from: or to:
  // will likely give few candidates, whose sizes are quickly sought): such a
  // search takes connections beside its own when it can have them at once, all
  // reading the same state of the store, and reads on its own one otherwise.
  std::vector<ReadGuard> helper_conns;
  const bool few_candidates_likely = q.from.has_value() || q.to.has_value();
  const std::size_t all_helpers = std::numeric_limits<std::size_t>::max();
  if (phrases.size() > 1) {
    helper_conns = begin_read_helpers(*conn, phrases.size() - 1);
  } else if (phrases.size() == 1 && (may_walk_by_words(phrases[0]) || !few_candidates_likely)) {
    helper_conns = begin_read_helpers(*conn, all_helpers);
  }
  Helpers helpers;
  helpers.abandon = abandon;
  for (auto& h : helper_conns) helpers.dbs.push_back(h.raw());
  stage("connections");
  // One read transaction, so that the index, the rows and the attachments are
  // read from the same state of the store (with helpers, the transactions are
  // already open, see begin_read_helpers).
  const auto body = [&]() -> R<std::vector<MessageSummaryDto>> {
    auto batch_filter = BatchFilter::prepare(db, conds);
    if (!batch_filter) return util::err(batch_filter.error());
    auto address = choose_address_keys(db, q);
    if (!address) return util::err(std::move(address).error());
    R<std::vector<MessageSummaryDto>> rows = std::vector<MessageSummaryDto>();
    if (!phrases.empty()) {
      // Candidates from the keys when they carry a small share of the store;
      // otherwise the ranked hits pass the from: and to: checks often enough.
      std::optional<std::vector<std::int64_t>> only;
      if (*address && (*address)->messages * kAddressShare <= (*address)->store_messages) {
        auto ids = address_rowids(db, **address);
        if (!ids) return util::err(std::move(ids).error());
        only = std::move(*ids);
      }
      rows = ranked_search(db, phrases, *batch_filter, limit, only ? &*only : nullptr, &helpers,
                           word_lists_.get());
    } else {
      // One read per key, merged newest first, when the keys are selective and
      // few enough; otherwise the reads of the folders (or of the starred
      // messages) find passing messages soon enough and cost less to start.
      const AddressKeys* keys = *address && (*address)->keys.size() <= kMaxAddressReads &&
                                        (*address)->messages * kAddressShare <= (*address)->store_messages
                                    ? &**address
                                    : nullptr;
      rows = newest_search(db, q, folder_id, filter, *batch_filter, limit, keys);
    }
    if (!rows) return rows;
    if (auto a = attach_summaries_attachments(db, *rows); !a) return util::err(std::move(a).error());
    stage("attachments");
    return rows;
  };
  auto items = helper_conns.empty() ? internal::with_transaction(db, body) : body();
  helper_conns.clear();
  stage("released");
  // Whatever it found or failed on, an abandoned search answers only that.
  if (abandoned()) return util::err(std::string(kSearchAbandonedText));
  if (!items) return util::err(std::move(items).error());

  SearchResponseDto out;
  out.items = std::move(*items);
  out.total = out.items.size();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  out.latency_ms = std::chrono::duration<double>(elapsed).count() * 1000.0;
  return out;
}

namespace internal {

R<void> register_search_functions(sqlite3* db) {
  const int rc = sqlite3_create_function_v2(db, "pm_casefold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                            nullptr, casefold_function, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return util::err(sqlite_text(db, rc));
  fts5_api* fts5 = fts5_of(db);
  if (fts5 == nullptr) return util::err(std::string("FTS5 is not available"));
  if (auto r = register_fast_tokenizer(db, fts5); !r) return r;
  const int rc3 = fts5->xCreateFunction(fts5, "pm_rank_parts", nullptr, rank_parts_function, nullptr);
  if (rc3 != SQLITE_OK) return util::err(sqlite_text(db, rc3));
  const int rc4 = fts5->xCreateFunction(fts5, "pm_word_counts", nullptr, word_counts_function, nullptr);
  if (rc4 != SQLITE_OK) return util::err(sqlite_text(db, rc4));
  const int rc5 = fts5->xCreateFunction(fts5, "pm_word_rows", nullptr, word_rows_function, nullptr);
  if (rc5 != SQLITE_OK) return util::err(sqlite_text(db, rc5));
  return util::ok_void;
}

}  // namespace internal

}  // namespace mail_v2::db
