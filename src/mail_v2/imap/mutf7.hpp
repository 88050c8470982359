// Mailbox names in IMAP's modified UTF-7 (RFC 3501 §5.1.3), the form servers
// without UTF8=ACCEPT require and the one LIST answers with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mail_v2::imap {

// Printable ASCII (0x20 to 0x7E) stays as it is, "&" becoming "&-"; every run of
// other characters becomes "&", their UTF-16 in modified Base64 ("," for "/",
// no padding) and "-". Invalid UTF-8 is read as U+FFFD.
std::string encode_mailbox_utf7(std::string_view utf8);

// The UTF-8 text of a name in modified UTF-7; none when the name is not valid
// modified UTF-7 (a byte outside printable ASCII, an unterminated or malformed
// run, a lone surrogate), so the caller can keep the name as it came.
std::optional<std::string> decode_mailbox_utf7(std::string_view name);

}  // namespace mail_v2::imap
