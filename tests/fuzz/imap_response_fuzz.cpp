// Fuzz target: the IMAP response parser never crashes and reports errors at
// an offset inside the input; and a text the command writer accepts, read
// back by the parser, is the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail_v2/imap/command.hpp"
#include "mail_v2/imap/response.hpp"

namespace im = mail_v2::imap;

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "property broken: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto r = im::parse_response(in);
  if (!r && r.error().offset > in.size()) fail("error offset beyond the input", in);
  if (r && r->kind == im::Response::Kind::Tagged && !r->status) fail("tagged response without a status", in);
  (void)im::literal_at_line_end(in);

  // The writer's form of the input as a string argument parses back to it.
  im::Command c("X");
  c.string(in);
  bool forbidden = in.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
  if (forbidden != !c.invalid().empty()) fail("writer refused the wrong text", in);
  if (forbidden) return 0;
  std::string wire;
  for (const auto& p : c.render("a1")) {
    wire.append(p.text.data(), p.text.size());
    wire.append(p.literal.data(), p.literal.size());
  }
  wire.resize(wire.size() - 2);     // the command's CRLF
  wire = "* X" + wire.substr(4);    // "a1 X ..." read as untagged data "* X ..."
  auto back = im::parse_response(wire);
  if (!back) fail("writer output does not parse", wire);
  if (back->data.size() != 2 || !back->data[1].is_string() || back->data[1].text != in)
    fail("writer output reads back as another text", wire);
  return 0;
}
