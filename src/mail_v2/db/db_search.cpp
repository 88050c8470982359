// Message search: the query language, the full-text match expression and the
// ranked search over messages (local drafts are not messages and never appear).
#include <chrono>
#include <string>

#include "mail_v2/db/internal.hpp"
#include "mail_v2/db/message_views.hpp"
#include "util/utf8.hpp"

namespace mail_v2::db {

using internal::R;
using internal::Stmt;

namespace {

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

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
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
  return days_from_civil(*y, *m, *d) * 86400;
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

}  // namespace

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

std::optional<std::string> build_fts5_match_expr(const std::vector<std::string>& terms) {
  std::string expr;
  for (const auto& t : terms) {
    std::u32string term;
    for (char32_t c : decode_lossy(t))
      if (c != U'"') term.push_back(c);
    auto trimmed = trim32(term);
    if (trimmed.empty()) continue;
    if (!expr.empty()) expr += " AND ";
    expr += '"';
    expr += util::encode_utf8(trimmed);
    expr += "\"*";
  }
  if (expr.empty()) return std::nullopt;
  return expr;
}

DbResult<SearchResponseDto> MailDb::search_messages(std::string_view query,
                                                    const std::optional<std::string>& account_id,
                                                    const std::optional<std::string>& folder_id,
                                                    std::string_view filter, std::uint32_t limit) {
  const auto started = std::chrono::steady_clock::now();
  const ParsedSearchQuery q = parse_search_query(query);
  if (limit == 0) limit = 1;
  if (limit > 200) limit = 200;

  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  sqlite3* db = lock->raw();

  // Every value is a numbered parameter; the SQL text only ever holds fixed
  // fragments, so nothing typed in the query can change the statement.
  const auto match = build_fts5_match_expr(q.terms);
  std::vector<std::string> conds;
  std::vector<std::string> texts;        // bound first, in order
  std::vector<std::int64_t> ints;        // bound after the texts, in order
  auto text_param = [&](std::string v) {
    texts.push_back(std::move(v));
    return "?" + std::to_string(texts.size());
  };
  if (match) conds.push_back("messages_fts MATCH " + text_param(*match));
  if (account_id) conds.push_back("m.account_id = " + text_param(*account_id));
  if (folder_id) conds.push_back("m.folder_id = " + text_param(*folder_id));
  if (q.from) {
    const std::string pattern = "%" + util::ascii_lower(*q.from) + "%";
    const std::string a = text_param(pattern);
    const std::string b = text_param(pattern);
    conds.push_back("(lower(m.from_email) LIKE " + a + " OR lower(m.from_name) LIKE " + b + ")");
  }
  if (q.to) conds.push_back("lower(m.to_text) LIKE " + text_param("%" + util::ascii_lower(*q.to) + "%"));
  if (q.has_attachments || filter == "attachments") conds.push_back("m.has_attachments = 1");
  if (q.unread) {
    conds.push_back(*q.unread ? "m.is_unread = 1" : "m.is_unread = 0");
  } else if (filter == "unread") {
    conds.push_back("m.is_unread = 1");
  }
  if (q.starred.value_or(false) || filter == "starred") conds.push_back("m.is_starred = 1");
  if (q.pinned.value_or(false)) conds.push_back("m.is_pinned = 1");
  int next = static_cast<int>(texts.size());
  if (q.after) {
    conds.push_back("m.received_at >= ?" + std::to_string(++next));
    ints.push_back(*q.after);
  }
  if (q.before) {
    conds.push_back("m.received_at <= ?" + std::to_string(++next));
    ints.push_back(*q.before);
  }
  const int limit_param = ++next;

  std::string where;
  for (const auto& c : conds) where += (where.empty() ? "" : " AND ") + c;
  if (where.empty()) where = "1";

  std::string sql = std::string("SELECT ") + kSummaryColumns;
  if (match) {
    sql += " FROM messages_fts JOIN messages m ON m.rowid = messages_fts.rowid JOIN folders f ON f.id = m.folder_id";
  } else {
    sql += " FROM messages m JOIN folders f ON f.id = m.folder_id";
  }
  sql += " WHERE " + where;
  sql += match ? " ORDER BY bm25(messages_fts) ASC, m.received_at DESC" : " ORDER BY m.received_at DESC";
  sql += " LIMIT ?" + std::to_string(limit_param);

  auto st = Stmt::prepare(db, sql);
  if (!st) return util::err(st.error());
  int i = 0;
  for (const auto& t : texts) st->bind_text(++i, t);
  for (auto v : ints) st->bind_int(++i, v);
  st->bind_int(limit_param, limit);
  auto rows = internal::collect<MessageSummaryDto>(*st, map_message_summary_row);
  if (!rows) return util::err(std::move(rows).error());

  SearchResponseDto out;
  out.items = std::move(*rows);
  if (auto a = attach_summaries_attachments(db, out.items); !a) return util::err(std::move(a).error());
  out.total = out.items.size();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  out.latency_ms = std::chrono::duration<double>(elapsed).count() * 1000.0;
  return out;
}

}  // namespace mail_v2::db
