// GMime streams over our own buffers, so message building copies no payload:
// a read-only stream over bytes the caller keeps alive, and a write-only stream
// that appends to a std::string.
#pragma once

#include <gmime/gmime.h>

#include <cstddef>
#include <string>

namespace mail_v2::smtp_client {

// Makes sure GMime is initialised (once per process).
void ensure_gmime();

// A new stream (reference owned by the caller) reading [data, data + len). The
// bytes must outlive the stream and every object that holds it.
GMimeStream* new_span_stream(const void* data, std::size_t len);

// A new stream (reference owned by the caller) appending everything written to
// *sink, which must outlive the stream.
GMimeStream* new_string_sink_stream(std::string* sink);

}  // namespace mail_v2::smtp_client
