#pragma once
// Keeps hostile markup from making the HTML parser slow: building the tree of
// deeply nested block elements costs time in proportion to the square of the
// depth (each such start tag looks through every open element), so a message of
// a few hundred kilobytes of "<div>" could stall the caller for minutes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mail_v2::sanitize {

// Deeper nesting than any real message uses, and than browsers build.
constexpr std::size_t kMaxNesting = 512;

// The HTML text with every start tag that would open an element deeper than
// `max_depth` removed, together with the end tags that would close those
// elements; elements that cannot nest (void ones, those whose end tag is
// optional) are never removed, nor are raw-text elements (script, style,
// textarea, ...), whose content would turn into markup. Tags are read the way
// the HTML tokenizer reads them (quoted attribute values, comments). The nesting
// is an estimate of what the parser builds, kept on the side of counting too
// much wherever the parser could read the text two ways: text that may be raw
// text is never skipped, its start tags count and its end tags close nothing.
// None when nothing is removed, so the caller keeps its text.
std::optional<std::string> limit_nesting(std::string_view html, std::size_t max_depth = kMaxNesting);

// The HTML text without the start and end tags of formatting elements (a, b, big,
// code, em, font, i, nobr, s, small, strike, strong, tt, u): the elements the
// parser copies when they are left open across blocks. Tags are read as in
// limit_nesting; comments are kept whole.
std::string remove_formatting_tags(std::string_view html);

// A stretch [begin, end) of the HTML text.
struct TextSpan {
  std::size_t begin;
  std::size_t end;
};

// The stretches of the HTML text between its tags, comments, doctypes and
// bogus comments, read as in limit_nesting, leaving out the content of raw-text
// elements (script, style, textarea, ...), of `plaintext` and of the elements
// whose content the sanitiser drops with them (svg, math, object, noscript).
// An estimate of what the tokenizer reads as character data in the body: the
// caller must not rely on it being exact.
std::vector<TextSpan> text_spans(std::string_view html);

}  // namespace mail_v2::sanitize
