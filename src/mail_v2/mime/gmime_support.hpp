// GMime set-up shared by the code that reads or writes MIME messages. Include
// only from .cpp files: it pulls in the GMime headers.
#pragma once

#include <gmime/gmime.h>

#include <memory>
#include <string>

namespace mail_v2::mime {

// Initialises GMime once for the process (thread-safe) and answers the parser
// options used for every fetched message: loose RFC compliance (GMime's default)
// and 8-bit header text read as UTF-8, else as Windows-1252.
GMimeParserOptions* gmime_parser_options();

// Owns one reference of a GObject.
struct GObjectUnref {
  void operator()(gpointer p) const noexcept {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace mail_v2::mime
