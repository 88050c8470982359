/*
 * Builds an IMAP command as a list of pieces that the sender writes in turn. Arguments are
 * appended to the last piece; a literal closes that piece and opens a fresh one for whatever
 * follows. A refused argument is left out and its reason kept, yet rendering does not look at that
 * reason, so invalid() has to be checked before the result is sent.
 */
#include "mail_v2/imap/command.hpp"

namespace mail_v2::imap {

namespace {

// Line ends and NUL could end a command early or start another one.
bool has_forbidden_byte(std::string_view s) {
  // The explicit length 3 keeps the NUL in the search set; a plain C string would end before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool is_8bit(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

}  // namespace

Command::Command(std::string_view name) {
  pieces_.push_back(Piece{});
  if (has_forbidden_byte(name)) invalid_ = "command name holds CR, LF or NUL";
  pieces_.back().text.assign(name.data(), name.size());
}

void Command::add_space() { pieces_.back().text += ' '; }

Command& Command::raw(std::string_view text) {
  if (has_forbidden_byte(text)) {
    if (invalid_.empty()) invalid_ = "command argument holds CR, LF or NUL";
    return *this;
  }
  add_space();
  pieces_.back().text.append(text.data(), text.size());
  return *this;
}

Command& Command::string(std::string_view text) {
  if (has_forbidden_byte(text)) {
    if (invalid_.empty()) invalid_ = "text holds CR, LF or NUL and cannot be sent";
    return *this;
  }
  if (is_8bit(text)) return literal(text);
  add_space();
  util::zstring& out = pieces_.back().text;
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return *this;
}

Command& Command::literal(std::string_view bytes) {
  add_space();
  Piece& p = pieces_.back();
  std::string announce = "{" + std::to_string(bytes.size()) + "}\r\n";
  p.text.append(announce.data(), announce.size());
  p.literal.assign(bytes.data(), bytes.size());
  p.has_literal = true;
  // Keeps a piece open after the literal, so later arguments and the final CRLF land behind its
  // bytes.
  pieces_.push_back(Piece{});
  return *this;
}

std::vector<Command::Piece> Command::render(std::string_view tag) const {
  // Works on a copy, so the same command can be rendered again under another tag.
  std::vector<Piece> out = pieces_;
  std::string head = std::string(tag) + " ";
  out.front().text.insert(0, head.data(), head.size());
  out.back().text += "\r\n";
  return out;
}

}  // namespace mail_v2::imap
