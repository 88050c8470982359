// The compiled-in table from file-name extensions to MIME types, used where a
// file or a message part comes without a declared type: attachments read from a
// message part that has no Content-Type, files the user attaches to a message.
#pragma once

#include <optional>
#include <string_view>

namespace mail_v2::mime {

// The type registered for an extension given without its dot ("pdf", "JPG");
// case is ignored and, when the table lists an extension twice, the first entry
// wins. None for an unknown or empty extension, or one that is not valid UTF-8.
std::optional<std::string_view> mime_type_for_extension(std::string_view extension);

// The type for the extension of a file name: the text after its last "." (none
// when the name has no dot, ends in one, or its only dot is the first character).
std::optional<std::string_view> mime_type_for_filename(std::string_view filename);

// mime_type_for_filename, or "application/octet-stream" when it gives none.
std::string_view mime_type_for_filename_or_default(std::string_view filename);

}  // namespace mail_v2::mime
