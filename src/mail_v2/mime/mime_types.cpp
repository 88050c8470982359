/*
 * Finds the MIME type for a file name or a bare extension by a linear search through a constant
 * table. The lookups nest: the one with a default asks the file-name lookup, which cuts out the
 * text after the last dot and hands it to the extension lookup, where the table is read. A miss
 * travels back as an empty optional, which the outermost call replaces with a generic type. The
 * table is constant, so calls need no order or locking, and the returned views point at string
 * literals that stay valid for the whole run.
 */
#include "mail_v2/mime/mime_types.hpp"

#include <array>
#include <utility>

#include "util/utf8.hpp"

namespace mail_v2::mime {

namespace {

// Extension (lower case) and type. Kept in groups; an extension listed twice
// resolves to its first entry.
constexpr std::array<std::pair<std::string_view, std::string_view>, 78> kTable{{
    // documents
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"text", "text/plain"},
    {"log", "text/plain"},
    {"csv", "text/csv"},
    {"tsv", "text/tab-separated-values"},
    {"md", "text/markdown"},
    {"rtf", "application/rtf"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"xml", "text/xml"},
    {"json", "application/json"},
    {"ics", "text/calendar"},
    {"vcf", "text/vcard"},
    {"eml", "message/rfc822"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    // office formats
    {"doc", "application/msword"},
    {"dot", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"dotx", "application/vnd.openxmlformats-officedocument.wordprocessingml.template"},
    {"xls", "application/vnd.ms-excel"},
    {"xlt", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xltx", "application/vnd.openxmlformats-officedocument.spreadsheetml.template"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pps", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"ppsx", "application/vnd.openxmlformats-officedocument.presentationml.slideshow"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"odg", "application/vnd.oasis.opendocument.graphics"},
    {"pages", "application/vnd.apple.pages"},
    {"numbers", "application/vnd.apple.numbers"},
    {"key", "application/vnd.apple.keynote"},
    {"epub", "application/epub+zip"},
    // images
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"svg", "image/svg+xml"},
    {"ico", "image/vnd.microsoft.icon"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"avif", "image/avif"},
    // audio and video
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"flac", "audio/flac"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"mov", "video/quicktime"},
    {"avi", "video/x-msvideo"},
    {"webm", "video/webm"},
    {"mkv", "video/x-matroska"},
    // archives
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tgz", "application/gzip"},
    {"tar", "application/x-tar"},
    {"bz2", "application/x-bzip2"},
    {"xz", "application/x-xz"},
    {"7z", "application/x-7z-compressed"},
    {"rar", "application/vnd.rar"},
    // mail security and calendar
    {"p7s", "application/pkcs7-signature"},
    {"p7m", "application/pkcs7-mime"},
    {"asc", "application/pgp-signature"},
    {"sig", "application/pgp-signature"},
    {"pem", "application/x-pem-file"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
}};

}  // namespace

std::optional<std::string_view> mime_type_for_extension(std::string_view extension) {
  // Checked before the search, so the comparison below sees non-empty, valid UTF-8. A name that
  // ends in a dot, such as "report.", is turned away here, because its extension is empty.
  if (extension.empty() || !util::is_valid_utf8(extension)) return std::nullopt;
  for (const auto& [ext, type] : kTable) {
    // The whole extension has to match, without its dot: "JPG" gives image/jpeg, ".jpg" gives
    // nothing. A row added below an existing one for the same extension has no effect.
    if (util::eq_ignore_ascii_case(ext, extension)) return type;
  }
  return std::nullopt;
}

std::optional<std::string_view> mime_type_for_filename(std::string_view filename) {
  const auto dot = filename.rfind('.');
  // The position is that of the last dot, so 0 means that no other dot follows: ".pdf" has no
  // extension, while ".notes.pdf" has its last dot at 6 and goes on with "pdf".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // In "backup.tar.gz" the last dot is at 10, so "gz" is looked up. After a trailing dot, dot + 1
  // equals the length, which substr accepts and answers with an empty view.
  return mime_type_for_extension(filename.substr(dot + 1));
}

std::string_view mime_type_for_filename_or_default(std::string_view filename) {
  return mime_type_for_filename(filename).value_or("application/octet-stream");
}

}  // namespace mail_v2::mime
