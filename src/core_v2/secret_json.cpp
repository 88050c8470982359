/*
 * Reads one JSON object into a flat list of its members and writes strings back as JSON, with
 * decoded text held in buffers that are wiped. parse_object checks the encoding and hands the text
 * to a Parser, whose methods walk it once from left to right through one shared position. Member
 * values that are strings or numbers come back as text, while nested objects and arrays are
 * checked for syntax and then dropped. The first syntax error ends the parse. append_string is the
 * writing side, and what it adds can be read back by the parser.
 */
#include "core_v2/secret_json.hpp"

#include <cstdint>
#include <optional>

#include "util/utf8.hpp"

namespace core_v2::secret_json {
namespace {

// Bounds the recursion of value(), so deeply nested input cannot exhaust the stack. Member values
// start at depth 1 and each container adds one: 128 nested arrays pass if the innermost is empty,
// but a number inside it would be at depth 129 and fails.
constexpr int kMaxDepth = 128;

// Holds only a view, so the text must outlive the parser. Each parsing method starts at the first
// character of its item and, on success, leaves pos_ just past it. The bool methods return false
// on failure, those that report a message having put it in error_ for run() to move out.
class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  util::Result<std::vector<Member>, std::string> run() {
    std::vector<Member> members;
    skip_ws();
    if (eof()) return fail("EOF while parsing a value");
    // The other value is parsed in full first, so broken syntax is reported before the wrong type:
    // "[1]" gives "invalid type: a sequence, expected a map", but "[1" gives the end-of-input
    // error.
    if (peek() != '{') {
      // Same wording as for a typed reader: what came instead of the object.
      ValueKind k{};
      util::SecretString ignored;
      if (!value(k, ignored, 1)) return util::err(std::move(error_));
      return util::err(std::string("invalid type: ") + kind_name(k) + ", expected a map");
    }
    ++pos_;
    skip_ws();
    if (!eof() && peek() == '}') {
      ++pos_;
    } else {
      for (;;) {
        skip_ws();
        if (eof()) return fail("EOF while parsing an object");
        if (peek() != '"') return fail("key must be a string");
        Member m;
        util::SecretString key;
        if (!string(key)) return util::err(std::move(error_));
        m.key.assign(key.expose());
        skip_ws();
        if (eof()) return fail("EOF while parsing an object");
        if (peek() != ':') return fail("expected `:`");
        ++pos_;
        if (!value(m.kind, m.value, 1)) return util::err(std::move(error_));
        // Duplicate keys are not merged or refused: each becomes its own member, in text order.
        members.push_back(std::move(m));
        skip_ws();
        if (eof()) return fail("EOF while parsing an object");
        char c = peek();
        ++pos_;
        if (c == '}') break;
        // pos_ has already moved past c, so step back one to report the offending character
        // itself.
        if (c != ',') return fail_at(pos_ - 1, "expected `,` or `}`");
      }
    }
    skip_ws();
    if (!eof()) return fail("trailing characters");
    return members;
  }

 private:
  bool eof() const { return pos_ >= t_.size(); }
  // Requires !eof(), as there is no bounds check here.
  char peek() const { return t_[pos_]; }
  void skip_ws() {
    while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  // Lines and columns count from 1, and columns count bytes, not characters. In {"a" 1} the
  // missing colon is noticed at offset 5, which gives column 6. At the end of the text the column
  // is that of the last byte.
  std::string where(std::size_t at) const {
    std::size_t line = 1, col = 0;
    for (std::size_t i = 0; i < at && i < t_.size(); ++i) {
      if (t_[i] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    if (at < t_.size()) ++col;
    return " at line " + std::to_string(line) + " column " + std::to_string(col);
  }
  util::Err<std::string> fail(const char* msg) { return fail_at(pos_, msg); }
  util::Err<std::string> fail_at(std::size_t at, const char* msg) {
    set_error(at, msg);
    return util::err(std::move(error_));
  }
  // Keeps the first message and returns false, so callers can report and leave in one statement.
  // Messages are fixed words plus a position, so no input text gets into them.
  bool set_error(std::size_t at, const char* msg) {
    if (error_.empty()) error_ = std::string(msg) + where(at);
    return false;
  }

  bool literal(std::string_view word) {
    if (t_.substr(pos_, word.size()) != word) return set_error(pos_, "expected value");
    pos_ += word.size();
    return true;
  }

  // Writes out only for strings and numbers; for the other kinds the caller learns just the kind
  // and out stays as it was.
  bool value(ValueKind& kind, util::SecretString& out, int depth) {
    if (depth > kMaxDepth) return set_error(pos_, "recursion limit exceeded");
    skip_ws();
    if (eof()) return set_error(pos_, "EOF while parsing a value");
    char c = peek();
    switch (c) {
      case '"':
        kind = ValueKind::String;
        return string(out);
      case 'n':
        kind = ValueKind::Null;
        return literal("null");
      case 't':
        kind = ValueKind::Bool;
        return literal("true");
      case 'f':
        kind = ValueKind::Bool;
        return literal("false");
      case '{':
      case '[': {
        kind = c == '{' ? ValueKind::Object : ValueKind::Array;
        const char close = c == '{' ? '}' : ']';
        ++pos_;
        skip_ws();
        // The empty container is accepted only here. After a comma the loop demands another item,
        // so [] passes and [1,] fails.
        if (!eof() && peek() == close) {
          ++pos_;
          return true;
        }
        for (;;) {
          skip_ws();
          if (c == '{') {
            if (eof()) return set_error(pos_, "EOF while parsing an object");
            if (peek() != '"') return set_error(pos_, "key must be a string");
            util::SecretString key;
            if (!string(key)) return false;
            skip_ws();
            if (eof()) return set_error(pos_, "EOF while parsing an object");
            if (peek() != ':') return set_error(pos_, "expected `:`");
            ++pos_;
          }
          ValueKind k{};
          util::SecretString inner;
          if (!value(k, inner, depth + 1)) return false;
          skip_ws();
          if (eof()) return set_error(pos_, c == '{' ? "EOF while parsing an object" : "EOF while parsing a list");
          char d = peek();
          ++pos_;
          if (d == close) return true;
          if (d != ',') return set_error(pos_ - 1, c == '{' ? "expected `,` or `}`" : "expected `,` or `]`");
        }
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          kind = ValueKind::Number;
          return number(out);
        }
        return set_error(pos_, "expected value");
    }
  }

  bool digits() {
    std::size_t start = pos_;
    while (!eof() && peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ > start;
  }

  // Checks the JSON number grammar but converts nothing: 1.50e3 is kept as those six characters,
  // so no precision is lost. A leading zero may not be followed by a digit, so 0.5 passes and 05
  // does not.
  bool number(util::SecretString& out) {
    std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (eof()) return set_error(pos_, "EOF while parsing a value");
    if (peek() == '0') {
      ++pos_;
      if (!eof() && peek() >= '0' && peek() <= '9') return set_error(pos_, "invalid number");
    } else if (!digits()) {
      return set_error(pos_, "invalid number");
    }
    if (!eof() && peek() == '.') {
      ++pos_;
      if (!digits()) return set_error(pos_, "invalid number");
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return set_error(pos_, "invalid number");
    }
    out = util::SecretString(t_.substr(start, pos_ - start));
    return true;
  }

  // Reads exactly four hex digits. On failure pos_ is left at the bad digit, or at the end when
  // fewer than four characters remain, so that the caller's message points there.
  std::optional<std::uint32_t> hex4() {
    if (t_.size() - pos_ < 4) {
      pos_ = t_.size();
      return std::nullopt;
    }
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char h = t_[pos_ + i];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
      else {
        pos_ += static_cast<std::size_t>(i);
        return std::nullopt;
      }
    }
    pos_ += 4;
    return v;
  }

  // At an opening quote: decodes the string into out (wiped buffers only).
  bool string(util::SecretString& out) {
    util::zstring& buf = out.buffer();
    out.wipe();
    ++pos_;
    std::size_t run = pos_;  // start of the current run of plain bytes
    for (;;) {
      if (eof()) return set_error(pos_, "EOF while parsing a string");
      // Unsigned, because bytes of multi-byte characters could otherwise be negative and be taken
      // for control characters below.
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        buf.append(t_.data() + run, pos_ - run);
        ++pos_;
        return true;
      }
      if (c < 0x20) return set_error(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        ++pos_;
        continue;
      }
      buf.append(t_.data() + run, pos_ - run);
      ++pos_;
      if (eof()) return set_error(pos_, "EOF while parsing a string");
      char e = peek();
      ++pos_;
      switch (e) {
        case '"': buf.push_back('"'); break;
        case '\\': buf.push_back('\\'); break;
        case '/': buf.push_back('/'); break;
        case 'b': buf.push_back('\b'); break;
        case 'f': buf.push_back('\f'); break;
        case 'n': buf.push_back('\n'); break;
        case 'r': buf.push_back('\r'); break;
        case 't': buf.push_back('\t'); break;
        case 'u': {
          auto u = hex4();
          if (!u) return set_error(pos_, "invalid escape");
          std::uint32_t cp = *u;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return set_error(pos_, "lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (t_.substr(pos_, 2) != "\\u") return set_error(pos_, "unexpected end of hex escape");
            pos_ += 2;
            auto lo = hex4();
            if (!lo) return set_error(pos_, "invalid escape");
            if (*lo < 0xDC00 || *lo > 0xDFFF) return set_error(pos_, "lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          char tmp[4];
          std::size_t n;
          if (cp < 0x80) {
            tmp[0] = static_cast<char>(cp);
            n = 1;
          } else if (cp < 0x800) {
            tmp[0] = static_cast<char>(0xC0 | (cp >> 6));
            tmp[1] = static_cast<char>(0x80 | (cp & 0x3F));
            n = 2;
          } else if (cp < 0x10000) {
            tmp[0] = static_cast<char>(0xE0 | (cp >> 12));
            tmp[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            tmp[2] = static_cast<char>(0x80 | (cp & 0x3F));
            n = 3;
          } else {
            tmp[0] = static_cast<char>(0xF0 | (cp >> 18));
            tmp[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            tmp[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            tmp[3] = static_cast<char>(0x80 | (cp & 0x3F));
            n = 4;
          }
          buf.append(tmp, n);
          // These bytes may be part of a secret, so they are not left on the stack.
          util::secure_zero(tmp, sizeof tmp);
          break;
        }
        default:
          return set_error(pos_ - 1, "invalid escape");
      }
      // The next plain run starts after the escape, whose decoded form is already in buf.
      run = pos_;
    }
  }

  std::string_view t_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

// Appends s as a quoted JSON string. The encoding is checked before anything is written, so on
// false out is unchanged.
bool append_string(util::zstring& out, std::string_view s) {
  if (!util::is_valid_utf8(s)) return false;
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default: break;
    }
    // Ordinary bytes, including those of multi-byte characters, just extend the run that is copied
    // in one piece later.
    if (esc == nullptr && c >= 0x20) continue;
    out.append(s.data() + run, i - run);
    if (esc != nullptr) {
      out.append(esc);
    } else {
      const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, sizeof u);
    }
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
  return true;
}

// The UTF-8 check must come first, since Parser copies plain bytes without looking at their
// encoding. Surrogate halves are refused in escapes too, so decoded strings are also valid UTF-8.
util::Result<std::vector<Member>, std::string> parse_object(std::string_view text) {
  if (!util::is_valid_utf8(text)) return util::err(std::string("invalid UTF-8 in JSON text"));
  return Parser(text).run();
}

// The words complete the "invalid type" message of Parser::run().
const char* kind_name(ValueKind k) noexcept {
  switch (k) {
    case ValueKind::String: return "a string";
    case ValueKind::Number: return "a number";
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return "a boolean";
    case ValueKind::Object: return "a map";
    case ValueKind::Array: return "a sequence";
  }
  return "a value";
}

}  // namespace core_v2::secret_json
