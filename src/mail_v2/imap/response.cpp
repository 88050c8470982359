/*
 * Parses one complete server response, literals included, into a Response. parse_response runs a
 * Parser that keeps a position in the text: response() settles the kind, then either status_rest()
 * reads a status line or value() is called for one data item after another, recursing through
 * list(). The first error ends the parse and carries the byte offset where it stood.
 * may_carry_literals and literal_at_line_end look at a single line instead, and tell whether its
 * kind can hold literals and what size its end announces.
 */
#include "mail_v2/imap/response.hpp"

#include "util/utf8.hpp"

namespace mail_v2::imap {

namespace {

// value() and list() call each other, so this also bounds the call stack. Depth counts from 0: 64
// nested lists pass, a 65th fails.
constexpr int kMaxDepth = 64;  // nesting of lists (BODYSTRUCTURE goes a few levels deep)

// Recursive descent over in_, a view whose bytes must outlive the parser. peek() does not check
// for the end, so at_end() has to be tested before it.
class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  util::Result<Response, ParseError> response() {
    Response r;
    if (at_end()) return fail("empty response");
    if (peek() == '+') {
      ++pos_;
      if (!at_end() && peek() == ' ') ++pos_;
      r.kind = Response::Kind::Continuation;
      r.text = std::string(in_.substr(pos_));
      return r;
    }
    if (peek() == '*') {
      ++pos_;
      r.kind = Response::Kind::Untagged;
    } else {
      std::size_t start = pos_;
      while (!at_end() && peek() != ' ' && is_tag_char(peek())) ++pos_;
      if (pos_ == start) return fail("expected a tag, '*' or '+'");
      r.kind = Response::Kind::Tagged;
      r.tag = std::string(in_.substr(start, pos_ - start));
    }
    if (!eat(' ')) return fail("expected a space");
    skip_spaces();

    // The word also ends at '[', so "OK[ALERT]" without a space is still read as a status.
    std::size_t word_start = pos_;
    while (!at_end() && peek() != ' ' && peek() != '[') ++pos_;
    std::string word = util::ascii_upper(in_.substr(word_start, pos_ - word_start));
    // PREAUTH and BYE count only when untagged; after a tag they end in the error below.
    std::optional<Status> status;
    if (word == "OK") status = Status::Ok;
    else if (word == "NO") status = Status::No;
    else if (word == "BAD") status = Status::Bad;
    else if (word == "PREAUTH" && r.kind == Response::Kind::Untagged) status = Status::Preauth;
    else if (word == "BYE" && r.kind == Response::Kind::Untagged) status = Status::Bye;

    if (status) {
      r.status = status;
      if (auto e = status_rest(r); !e) return util::err(std::move(e).error());
      return r;
    }
    if (r.kind == Response::Kind::Tagged) {
      pos_ = word_start;
      return fail("expected OK, NO or BAD after the tag");
    }
    // The word was no status, so it is read again as the first value: "* 12 EXISTS" gives the data
    // 12 and EXISTS.
    pos_ = word_start;
    for (;;) {
      skip_spaces();
      if (at_end()) break;
      auto v = value(0, false);
      if (!v) return util::err(std::move(v).error());
      r.data.push_back(std::move(*v));
    }
    if (r.data.empty()) return fail("empty untagged response");
    return r;
  }

 private:
  static bool is_tag_char(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != '(' && c != ')' && c != '{' && c != '%' && c != '*' && c != '"' &&
           c != '\\' && c != '+';
  }
  bool at_end() const { return pos_ >= in_.size(); }
  char peek() const { return in_[pos_]; }
  bool eat(char c) {
    if (at_end() || peek() != c) return false;
    ++pos_;
    return true;
  }
  void skip_spaces() {
    while (!at_end() && peek() == ' ') ++pos_;
  }
  // Reports the current position, which is why callers move pos_ back before failing when the
  // error lies earlier.
  util::Err<ParseError> fail(std::string message) const { return util::err(ParseError{pos_, std::move(message)}); }

  // After the status word: an optional "[code args]", then the text.
  util::Result<void, ParseError> status_rest(Response& r) {
    skip_spaces();
    if (!at_end() && peek() == '[') {
      std::size_t open = pos_;
      ++pos_;
      std::size_t name_start = pos_;
      while (!at_end() && peek() != ' ' && peek() != ']') ++pos_;
      // Upper case lets callers compare with names such as "COPYUID" whatever the server wrote.
      r.code = util::ascii_upper(in_.substr(name_start, pos_ - name_start));
      // The arguments as values; a code whose arguments do not parse (free
      // text some servers put there) keeps its raw form and no arguments.
      std::size_t args_start = pos_;
      bool parsed = true;
      std::vector<Value> args;
      for (;;) {
        skip_spaces();
        if (at_end()) {
          parsed = false;
          break;
        }
        if (peek() == ']') break;
        auto v = value(0, true);
        if (!v) {
          parsed = false;
          break;
        }
        args.push_back(std::move(*v));
      }
      if (parsed) {
        r.code_args = std::move(args);
      } else {
        // Starts over after the name and takes everything up to the first ']'. "[ALERT (x]" fails
        // as a list, so the code is ALERT, the raw form "ALERT (x" and the arguments stay empty.
        pos_ = args_start;
        while (!at_end() && peek() != ']') ++pos_;
        if (at_end()) {
          pos_ = open;
          return fail("response code without ']'");
        }
      }
      // Both paths leave pos_ on the ']', and the brackets are not part of the raw form: "[UIDNEXT
      // 5] ready" gives "UIDNEXT 5" and the text "ready".
      r.code_raw = std::string(in_.substr(open + 1, pos_ - open - 1));
      ++pos_;  // ']'
      if (!at_end() && peek() == ' ') ++pos_;
    }
    r.text = std::string(in_.substr(pos_));
    pos_ = in_.size();
    return util::ok_void;
  }

  util::Result<Value, ParseError> value(int depth, bool in_code) {
    if (at_end()) return fail("expected a value");
    char c = peek();
    if (c == '(') return list(depth, in_code);
    if (c == '"') return quoted();
    // "~{" opens a binary literal; a '~' followed by anything else belongs to an atom.
    if (c == '{' || (c == '~' && pos_ + 1 < in_.size() && in_[pos_ + 1] == '{')) return literal();
    return atom(in_code);
  }

  util::Result<Value, ParseError> list(int depth, bool in_code) {
    if (depth >= kMaxDepth) return fail("lists nested too deeply");
    ++pos_;  // '('
    Value v;
    v.type = Value::Type::List;
    for (;;) {
      skip_spaces();
      if (at_end()) return fail("expected ')'");
      if (peek() == ')') {
        ++pos_;
        return v;
      }
      auto item = value(depth + 1, in_code);
      if (!item) return item;
      v.items.push_back(std::move(*item));
      if (!at_end() && peek() != ' ' && peek() != ')') return fail("expected a space or ')'");
    }
  }

  util::Result<Value, ParseError> quoted() {
    ++pos_;  // '"'
    Value v;
    v.type = Value::Type::String;
    for (;;) {
      if (at_end()) return fail("quoted string without its closing '\"'");
      char c = peek();
      if (c == '\r' || c == '\n') return fail("line end inside a quoted string");
      ++pos_;
      if (c == '"') return v;
      // A backslash makes the next character plain text, so an escaped quote does not end the
      // string.
      if (c == '\\') {
        if (at_end()) return fail("quoted string without its closing '\"'");
        c = peek();
        if (c == '\r' || c == '\n') return fail("line end inside a quoted string");
        ++pos_;
      }
      v.text.push_back(c);
    }
  }

  util::Result<Value, ParseError> literal() {
    if (peek() == '~') ++pos_;
    ++pos_;  // '{'
    std::size_t start = pos_;
    std::uint64_t n = 0;
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      // 19 digits always fit in 64 bits, so n cannot overflow.
      if (pos_ - start >= 19) return fail("literal size too large");
      n = n * 10 + static_cast<std::uint64_t>(peek() - '0');
      ++pos_;
    }
    if (pos_ == start) return fail("expected the literal's size");
    eat('+');
    if (!eat('}')) return fail("expected '}'");
    if (!eat('\r') || !eat('\n')) return fail("expected CRLF after the literal's size");
    // Written as a subtraction because pos_ + n could overflow for a huge n.
    if (n > in_.size() - pos_) return fail("literal longer than the response");
    Value v;
    v.type = Value::Type::String;
    // Taken by count and not examined, so the bytes may hold line ends, quotes or parentheses.
    v.text = std::string(in_.substr(pos_, n));
    pos_ += n;
    return v;
  }

  util::Result<Value, ParseError> atom(bool in_code) {
    std::size_t start = pos_;
    int brackets = 0;
    while (!at_end()) {
      char c = peek();
      if (c == '\r' || c == '\n') break;
      // Spaces, parentheses and quotes end an atom only outside brackets, so "BODY[HEADER.FIELDS
      // (DATE)]" stays one value. Within a response code an unmatched ']' closes the code and is
      // left for status_rest().
      if (brackets == 0) {
        if (c == ' ' || c == '(' || c == ')' || c == '"') break;
        if (c == ']') {
          if (in_code) break;
          return fail("unexpected ']'");
        }
      }
      if (c == '[') ++brackets;
      if (c == ']') --brackets;
      ++pos_;
    }
    if (brackets != 0) return fail("expected ']'");
    if (pos_ == start) return fail("unexpected byte");
    Value v;
    v.text = std::string(in_.substr(start, pos_ - start));
    // Only the bare word becomes Nil; a quoted "NIL" comes from quoted() and stays a string.
    v.type = util::eq_ignore_ascii_case(v.text, "NIL") ? Value::Type::Nil : Value::Type::Atom;
    if (v.is_nil()) v.text.clear();
    return v;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string_view> Value::as_text() const {
  // The view points into this Value and is valid only as long as its text is.
  if (type == Type::Atom || type == Type::String) return std::string_view(text);
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_number() const {
  // A quoted "12" is not a number here. The limit of 19 digits rules out overflow.
  if (type != Type::Atom || text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

bool Value::is_atom(std::string_view word) const noexcept {
  return type == Type::Atom && util::eq_ignore_ascii_case(text, word);
}

std::string Response::text_as_sent() const {
  // Without a code there are no brackets to restore.
  if (code_raw.empty() && code.empty()) return text;
  std::string out = "[" + code_raw + "]";
  if (!text.empty()) out += " " + text;
  return out;
}

bool Response::is_data(std::string_view word) const noexcept {
  if (kind != Kind::Untagged || status || data.empty()) return false;
  if (data[0].is_atom(word)) return true;
  // Covers data with its number in front, as in "* 12 EXISTS"; the test before it covers "* SEARCH
  // 4 9".
  return data.size() > 1 && data[0].as_number() && data[1].is_atom(word);
}

std::string ParseError::text() const {
  return "IMAP parse error at byte " + std::to_string(offset) + ": " + message;
}

util::Result<Response, ParseError> parse_response(std::string_view wire) { return Parser(wire).response(); }

bool may_carry_literals(std::string_view line) {
  if (line.empty() || line[0] != '*') return false;  // tagged, continuation, or nothing parseable
  line.remove_prefix(1);
  while (!line.empty() && line[0] == ' ') line.remove_prefix(1);
  const std::string word = util::ascii_upper(line.substr(0, line.find_first_of(" [")));
  // Status lines end in free text that may look like a literal: "* OK see {5}" must not make a
  // reader wait for 5 more bytes.
  return word != "OK" && word != "NO" && word != "BAD" && word != "PREAUTH" && word != "BYE";
}

std::optional<std::uint64_t> literal_at_line_end(std::string_view line) {
  // The line must come without its CRLF, otherwise its last character is not '}'.
  if (line.empty() || line.back() != '}') return std::nullopt;
  auto open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  // "{42+}" announces 42 bytes, the same as "{42}".
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace mail_v2::imap
