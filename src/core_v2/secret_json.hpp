// A small JSON reader and writer for texts that hold secrets (the vault's
// decrypted map, credential records). Unlike a general JSON library it keeps
// every copy of a string value in wiped buffers, and its error texts never quote
// the input.
//
// Output is compact: no white space; strings escape only '"', '\\' and control
// characters below U+0020 (\b \f \n \r \t, others as \u00xx); everything else is
// written as is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/secret.hpp"

namespace core_v2::secret_json {

// Appends s as a JSON string literal (with its quotes). False, with nothing
// appended, when s is not valid UTF-8.
bool append_string(util::zstring& out, std::string_view s);

enum class ValueKind { String, Number, Null, Bool, Object, Array };

// One member of a top-level object. For a string, `value` holds the decoded text;
// for a number, its literal text; for other kinds it is empty.
struct Member {
  std::string key;
  ValueKind kind = ValueKind::Null;
  util::SecretString value;
};

// Parses a text that must be exactly one JSON object (white space allowed
// between tokens, nothing after it). Members are returned in the order written,
// repeated keys included. Errors read like "expected `:` at line 1 column 7".
util::Result<std::vector<Member>, std::string> parse_object(std::string_view text);

// "a string", "a number", "null", "a boolean", "a map", "a sequence".
const char* kind_name(ValueKind k) noexcept;

}  // namespace core_v2::secret_json
