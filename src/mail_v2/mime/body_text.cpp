#include "mail_v2/mime/body_text.hpp"

#include <gumbo.h>

#include <optional>
#include <vector>

#include "mail_v2/safety/html_nesting.hpp"
#include "util/utf8.hpp"

namespace mail_v2::mime {

namespace {

// Decodes one scalar of valid UTF-8 at s[i]; answers its length (1 for a byte
// that does not start a valid sequence, which then stands for itself).
std::size_t scalar_at(std::string_view s, std::size_t i, char32_t& c) {
  // The result is at least 1 even for a broken sequence, so a loop that advances by it, as in
  // make_snippet, always ends.
  if (const std::size_t len = util::utf8_sequence_at(s, i, c)) return len;
  c = static_cast<unsigned char>(s[i]);
  return 1;
}

// ASCII white space only: a no-break space is two bytes in UTF-8 that match nothing here, so the
// writer keeps it as text instead of collapsing it.
bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// ---------------------------------------------------------------------------
// HTML to text.

enum class Layout { Inline, Block, Paragraph, Cell, Skip };

// Decides how an element separates its text from what surrounds it. A tag not listed is Inline, so
// its text runs on with its neighbours; a Skip element is dropped with everything below it.
Layout layout_of(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_NOSCRIPT:
      return Layout::Skip;
    case GUMBO_TAG_P:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
      return Layout::Paragraph;
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_DIR:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_HGROUP:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_MENU:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_TBODY:
    case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TFOOT:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_UL:
      return Layout::Block;
    case GUMBO_TAG_TD:
    case GUMBO_TAG_TH:
      return Layout::Cell;
    default:
      return Layout::Inline;
  }
}

// Builds the text while holding separators back: breaks_ is the number of line feeds owed and
// space_ a blank owed, and both are settled only when the next character arrives. Since they
// outlast a call, "a " followed by " b" in another text node still gives "a b".
class TextWriter {
 public:
  void text(std::string_view s, bool preformatted) {
    // Inside <pre> blanks and line feeds are copied one by one. Carriage returns are dropped, so
    // CR LF counts as one line end.
    if (preformatted) {
      for (char c : s) {
        if (c == '\r') continue;
        put(c);
      }
      return;
    }
    for (char c : s) {
      if (is_html_space(c)) {
        space_ = true;
        continue;
      }
      // The owed blank is written only between two characters of the same line: not at the start,
      // not after a line feed, and not when breaks are owed, as these already separate the words.
      if (breaks_ == 0 && space_ && !out_.empty() && out_.back() != '\n') out_.push_back(' ');
      put(c);
    }
  }
  // At least `n` line breaks before the next text (none at the start).
  void breaks(int n) {
    // The larger request wins instead of the sum: a closing paragraph asks for 2 and a <div>
    // opening right after it for 1, which leaves 2 line feeds, one empty line.
    if (n > breaks_) breaks_ = n;
  }
  void line_break() {
    // Breaks owed go out first, so that a <br> adds its line feed to them. Unlike breaks(), it
    // writes at once, which is why two <br> in a row leave an empty line.
    flush_breaks();
    out_.push_back('\n');
    space_ = false;
  }
  void cell() {
    // Keeps neighbouring cells apart, "a" and "b" giving "a b". For the first cell of a row the
    // break owed by the row takes precedence and the blank is discarded in put().
    if (!out_.empty() && out_.back() != '\n') space_ = true;
  }

  // Lines trimmed at their end, no more than one empty line in a row, no white
  // space around the whole.
  std::string finish() {
    std::string result;
    result.reserve(out_.size());
    // Counts the line feeds since the last line with text. For "a\n\n\nb" it is 1 after "a" and 3
    // after the two empty lines, so "b" is joined with just "\n\n"; for "a\nb" it stays 1 and one
    // line feed is written.
    int newlines = 0;
    std::size_t pos = 0;
    while (pos <= out_.size()) {
      std::size_t end = out_.find('\n', pos);
      if (end == std::string::npos) end = out_.size();
      std::string_view line(out_.data() + pos, end - pos);
      while (!line.empty() && is_html_space(line.back())) line.remove_suffix(1);
      if (line.empty()) {
        ++newlines;
      } else {
        if (!result.empty()) result.append(newlines >= 2 ? "\n\n" : "\n");
        result.append(line);
        newlines = 1;
      }
      pos = end + 1;
    }
    return std::string(util::trim(result));
  }

 private:
  void flush_breaks() {
    // Breaks owed before the first character are forgotten, so an opening block adds no empty
    // lines at the top.
    if (!out_.empty()) out_.append(static_cast<std::size_t>(breaks_), '\n');
    breaks_ = 0;
  }
  void put(char c) {
    if (breaks_ > 0) {
      flush_breaks();
      space_ = false;
    }
    space_ = false;
    out_.push_back(c);
  }

  std::string out_;
  int breaks_ = 0;
  bool space_ = false;
};

}  // namespace

std::string plain_text_to_html(std::string_view text) {
  std::string out = "<html><body>";
  out.reserve(text.size() + text.size() / 8 + 32);
  // One pass over the input, so the "&" of an escape just written is not escaped again. Bytes of
  // multi-byte UTF-8 characters match no case and are copied unchanged.
  for (char c : text) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '\n': out.append("<br/>"); break;
      case '\r': break;
      default: out.push_back(c);
    }
  }
  out.append("</body></html>");
  return out;
}

std::optional<std::string> plain_text_to_sanitized_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '&': out.append("&amp;"); break;
        case '<': out.append("&lt;"); break;
        case '>': out.append("&gt;"); break;
        case '"': out.append("&quot;"); break;
        case '\n': out.append("<br>"); break;
        case '\r': break;
        case '\t':
        case '\f': out.push_back(static_cast<char>(b)); break;
        default:
          if (b < 0x20 || b == 0x7F) return std::nullopt;
          out.push_back(static_cast<char>(b));
      }
      ++i;
      continue;
    }
    char32_t c = 0;
    const std::size_t len = scalar_at(text, i, c);
    // The mask finds the last two code points of every plane: 0x1FFFE and 0x1FFFF both give
    // 0xFFFE.
    const bool noncharacter = (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
    // ASCII was handled above, so a length of 1 here means a byte that is not valid UTF-8, and a
    // value below 0xA0 is a C1 control.
    if (len == 1 || c < 0xA0 || noncharacter) return std::nullopt;
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

namespace {

// The readable text of a parse of `html`; with `stand_ins`, the parse is of
// their input and the text they stand for is put back, and none is answered
// when one of them did not come back in a text node read.
std::optional<std::string> readable_text(std::string_view html, const sanitize::TextStandIns* stand_ins) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  if (output == nullptr) return stand_ins != nullptr ? std::nullopt : std::optional<std::string>(std::string());
  std::optional<sanitize::StandInReader> reader;
  if (stand_ins != nullptr) reader.emplace(*stand_ins);

  TextWriter w;
  struct Frame {
    const GumboNode* node;
    unsigned next;
  };
  std::vector<Frame> stack;
  // A depth and not a flag, so that leaving an inner <pre> does not end the outer one.
  int pre_depth = 0;
  stack.push_back({output->root, 0});
  const auto leave = [&](const GumboNode* node) {
    if (node->type != GUMBO_NODE_ELEMENT) return;
    const GumboTag tag = node->v.element.tag;
    if (tag == GUMBO_TAG_PRE) --pre_depth;
    const Layout layout = layout_of(tag);
    if (layout == Layout::Paragraph) w.breaks(2);
    if (layout == Layout::Block) w.breaks(1);
  };
  while (!stack.empty()) {
    Frame& f = stack.back();
    const GumboVector& children = f.node->v.element.children;  // document and element share the layout
    if (f.next >= children.length) {
      leave(f.node);
      stack.pop_back();
      continue;
    }
    // The index moves on before any push: push_back may reallocate the stack, after which f must
    // not be used.
    const auto* child = static_cast<const GumboNode*>(children.data[f.next++]);
    switch (child->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        if (reader) {
          // The writer takes the text in parts as it would take it whole.
          reader->read(child->v.text.text, [&](std::string_view part) { w.text(part, pre_depth > 0); });
        } else {
          w.text(child->v.text.text, pre_depth > 0);
        }
        break;
      case GUMBO_NODE_ELEMENT: {
        const GumboTag tag = child->v.element.tag;
        const Layout layout = layout_of(tag);
        // Nothing is pushed, so the subtree is not visited and leave() does not run for it.
        if (layout == Layout::Skip) break;
        if (tag == GUMBO_TAG_BR) {
          w.line_break();
          break;
        }
        // Asked for on entry here and again in leave(), so the text on both sides is separated:
        // "a<div>b</div>c" gives three lines.
        if (layout == Layout::Paragraph) w.breaks(2);
        if (layout == Layout::Block) w.breaks(1);
        if (layout == Layout::Cell) w.cell();
        if (tag == GUMBO_TAG_PRE) ++pre_depth;
        stack.push_back({child, 0});
        break;
      }
      default:  // comments, template contents
        break;
    }
  }
  // The nodes and their texts belong to the output, so it can be released only once the walk is
  // over.
  gumbo_destroy_output(&options, output);
  if (reader && !reader->complete()) return std::nullopt;
  return w.finish();
}

}  // namespace

std::string html_to_text_with_stand_ins(std::string_view html_in, std::size_t min_run) {
  const std::optional<std::string> limited = sanitize::limit_nesting(html_in);
  // The view may point into limited, which therefore has to live until the last parse below.
  const std::string_view html = limited ? std::string_view(*limited) : html_in;
  // Long stretches of text cross the parser as stand-ins; where one does not
  // come back, the text is parsed as written.
  if (const auto stand_ins = sanitize::TextStandIns::make(html, min_run)) {
    if (auto text = readable_text(stand_ins->input, &*stand_ins)) return std::move(*text);
  }
  return *readable_text(html, nullptr);
}

std::string html_to_text(std::string_view html) { return html_to_text_with_stand_ins(html, sanitize::kMinStandInRun); }

std::string decode_character_references(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    i = amp;
    const std::size_t semi = s.find(';', amp + 1);
    // Longest reference considered; long runs of digits still name no scalar.
    if (semi == std::string_view::npos || semi - amp > 32) {
      out.push_back('&');
      ++i;
      continue;
    }
    const std::string_view body = s.substr(amp + 1, semi - amp - 1);
    std::optional<char32_t> decoded;
    // The length test protects body[1]. "&#;" fails it and "&#x;" has no digits, so both are
    // copied as written.
    if (body.size() >= 2 && body[0] == '#') {
      const bool hex = body[1] == 'x' || body[1] == 'X';
      const std::string_view digits = body.substr(hex ? 2 : 1);
      std::uint32_t value = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) {
          ok = false;
          break;
        }
        value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        // Held at 0x110000, the next step reaches at most 0x110000 * 16 + 15 = 0x110000F, which
        // fits in 32 bits.
        if (value > 0x10FFFF) value = 0x110000;  // stays out of range, no overflow
      }
      if (ok) {
        const bool scalar = value != 0 && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
        decoded = scalar ? static_cast<char32_t>(value) : U'\uFFFD';
      }
    } else if (body == "amp") {
      decoded = U'&';
    } else if (body == "lt") {
      decoded = U'<';
    } else if (body == "gt") {
      decoded = U'>';
    } else if (body == "quot") {
      decoded = U'"';
    } else if (body == "apos") {
      decoded = U'\'';
    } else if (body == "nbsp") {
      decoded = U'\u00A0';
    }
    // Only the "&" is copied and the scan resumes right after it, so a reference that begins
    // inside the rejected stretch is still found: "&&amp;" gives "&&". Names are compared with
    // their case, so "&AMP;" stays as it is.
    if (!decoded) {
      out.push_back('&');
      ++i;
      continue;
    }
    util::append_utf8(out, *decoded);
    // Continues after the ";", so decoded characters are not read again: "&amp;lt;" gives "&lt;"
    // and not "<".
    i = semi + 1;
  }
  return out;
}

std::string strip_markup(std::string_view html) {
  std::string text;
  text.reserve(html.size());
  bool in_tag = false;
  for (char c : html) {
    if (c == '<') {
      // The blank keeps words apart where only a tag stood between them: "a<br>b" gives "a b".
      text.push_back(' ');
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      text.push_back(c);
    }
  }
  // Decoding has to follow the removal of tags; done before, a "&lt;" in the text would become "<"
  // and swallow what comes after it.
  return decode_character_references(text);
}

std::string make_snippet(std::string_view text, std::size_t max_scalars) {
  std::string out;
  std::size_t count = 0;
  bool gap = false;
  std::size_t i = 0;
  while (i < text.size() && count < max_scalars) {
    char32_t c = 0;
    const std::size_t len = scalar_at(text, i, c);
    if (util::is_unicode_whitespace(c)) {
      // White space is only noted, and written when another word follows, so none appears at
      // either end of a text that fits.
      gap = true;
    } else {
      if (gap && !out.empty()) {
        out.push_back(' ');
        // The joining blank counts towards the limit and may be the last character kept: "ab cd"
        // cut to 3 gives "ab ".
        if (++count == max_scalars) break;
      }
      gap = false;
      // The whole sequence is copied at once, so the cut does not split a UTF-8 character.
      out.append(text.substr(i, len));
      ++count;
    }
    i += len;
  }
  return out;
}

}  // namespace mail_v2::mime
