/*
 * Converts bytes to Base64 text and back, in the standard and the URL-safe alphabet. One encoder
 * and one decoder do the work for both forms; the public functions choose the alphabet or its
 * reverse table and deal with padding. The decoder itself knows no padding: the standard form
 * strips it first, the URL form refuses it. A failed decode gives none, never a partial result.
 */
#include "util/base64.hpp"

#include <array>

namespace util {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Reverse lookup, built at compile time: the 6-bit value of each character of the alphabet, -1 for
// every other byte. '=' has no value either, so padding left in a body is refused by the lookup
// itself.
constexpr std::array<std::int8_t, 256> make_table(const char* alphabet) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kStdTable = make_table(kStd);
constexpr auto kUrlTable = make_table(kUrl);

std::string encode(const std::uint8_t* d, std::size_t n, const char* alphabet, bool pad) {
  std::string out;
  // Exact size of the padded form, rounded up to whole groups: 1 byte gives 4 characters, 4 bytes
  // give 8.
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t(d[i]) << 16) | (std::uint32_t(d[i + 1]) << 8) | d[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = n - i;
  // The second character holds the low 2 bits of the byte followed by four zero bits: 'M' (77)
  // splits into 19 and 16, written "TQ==".
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t(d[i]) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t(d[i]) << 16) | (std::uint32_t(d[i + 1]) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes the unpadded body `s` (its length mod 4 is 0, 2 or 3). Refuses any
// character outside the table and non-zero bits left over in the last character.
std::optional<std::vector<std::uint8_t>> decode_body(std::string_view s, const std::array<std::int8_t, 256>& t) {
  const std::size_t rest = s.size() % 4;
  // A lone last character carries only 6 bits, too few for a byte, so the encoder never writes
  // this length.
  if (rest == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 4 * 3 + 2);
  std::size_t i = 0;
  auto val = [&](std::size_t k, std::uint32_t& v) {
    const std::int8_t x = t[static_cast<unsigned char>(s[k])];
    if (x < 0) return false;
    v = static_cast<std::uint32_t>(x);
    return true;
  };
  for (; i + 4 <= s.size(); i += 4) {
    std::uint32_t a, b, c, d;
    if (!val(i, a) || !val(i + 1, b) || !val(i + 2, c) || !val(i + 3, d)) return std::nullopt;
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  // Undoes the one-byte tail: "TQ" gives 19 and 16, and (19 << 2) | (16 >> 4) is 77. "TR" would
  // give the same byte, but its second value is 17, with a low bit set, so it is refused.
  if (rest == 2) {
    std::uint32_t a, b;
    if (!val(i, a) || !val(i + 1, b)) return std::nullopt;
    if (b & 0x0F) return std::nullopt;  // non-canonical: unused low bits set
    out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
  } else if (rest == 3) {
    std::uint32_t a, b, c;
    if (!val(i, a) || !val(i + 1, b) || !val(i + 2, c)) return std::nullopt;
    // Three characters carry 18 bits for two bytes, so the last two bits must be zero.
    if (c & 0x03) return std::nullopt;
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6);
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

}  // namespace

std::string base64_encode(const std::uint8_t* data, std::size_t len) { return encode(data, len, kStd, true); }
std::string base64_encode(std::string_view bytes) {
  return base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // With a full length that is a multiple of 4, one stripped '=' leaves a tail of three characters
  // and two leave a tail of two. A third '=' stays in the body and fails the lookup.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') {
    pad = 1;
    if (text.size() >= 2 && text[text.size() - 2] == '=') pad = 2;
  }
  // The padded length must match what the encoder writes: "xx==" or "xxx=".
  return decode_body(text.substr(0, text.size() - pad), kStdTable);
}

std::string base64url_encode(const std::uint8_t* data, std::size_t len) { return encode(data, len, kUrl, false); }
std::string base64url_encode(std::string_view bytes) {
  return base64url_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  return decode_body(text, kUrlTable);
}

}  // namespace util
