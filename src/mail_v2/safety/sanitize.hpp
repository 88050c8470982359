// The HTML sanitising policy of mail content.
//
// Every piece of HTML that the mail window shows, stores as a message body or saves
// as a signature goes through one policy: an allow-list of elements and attributes,
// a list of URL schemes, a few elements removed together with their content, and an
// attribute filter that decides what happens to image sources and links.
//
// Remote images are never left for the page to load: `sanitize_email_html` moves
// every http(s) image source into the inert attribute `data-pm-remote-src`, and the
// final pass (`sanitize_email_html_with_proxied_images`, also used for signatures)
// keeps no remote source at all.
//
// The input is parsed as an HTML5 body fragment; the result is rebuilt from the
// parse tree by our own walk and serialiser. Text is always escaped (`&`, `<`, `>`),
// attribute values are always written between double quotes with `&`, `"`, `<` and
// `>` escaped, so text can never turn into markup and a scan for `<img` only ever
// meets real tags. The output of a pass is a fixed point: sanitising it again with
// the same policy gives the same text.
//
// No function here fails; all are safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mail_v2::sanitize {

// Marker attribute that holds a neutralised remote image source.
inline constexpr std::string_view kRemoteSrcMarker = "data-pm-remote-src";

// Inline images are embedded only within these size bounds (bytes, inclusive).
inline constexpr std::size_t kInlineImageMinBytes = 1;
inline constexpr std::size_t kInlineImageMaxBytes = 5 * 1024 * 1024;

// The configured policy. `allow_remote` keeps http(s) image sources (the first pass
// of `sanitize_email_html`); without it they are dropped.
class EmailSanitizer {
 public:
  explicit EmailSanitizer(bool allow_remote) : allow_remote_(allow_remote) {}
  bool allow_remote() const { return allow_remote_; }
  // Parses `html` as a body fragment and returns the sanitised, serialised HTML.
  std::string clean(std::string_view html) const;

 private:
  bool allow_remote_;
};

// What EmailSanitizer(allow_remote).clean makes of `html` when each stretch of
// plain text of at least `min_run` bytes crosses the parser as a short stand-in
// (0: every text is parsed as written). `clean` itself uses stand-ins above a
// length of its own; this is for checking that they never change the result.
struct StandInClean {
  std::string html;
  std::size_t passes_with_stand_ins = 0;  // parser passes whose stand-ins all came back in text
};
StandInClean clean_with_text_stand_ins(std::string_view html, bool allow_remote, std::size_t min_run);

// Builds the policy; cheap, nothing is cached between calls.
EmailSanitizer build_email_sanitizer_builder(bool allow_remote);

// The attribute filter of the policy, consulted for every attribute that the
// allow-lists keep. Answers the value to write, or none to drop the attribute.
std::optional<std::string> email_attribute_filter(std::string_view element, std::string_view attribute,
                                                  std::string_view value, bool allow_remote);

struct SanitizedEmailHtml {
  std::string html;
  // Remote image URLs, unescaped, each once, in order of first appearance.
  std::vector<std::string> remote_urls;
  // Number of `img` tags whose source was neutralised (repeats count each time).
  std::uint64_t remote_count = 0;
};

// Sanitises with remote sources kept, then moves every http(s) `img` source into
// `data-pm-remote-src`.
SanitizedEmailHtml sanitize_email_html(std::string_view html);

// The final pass: no remote source survives, markers are dropped; `data:` images
// of the allowed types and `cid:` sources stay.
std::string sanitize_email_html_with_proxied_images(std::string_view html);
// Same operation, for signatures.
std::string sanitize_signature_html(std::string_view html);

// One inline image part of a message.
struct InlineImagePart {
  std::string content_id;
  std::string mime_type;
  std::vector<std::uint8_t> bytes;
};

// Replaces `src="cid:ID"` by a `data:` URI for every usable part (allowed image
// type, size within bounds, non-empty content id without its angle brackets).
std::string inline_cid_images(std::string_view html, const std::vector<InlineImagePart>& parts);

// The same result as sanitize_email_html(inline_cid_images(html, parts)),
// without parsing the images' Base64: each image crosses the sanitiser as a
// short random stand-in, replaced by its Base64 in the result.
SanitizedEmailHtml sanitize_email_html_with_inline_images(std::string_view html,
                                                          const std::vector<InlineImagePart>& parts);

// One remote-image marker exactly as `sanitize_email_html` writes it: a
// `data-pm-remote-src="..."` attribute of an `<img` tag, after white space and
// outside every other attribute's value. Offsets into the scanned text: the
// start of the attribute name, the first byte of its value, and its closing
// quote.
struct RemoteMarker {
  std::size_t begin = 0;
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
};

// Every marker of serialised HTML, in order; text that merely looks like a marker
// (inside another value, outside an `<img` tag) is not one. The one definition of
// a marker, shared by the URL list and the image proxy.
std::vector<RemoteMarker> find_remote_markers(std::string_view html);

// The http(s) URLs held in the markers (`find_remote_markers`), unescaped, each
// once, in order of first appearance.
std::vector<std::string> extract_neutralized_remote_urls(std::string_view html);

// Undoes the escapes of an attribute value: `&amp;`, `&quot;`, `&#39;`, `&lt;`,
// `&gt;`, in that order, each over the whole text.
std::string unescape_html_attr(std::string_view value);

// A `data:` URI of an allowed image type in Base64 (payload not inspected).
bool is_safe_data_image_uri(std::string_view value);

// "image/png", "image/jpeg", "image/gif" or "image/webp" for an allowed image MIME
// type ("image/jpg" gives "image/jpeg"; parameters after `;` are ignored).
std::optional<std::string> normalize_allowed_image_mime(std::string_view value);

// Begins with "http://" or "https://" after trimming, ASCII case ignored.
bool is_http_or_https(std::string_view value);

}  // namespace mail_v2::sanitize
