/*
 * Checks, decodes, encodes, repairs, trims and shortens UTF-8 text, and changes or compares ASCII
 * case. The strict functions rest on one decoder that reports either a scalar value with its
 * length or the number of bad bytes, so a caller moves on by adding that length to its index. The
 * counting and cutting functions only test for continuation bytes, so their results are meaningful
 * for well-formed text. Trimming and cutting return views into the caller's buffer, which must
 * outlive them.
 */
#include "util/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace util {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one well-formed UTF-8 sequence at s[i]. On success stores the scalar
// value and its length in bytes. On failure stores in `len` the length of the
// maximal subpart of an ill-formed sequence (at least 1), as Unicode's "best
// practice for U+FFFD substitution" defines it.
bool decode_one(std::string_view s, std::size_t i, char32_t& out, std::size_t& len) noexcept {
  // The caller must ensure i < s.size(), as nothing here checks it.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    len = 1;
    return true;
  }
  std::size_t need;
  char32_t c;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 could only begin overlong two-byte forms, so they fall to the last branch, as do
  // stray continuation bytes and F5 to FF, each counted as one bad byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;          // no overlong forms
    else if (b0 == 0xED) hi = 0x9F;     // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;          // no overlong forms
    else if (b0 == 0xF4) hi = 0x8F;     // nothing above U+10FFFF
  } else {
    len = 1;
    return false;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = (k == 1) ? lo : 0x80;
    const unsigned char h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) break;
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
    c = (c << 6) | (b & 0x3F);
  }
  // The byte that failed is not counted, so the caller decodes it afresh: E2 82 41 gives len 2 and
  // 41 is read next as "A". ED A0 80 fails on its second byte and gives len 1.
  if (k <= need) {
    len = k;  // the lead byte and the continuation bytes that were acceptable
    return false;
  }
  out = c;
  len = need + 1;
  return true;
}

bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

}  // namespace

// Returns 0 for an ill-formed sequence and leaves c unwritten then; i must lie inside s.
std::size_t utf8_sequence_at(std::string_view s, std::size_t i, char32_t& c) noexcept {
  std::size_t len = 0;
  return decode_one(s, i, c, len) ? len : 0;
}

bool is_valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII, the bulk of most mail, eight bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      // Copying avoids an unaligned read. The mask below tests the top bit of every byte, so byte
      // order does not matter.
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t c;
    std::size_t len;
    if (!decode_one(s, i, c, len)) return false;
    i += len;
  }
  return true;
}

std::optional<std::u32string> decode_utf8(std::string_view s) {
  std::u32string out;
  // A scalar takes at least one byte, so this capacity is always enough.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    std::size_t len;
    if (!decode_one(s, i, c, len)) return std::nullopt;
    out.push_back(c);
    i += len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Replacing surrogates and values out of range here keeps every appended sequence well-formed.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // U+00E9 gives C3 from its top bits (3) and A9 from its low six (0x29).
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    std::size_t len;
    if (decode_one(s, i, c, len)) {
      out.append(s.substr(i, len));
    } else {
      // One U+FFFD stands for a whole bad subpart, so 41 E2 82 42 becomes "A", U+FFFD, "B". It
      // takes three bytes, so the result can outgrow the input.
      append_utf8(out, kReplacement);
    }
    // The decoder sets len to at least 1 on failure too, so the loop always advances.
    i += len;
  }
  return out;
}

bool is_unicode_whitespace(char32_t c) noexcept {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    std::size_t len;
    // Ill-formed bytes count as text and end the trimming.
    if (!decode_one(s, i, c, len) || !is_unicode_whitespace(c)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) noexcept {
  std::size_t end = s.size();
  while (end > 0) {
    // Start of the last character: at most three continuation bytes back.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(s[start]))) --start;
    char32_t c;
    std::size_t len;
    // The decoded character must end exactly at end. For 20 80 the step back reaches the space,
    // but its length of 1 leaves the stray 80 uncovered, so both bytes stay.
    if (!decode_one(s, start, c, len) || start + len != end || !is_unicode_whitespace(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) noexcept { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) noexcept { return trim_start(s).empty(); }

std::size_t count_scalars(std::string_view s) noexcept {
  std::size_t n = 0;
  for (char ch : s)
    if (!is_continuation(static_cast<unsigned char>(ch))) ++n;
  return n;
}

std::string_view take_scalars(std::string_view s, std::size_t n) noexcept {
  std::size_t i = 0;
  std::size_t seen = 0;
  for (; i < s.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(s[i]))) {
      // Stopping at the next lead byte, not right after the nth, keeps the nth scalar's
      // continuation bytes: for 61 C3 A9 62 and n = 2 the cut falls at index 3.
      if (seen == n) break;
      ++seen;
    }
  }
  return s.substr(0, i);
}

std::string_view cut_at_boundary(std::string_view s, std::size_t max_bytes) noexcept {
  if (s.size() <= max_bytes) return s;
  // s[end] is the first byte dropped, and it exists because s is longer than max_bytes. If it is a
  // continuation byte the cut would split a character, so end moves back to the lead byte: 61 C3
  // A9 with a limit of 2 yields just 61.
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(static_cast<unsigned char>(s[end]))) --end;
  return s.substr(0, end);
}

namespace {
// Bytes from 0x80 up pass unchanged, so multi-byte sequences survive case mapping.
char lower_ascii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char upper_ascii(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper_ascii(c);
  return out;
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && eq_ignore_ascii_case(s.substr(0, prefix.size()), prefix);
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  auto decoded = decode_utf8(text);
  // Ill-formed text is repaired first, so bad bytes show as U+FFFD.
  std::u32string chars = decoded ? *decoded : decode_utf8(to_valid_utf8(text)).value_or(U"");
  for (char32_t c : chars) {
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (is_control(c)) {
          static constexpr char kHex[] = "0123456789abcdef";
          std::string hex;
          // Digits are taken lowest first and put in front, without leading zeros: 0x1B gives "b",
          // then "1b".
          for (auto v = static_cast<unsigned>(c); v != 0 || hex.empty(); v >>= 4) hex.insert(hex.begin(), kHex[v & 0xF]);
          out += "\\u{" + hex + "}";
        } else {
          append_utf8(out, c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace util
