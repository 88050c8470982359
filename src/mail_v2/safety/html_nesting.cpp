#include "mail_v2/safety/html_nesting.hpp"

#include "util/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

namespace mail_v2::sanitize {

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
bool tag_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Elements that never hold others: void ones, and those that close an open one
// of their kind (or are ignored) rather than nest, so repeating them cannot make
// the tree deep.
constexpr std::array<std::string_view, 40> kFlat = {
    "area",  "base",     "basefont", "bgsound", "br",    "col",   "embed", "frame", "hr",    "image",
    "img",   "input",    "keygen",   "link",    "meta",  "param", "source", "track", "wbr",   "p",
    "li",    "dt",       "dd",       "option",  "optgroup", "tr", "td",    "th",    "tbody", "thead",
    "tfoot", "rb",       "rt",       "rtc",     "rp",    "colgroup", "caption", "html", "head", "body"};

// Elements whose content is text up to their own end tag.
constexpr std::array<std::string_view, 8> kRawText = {"script", "style",   "xmp",      "iframe",
                                                      "noembed", "noframes", "textarea", "title"};

// Case-insensitive search for "</name" followed by a tag-ending character.
std::size_t find_end_tag(std::string_view s, std::size_t from, std::string_view name) {
  for (std::size_t i = from; i + 2 + name.size() <= s.size(); ++i) {
    const void* p = std::memchr(s.data() + i, '<', s.size() - i);
    if (p == nullptr) return std::string_view::npos;
    i = static_cast<std::size_t>(static_cast<const char*>(p) - s.data());
    if (i + 2 + name.size() > s.size()) return std::string_view::npos;
    if (s[i + 1] != '/') continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k) same = ascii_lower(s[i + 2 + k]) == name[k];
    if (!same) continue;
    const std::size_t after = i + 2 + name.size();
    if (after == s.size() || tag_space(s[after]) || s[after] == '/' || s[after] == '>') return i;
  }
  return std::string_view::npos;
}

struct Tag {
  std::size_t end = 0;  // one past the closing '>'; 0 when the text ends inside the tag
  std::string name;     // lower-cased
};

// Reads a tag whose name starts at `i` up to its closing '>', stepping through
// attributes as the tokenizer does so that a '>' inside a quoted value does not
// end it. A self-closing '/' changes nothing here: in HTML a start tag of an
// element that is not void opens it all the same.
Tag read_tag(std::string_view s, std::size_t i) {
  Tag t;
  while (i < s.size() && !tag_space(s[i]) && s[i] != '/' && s[i] != '>') t.name.push_back(ascii_lower(s[i++]));
  enum { BeforeName, Name, AfterName, BeforeValue, Quoted, Unquoted, AfterQuoted } st = BeforeName;
  char quote = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (st == Quoted) {
      if (c == quote) st = AfterQuoted;
      continue;
    }
    if (c == '>') {
      t.end = i + 1;
      return t;
    }
    switch (st) {
      case BeforeName:
        if (!tag_space(c) && c != '/') st = Name;
        break;
      case Name:
        if (tag_space(c)) st = AfterName;
        else if (c == '/') st = BeforeName;
        else if (c == '=') st = BeforeValue;
        break;
      case AfterName:
        if (c == '/') st = BeforeName;
        else if (c == '=') st = BeforeValue;
        else if (!tag_space(c)) st = Name;
        break;
      case BeforeValue:
        if (c == '"' || c == '\'') st = Quoted, quote = c;
        else if (!tag_space(c)) st = Unquoted;
        break;
      case Unquoted:
        if (tag_space(c)) st = BeforeName;
        break;
      case AfterQuoted:
        st = BeforeName;
        break;
      case Quoted: break;
    }
  }
  return t;  // the text ends inside the tag: the tokenizer drops it
}

// End of a comment starting at `i` ("<!--"): after "-->" or "--!>", or at once for
// "<!-->" and "<!--->"; npos when it runs to the end of the text.
std::size_t comment_end(std::string_view s, std::size_t i) {
  const std::size_t body = i + 4;
  if (s.substr(body, 1) == ">") return body + 1;
  if (s.substr(body, 2) == "->") return body + 2;
  // "--!>" is looked for only before the first "-->", so that each comment costs
  // its own length and not the rest of the text.
  const std::size_t a = s.find("-->", body);
  const std::size_t limit = a == std::string_view::npos ? s.size() : a;
  const std::size_t b = s.substr(0, limit).find("--!>", body);
  if (b != std::string_view::npos) return b + 4;
  return a == std::string_view::npos ? std::string_view::npos : a + 3;
}

constexpr std::array<std::string_view, 14> kFormatting = {"a",     "b",     "big",    "code",   "em", "font", "i",
                                                         "nobr",  "s",     "small",  "strike", "strong", "tt", "u"};

}  // namespace

std::string remove_formatting_tags(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < html.size()) {
    const void* p = std::memchr(html.data() + i, '<', html.size() - i);
    if (p == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(p) - html.data());
    if (i + 1 >= html.size()) break;
    const std::size_t name = html[i + 1] == '/' ? i + 2 : i + 1;
    if (name < html.size() && ascii_alpha(html[name])) {
      const Tag t = read_tag(html, name);
      if (t.end == 0) break;
      if (listed(kFormatting, t.name)) {
        out.append(html.data() + copied, i - copied);
        copied = t.end;
      }
      i = t.end;
    } else if (html.substr(i, 4) == "<!--") {
      const std::size_t end = comment_end(html, i);
      if (end == std::string_view::npos) break;
      i = end;
    } else {
      ++i;
    }
  }
  out.append(html.data() + copied, html.size() - copied);
  return out;
}

std::optional<std::string> limit_nesting(std::string_view html, std::size_t max_depth) {
  std::vector<std::string> open;                        // names of the elements that nest, outermost first
  std::unordered_map<std::string, std::size_t> removed;  // start tags removed, by name, whose end tags go too
  std::optional<std::string> out;
  std::size_t copied = 0;  // html[0, copied) is in `out` already
  auto drop = [&](std::size_t from, std::size_t to) {
    if (!out) {
      out.emplace();
      out->reserve(html.size());
    }
    out->append(html.data() + copied, from - copied);
    copied = to;
  };

  // Text that the parser may read as raw text (inside script, style, textarea,
  // ... up to the element's own end tag, or a CDATA section) or as markup
  // (the same names inside SVG or MathML): nothing in it is skipped, its start
  // tags count and its end tags close nothing, so that neither reading can make
  // the real nesting deeper than the estimate.
  std::size_t guard_end = 0;

  std::size_t i = 0;
  while (i < html.size()) {
    const void* p = std::memchr(html.data() + i, '<', html.size() - i);
    if (p == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(p) - html.data());
    const bool guarded = i < guard_end;
    const std::string_view scope = html.substr(0, guarded ? guard_end : html.size());
    if (i + 1 >= scope.size()) {
      if (!guarded) break;
      i = guard_end;
      continue;
    }
    const char next = scope[i + 1];
    if (ascii_alpha(next)) {
      Tag t = read_tag(scope, i + 1);
      const bool cut = t.end == 0;  // the tag runs past the end of the text or of the guarded part
      if (cut && !guarded) break;   // the tokenizer drops a tag the text ends in
      const std::size_t end = cut ? scope.size() : t.end;
      const bool raw = !guarded && (listed(kRawText, t.name) || t.name == "plaintext");
      if (raw) {
        // Never removed: its content would turn into markup. It stays open until its end tag.
        const std::size_t close = t.name == "plaintext" ? std::string_view::npos : find_end_tag(html, end, t.name);
        guard_end = close == std::string_view::npos ? html.size() : close;
        open.push_back(std::move(t.name));
      } else if (!listed(kFlat, t.name)) {
        if (open.size() < max_depth) {
          open.push_back(std::move(t.name));
        } else if (!cut) {
          ++removed[t.name];
          drop(i, end);
        }
      }
      i = end;
    } else if (next == '/') {
      if (i + 2 < scope.size() && ascii_alpha(scope[i + 2])) {
        Tag t = read_tag(scope, i + 2);
        if (t.end == 0) {
          if (!guarded) break;
          i = guard_end;
          continue;
        }
        if (!guarded) {
          if (auto r = removed.find(t.name); r != removed.end() && r->second > 0) {
            --r->second;
            drop(i, t.end);
          } else if (auto o = std::find(open.rbegin(), open.rend(), t.name); o != open.rend()) {
            open.erase(std::next(o).base(), open.end());
          }
        }
        i = t.end;
      } else if (guarded) {
        i += 2;
      } else {
        const std::size_t gt = html.find('>', i + 2);  // "</>" or a bogus comment
        if (gt == std::string_view::npos) break;
        i = gt + 1;
      }
    } else if (guarded) {
      ++i;  // no comment inside raw text
    } else if (next == '!' && html.substr(i, 4) == "<!--") {
      const std::size_t end = comment_end(html, i);
      if (end == std::string_view::npos) break;
      i = end;
    } else if (next == '!' || next == '?') {
      // A doctype or bogus comment up to the next '>' in HTML; in SVG or MathML
      // "<![CDATA[" opens text up to "]]>", which is then read guarded.
      const std::size_t gt = html.find('>', i + 2);
      if (gt == std::string_view::npos) break;
      if (html.substr(i, 9) == "<![CDATA[") {
        const std::size_t cdata_end = html.find("]]>", i + 9);
        guard_end = cdata_end == std::string_view::npos ? html.size() : cdata_end;
      }
      i = gt + 1;
    } else {
      ++i;  // a '<' that is text
    }
  }
  if (out) out->append(html.data() + copied, html.size() - copied);
  return out;
}

std::vector<TextSpan> text_spans(std::string_view html) {
  // Elements whose content goes with them in the sanitiser, and which hold
  // markup rather than raw text.
  static constexpr std::array<std::string_view, 4> kDropped = {"svg", "math", "object", "noscript"};
  std::vector<TextSpan> spans;
  std::size_t text_start = 0;
  int dropped_depth = 0;
  auto text_until = [&](std::size_t end) {
    if (dropped_depth == 0 && end > text_start) spans.push_back({text_start, end});
  };
  std::size_t i = 0;
  while (i < html.size()) {
    const void* p = std::memchr(html.data() + i, '<', html.size() - i);
    if (p == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(p) - html.data());
    if (i + 1 >= html.size()) break;  // a last '<' is text
    const char next = html[i + 1];
    if (ascii_alpha(next)) {
      const Tag t = read_tag(html, i + 1);
      text_until(i);
      if (t.end == 0) return spans;  // the tokenizer drops a tag the text ends in
      if (t.name == "plaintext") return spans;
      if (listed(kRawText, t.name)) {
        const std::size_t close = find_end_tag(html, t.end, t.name);
        if (close == std::string_view::npos) return spans;
        i = text_start = close;  // the end tag is read next
        continue;
      }
      const bool self_closing = t.end >= 2 && html[t.end - 2] == '/';
      if (listed(kDropped, t.name) && !self_closing) ++dropped_depth;
      i = text_start = t.end;
    } else if (next == '/') {
      text_until(i);
      if (i + 2 < html.size() && ascii_alpha(html[i + 2])) {
        const Tag t = read_tag(html, i + 2);
        if (t.end == 0) return spans;
        if (listed(kDropped, t.name) && dropped_depth > 0) --dropped_depth;
        i = text_start = t.end;
      } else {
        const std::size_t gt = html.find('>', i + 2);  // "</>" or a bogus comment
        if (gt == std::string_view::npos) return spans;
        i = text_start = gt + 1;
      }
    } else if (next == '!' && html.substr(i, 4) == "<!--") {
      text_until(i);
      const std::size_t end = comment_end(html, i);
      if (end == std::string_view::npos) return spans;
      i = text_start = end;
    } else if (next == '!' || next == '?') {
      text_until(i);
      const std::size_t gt = html.find('>', i + 2);  // a doctype or a bogus comment
      if (gt == std::string_view::npos) return spans;
      i = text_start = gt + 1;
    } else {
      ++i;  // a '<' that is text
    }
  }
  text_until(html.size());
  return spans;
}


namespace {

constexpr std::size_t kNonceSize = 16;
constexpr std::size_t kMaxStandIns = 0x10000;

bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

// A byte of text that the tokenizer passes on unchanged in character data and
// the tree builder does not single out.
bool plain_ascii(unsigned char c) {
  if (c == '\t' || c == '\n' || c == '\f') return true;
  return c >= 0x20 && c < 0x7F && c != '<' && c != '&' && c != '>';
}

// Length of the well-formed UTF-8 sequence at s[i] when it is a scalar of
// U+00A0 or above that the input stream keeps as it is (not a noncharacter);
// else 0.
std::size_t plain_scalar_at(std::string_view s, std::size_t i) {
  char32_t c = 0;
  const std::size_t n = util::utf8_sequence_at(s, i, c);
  const bool noncharacter = (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
  if (n == 0 || c < 0xA0 || noncharacter) return 0;
  return n;
}

std::size_t find_bytes(std::string_view hay, std::string_view needle, std::size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  const void* p = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return p == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(p) - hay.data());
}

}  // namespace

std::optional<TextStandIns> TextStandIns::make(std::string_view html, std::size_t min_run) {
  if (min_run == 0 || html.size() < min_run) return std::nullopt;
  TextStandIns r;
  std::vector<TextSpan> cores;
  for (const TextSpan& span : text_spans(html)) {
    std::size_t i = span.begin;
    std::size_t after_reference = std::string_view::npos;
    while (i < span.end && cores.size() < kMaxStandIns) {
      const auto c = static_cast<unsigned char>(html[i]);
      if (c == '&') {
        // A character reference takes letters and digits after it (with a '#'
        // and a ';'): no stretch starts inside one, nor right after one that
        // no ';' ends, where the stand-in's digits would go on with it.
        ++i;
        if (i < span.end && html[i] == '#') ++i;
        while (i < span.end && ascii_alnum(static_cast<unsigned char>(html[i]))) ++i;
        if (i < span.end && html[i] == ';') ++i;
        else after_reference = i;
        continue;
      }
      const std::size_t first = c < 0x80 ? (ascii_alnum(c) ? 1 : 0) : plain_scalar_at(html, i);
      if (first == 0 || i == after_reference) {
        ++i;
        continue;
      }
      const std::size_t begin = i;
      std::size_t end = i + first;  // past the last letter, digit or non-ASCII character
      std::size_t j = end;
      while (j < span.end) {
        const auto b = static_cast<unsigned char>(html[j]);
        if (b < 0x80) {
          if (!plain_ascii(b)) break;
          ++j;
          if (ascii_alnum(b)) end = j;
        } else {
          const std::size_t len = plain_scalar_at(html, j);
          if (len == 0) break;
          j += len;
          end = j;
        }
      }
      if (end - begin >= min_run) cores.push_back({begin, end});
      i = j;
    }
  }
  if (cores.empty()) return std::nullopt;

  // A nonce that the HTML does not hold, beginning with a digit so that a
  // stand-in right after a '<' that is text does not open a tag.
  thread_local std::mt19937_64 random(std::random_device{}());
  char nonce[kNonceSize + 1];
  do {
    std::snprintf(nonce, sizeof nonce, "%016llx", static_cast<unsigned long long>(random()));
    nonce[0] = static_cast<char>('0' + (nonce[0] % 10));
  } while (find_bytes(html, std::string_view(nonce, kNonceSize), 0) != std::string_view::npos);
  r.nonce.assign(nonce, kNonceSize);

  r.input.reserve(html.size());
  std::size_t copied = 0;
  char number[8];
  for (const TextSpan& core : cores) {
    r.input.append(html.data() + copied, core.begin - copied);
    r.input.append(r.nonce);
    std::snprintf(number, sizeof number, "%04zx", r.texts.size());
    r.input.append(number, 4);
    r.texts.push_back(html.substr(core.begin, core.end - core.begin));
    r.text_bytes += core.end - core.begin;
    copied = core.end;
  }
  r.input.append(html.data() + copied, html.size() - copied);
  return r;
}

std::size_t StandInReader::find(std::string_view text, std::size_t from) const {
  return find_bytes(text, stand_ins_.nonce, from);
}

std::size_t StandInReader::number_at(std::string_view text, std::size_t at) const {
  if (at + 4 > text.size()) return std::string_view::npos;
  std::size_t k = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::string_view::npos;
    k = k * 16 + static_cast<std::size_t>(d);
  }
  return k < stand_ins_.texts.size() ? k : std::string_view::npos;
}

}  // namespace mail_v2::sanitize
