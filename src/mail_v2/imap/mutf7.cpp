/*
 * Converts mailbox names between UTF-8 and the "&...-" form in both directions. The encoder walks
 * the code points, gathers those outside printable ASCII in a run of UTF-16BE bytes, and writes
 * the run out as soon as a printable character or the end of the name follows. The decoder
 * reverses this and gives nothing at the first malformed byte or run. No state is kept between
 * calls.
 */
#include "mail_v2/imap/mutf7.hpp"

#include <cstdint>
#include <vector>

#include "util/utf8.hpp"

namespace mail_v2::imap {

namespace {

// A character's position is its 6-bit value, so this order must agree with the value lambda in
// decode_mailbox_utf7.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

bool stays_as_is(char32_t c) { return c >= 0x20 && c <= 0x7E; }

// One run of other characters: their UTF-16BE bytes in modified Base64.
void append_shifted(std::string& out, const std::vector<std::uint8_t>& bytes) {
  out += '&';
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // The missing low bits count as zero and no '=' is written. For U+00E9 the bytes are 00 E9: v is
  // 0x00E900, its three groups are 0, 14 and 36, and the run reads "&AOk-".
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  out += '-';
}

void push_unit(std::vector<std::uint8_t>& bytes, std::uint32_t unit) {
  bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
}

}  // namespace

std::string encode_mailbox_utf7(std::string_view utf8) {
  // The result of decode_utf8 is dereferenced unchecked, so the repair by to_valid_utf8 must come
  // first.
  const std::u32string text = *util::decode_utf8(util::to_valid_utf8(utf8));
  std::string out;
  std::vector<std::uint8_t> run;
  for (char32_t c : text) {
    if (stays_as_is(c)) {
      if (!run.empty()) {
        append_shifted(out, run);
        run.clear();
      }
      out += c == U'&' ? std::string("&-") : std::string(1, static_cast<char>(c));
      continue;
    }
    if (c >= 0x10000) {
      // Surrogate pair: U+1F600 gives v = 0xF600, hence 0xD83D and 0xDE00.
      const std::uint32_t v = static_cast<std::uint32_t>(c) - 0x10000;
      push_unit(run, 0xD800 | (v >> 10));
      push_unit(run, 0xDC00 | (v & 0x3FF));
    } else {
      push_unit(run, static_cast<std::uint32_t>(c));
    }
  }
  if (!run.empty()) append_shifted(out, run);
  return out;
}

std::optional<std::string> decode_mailbox_utf7(std::string_view name) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == ',') return 63;
    return -1;
  };
  std::u32string text;
  std::size_t i = 0;
  while (i < name.size()) {
    const char c = name[i];
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return std::nullopt;
    if (c != '&') {
      text += static_cast<char32_t>(c);
      ++i;
      continue;
    }
    // '-' is not in the Base64 alphabet, so the first one after '&' ends the run.
    const std::size_t end = name.find('-', i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    if (end == i + 1) {  // "&-" is "&"
      text += U'&';
      i = end + 1;
      continue;
    }
    // The run's Base64 gives UTF-16BE; leftover bits must be zero and fewer than 16.
    std::uint32_t bits = 0;
    int nbits = 0;
    std::vector<std::uint16_t> units;
    for (std::size_t k = i + 1; k < end; ++k) {
      const int v = value(name[k]);
      if (v < 0) return std::nullopt;
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
      nbits += 6;
      if (nbits >= 16) {
        nbits -= 16;
        units.push_back(static_cast<std::uint16_t>((bits >> nbits) & 0xFFFF));
        bits &= (1u << nbits) - 1;
      }
    }
    // A valid run leaves 0, 2 or 4 padding bits; six or more mean a superfluous character. "AOk"
    // has 18 bits, one unit and 2 zero bits left, while "AOkA" leaves 8 and is refused.
    if (nbits >= 6 || bits != 0 || units.empty()) return std::nullopt;
    for (std::size_t k = 0; k < units.size(); ++k) {
      const std::uint16_t u = units[k];
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (k + 1 >= units.size() || units[k + 1] < 0xDC00 || units[k + 1] > 0xDFFF) return std::nullopt;
        text += static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (units[k + 1] - 0xDC00));
        ++k;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        return std::nullopt;
      } else {
        text += static_cast<char32_t>(u);
      }
    }
    i = end + 1;
  }
  return util::encode_utf8(text);
}

}  // namespace mail_v2::imap
