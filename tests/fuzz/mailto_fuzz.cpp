// Fuzz target: a parsed mailto draft holds only valid UTF-8 without forbidden
// control characters, and writing it back as a link and parsing that again gives
// the same draft.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail_v2/safety/mailto.hpp"
#include "util/utf8.hpp"

namespace mt = mail_v2::mailto;

namespace {

// Aborting is how libFuzzer learns that an input broke a property. As this never returns, code
// after a check may rely on what was checked.
[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "property broken: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check_header(std::string_view v) {
  if (!util::is_valid_utf8(v)) fail("header not UTF-8", v);
  if (util::trim(v) != v) fail("header not trimmed", v);
  // The result can be dereferenced below because invalid UTF-8 has already ended in fail.
  auto cps = util::decode_utf8(v);
  for (char32_t c : *cps)
    if ((c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F)) fail("control character in a header", v);
}

// Escapes every byte, so that no '&', '=' or '%' inside a value can be read as link syntax: '&'
// (0x26) becomes "%26".
std::string encode(std::string_view v) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, since a byte such as 0xC3 could otherwise be negative and index outside the digits.
  for (unsigned char c : v) {
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto r = mt::parse_mailto_uri(input);
  if (!r) {
    if (r.error().message_fr().empty()) fail("empty error text", input);
    return 0;
  }
  const mt::MailtoDraft& d = *r;
  check_header(d.to);
  check_header(d.cc);
  check_header(d.bcc);
  check_header(d.subject);
  if (!util::is_valid_utf8(d.body)) fail("body not UTF-8", d.body);
  if (d.body.find('\0') != std::string::npos || d.body.find('\r') != std::string::npos) fail("NUL or CR in body", d.body);

  std::string link = "mailto:" + encode(d.to) + "?cc=" + encode(d.cc) + "&bcc=" + encode(d.bcc) +
                     "&subject=" + encode(d.subject) + "&body=" + encode(d.body);
  // Escaping triples the length of each value, so an accepted input can give a link over the
  // limit; only links within it must parse back.
  if (link.size() <= mt::kMaxMailtoBytes) {
    auto again = mt::parse_mailto_uri(link);
    if (!again || !(*again == d)) fail("draft does not survive being written back as a link", link);
  }
  return 0;
}
