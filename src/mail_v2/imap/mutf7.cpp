#include "mail_v2/imap/mutf7.hpp"

#include <cstdint>
#include <vector>

#include "util/utf8.hpp"

namespace mail_v2::imap {

namespace {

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

}  // namespace mail_v2::imap
