// Decoding of text bodies by their declared charset (HTTP Content-Type).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace util {

// The charset parameter of a Content-Type value ("text/xml; charset=ISO-8859-1"
// gives "ISO-8859-1", quotes removed), or none.
std::optional<std::string> charset_of_content_type(std::string_view content_type);

// The bytes as UTF-8: decoded from `charset` (as the system's converter names
// it, case ignored), UTF-8 when the charset is empty or unknown. Sequences that
// do not decode become U+FFFD; decoding never fails.
std::string decode_to_utf8(std::string_view bytes, std::string_view charset);

}  // namespace util
