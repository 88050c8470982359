// Parsing of `mailto:` links into a composer draft.
//
// A link handed over by the desktop becomes a `MailtoDraft`; links that are too
// long, of another scheme, badly percent-encoded or that carry control characters
// in a header field are refused with a `MailtoError` whose display text is French.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace util {
class RecordWriter;
}

namespace mail_v2::mailto {

// Longest link accepted, in bytes after trimming.
inline constexpr std::size_t kMaxMailtoBytes = 16384;

// The fields of a new message; empty when the link does not give them.
struct MailtoDraft {
  std::string to;       // recipients joined by ", "
  std::string cc;       // copy recipients joined by ", "
  std::string bcc;      // blind-copy recipients joined by ", "
  std::string subject;
  std::string body;     // line ends are LF

  bool operator==(const MailtoDraft&) const = default;
};

// JSON form (the "mail:mailto-open" payload): {"to","cc","bcc","subject","body"}.
void write_record(util::RecordWriter& w, const MailtoDraft& d);

enum class MailtoErrorKind { InvalidScheme, TooLarge, InvalidEncoding, ControlCharacters };

struct MailtoError {
  MailtoErrorKind kind;
  std::string field;  // for ControlCharacters: "to", "cc", "bcc", "subject" or "body"

  // The display text, e.g. "Lien mailto trop volumineux.".
  std::string message_fr() const;
  bool operator==(const MailtoError&) const = default;
};

util::Result<MailtoDraft, MailtoError> parse_mailto_uri(std::string_view uri);

// Decodes %XX escapes (a `+` stays a plus sign); the result must be UTF-8.
util::Result<std::string, MailtoError> percent_decode(std::string_view text);

// Refuses C0 controls other than TAB, DEL and C1 controls; answers the value trimmed.
util::Result<std::string, MailtoError> validate_header_value(std::string_view field, std::string_view value);

// Refuses NUL; turns CR LF and lone CR into LF; no trimming.
util::Result<std::string, MailtoError> validate_body_value(std::string_view value);

// Appends the trimmed value to a ", "-separated list; an empty value adds nothing.
void append_csv(std::string& list, std::string_view value);

}  // namespace mail_v2::mailto
