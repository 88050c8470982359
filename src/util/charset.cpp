/*
 * Finds the charset named in a Content-Type value, and turns bytes of a named charset into UTF-8
 * through iconv. The two functions share no state; the name the first one finds has the form the
 * second one takes. Whichever path decoding takes, its result passes through to_valid_utf8.
 */
#include "util/charset.hpp"

#include <errno.h>
#include <iconv.h>

#include "util/utf8.hpp"

namespace util {

std::optional<std::string> charset_of_content_type(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && eq_ignore_ascii_case(trim(param.substr(0, eq)), "charset")) {
      std::string_view value = trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      // An empty charset ends the search; later parameters are not tried.
      if (value.empty()) return std::nullopt;
      return std::string(value);
    }
    // `next` counts from the character after the current ';', hence the + 1: with pos 8 and next
    // 5, the following ';' is at 14.
    pos = next == std::string_view::npos ? std::string_view::npos : pos + 1 + next;
  }
  return std::nullopt;
}

std::string decode_to_utf8(std::string_view bytes, std::string_view charset) {
  const std::string name = ascii_upper(trim(charset));
  if (name.empty() || name == "UTF-8" || name == "UTF8") return to_valid_utf8(bytes);
  iconv_t cd = ::iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return to_valid_utf8(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  char buffer[4096];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (true) {
    // Each round starts with an empty buffer, so output that fills it (E2BIG) only means another
    // round: iconv has already moved `in` and `in_left` past what it converted.
    char* o = buffer;
    std::size_t o_left = sizeof buffer;
    std::size_t r = in_left == 0 ? ::iconv(cd, nullptr, nullptr, &o, &o_left) : ::iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buffer, static_cast<std::size_t>(o - buffer));
    if (r != static_cast<std::size_t>(-1)) {
      if (in_left == 0) break;
      continue;
    }
    if (errno == E2BIG) continue;
    // An invalid or truncated sequence: one replacement character, then go on
    // after its first byte.
    out += "\xEF\xBF\xBD";
    if (in_left == 0) break;
    ++in;
    --in_left;
  }
  ::iconv_close(cd);
  return to_valid_utf8(out);
}

}  // namespace util
