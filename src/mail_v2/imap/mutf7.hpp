// Mailbox names in IMAP's modified UTF-7 (RFC 3501 §5.1.3), the form servers
// without UTF8=ACCEPT require and the one LIST answers with.
#pragma once

#include <string>
#include <string_view>

namespace mail_v2::imap {

// Printable ASCII (0x20 to 0x7E) stays as it is, "&" becoming "&-"; every run of
// other characters becomes "&", their UTF-16 in modified Base64 ("," for "/",
// no padding) and "-". Invalid UTF-8 is read as U+FFFD.
std::string encode_mailbox_utf7(std::string_view utf8);

}  // namespace mail_v2::imap
