// Conversions between the text and HTML bodies of a fetched message, and the
// list snippet. All inputs and outputs are UTF-8; nothing here fails.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mail_v2::mime {

// Snippet length of the message lists, in Unicode scalar values.
inline constexpr std::size_t kSnippetScalars = 180;

// A plain-text body as an HTML document: "<html><body>", the text with "&", "<"
// and ">" escaped (the ampersand first, so a text that reads "&lt;" shows as
// written), each line feed written as "<br/>" and each carriage return dropped,
// then "</body></html>".
std::string plain_text_to_html(std::string_view text);

// What the sanitiser makes of plain_text_to_html(text), without parsing it:
// the text with "&", "<", ">" and the double quote escaped, each line feed
// written as "<br>" and each carriage return dropped. None when the text holds
// a character that the parser's input stream would change (NUL, control
// characters other than tab and form feed, C1 controls, noncharacters, bytes
// that are not UTF-8); the caller then sanitises the HTML itself.
std::optional<std::string> plain_text_to_sanitized_html(std::string_view text);

// The readable text of an HTML body, for a message that has no text body: the
// text of the document's body (head, scripts, styles and templates left out),
// white space collapsed as a browser shows it except inside <pre>, with block
// elements and <br> written as line breaks and paragraphs and headings separated
// by an empty line. Hostile nesting is cut first, as for the sanitiser.
std::string html_to_text(std::string_view html);

// html_to_text with each stretch of plain text of at least `min_run` bytes
// crossing the parser as a stand-in (0: every text parsed as written);
// html_to_text uses stand-ins above a length of its own. For checking that they
// never change the result.
std::string html_to_text_with_stand_ins(std::string_view html, std::size_t min_run);

// The text of sanitised HTML: every "<" writes one space and starts a tag, every
// ">" ends one and writes nothing, characters inside a tag are dropped, and the
// character references of what remains are decoded (decode_character_references).
std::string strip_markup(std::string_view sanitized_html);

// Decodes the numeric character references (decimal and hexadecimal) and the
// named ones "&amp;", "&lt;", "&gt;", "&quot;", "&apos;" and "&nbsp;"; a reference
// must end with ";". A numeric one naming no Unicode scalar value (0, a surrogate,
// above U+10FFFF) gives U+FFFD; anything else is copied as it stands.
std::string decode_character_references(std::string_view text);

// The text split at runs of white space (Unicode White_Space), its non-empty words
// joined by one blank, cut to the first `max_scalars` scalar values.
std::string make_snippet(std::string_view text, std::size_t max_scalars = kSnippetScalars);

}  // namespace mail_v2::mime
