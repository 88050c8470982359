#include "mail_v2/mime/gmime_support.hpp"

#include "mail_v2/smtp/gmime_buffer_stream.hpp"

namespace mail_v2::mime {

GMimeParserOptions* gmime_parser_options() {
  // Made once, kept for the life of the process.
  static GMimeParserOptions* const options = [] {
    smtp_client::ensure_gmime();
    GMimeParserOptions* o = g_mime_parser_options_new();
    const char* charsets[] = {"utf-8", "windows-1252", nullptr};
    g_mime_parser_options_set_fallback_charsets(o, charsets);
    return o;
  }();
  return options;
}

}  // namespace mail_v2::mime
