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


// ---------------------------------------------------------------------------
// Text stand-ins.
//
// The parser's tokenizer takes one character at a time, and plain text is most
// of a message's bytes. Long stretches of text can go to the parser as short
// stand-ins, the reader of the tree putting the text itself back where it meets
// one in a text node. A stand-in is parsed exactly as the text it replaces when
// that text lies in character data: it holds nothing the tokenizer reacts to
// there (`<`, `&`, `>`, NUL, CR, characters the input stream would replace),
// both begin and end with a letter, a digit or a non-ASCII character, never
// right after a character reference, and the tree builder treats every such
// character alike, except where it drops characters that are not white space
// one by one (a template's column group, a frameset). Where the estimate of
// what is character data (text_spans) is wrong, or in those places, a stand-in
// ends in an attribute, a comment, dropped content or nowhere instead of a text
// node read, and the caller must parse the text as written.

// Stretches shorter than this are parsed as written: a stand-in must save more
// than it costs.
inline constexpr std::size_t kMinStandInRun = 32;

struct TextStandIns {
  std::string input;                    // the HTML with the stand-ins
  std::string nonce;                    // a digit, then 15 hexadecimal digits; absent from the HTML
  std::vector<std::string_view> texts;  // what each stands for, in the HTML as written
  std::size_t text_bytes = 0;           // their sum

  // The HTML with its stretches of plain text of at least `min_run` bytes
  // replaced by stand-ins (the nonce and the stand-in's number in 4 hexadecimal
  // digits); none when there is none, or `min_run` is 0. The texts point into
  // `html`, which must outlive the result.
  static std::optional<TextStandIns> make(std::string_view html, std::size_t min_run = kMinStandInRun);
};

// Puts the texts back into the text nodes of a parse of `TextStandIns::input`.
class StandInReader {
 public:
  explicit StandInReader(const TextStandIns& stand_ins)
      : stand_ins_(stand_ins), met_(stand_ins.texts.size(), false) {}

  // Calls `out` with the parts of a text node's text, each stand-in replaced
  // by the text it stands for.
  template <class Out>
  void read(std::string_view text, Out&& out) {
    std::size_t from = 0;
    for (std::size_t m; (m = find(text, from)) != std::string_view::npos;) {
      if (m > from) out(text.substr(from, m - from));
      const std::size_t k = number_at(text, m + kNonceSize);
      if (k == std::string_view::npos || met_[k]) {
        broken_ = true;
        out(text.substr(m, kNonceSize));
        from = m + kNonceSize;
        continue;
      }
      met_[k] = true;
      ++met_count_;
      out(stand_ins_.texts[k]);
      from = m + kNonceSize + 4;
    }
    if (from < text.size()) out(text.substr(from));
  }
  // Every stand-in was met once, whole.
  bool complete() const { return !broken_ && met_count_ == met_.size(); }
  const std::string& nonce() const { return stand_ins_.nonce; }

 private:
  static constexpr std::size_t kNonceSize = 16;
  std::size_t find(std::string_view text, std::size_t from) const;
  std::size_t number_at(std::string_view text, std::size_t at) const;

  const TextStandIns& stand_ins_;
  std::vector<bool> met_;
  std::size_t met_count_ = 0;
  bool broken_ = false;
};

}  // namespace mail_v2::sanitize
