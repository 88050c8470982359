#include "mail_v2/mime/gmime_support.hpp"

namespace mail_v2::mime {

GMimeParserOptions* gmime_parser_options() {
  // Made once, kept for the life of the process.
  static GMimeParserOptions* const options = [] {
    g_mime_init();
    GMimeParserOptions* o = g_mime_parser_options_new();
    const char* charsets[] = {"utf-8", "windows-1252", nullptr};
    g_mime_parser_options_set_fallback_charsets(o, charsets);
    return o;
  }();
  return options;
}

}  // namespace mail_v2::mime
