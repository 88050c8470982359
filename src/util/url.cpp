// WHATWG URL parsing: the basic URL parser's state machine, the host parser (IPv4
// number forms, IPv6, opaque hosts, domains through UTS #46) and the serialiser.
// The input is processed as UTF-8 bytes: every byte of a multi-byte sequence is
// above 0x7E and therefore in every percent-encode set, so working on bytes gives
// the same result as working on code points.
#include "util/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "util/utf8.hpp"

namespace util {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Setting bit 0x20 folds upper case onto lower, so one range test covers both: 'Q' (0x51) becomes
// 'q' (0x71). Bytes from 0x80 up keep their high bit and never match, and unlike isalpha the
// answer does not depend on the locale.
bool is_ascii_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(unsigned char c) {
  return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
bool is_ascii_alnum(unsigned char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
// Expects a byte that is_ascii_hex has accepted; for others the number means nothing. 'B' and 'b'
// both give 0x62 - 0x61 + 10 = 11.
int hex_value(unsigned char c) {
  if (is_ascii_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Replaces invalid UTF-8 with U+FFFD (one per maximal invalid subpart), as a
// decoder of the page's text would before the URL parser sees it.
std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) { out.push_back(static_cast<char>(c)); ++i; continue; }
    // need counts the continuation bytes due, and lo and hi bound just the first of them. The
    // narrowed bounds refuse overlong forms (E0 80, F0 80), surrogates (ED A0) and values above
    // U+10FFFF (F4 90). Bytes 80 to C1 and F5 to FF cannot start a sequence and fall to the last
    // branch.
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) { need = 2; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) { need = 3; hi = 0x8F; }
    else { out += "\xEF\xBF\xBD"; ++i; continue; }
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      unsigned char lo_k = k == 0 ? lo : 0x80, hi_k = k == 0 ? hi : 0xBF;
      if (j >= n || p[j] < lo_k || p[j] > hi_k) { ok = false; break; }
    }
    // On failure j stands on the offending byte, which is then read again as a possible start: E2
    // 82 41 gives one U+FFFD for E2 82 and then 'A'. j is at least i + 1, so the loop moves on in
    // either case.
    if (ok) { out.append(s.substr(i, need + 1)); i += need + 1; }
    else { out += "\xEF\xBF\xBD"; i = j; }
  }
  return out;
}

// Percent-encode sets of the standard, as predicates on one byte.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
// The special-query, path, userinfo and component sets build on this one, so a byte added here is
// encoded in all of them. The fragment set stands apart: it has '`' but not '#'.
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}
// The range '$' to '&' takes in '%', which none of the other sets does. Here an existing escape is
// therefore encoded again, "%20" becoming "%2520", while the other sets let it through unchanged.
bool in_component_set(unsigned char c) {
  return in_userinfo_set(c) || (c >= '$' && c <= '&') || c == '+' || c == ',';
}

using SetFn = bool (*)(unsigned char);

void append_encoded(std::string& out, unsigned char c, SetFn in_set) {
  if (in_set(c)) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

SetFn set_fn(PercentEncodeSet set) {
  switch (set) {
    case PercentEncodeSet::c0_control: return in_c0_control_set;
    case PercentEncodeSet::fragment: return in_fragment_set;
    case PercentEncodeSet::query: return in_query_set;
    case PercentEncodeSet::special_query: return in_special_query_set;
    case PercentEncodeSet::path: return in_path_set;
    case PercentEncodeSet::userinfo: return in_userinfo_set;
    case PercentEncodeSet::component: return in_component_set;
  }
  // For a value that no case names. The C0 control set is contained in each of the others, so this
  // encodes the least.
  return in_c0_control_set;
}

// '%' is not in this list, so an opaque host may carry escapes; the domain test below adds it.
bool is_forbidden_host_cp(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
bool is_forbidden_domain_cp(unsigned char c) {
  return is_forbidden_host_cp(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

UrlError make_error(UrlErrorKind kind) {
  switch (kind) {
    case UrlErrorKind::missing_scheme: return {kind, "relative URL without a base"};
    case UrlErrorKind::invalid_host: return {kind, "invalid host"};
    case UrlErrorKind::invalid_port: return {kind, "invalid port number"};
    case UrlErrorKind::invalid_credentials_without_host: return {kind, "credentials without a host"};
    case UrlErrorKind::too_long: return {kind, "URL too long"};
  }
  return {kind, "invalid URL"};
}

// ---- IPv4 and IPv6 ----

// Parses one IPv4 part in decimal, octal (leading 0) or hex (0x); none on failure.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // The prefix picks the radix before the digits are read: "0x1F" gives 31, "017" gives 15, and
  // "09" fails because 9 is no octal digit. A single "0" is too short for either prefix and stays
  // decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // Only a bare "0x" is empty at this point, and it counts as 0.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    int d;
    if (radix == 16) {
      if (!is_ascii_hex(c)) return std::nullopt;
      d = hex_value(c);
    } else {
      if (!is_ascii_digit(c)) return std::nullopt;
      d = c - '0';
      if (d >= radix) return std::nullopt;
    }
    // v is at most 0xFFFFFFFFFF before this step, which is 40 bits, so v * 16 + 15 fits in 64 bits
    // however many digits follow.
    v = v * radix + d;
    if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // saturate: anything this large fails anyway
  }
  return v;
}

// Yields at least one part even for an empty text, so callers may use back() unchecked. "a..b."
// gives "a", "", "b" and "". The parts are views into s, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// Decides whether a host has to be an IPv4 address. Only the last label counts, after one trailing
// dot is dropped. "a.09" qualifies by its digits although "09" is no valid octal number, so
// parse_host refuses it instead of taking it for a domain.
bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); }))
    return true;
  // Catches the hex forms, such as "0x1f" or a bare "0x", which are not all decimal digits.
  return parse_ipv4_number(last).has_value();
}

// Takes one to four parts, the last of which fills all the bytes the others leave. In
// "192.168.257" the first two go to the top bytes and 257 fills the low 16 bits, giving
// 192.168.1.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  // With n parts the last may span 5 - n bytes: four parts give 1 << 8 = 256, and one part gives 1
  // << 32, which needs the 64-bit literal. nums has at least one entry, because the trailing part
  // is dropped only when another remains.
  std::uint64_t limit = 1ull << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) ipv4 += nums[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// Reads the text between the brackets into eight 16-bit pieces. piece is the next index to write;
// compress is the index just behind a "::", or -1 without one. Pieces after the "::" are first
// stored directly behind it and moved to the end once the input is used up.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    // A leading colon is valid only as the first half of "::".
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    // The first colon of a pair was consumed behind the previous piece, so a colon here completes
    // a "::". A second "::" would leave open how many zero pieces each one stands for, so it
    // fails.
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      // The "::" takes one piece itself, so it stands for at least one zero: seven written pieces
      // and a "::" pass, eight and a "::" do not.
      ++piece;
      compress = piece;
      continue;
    }
    int value = 0, length = 0;
    // A fifth hex digit is left unread and then refused below, as it is neither '.', ':' nor the
    // end.
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<unsigned char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read were the first number of a dotted IPv4 tail, so go back and read them
      // in base 10. The tail fills two pieces, hence piece may be at most 6 here.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<unsigned char>(at(p)))) {
          int number = at(p) - '0';
          // -1 means no digit so far. A digit behind a leading 0 is refused, so "01" cannot be
          // read as either octal or decimal.
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share one piece: 192 and then 168 give 192 * 256 + 168 = 0xC0A8. piece moves
        // on after the second and the fourth number.
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // Refuses a text that ends in a single colon, such as "1:". In "1::" the second colon is
      // found here and handled by the next round.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    a[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces behind the "::" to the end, last one first. "1::2" has stored 1 at index 0
    // and 2 at index 2, with compress 2 and piece 3; one swap of indexes 7 and 2 puts the 2 last
    // and leaves zeros between.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without a "::" nothing stands in for missing pieces, so exactly eight are needed.
    return std::nullopt;
  }
  return a;
}

std::string serialize_ipv4(std::uint32_t a) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((a >> (8 * i)) & 0xFF);
    if (i) out.push_back('.');
  }
  return out;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // Strictly longer, so that the first of equal runs wins, and a single zero never does because
    // best_len starts at 1. Pieces 1,0,0,2,0,0,0,3 give "1:0:0:2::3".
    if (j - i > best_len) { best = i; best_len = j - i; }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // The piece before the run has already written its colon, so one more completes the "::". A
      // run at the start has no such piece and writes both.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::snprintf(buf, sizeof buf, "%x", a[i]);
    out += buf;
    if (i != 7) out.push_back(':');
  }
  return out;
}

// ---- domains ----

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One label through libidn2 (UTS #46 mapping, NFC, non-transitional), which also
// validates an ASCII "xn--" label by decoding it and checking the result.
std::optional<std::string> idn2_label(const std::string& label) {
  char* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(label.c_str()),
                          reinterpret_cast<std::uint8_t**>(&out), IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) {
    idn2_free(out);
    return std::nullopt;
  }
  // libidn2 allocates the result, so it is copied into a string before idn2_free gives it back.
  std::string r(out ? out : "");
  idn2_free(out);
  return r;
}

}  // namespace

std::optional<std::uint32_t> parse_ipv4_host(std::string_view ascii_host) {
  if (!ends_in_number(ascii_host)) return std::nullopt;
  return parse_ipv4(ascii_host);
}

// Expects a name that is already percent-decoded. ASCII labels are not checked for forbidden bytes
// here, so a '/' or a space passes through; parse_host tests for those afterwards.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  if (is_ascii(domain)) {
    // The common case: lower-case ASCII, kept as written unless a label claims to
    // be Punycode.
    std::string out(domain);
    for (auto& c : out) c = lower(c);
    if (out.empty()) return std::nullopt;
    // The search looks anywhere in the name, so "axn--b" takes the long way too. Its label does
    // not begin with the prefix and comes out unchanged.
    if (out.find("xn--") == std::string::npos) return out;
  }
  std::string d = valid_utf8(domain);
  // Full stops that UTS #46 maps to "." separate labels too: U+3002, U+FF0E, U+FF61.
  for (const char* dot : {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"}) {
    // Each of these stops is three bytes long in UTF-8, hence the fixed length.
    for (std::size_t pos; (pos = d.find(dot)) != std::string::npos;) d.replace(pos, 3, ".");
  }
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = d.find('.', start);
    std::string label = d.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (is_ascii(label)) {
      for (auto& c : label) c = lower(c);
      // ASCII labels are kept as written (no hyphen or length rules) unless they
      // claim to be Punycode, which must then decode to a valid label.
      if (label.size() >= 4 && label.compare(0, 4, "xn--") == 0) {
        // Only the verdict is used: what goes out is the lower-cased label, not libidn2's result.
        auto checked = idn2_label(label);
        if (!checked) return std::nullopt;
      }
      out += label;
    } else {
      // The mapped label comes back in its ASCII form: "bücher" gives "xn--bcher-kva".
      auto mapped = idn2_label(label);
      if (!mapped) return std::nullopt;
      for (auto& c : *mapped) c = lower(c);
      out += *mapped;
    }
    if (dot == std::string::npos) break;
    out.push_back('.');
    start = dot + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

namespace {

Result<UrlHost, UrlError> parse_host(std::string_view input, bool not_special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return err(make_error(UrlErrorKind::invalid_host));
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return err(make_error(UrlErrorKind::invalid_host));
    UrlHost h;
    h.kind = UrlHostKind::ipv6;
    h.text = "[" + serialize_ipv6(*v6) + "]";
    h.address = IpAddress::from_v6(*v6);
    return h;
  }
  if (not_special) {
    UrlHost h;
    // An empty host is accepted on this path only; for special schemes domain_to_ascii answers
    // none for it. Escapes stay as written, because '%' is neither forbidden here nor in the C0
    // control set.
    h.kind = input.empty() ? UrlHostKind::empty : UrlHostKind::opaque;
    for (char ch : input) {
      auto c = static_cast<unsigned char>(ch);
      if (is_forbidden_host_cp(c)) return err(make_error(UrlErrorKind::invalid_host));
      append_encoded(h.text, c, in_c0_control_set);
    }
    return h;
  }
  // Decoding can yield bytes that are not UTF-8, such as "%FF", so they are replaced before the
  // name is mapped.
  std::string domain = valid_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return err(make_error(UrlErrorKind::invalid_host));
  // Tested on the final ASCII, because decoding can bring in delimiters: "a%2Fb" has become "a/b"
  // by now and is refused.
  for (char c : *ascii)
    if (is_forbidden_domain_cp(static_cast<unsigned char>(c))) return err(make_error(UrlErrorKind::invalid_host));
  UrlHost h;
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return err(make_error(UrlErrorKind::invalid_host));
    h.kind = UrlHostKind::ipv4;
    h.text = serialize_ipv4(*v4);
    h.address = IpAddress::from_v4(*v4);
    return h;
  }
  h.kind = UrlHostKind::domain;
  h.text = std::move(*ascii);
  return h;
}

// Accepts "C|" as well as "C:". The path state rewrites the first as the second when it stores the
// drive, which is why stored segments are tested with the normalized form.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
// The drive has to be a whole segment: "C:" and "C:/x" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}
// The path state encodes but does not decode, so a dot written as "%2e" or "%2E" arrives in that
// spelling and has to be recognised as such.
bool is_single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E'));
}
bool is_double_dot(std::string_view s) {
  std::string l;
  for (char c : s) l.push_back(lower(c));
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

// The basic URL parser (without state override).
class UrlParser {
 public:
  // base may be null and otherwise has to live until run() has returned. Spaces and control bytes
  // are cut at both ends, while tabs and line breaks are dropped everywhere, so a scheme broken by
  // a newline still reads as one word.
  UrlParser(std::string_view input, const Url* base) : base_(base) {
    std::string s = valid_utf8(input);
    std::size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
    in_.reserve(e - b);
    for (std::size_t i = b; i < e; ++i)
      if (s[i] != '\t' && s[i] != '\n' && s[i] != '\r') in_.push_back(s[i]);
  }

  Result<Url, UrlError> run();

 private:
  enum class State {
    scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
    relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host,
    port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment,
  };

  // Bytes come back as 0 to 255, so none can be mistaken for -1, which marks the end of the input.
  int c() const { return p_ < static_cast<long>(in_.size()) && p_ >= 0 ? static_cast<unsigned char>(in_[p_]) : -1; }
  // The bytes behind the current one; from_pointer() includes the current one.
  std::string_view remaining() const {
    return p_ + 1 < static_cast<long>(in_.size()) ? std::string_view(in_).substr(p_ + 1) : std::string_view();
  }
  std::string_view from_pointer() const {
    return p_ < static_cast<long>(in_.size()) ? std::string_view(in_).substr(p_) : std::string_view();
  }
  bool special() const { return special_; }
  // special_ is derived here from the scheme. Assigning scheme_ directly would leave it stale, and
  // with it the handling of backslashes, hosts and queries.
  void set_scheme(std::string scheme) {
    url_.scheme_ = std::move(scheme);
    special_ = is_special_scheme(url_.scheme_);
  }
  // Does the work of "..": drops the last segment, but keeps a lone drive of a file URL, so
  // "/C:/.." stays on "C:". An empty path stays empty, so surplus ".." segments have no effect.
  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }
  // Needs a base. The relative states that call this are entered only after base_ was found to be
  // set.
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  std::string in_;
  const Url* base_;
  Url url_;
  bool special_ = false;
  // Signed, since stepping back from the first byte gives -1 until the loop's increment.
  long p_ = 0;
};

// Feeds one byte per round to the current state. buffer gathers the component being read and is
// emptied when that is stored. An error returns at once, so no half-filled Url gets out. Success
// moves url_ away, so a parser serves for one run.
Result<Url, UrlError> UrlParser::run() {
  if (in_.size() > 0x7FFFFFFF) return err(make_error(UrlErrorKind::too_long));
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

  // Each round ends with an increment. A state that wants its successor to see the same byte
  // therefore steps p_ back first, and one that has already looked at the next byte steps forward
  // to skip it.
  for (p_ = 0;; ++p_) {
    const int ch = c();
    switch (state) {
      case State::scheme_start:
        if (ch != -1 && is_ascii_alpha(static_cast<unsigned char>(ch))) {
          buffer.push_back(lower(static_cast<char>(ch)));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p_;
        }
        break;

      case State::scheme:
        if (ch != -1 && (is_ascii_alnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.')) {
          buffer.push_back(lower(static_cast<char>(ch)));
        } else if (ch == ':') {
          set_scheme(buffer);
          buffer.clear();
          // file is tested first: it is special too, but has states of its own. With a base of the
          // same scheme "https:x" is a relative reference, while without one it names the host
          // "x".
          if (url_.scheme_ == "file") {
            state = State::file;
          } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
            state = State::special_relative_or_authority;
          } else if (special()) {
            state = State::special_authority_slashes;
          } else if (!remaining().empty() && remaining()[0] == '/') {
            state = State::path_or_authority;
            // Skips the slash just seen, so that path_or_authority judges the byte behind it.
            ++p_;
          } else {
            // No slash follows the colon, as in "mailto:a", so the text up to '?' or '#' is kept
            // as one string and not as segments.
            url_.opaque_path_ = std::string();
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          // What was read is no scheme after all, as with "img/a" at its slash. The increment
          // turns -1 into 0, and the whole input is read again as a relative reference.
          p_ = -1;
        }
        break;

      case State::no_scheme:
        // An opaque base has no segments to resolve against, so it accepts nothing but a fragment:
        // with the base "mailto:a", "#x" works and "b" fails.
        if (!base_ || (base_->has_opaque_path() && ch != '#')) return err(make_error(UrlErrorKind::missing_scheme));
        if (base_->has_opaque_path() && ch == '#') {
          set_scheme(base_->scheme_);
          url_.opaque_path_ = base_->opaque_path_;
          url_.query_ = base_->query_;
          url_.fragment_ = std::string();
          state = State::fragment;
        } else if (base_->scheme_ != "file") {
          state = State::relative;
          --p_;
        } else {
          state = State::file;
          --p_;
        }
        break;

      case State::special_relative_or_authority:
        if (ch == '/' && !remaining().empty() && remaining()[0] == '/') {
          state = State::special_authority_ignore_slashes;
          ++p_;
        } else {
          state = State::relative;
          --p_;
        }
        break;

      case State::path_or_authority:
        if (ch == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p_;
        }
        break;

      case State::relative:
        set_scheme(base_->scheme_);
        if (ch == '/') {
          state = State::relative_slash;
        } else if (special() && ch == '\\') {
          state = State::relative_slash;
        } else {
          // What survives of the base depends on how the reference starts. With a base ending in
          // "/a/b?q", an empty one and "#f" keep all of that, "?r" replaces the query, and "c"
          // drops the query and the last segment, giving "/a/c". The base's fragment is not taken
          // over.
          copy_authority_from_base();
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (ch == '?') {
            url_.query_ = std::string();
            state = State::query;
          } else if (ch == '#') {
            url_.fragment_ = std::string();
            state = State::fragment;
          } else if (ch != -1) {
            url_.query_.reset();
            shorten_path();
            state = State::path;
            --p_;
          }
        }
        break;

      case State::relative_slash:
        // Two slashes name a new host, so nothing but the scheme comes from the base. One slash
        // keeps the authority and starts at the root, as url_.path_ is still empty.
        if (special() && (ch == '/' || ch == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (ch == '/') {
          state = State::authority;
        } else {
          copy_authority_from_base();
          state = State::path;
          --p_;
        }
        break;

      case State::special_authority_slashes:
        if (ch == '/' && !remaining().empty() && remaining()[0] == '/') {
          state = State::special_authority_ignore_slashes;
          ++p_;
        } else {
          state = State::special_authority_ignore_slashes;
          --p_;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (ch != '/' && ch != '\\') {
          state = State::authority;
          --p_;
        }
        break;

      case State::authority:
        if (ch == '@') {
          // The '@' seen before turns out to belong to the credentials and is put back encoded:
          // "u@v@h" gives the user name "u%40v" and the host "h".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char bc : buffer) {
            auto b = static_cast<unsigned char>(bc);
            // Only the first colon divides name from password; later ones are encoded as "%3A".
            // The flag outlives this '@', so after a further one the text goes on in the password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password_ : url_.username_, b, in_userinfo_set);
          }
          buffer.clear();
        } else if (ch == -1 || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
          if (at_sign_seen && buffer.empty()) return err(make_error(UrlErrorKind::invalid_credentials_without_host));
          p_ -= static_cast<long>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(static_cast<char>(ch));
        }
        break;

      case State::host:
        // Inside brackets a colon belongs to the IPv6 address and does not start a port.
        if (ch == ':' && !inside_brackets) {
          if (buffer.empty()) return err(make_error(UrlErrorKind::invalid_host));
          auto h = parse_host(buffer, !special());
          if (!h) return err(std::move(h).error());
          url_.host_ = std::move(*h);
          buffer.clear();
          state = State::port;
        } else if (ch == -1 || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
          --p_;
          if (special() && buffer.empty()) return err(make_error(UrlErrorKind::invalid_host));
          auto h = parse_host(buffer, !special());
          if (!h) return err(std::move(h).error());
          url_.host_ = std::move(*h);
          buffer.clear();
          state = State::path_start;
        } else {
          if (ch == '[') inside_brackets = true;
          if (ch == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(ch));
        }
        break;

      case State::port:
        if (ch != -1 && is_ascii_digit(static_cast<unsigned char>(ch))) {
          buffer.push_back(static_cast<char>(ch));
        } else if (ch == -1 || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
          // "h:" with no digits behind the colon is accepted and leaves the port unset.
          if (!buffer.empty()) {
            // Leading zeros go before the length is tested, so "000080" is port 80, and all zeros
            // become "0". At most five digits reach strtoul, which therefore cannot overflow.
            std::size_t i = buffer.find_first_not_of('0');
            std::string_view digits = i == std::string::npos ? std::string_view("0") : std::string_view(buffer).substr(i);
            if (digits.size() > 5) return err(make_error(UrlErrorKind::invalid_port));
            unsigned long port = std::strtoul(std::string(digits).c_str(), nullptr, 10);
            if (port > 65535) return err(make_error(UrlErrorKind::invalid_port));
            // A port equal to the scheme's default is stored as none, so URLs with and without it
            // are written alike.
            auto def = default_port(url_.scheme_);
            if (def && *def == port) url_.port_.reset();
            else url_.port_ = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::path_start;
          --p_;
        } else {
          return err(make_error(UrlErrorKind::invalid_port));
        }
        break;

      case State::file:
        set_scheme("file");
        url_.host_ = UrlHost{UrlHostKind::empty, "", std::nullopt};
        if (ch == '/' || ch == '\\') {
          state = State::file_slash;
        } else if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (ch == '?') {
            url_.query_ = std::string();
            state = State::query;
          } else if (ch == '#') {
            url_.fragment_ = std::string();
            state = State::fragment;
          } else if (ch != -1) {
            url_.query_.reset();
            // A reference that starts with a drive replaces the whole base path; others lose just
            // the last segment. With the base path "/C:/a/b", "c" gives "/C:/a/c" and "D|/x" gives
            // "/D:/x".
            if (!starts_with_windows_drive_letter(from_pointer())) shorten_path();
            else url_.path_.clear();
            state = State::path;
            --p_;
          }
        } else {
          state = State::path;
          --p_;
        }
        break;

      case State::file_slash:
        if (ch == '/' || ch == '\\') {
          state = State::file_host;
        } else {
          if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            // A path from the root stays on the base's drive unless it names one itself: with the
            // base path "/C:/a", "/b" gives "/C:/b".
            if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty() &&
                is_normalized_windows_drive_letter(base_->path_[0]))
              url_.path_.push_back(base_->path_[0]);
          }
          state = State::path;
          --p_;
        }
        break;

      case State::file_host:
        if (ch == -1 || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
          --p_;
          if (is_windows_drive_letter(buffer)) {
            state = State::path;  // the buffer is kept and starts the path
          } else if (buffer.empty()) {
            url_.host_ = UrlHost{UrlHostKind::empty, "", std::nullopt};
            state = State::path_start;
          } else {
            auto h = parse_host(buffer, false);
            if (!h) return err(std::move(h).error());
            if (h->text == "localhost") *h = UrlHost{UrlHostKind::empty, "", std::nullopt};
            url_.host_ = std::move(*h);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(ch));
        }
        break;

      case State::path_start:
        if (special()) {
          state = State::path;
          if (ch != '/' && ch != '\\') --p_;
        } else if (ch == '?') {
          url_.query_ = std::string();
          state = State::query;
        } else if (ch == '#') {
          url_.fragment_ = std::string();
          state = State::fragment;
        } else if (ch != -1) {
          state = State::path;
          if (ch != '/') --p_;
        }
        break;

      case State::path:
        if (ch == -1 || ch == '/' || (special() && ch == '\\') || ch == '?' || ch == '#') {
          const bool slash = ch == '/' || (special() && ch == '\\');
          // Dot segments are not stored, but as the last one they leave an empty segment, which
          // keeps the trailing slash: "/a/b/.." and "/a/." both give "/a/". With a slash behind
          // them nothing is added.
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) url_.path_.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url_.path_.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // Only the first segment of a file path can be a drive. It is stored with a colon, the
            // form that shorten_path looks for.
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url_.path_.push_back(buffer);
          }
          buffer.clear();
          if (ch == '?') {
            url_.query_ = std::string();
            state = State::query;
          } else if (ch == '#') {
            url_.fragment_ = std::string();
            state = State::fragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(ch), in_path_set);
        }
        break;

      case State::opaque_path:
        if (ch == '?') {
          url_.query_ = std::string();
          state = State::query;
        } else if (ch == '#') {
          url_.fragment_ = std::string();
          state = State::fragment;
        } else if (ch != -1) {
          append_encoded(*url_.opaque_path_, static_cast<unsigned char>(ch), in_c0_control_set);
        }
        break;

      case State::query:
        if (ch == '#' || ch == -1) {
          // The set depends on the scheme: an apostrophe becomes "%27" in a special URL and stays
          // as it is in others.
          SetFn set = special() ? in_special_query_set : in_query_set;
          for (char bc : buffer) append_encoded(*url_.query_, static_cast<unsigned char>(bc), set);
          buffer.clear();
          if (ch == '#') {
            url_.fragment_ = std::string();
            state = State::fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(ch));
        }
        break;

      case State::fragment:
        if (ch != -1) append_encoded(*url_.fragment_, static_cast<unsigned char>(ch), in_fragment_set);
        break;
    }
    // Testing ch alone would end too early: a state that stepped back at the end of the input
    // leaves p_ below the size, and the state it chose still has to see the -1 to store its part.
    if (ch == -1 && p_ >= static_cast<long>(in_.size())) break;
  }
  return std::move(url_);
}

Result<Url, UrlError> parse_url(std::string_view input, const Url* base) {
  UrlParser parser(input, base);
  return parser.run();
}

// ---- Url ----

std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // Also the answer for "file", which is special but has no default port.
  return std::nullopt;
}

// Compares exactly, so the scheme has to be in lower case, as the parser's scheme state writes it.
bool is_special_scheme(std::string_view scheme) noexcept {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool Url::is_special() const noexcept { return is_special_scheme(scheme_); }

std::optional<std::uint16_t> Url::port_or_default() const noexcept {
  return port_ ? port_ : default_port(scheme_);
}

// Each segment brings its own slash, so a trailing slash is an empty last segment: "a" and "" give
// "/a/", and no segments give an empty text.
std::string Url::pathname() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& seg : path_) {
    out.push_back('/');
    out += seg;
  }
  return out;
}

std::string Url::href_without_fragment() const {
  std::string out = scheme_;
  out.push_back(':');
  if (host_) {
    out += "//";
    // Either one is enough for the '@': a password without a user name is written as ":p@".
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out.push_back(':');
        out += password_;
      }
      out.push_back('@');
    }
    out += host_->text;
    if (port_) {
      out.push_back(':');
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    out += "/.";
  }
  out += pathname();
  // Set but empty differs from unset: "/a?" keeps its question mark. The fragment in href()
  // follows the same rule.
  if (query_) {
    out.push_back('?');
    out += *query_;
  }
  return out;
}

std::string Url::href() const {
  std::string out = href_without_fragment();
  if (fragment_) {
    out.push_back('#');
    out += *fragment_;
  }
  return out;
}

std::string Url::origin() const {
  // A blob URL has the origin of the URL in its path, provided that is http or https. That
  // condition also ends the recursion after one step.
  if (scheme_ == "blob") {
    auto inner = parse_url(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    std::string out = scheme_ + "://" + (host_ ? host_->text : std::string());
    // The parser has already dropped default ports, so a port shows up here only when it differs
    // from the scheme's own.
    if (port_) out += ":" + std::to_string(*port_);
    return out;
  }
  // file and the schemes not named above share this text, so two equal "null" answers do not mean
  // the same source.
  return "null";
}

// Empty text removes the fragment, while "#" alone leaves an empty one, so href() then still ends
// in '#'. One leading '#' is taken off; further ones stay, since '#' is not in the fragment set.
void Url::set_fragment(std::string_view text) {
  if (text.empty()) {
    fragment_.reset();
    return;
  }
  if (text.front() == '#') text.remove_prefix(1);
  std::string in = valid_utf8(text);
  std::string out;
  for (char ch : in) {
    if (ch == '\t' || ch == '\n' || ch == '\r') continue;
    append_encoded(out, static_cast<unsigned char>(ch), in_fragment_set);
  }
  fragment_ = std::move(out);
}

// ---- IpAddress ----

std::string IpAddress::to_string() const {
  return is_v4() ? serialize_ipv4(v4) : serialize_ipv6(v6);
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.find(':') != std::string_view::npos) {
    for (char ch : text) {
      auto c = static_cast<unsigned char>(ch);
      if (!is_ascii_hex(c) && c != ':' && c != '.') return std::nullopt;
    }
    auto v6 = parse_ipv6(text);
    if (!v6) return std::nullopt;
    return from_v6(*v6);
  }
  auto parts = split_dots(text);
  if (parts.size() != 4) return std::nullopt;
  std::uint32_t a = 0;
  for (auto p : parts) {
    // Three digits at most keep v at 999 or below, so the sum cannot overflow before the range
    // test.
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return std::nullopt;
    unsigned v = 0;
    for (char ch : p) {
      if (!is_ascii_digit(static_cast<unsigned char>(ch))) return std::nullopt;
      v = v * 10 + (ch - '0');
    }
    if (v > 255) return std::nullopt;
    a = (a << 8) | v;
  }
  return from_v4(a);
}

// ---- percent-encoding ----

std::string percent_encode(std::string_view utf8, PercentEncodeSet set) {
  SetFn fn = set_fn(set);
  std::string out;
  out.reserve(utf8.size());
  for (char ch : utf8) append_encoded(out, static_cast<unsigned char>(ch), fn);
  return out;
}

// Decodes in one pass: "%2541" gives "%41" and not 'A'. An incomplete or malformed escape, such as
// "%4" or "%zz", is copied as it stands. The result can hold any byte, including NUL and invalid
// UTF-8, which is why callers that need text repair it afterwards.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(static_cast<unsigned char>(text[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(text[i + 2]))));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Leaves fewer bytes alone than the percent-encode sets above: '~' becomes "%7E", and a '+' in the
// text becomes "%2B", so it cannot be mistaken for the '+' that stands for a space.
std::string form_urlencode(std::string_view utf8) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(utf8.size());
  for (char ch : utf8) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view part) {
    // Plus signs turn into spaces before the escapes are decoded; the other way round, a real plus
    // sent as "%2B" would be lost. "a%2Bb+c" gives "a+b c".
    std::string plus(part);
    for (char& c : plus) {
      if (c == '+') c = ' ';
    }
    return to_valid_utf8(percent_decode(plus));
  };
  std::size_t start = 0;
  // start may equal the size, for an empty text or after a trailing '&'; that last piece is empty
  // and skipped. When no '&' is left, end is the size, so start passes it and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      // Only the first '=' divides the pair: "a=b=c" gives "a" and "b=c". "a" alone gets an empty
      // value, and "=x" an empty name. Order and duplicates are kept.
      std::string_view name = eq == std::string_view::npos ? piece : piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      out.emplace_back(decode(name), decode(value));
    }
    start = end + 1;
  }
  return out;
}

}  // namespace util
