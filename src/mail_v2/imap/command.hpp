// IMAP commands as the server will read them. Arguments that come from
// outside (names, user input) go through string() or mailbox(), which can
// never change the command's shape: text with CR, LF or NUL is refused before
// anything is sent, 8-bit text goes as a synchronising literal, anything else
// is quoted with '\' and '"' escaped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/secret.hpp"

namespace mail_v2::imap {

// One command's arguments, written as the server will read them.
class Command {
 public:
  // `name` is the program's own command words ("UID FETCH", "LOGIN").
  explicit Command(std::string_view name);

  // The program's own syntax, sent as it is: sequence sets, flag lists, data
  // item names ("1:*", "(\\Seen)", "(UID FLAGS)"). Refused with CR, LF or NUL.
  Command& raw(std::string_view text);
  // A string from outside: quoted, or a literal when it holds 8-bit bytes.
  Command& string(std::string_view text);
  // A mailbox name as the server knows it: like string(), always quoted or a literal.
  Command& mailbox(std::string_view name) { return string(name); }
  // Bytes always sent as a literal (a message for APPEND).
  Command& literal(std::string_view bytes);

  // The first refusal of an argument; the command is then never sent.
  const std::string& invalid() const noexcept { return invalid_; }

  // The pieces between literals. Each piece but the last ends with the
  // literal's announcement "{n}\r\n", after which the literal follows.
  // Kept in buffers that are wiped when released: a LOGIN holds the password.
  struct Piece {
    util::zstring text;
    util::zstring literal;  // empty for the last piece
    bool has_literal = false;
  };
  // The wire form with `tag` (pieces in order; the last one ends with CRLF).
  std::vector<Piece> render(std::string_view tag) const;

 private:
  void add_space();
  std::vector<Piece> pieces_;
  std::string invalid_;
};

}  // namespace mail_v2::imap
