// IMAP server responses (RFC 3501 §7): the parsed form and its parser.
//
// A response is one line, or several when it carries literals: the reader
// hands the parser the whole response as it came on the wire ("{n}\r\n"
// followed by n bytes, then the rest of the line), without the final CRLF.
//
//   "* 3 EXISTS"                       untagged data: {"3", "EXISTS"}
//   "* OK [UIDVALIDITY 7] UIDs valid"  untagged status OK, code UIDVALIDITY, args {"7"}
//   "a1 NO [AUTHENTICATIONFAILED] Bad" tagged status, text_as_sent() "[AUTHENTICATIONFAILED] Bad"
//   "+ R28="                           continuation, text "R28="
//
// Parse errors carry the byte offset in the response where parsing failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace mail_v2::imap {

// One data item: an atom (numbers, flags and section names like
// "BODY[HEADER.FIELDS (FROM)]<0>" included), a string (quoted or literal), NIL,
// or a parenthesised list.
struct Value {
  enum class Type { Atom, String, Nil, List };
  Type type = Type::Atom;
  std::string text;           // Atom and String
  std::vector<Value> items;   // List

  bool is_atom() const noexcept { return type == Type::Atom; }
  bool is_string() const noexcept { return type == Type::String; }
  bool is_nil() const noexcept { return type == Type::Nil; }
  bool is_list() const noexcept { return type == Type::List; }
  // An atom or a string: its text; NIL and lists: none.
  std::optional<std::string_view> as_text() const;
  // An atom of decimal digits that fits in 64 bits.
  std::optional<std::uint64_t> as_number() const;
  // Atom equal to `word`, ASCII case ignored.
  bool is_atom(std::string_view word) const noexcept;
  bool operator==(const Value&) const = default;
};

enum class Status { Ok, No, Bad, Preauth, Bye };

struct Response {
  enum class Kind { Untagged, Tagged, Continuation };
  Kind kind = Kind::Untagged;
  std::string tag;  // Tagged only

  // Status responses (tagged, or untagged OK/NO/BAD/PREAUTH/BYE).
  std::optional<Status> status;
  std::string code;              // response code name, upper-cased ("UIDVALIDITY"); empty when none
  std::vector<Value> code_args;  // its arguments ("[COPYUID 9 3,5 10:11]" → {"9", "3,5", "10:11"})
  std::string code_raw;          // the code as sent between the brackets
  std::string text;              // human-readable text after the code (continuations: all of it)

  // Untagged data that is not a status: the items after "* ".
  std::vector<Value> data;

  // Set by the session's reader: the bytes the response took on the wire, and
  // the sizes of the literals it read past without keeping them (larger than
  // the session allows); each of those stands in `data` as an empty string.
  std::size_t wire_bytes = 0;
  std::vector<std::uint64_t> dropped_literals;

  bool is_status(Status s) const noexcept { return status && *status == s; }
  // "[CODE args] text" as the server sent it, or just the text without a code.
  std::string text_as_sent() const;
  // Untagged data whose first item (or second, after a number) is `word`:
  // "* 3 EXISTS" is_data("EXISTS"), "* LIST (...)" is_data("LIST").
  bool is_data(std::string_view word) const noexcept;
};

struct ParseError {
  std::size_t offset = 0;
  std::string message;
  // "IMAP parse error at byte N: message"
  std::string text() const;
};

// Parses one whole response (lines and literals, without the final CRLF).
util::Result<Response, ParseError> parse_response(std::string_view wire);

// The size of the literal announced at the end of a line ("{12}" or "{12+}"),
// or none when the line does not end with one. Errors: a malformed size.
std::optional<std::uint64_t> literal_at_line_end(std::string_view line);

// Whether a response that begins with this line may carry literals: only
// untagged data does. A status response (tagged, or untagged OK, NO, BAD,
// PREAUTH, BYE) and a continuation request end with their line, whatever
// their free text ends with ("a1 NO refused {5}" announces nothing).
bool may_carry_literals(std::string_view first_line);

}  // namespace mail_v2::imap
