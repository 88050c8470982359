/*
 * Lets GMime work directly on memory: the functions below form a stream type that reads a caller's
 * bytes or appends to a caller's string, with no buffer in between. The two constructors at the
 * end initialise GMime, create the object and set one of its two pointers; reading, writing,
 * seeking and resetting test that pointer to see whether they apply. A reader moves the position
 * kept in the parent object between the bounds, while a writer only goes forward.
 */
#include "mail_v2/smtp/gmime_buffer_stream.hpp"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

// One GObject type serves both uses: `data` set means a read-only view, `sink`
// set means an append-only writer.
struct PmBufferStream {
  // Must stay the first member: self() and GObject rely on the parent and the whole object having
  // the same address.
  GMimeStream parent;
  const char* data;
  gint64 len;
  std::string* sink;
};

struct PmBufferStreamClass {
  GMimeStreamClass parent_class;
};

G_DEFINE_TYPE(PmBufferStream, pm_buffer_stream, GMIME_TYPE_STREAM)

PmBufferStream* self(GMimeStream* s) { return reinterpret_cast<PmBufferStream*>(s); }

// The smaller of the bound and what is really there, with -1 meaning no bound. A 100-byte view
// ends at 40 with a bound_end of 40, and at 100 with a bound_end of 500.
gint64 end_of(GMimeStream* s) {
  PmBufferStream* b = self(s);
  const gint64 total = b->sink ? static_cast<gint64>(b->sink->size()) : b->len;
  return s->bound_end != -1 ? std::min(s->bound_end, total) : total;
}

ssize_t stream_read(GMimeStream* s, char* buf, size_t len) {
  PmBufferStream* b = self(s);
  if (b->data == nullptr) {
    errno = EBADF;
    return -1;
  }
  const gint64 avail = end_of(s) - s->position;
  // Zero means end of stream, not an error. The test also keeps a negative count out of the cast
  // to size_t.
  if (avail <= 0) return 0;
  const size_t n = static_cast<size_t>(std::min<gint64>(avail, static_cast<gint64>(len)));
  std::memcpy(buf, b->data + s->position, n);
  s->position += static_cast<gint64>(n);
  return static_cast<ssize_t>(n);
}

ssize_t stream_write(GMimeStream* s, const char* buf, size_t len) {
  PmBufferStream* b = self(s);
  if (b->sink == nullptr) {
    errno = EBADF;
    return -1;
  }
  b->sink->append(buf, len);
  // append takes no account of the position; it advances so that tell follows the writing.
  s->position += static_cast<gint64>(len);
  return static_cast<ssize_t>(len);
}

int stream_flush(GMimeStream*) { return 0; }
int stream_close(GMimeStream*) { return 0; }

gboolean stream_eos(GMimeStream* s) { return s->position >= end_of(s); }

int stream_reset(GMimeStream* s) {
  if (self(s)->sink != nullptr) {
    errno = ESPIPE;
    return -1;
  }
  s->position = s->bound_start;
  return 0;
}

gint64 stream_seek(GMimeStream* s, gint64 offset, GMimeSeekWhence whence) {
  if (self(s)->sink != nullptr) {
    errno = ESPIPE;
    return -1;
  }
  gint64 real = 0;
  switch (whence) {
    case GMIME_STREAM_SEEK_SET: real = offset; break;
    case GMIME_STREAM_SEEK_CUR: real = s->position + offset; break;
    case GMIME_STREAM_SEEK_END: real = end_of(s) + offset; break;
  }
  // The end itself is a valid target. A refused seek leaves the position unchanged.
  if (real < s->bound_start || real > end_of(s)) {
    errno = EINVAL;
    return -1;
  }
  s->position = real;
  return real;
}

gint64 stream_tell(GMimeStream* s) { return s->position; }

gint64 stream_length(GMimeStream* s) { return end_of(s) - s->bound_start; }

GMimeStream* stream_substream(GMimeStream* s, gint64 start, gint64 end) {
  PmBufferStream* b = self(s);
  // The substream points at the same bytes or string, so these must outlive it too.
  auto* sub = static_cast<PmBufferStream*>(g_object_new(pm_buffer_stream_get_type(), nullptr));
  sub->data = b->data;
  sub->len = b->len;
  sub->sink = b->sink;
  g_mime_stream_construct(&sub->parent, start, end);
  return &sub->parent;
}

void pm_buffer_stream_class_init(PmBufferStreamClass* klass) {
  GMimeStreamClass* sc = GMIME_STREAM_CLASS(klass);
  sc->read = stream_read;
  sc->write = stream_write;
  sc->flush = stream_flush;
  sc->close = stream_close;
  sc->eos = stream_eos;
  sc->reset = stream_reset;
  sc->seek = stream_seek;
  sc->tell = stream_tell;
  sc->length = stream_length;
  sc->substream = stream_substream;
}

void pm_buffer_stream_init(PmBufferStream* b) {
  b->data = nullptr;
  b->len = 0;
  b->sink = nullptr;
}

}  // namespace

namespace mail_v2::smtp_client {

void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

GMimeStream* new_span_stream(const void* data, std::size_t len) {
  ensure_gmime();
  auto* b = static_cast<PmBufferStream*>(g_object_new(pm_buffer_stream_get_type(), nullptr));
  // An empty view still needs a readable pointer.
  b->data = data != nullptr ? static_cast<const char*>(data) : "";
  b->len = static_cast<gint64>(len);
  g_mime_stream_construct(&b->parent, 0, static_cast<gint64>(len));
  return &b->parent;
}

GMimeStream* new_string_sink_stream(std::string* sink) {
  ensure_gmime();
  auto* b = static_cast<PmBufferStream*>(g_object_new(pm_buffer_stream_get_type(), nullptr));
  b->sink = sink;
  // The open end (-1) lets end_of follow the string as it grows.
  g_mime_stream_construct(&b->parent, 0, -1);
  return &b->parent;
}

}  // namespace mail_v2::smtp_client
