#include "mail_v2/safety/sanitize.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <unordered_set>

#include "mail_v2/safety/html_nesting.hpp"
#include "util/base64.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace mail_v2::sanitize {
namespace {

// ---------------------------------------------------------------------------
// The policy tables.

// Elements that survive (with the attributes of their row below).
constexpr std::array<std::string_view, 75> kAllowedElements = {
    "a",      "abbr",       "acronym", "area",   "article", "aside",  "b",       "bdi",    "bdo",
    "blockquote", "br",     "caption", "center", "cite",    "code",   "col",     "colgroup", "data",
    "dd",     "del",        "details", "dfn",    "div",     "dl",     "dt",      "em",     "figcaption",
    "figure", "footer",     "h1",      "h2",     "h3",      "h4",     "h5",      "h6",     "header",
    "hgroup", "hr",         "i",       "img",    "ins",     "kbd",    "li",      "map",    "mark",
    "nav",    "ol",         "p",       "pre",    "q",       "rp",     "rt",      "rtc",    "ruby",
    "s",      "samp",       "small",   "span",   "strike",  "strong", "sub",     "summary", "sup",
    "table",  "tbody",      "td",      "th",     "thead",   "time",   "tr",      "tt",     "u",
    "ul",     "var",        "wbr"};

// Never allowed, whatever the allowed list says.
constexpr std::array<std::string_view, 23> kNeverAllowed = {
    "script", "style", "iframe", "object", "embed",  "form",  "input",  "button",
    "textarea", "select", "option", "svg", "math",   "link",  "meta",   "base",
    "applet", "video",  "audio",  "source", "track", "canvas", "noscript"};

// Removed together with everything inside them. A document's `title` is metadata,
// never part of the body: kept as text it would show above the message.
constexpr std::array<std::string_view, 9> kContentDropped = {"script", "style",    "iframe", "object", "embed",
                                                             "svg",    "math",     "noscript", "title"};

// Attributes allowed on every allowed element.
constexpr std::array<std::string_view, 2> kGenericAttributes = {"lang", "title"};

struct TagAttributes {
  std::string_view element;
  std::array<std::string_view, 7> attributes;  // unused slots stay empty
};

// Attributes allowed per element, on top of the generic ones. (`tfoot` has a row
// although the element itself is not allowed.)
const TagAttributes kTagAttributes[] = {
    {"a", {"href", "hreflang", "title"}},
    {"bdo", {"dir"}},
    {"blockquote", {"cite"}},
    {"col", {"align", "char", "charoff", "span"}},
    {"colgroup", {"align", "char", "charoff", "span"}},
    {"del", {"cite", "datetime"}},
    {"ins", {"cite", "datetime"}},
    {"hr", {"align", "size", "width"}},
    {"img", {"align", "alt", "height", "src", "title", "width"}},
    {"ol", {"start"}},
    {"q", {"cite"}},
    {"table", {"align", "char", "charoff", "summary"}},
    {"tbody", {"align", "char", "charoff"}},
    {"thead", {"align", "char", "charoff"}},
    {"tr", {"align", "char", "charoff"}},
    {"tfoot", {"align", "char", "charoff"}},
    {"td", {"align", "char", "charoff", "colspan", "headers", "rowspan"}},
    {"th", {"align", "char", "charoff", "colspan", "headers", "rowspan", "scope"}},
};

constexpr std::array<std::string_view, 5> kUrlSchemes = {"https", "http", "mailto", "cid", "data"};

bool is_url_attribute(std::string_view name) { return name == "href" || name == "src" || name == "cite"; }

// ---------------------------------------------------------------------------
// What the walk needs to know about each element, indexed by Gumbo's tag enum.
//
// Besides the policy, the walk keeps track of where parsing the output again could
// give a different tree. The parser's own output is stable under serialising and
// parsing again; what can break that is moving the children of a removed element up
// to the nearest kept ancestor:
// - A removed element that the parser treats as ordinary (not "special", no scope
//   boundary, no formatting marker: `font`, unknown tags...) is invisible to every
//   rule that looks down the stack of open elements; only the rules that look at the
//   current node see a difference: a heading right inside a heading, ruby text
//   parts, and anything moved straight into table structure (foster parenting).
// - A removed "special" element (`button`, `form`, `section`, `template`, `select`...)
//   changes scopes and insertion modes for everything inside it; there only the
//   phrasing elements of `kContextFree`, which the parser places the same way
//   whatever is open around them, are sure to stay where they are.
// When a pass moves something where it may not stay, it is "unsure", and `clean`
// sanitises its output again until nothing changes.

constexpr std::array<std::string_view, 33> kContextFree = {
    "abbr", "acronym", "b",   "bdi",  "bdo",  "br",  "cite", "code", "data", "del", "dfn",
    "em",   "i",       "img", "ins",  "kbd",  "map", "mark", "q",    "s",    "samp", "small",
    "span", "strike",  "strong", "sub", "sup", "time", "tt",  "u",    "var",  "wbr",  "area"};

// The parser's "special" category together with the scope boundaries and markers.
constexpr std::string_view kSpecial[] = {
    "address", "applet",   "area",     "article",  "aside",    "base",     "basefont", "bgsound",  "blockquote",
    "body",    "br",       "button",   "caption",  "center",   "col",      "colgroup", "dd",       "details",
    "dir",     "div",      "dl",       "dt",       "embed",    "fieldset", "figcaption", "figure", "footer",
    "form",    "frame",    "frameset", "h1",       "h2",       "h3",       "h4",       "h5",       "h6",
    "head",    "header",   "hgroup",   "hr",       "html",     "iframe",   "img",      "input",    "keygen",
    "li",      "link",     "listing",  "main",     "marquee",  "menu",     "meta",     "nav",      "noembed",
    "noframes", "noscript", "object",  "ol",       "p",        "param",    "plaintext", "pre",     "script",
    "search",  "section",  "select",   "source",   "style",    "summary",  "table",    "tbody",    "td",
    "template", "textarea", "tfoot",   "th",       "thead",    "title",    "tr",       "track",    "ul",
    "wbr",     "xmp",      "isindex",  "menuitem"};

// Elements inside which the parser moves text and most elements out (foster parenting).
constexpr std::array<std::string_view, 6> kTableStructure = {"table", "tbody", "thead", "tfoot", "tr", "colgroup"};

constexpr std::array<std::string_view, 6> kHeadings = {"h1", "h2", "h3", "h4", "h5", "h6"};
constexpr std::array<std::string_view, 4> kRubyParts = {"rb", "rp", "rt", "rtc"};

// Void elements among the allowed ones: no content, no end tag.
constexpr std::array<std::string_view, 6> kVoidAllowed = {"area", "br", "col", "hr", "img", "wbr"};

enum class Kind : std::uint8_t { Hoist, Allowed, DropContent };

struct TagInfo {
  Kind kind = Kind::Hoist;
  bool context_free = false;
  bool special = false;
  bool table_structure = false;
  bool heading = false;
  bool ruby_part = false;
  bool is_void = false;
  std::string_view name;                                 // set for allowed elements
  const std::array<std::string_view, 7>* attributes = nullptr;  // per-element row
};

template <class List>
bool contains(const List& list, std::string_view v) {
  for (auto x : list)
    if (x == v) return true;
  return false;
}

// A URL attribute value stays when it parses as an absolute URL of an allowed
// scheme, or as a relative reference (no scheme, no base); a value that fails
// to parse for any other reason (no host after "https://", a bad port or IPv6
// address, ...) goes.
//
// Inline images make values of megabytes; those need no full parse. A URL whose
// scheme is not special and whose text goes on with anything but '/' after the
// colon has an opaque path, which always parses, so the scheme alone decides.
bool url_value_allowed(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size() && static_cast<unsigned char>(value[i]) <= 0x20) ++i;  // stripped by the parser
  auto removed = [&](std::size_t k) { return value[k] == '\t' || value[k] == '\n' || value[k] == '\r'; };
  std::string scheme;
  while (i < value.size() && scheme.size() <= 6) {
    const char c = value[i];
    if (removed(i)) {
      ++i;
      continue;
    }
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && (scheme.empty() || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) break;
    scheme.push_back(alpha ? static_cast<char>(c | 0x20) : c);
    ++i;
  }
  if (i < value.size() && value[i] == ':' && (scheme == "data" || scheme == "mailto" || scheme == "cid")) {
    ++i;
    while (i < value.size() && removed(i)) ++i;
    if (i == value.size() || value[i] != '/') return true;
  }
  auto url = util::parse_url(value);
  if (url) return contains(kUrlSchemes, url->scheme());
  return url.error().kind == util::UrlErrorKind::missing_scheme;
}

// The attribute filter's rules; what it keeps is always a part of `value` (the
// value trimmed, or the value itself), so the walk takes it without a copy.
std::optional<std::string_view> filter_attribute(std::string_view element, std::string_view attribute,
                                                 std::string_view value, bool allow_remote) {
  auto named = [&](std::string_view n) { return util::eq_ignore_ascii_case(attribute, n); };
  if ((attribute.size() >= 2 && util::starts_with_ignore_ascii_case(attribute, "on")) || named("srcset") ||
      named("style"))
    return std::nullopt;
  std::string_view v = util::trim(value);
  if (element == "img" && named("src")) {
    if (is_safe_data_image_uri(v) || util::starts_with_ignore_ascii_case(v, "cid:") ||
        (allow_remote && is_http_or_https(v)))
      return v;
    return std::nullopt;
  }
  if (element == "a" && named("href")) {
    if (v.empty()) return std::nullopt;
    if (util::starts_with_ignore_ascii_case(v, "https://") || util::starts_with_ignore_ascii_case(v, "http://") ||
        util::starts_with_ignore_ascii_case(v, "mailto:"))
      return v;
    return std::nullopt;
  }
  if (v.empty()) return value;
  if (util::starts_with_ignore_ascii_case(v, "javascript:") || util::starts_with_ignore_ascii_case(v, "vbscript:") ||
      util::starts_with_ignore_ascii_case(v, "data:"))
    return std::nullopt;
  return value;
}

struct TagTable {
  std::array<TagInfo, GUMBO_TAG_LAST + 1> info{};
  TagTable() {
    for (int t = 0; t < GUMBO_TAG_LAST; ++t) {
      std::string_view name = gumbo_normalized_tagname(static_cast<GumboTag>(t));
      if (name.empty()) continue;
      TagInfo& i = info[t];
      if (contains(kAllowedElements, name) && !contains(kNeverAllowed, name)) {
        i.kind = Kind::Allowed;
        i.name = name;
      }
      if (contains(kContentDropped, name)) i.kind = Kind::DropContent;
      i.context_free = contains(kContextFree, name);
      i.special = contains(kSpecial, name);
      i.table_structure = contains(kTableStructure, name);
      i.heading = contains(kHeadings, name);
      i.ruby_part = contains(kRubyParts, name);
      i.is_void = contains(kVoidAllowed, name);
      for (const auto& row : kTagAttributes)
        if (row.element == name) i.attributes = &row.attributes;
    }
  }
};

const TagTable& tag_table() {
  static const TagTable table;
  return table;
}

bool attribute_allowed(const TagInfo& info, std::string_view name) {
  if (contains(kGenericAttributes, name)) return true;
  if (info.attributes != nullptr)
    for (auto a : *info.attributes)
      if (!a.empty() && a == name) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Escaping.

// Code points that the parser's input stream would turn into U+FFFD but that a
// character reference can still put in the tree: written back as references so that
// parsing the output again gives the same text.
bool replaced_by_input_stream(char32_t c) {
  return (c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F ||
         (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

// Decodes the UTF-8 sequence at s[i]; returns its length, or 0 when the bytes there
// are not a valid sequence (the parser should only produce valid UTF-8, but Gumbo
// can emit a stray byte for an overlong numeric character reference).
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& c) { return util::utf8_sequence_at(s, i, c); }

struct InterestingBytes {
  std::array<bool, 256> is{};
  InterestingBytes() {
    for (int b = 0; b < 0x20; ++b) is[b] = b != '\t' && b != '\n' && b != '\f';
    for (int b : {int{'&'}, int{'<'}, int{'>'}, int{'"'}, 0x7F}) is[b] = true;
    for (int b = 0x80; b < 0x100; ++b) is[b] = true;
  }
};
const InterestingBytes kInteresting;

// Escapes `&`, `<`, `>` and `"`, in text as well, so that no text can ever look
// like an attribute to the scans for `src="` and for the remote-image marker. A CR,
// which the parser would turn into LF, and the code points above are written as
// numeric references; a C1 control, which no parse can produce, and a byte that is
// not part of valid UTF-8 become U+FFFD.
void append_escaped(std::string& out, std::string_view s) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (!kInteresting.is[byte]) continue;
    const char* rep = nullptr;
    std::size_t len = 1;
    char buf[16];
    switch (byte) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '\r': rep = "&#13;"; break;
      case '"': rep = "&quot;"; break;
      default: {
        char32_t c = byte;
        if (byte >= 0x80) {
          len = decode_at(s, i, c);
          if (len == 0) {  // a stray byte: what parsing the output again would make of it
            rep = "\xEF\xBF\xBD";
            len = 1;
            break;
          }
        }
        if (c >= 0x80 && c <= 0x9F) {
          rep = "\xEF\xBF\xBD";
        } else if (replaced_by_input_stream(c)) {
          std::snprintf(buf, sizeof buf, "&#%u;", static_cast<unsigned>(c));
          rep = buf;
        } else {
          if (len > 1) i += len - 1;
          continue;
        }
      }
    }
    out.append(s.data() + start, i - start);
    out.append(rep);
    i += len - 1;
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
}

void append_escaped_text(std::string& out, std::string_view s) { append_escaped(out, s); }
void append_escaped_attribute(std::string& out, std::string_view s) { append_escaped(out, s); }

// ---------------------------------------------------------------------------
// Parsing and the walk.

// Gumbo's memory for one parse, counted. The parser copies formatting elements
// (b, i, a, font, ...) with all their attributes each time it reopens them in a new
// block, so a few kilobytes of hostile markup can ask for gigabytes; a parse that
// outgrows its budget is abandoned at once and everything it took is freed.
//
// The parser makes and frees a great many small blocks (a token per character,
// string buffers grown by copying, one node and one vector per element), so small
// blocks come from slabs, by size class, and a freed one goes back to its class's
// list for the next request of that class; the slabs go together at the end.
// What counts against the budget is exactly the bytes asked for and not yet given
// back, whichever way a block is served; the slabs themselves may hold at most
// the budget, beyond which small blocks are taken from the system one by one.
class ParseBudget {
 public:
  explicit ParseBudget(std::size_t limit) : limit_(limit) {}
  ~ParseBudget() { release_all(); }
  ParseBudget(const ParseBudget&) = delete;
  ParseBudget& operator=(const ParseBudget&) = delete;

  // Parses, or answers null when the budget ran out.
  GumboOutput* parse(const GumboOptions& base, std::string_view html) {
    options_ = base;
    options_.allocator = &ParseBudget::allocate;
    options_.deallocator = &ParseBudget::deallocate;
    options_.userdata = this;
    return parse_or_escape(&options_, html.data(), html.size(), this);
  }
  const GumboOptions& options() const { return options_; }

 private:
  // In front of every block. `cls` is its size class, or kLarge for a block of
  // its own, which is then also linked into `large_`.
  struct alignas(std::max_align_t) Header {
    Header* prev;
    Header* next;
    std::size_t size;
    unsigned cls;
  };
  static constexpr unsigned kLarge = ~0u;
  // Under AddressSanitizer every block is the system's own, so that the checker
  // still sees each one's bounds and lifetime.
#if defined(__SANITIZE_ADDRESS__)
  static constexpr int kPooled = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  static constexpr int kPooled = 0;
#else
  static constexpr int kPooled = 1;
#endif
#else
  static constexpr int kPooled = 1;
#endif
  // Classes of 16-byte steps up to 256 bytes, then powers of two up to 4 KiB.
  static constexpr unsigned kClasses = 16 + 4;
  static constexpr std::size_t kMaxSmall = 4096;
  static constexpr std::size_t kSlabBytes = std::size_t{64} << 10;

  // A few slabs kept by each thread from one parse to the next: handing them
  // back to the system after every message and faulting fresh pages in for the
  // next cost more than the parse's own allocations.
  class SlabStash {
   public:
    static void* take() {
      Stash& s = stash();
      return s.count == 0 ? nullptr : s.slabs[--s.count];
    }
    static void give(void* slab) {
      Stash& s = stash();
      if (s.count < s.slabs.size()) s.slabs[s.count++] = slab;
      else std::free(slab);
    }

   private:
    struct Stash {
      std::array<void*, 8> slabs{};
      std::size_t count = 0;
      ~Stash() {
        while (count > 0) std::free(slabs[--count]);
      }
    };
    static Stash& stash() {
      thread_local Stash s;
      return s;
    }
  };

  static unsigned class_of(std::size_t size) {
    if (size <= 256) return size == 0 ? 0 : static_cast<unsigned>((size - 1) / 16);
    if (size <= 512) return 16;
    if (size <= 1024) return 17;
    if (size <= 2048) return 18;
    return 19;
  }
  static std::size_t class_bytes(unsigned cls) {
    return cls < 16 ? (cls + 1) * std::size_t{16} : std::size_t{512} << (cls - 16);
  }

  // Kept apart so that nothing with a destructor lives in the frame that setjmp
  // returns to twice; the frames in between are Gumbo's own C code.
  static GumboOutput* parse_or_escape(const GumboOptions* options, const char* data, std::size_t size,
                                      ParseBudget* self) {
    std::jmp_buf escape;
    self->escape_ = &escape;
    if (setjmp(escape) != 0) {
      self->escape_ = nullptr;
      self->release_all();
      return nullptr;
    }
    GumboOutput* out = gumbo_parse_with_options(options, data, size);
    self->escape_ = nullptr;
    return out;
  }

  [[noreturn]] void out_of_memory() {
    if (escape_ != nullptr) std::longjmp(*escape_, 1);
    std::abort();  // only reachable outside a parse, where Gumbo does not allocate
  }

  // A block of class `cls` from its free list or the current slab; null when the
  // slabs already hold the budget.
  Header* take_small(unsigned cls) {
    if (kPooled == 0) return nullptr;
    if (Header* h = free_[cls]) {
      free_[cls] = h->next;
      return h;
    }
    const std::size_t need = sizeof(Header) + class_bytes(cls);
    if (slab_left_ < need) {
      if (slab_bytes_ + kSlabBytes > limit_) return nullptr;
      void* raw = SlabStash::take();
      if (raw == nullptr) raw = std::malloc(kSlabBytes);
      if (raw == nullptr) return nullptr;
      auto* slab = static_cast<Header*>(raw);  // the slab list's link is the slab's first header
      slab->next = slabs_;
      slabs_ = slab;
      slab_bytes_ += kSlabBytes;
      slab_next_ = static_cast<char*>(raw) + sizeof(Header);
      slab_left_ = kSlabBytes - sizeof(Header);
    }
    auto* h = reinterpret_cast<Header*>(slab_next_);
    slab_next_ += need;
    slab_left_ -= need;
    return h;
  }

  static void* allocate(void* userdata, std::size_t size) {
    auto* self = static_cast<ParseBudget*>(userdata);
    if (self->live_ + size > self->limit_) self->out_of_memory();
    Header* h = nullptr;
    if (size <= kMaxSmall) {
      const unsigned cls = class_of(size);
      h = self->take_small(cls);
      if (h != nullptr) h->cls = cls;
    }
    if (h == nullptr) {
      void* raw = std::malloc(sizeof(Header) + size);
      if (raw == nullptr) self->out_of_memory();
      h = static_cast<Header*>(raw);
      h->cls = kLarge;
      h->prev = nullptr;
      h->next = self->large_;
      if (self->large_ != nullptr) self->large_->prev = h;
      self->large_ = h;
    }
    h->size = size;
    self->live_ += size;
    return h + 1;
  }

  static void deallocate(void* userdata, void* ptr) {
    if (ptr == nullptr) return;
    auto* self = static_cast<ParseBudget*>(userdata);
    auto* h = static_cast<Header*>(ptr) - 1;
    self->live_ -= h->size;
    if (h->cls != kLarge) {
      h->next = self->free_[h->cls];
      self->free_[h->cls] = h;
      return;
    }
    if (h->prev != nullptr) h->prev->next = h->next;
    else self->large_ = h->next;
    if (h->next != nullptr) h->next->prev = h->prev;
    std::free(h);
  }

  void release_all() {
    while (large_ != nullptr) {
      Header* next = large_->next;
      std::free(large_);
      large_ = next;
    }
    while (slabs_ != nullptr) {
      Header* next = slabs_->next;
      SlabStash::give(slabs_);
      slabs_ = next;
    }
    large_ = slabs_ = nullptr;
    free_ = {};
    slab_next_ = nullptr;
    slab_left_ = 0;
    slab_bytes_ = 0;
    live_ = 0;
  }

  GumboOptions options_{};
  std::size_t live_ = 0;
  std::size_t limit_;
  Header* large_ = nullptr;
  Header* slabs_ = nullptr;
  std::array<Header*, kClasses> free_{};
  char* slab_next_ = nullptr;
  std::size_t slab_left_ = 0;
  std::size_t slab_bytes_ = 0;
  std::jmp_buf* escape_ = nullptr;
};

struct GumboParse {
  ParseBudget budget;
  GumboOutput* output = nullptr;
  GumboParse(std::string_view html, std::size_t memory_limit) : budget(memory_limit) {
    GumboOptions options = kGumboDefaultOptions;
    options.fragment_context = GUMBO_TAG_BODY;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    options.max_errors = 0;  // errors are of no use here; don't keep them
    output = budget.parse(options, html);
  }
  ~GumboParse() {
    if (output != nullptr) gumbo_destroy_output(&budget.options(), output);
  }
  GumboParse(const GumboParse&) = delete;
  GumboParse& operator=(const GumboParse&) = delete;
};

enum class Mode { Policy, TextOnly };

// ---------------------------------------------------------------------------
// Text stand-ins (see html_nesting.hpp): the walk writes the text each stands
// for; a pass whose stand-ins do not all come back in text nodes, or whose
// parse outgrows a budget narrowed by what the text as written could have
// needed in addition, is made again on the text as written.

// Passes of this thread whose stand-ins all came back, for clean_with_text_stand_ins.
thread_local std::size_t passes_with_stand_ins = 0;

// Position of `needle` in `hay` from `from`, or npos (glibc's memmem is much faster
// than std::string::find on long texts such as Base64 runs).
std::size_t find_fast(std::string_view hay, std::string_view needle, std::size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  const void* p = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return p == nullptr ? std::string_view::npos : static_cast<const char*>(p) - hay.data();
}

constexpr unsigned kRestructured = GUMBO_INSERTION_FOSTER_PARENTED | GUMBO_INSERTION_ADOPTION_AGENCY_CLONED |
                                   GUMBO_INSERTION_ADOPTION_AGENCY_MOVED;

struct PassResult {
  std::string html;
  bool unsure = false;       // children of a removed element were moved where re-parsing may differ
  bool over_budget = false;  // the parse or the output outgrew its bound; `html` is incomplete
};

class Walker {
 public:
  Walker(bool allow_remote, Mode mode, std::size_t reserve, std::size_t max_output)
      : allow_remote_(allow_remote), mode_(mode), max_output_(max_output) {
    out_.reserve(reserve);
  }

  PassResult run(const GumboNode* root) {
    struct Frame {
      const GumboVector* children;
      unsigned next;
      int emitted;   // tag whose end tag closes this frame, or -1 for a removed element
      bool opaque;   // a removed "special" element
    };
    std::vector<Frame> stack;
    if (root == nullptr) return {};
    stack.push_back({&root->v.element.children, 0, -1, false});
    const TagTable& table = tag_table();

    while (!stack.empty()) {
      if (out_.size() > max_output_) return {std::move(out_), unsure_, true};
      Frame& f = stack.back();
      if (f.next == f.children->length) {
        if (f.emitted >= 0) {
          out_.append("</");
          out_.append(table.info[f.emitted].name);
          out_.push_back('>');
          if (open_.back() == GUMBO_TAG_A) --open_links_;
          open_.pop_back();
          pending_pre_ = false;
        } else if (f.opaque) {
          --opaque_depth_;
        }
        stack.pop_back();
        continue;
      }
      // Whether this node's parent was removed, so it lands in the nearest kept one.
      const bool moved = f.emitted < 0 && stack.size() > 1;
      const auto* node = static_cast<const GumboNode*>(f.children->data[f.next++]);
      // Trees that foster parenting or the adoption agency rearranged may not come
      // back the same from their serialisation, whatever was removed. Such nodes
      // stand in the tree out of their source order (the parser does not flag all).
      if (node->parse_flags & kRestructured) unsure_ = true;
      if (!(node->parse_flags & GUMBO_INSERTION_BY_PARSER)) {
        const unsigned offset = source_offset(node);
        if (offset < last_offset_) unsure_ = true;
        last_offset_ = offset;
      }
      switch (node->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
          if (moved && parent_is_table_structure()) unsure_ = true;
          text(node->v.text.text);
          break;
        case GUMBO_NODE_COMMENT:
        case GUMBO_NODE_DOCUMENT:
          break;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
          const GumboElement& e = node->v.element;
          // Foreign elements only live inside svg and math, which go with their
          // content; anything else in another namespace goes the same way.
          if (e.tag_namespace != GUMBO_NAMESPACE_HTML) break;
          const TagInfo& info = table.info[e.tag <= GUMBO_TAG_LAST ? e.tag : GUMBO_TAG_UNKNOWN];
          if (info.kind == Kind::DropContent) break;
          if (info.kind == Kind::Allowed && mode_ == Mode::Policy) {
            if (opaque_depth_ > 0 && !info.context_free) unsure_ = true;
            if (moved && (parent_is_table_structure() || info.ruby_part ||
                          (info.heading && !open_.empty() && table.info[open_.back()].heading)))
              unsure_ = true;
            if (e.tag == GUMBO_TAG_A && open_links_ > 0) unsure_ = true;  // a link inside a link
            start_tag(e, info);
            if (!info.is_void) {
              if (e.tag == GUMBO_TAG_A) ++open_links_;
              open_.push_back(e.tag);
              stack.push_back({&e.children, 0, static_cast<int>(e.tag), false});
            }
          } else if (e.children.length > 0) {
            const bool opaque = info.special || node->type == GUMBO_NODE_TEMPLATE;
            if (opaque) ++opaque_depth_;
            stack.push_back({&e.children, 0, -1, opaque});
          }
          break;
        }
      }
    }
    return {std::move(out_), unsure_};
  }

 private:
  static unsigned source_offset(const GumboNode* n) {
    if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) return n->v.element.start_pos.offset;
    return n->v.text.start_pos.offset;
  }

  bool parent_is_table_structure() const {
    return !open_.empty() && tag_table().info[open_.back()].table_structure;
  }

  void text(const char* t) {
    if (t == nullptr || *t == '\0') return;
    // The parser drops a newline right after <pre>; write one more so the text's
    // own leading newline survives parsing again.
    if (pending_pre_) {
      if (*t == '\n') out_.push_back('\n');
      pending_pre_ = false;
    }
    if (!reader_) {
      append_escaped_text(out_, t);
      return;
    }
    reader_->read(t, [&](std::string_view part) { append_escaped_text(out_, part); });
  }

  void start_tag(const GumboElement& e, const TagInfo& info) {
    out_.push_back('<');
    out_.append(info.name);
    for (unsigned i = 0; i < e.attributes.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
      std::string_view name = a->name;
      std::string_view value = a->value;
      if (!attribute_allowed(info, name)) continue;
      if (is_url_attribute(name) && !url_value_allowed(value)) continue;
      auto kept = filter_attribute(info.name, name, value, allow_remote_);
      if (!kept) continue;
      // The filter may trim the value; what is written must pass the URL check as
      // well, or the next pass would drop what this one kept.
      if (is_url_attribute(name) && *kept != value && !url_value_allowed(*kept)) continue;
      out_.push_back(' ');
      out_.append(name);
      out_.append("=\"");
      append_escaped_attribute(out_, *kept);
      out_.push_back('"');
    }
    if (e.tag == GUMBO_TAG_A) out_.append(" rel=\"noopener noreferrer\"");
    out_.push_back('>');
    pending_pre_ = (e.tag == GUMBO_TAG_PRE);
  }

  bool allow_remote_;
  Mode mode_;
  std::size_t max_output_;
  std::string out_;
  std::vector<GumboTag> open_;  // allowed elements written and not yet closed
  unsigned last_offset_ = 0;    // source offset of the last node met in tree order
  int open_links_ = 0;          // `a` elements among them
  int opaque_depth_ = 0;        // removed "special" elements whose children are being written
  bool pending_pre_ = false;
  bool unsure_ = false;
  std::optional<StandInReader> reader_;

 public:
  // Text nodes hold these stand-ins for their text.
  void use_stand_ins(const TextStandIns& stand_ins) { reader_.emplace(stand_ins); }
  // Every stand-in met once, in a text node, and nowhere else.
  bool stand_ins_restored(std::string_view out) const {
    return reader_->complete() && find_fast(out, reader_->nonce(), 0) == std::string_view::npos;
  }
};

// Bounds of one call, from the size of its input: what the parser may hold, and
// what the output may grow to. Markup that keeps to them comes out exactly as the
// policy makes it of the standard parse; the parser's own needs stay well inside
// (about ten times the input for dense markup), and no sanitised output is more
// than a dozen times its input (a bare `<a>` gains its `rel`).
constexpr std::size_t kMaxParseMemoryFactor = 256;
constexpr std::size_t kParseMemorySlack = std::size_t{8} << 20;
constexpr std::size_t kMaxOutputFactor = 16;
constexpr std::size_t kOutputSlack = std::size_t{64} << 10;

// `stood_in`: bytes of the input that stand-ins left out (see
// sanitize_email_html_with_inline_images), counted in the bounds as if present.
// `min_run`: the shortest text that crosses the parser as a stand-in, 0 for none.
PassResult run_pass(std::string_view html, bool allow_remote, Mode mode, std::size_t max_output,
                    std::size_t stood_in, std::size_t min_run) {
  const std::optional<std::string> limited = limit_nesting(html);
  if (limited) html = *limited;
  const std::size_t memory_limit = (html.size() + stood_in) * kMaxParseMemoryFactor + kParseMemorySlack;
  if (const std::optional<TextStandIns> stand_ins = TextStandIns::make(html, min_run)) {
    // The parser keeps a text node's characters in a buffer that grows by
    // doubling, then copies them into the node: the text as written would have
    // needed at most about four times its bytes more than its stand-ins.
    const std::size_t margin = 8 * stand_ins->text_bytes + 64 * stand_ins->texts.size();
    GumboParse parse(stand_ins->input, memory_limit - margin);
    if (parse.output != nullptr) {
      Walker w(allow_remote, mode, html.size() + 64, max_output);
      w.use_stand_ins(*stand_ins);
      PassResult r = w.run(parse.output->root);
      if (!r.over_budget && w.stand_ins_restored(r.html)) {
        ++passes_with_stand_ins;
        return r;
      }
    }
  }
  GumboParse parse(html, memory_limit);
  if (parse.output == nullptr) return {std::string(), false, true};
  Walker w(allow_remote, mode, html.size() + 64, max_output);
  return w.run(parse.output->root);
}

// Passes made, at most, when a pass is unsure, before falling back to text only.
constexpr int kMaxExtraPasses = 4;

void append_unique(std::vector<std::string>& list, std::unordered_set<std::string>& seen, std::string v) {
  if (seen.insert(v).second) list.push_back(std::move(v));
}

bool is_tag_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The next `<img` tag of serialised HTML at or after `from`: `<`, the letters
// "img" in any case, then white space, `/` or `>`; the tag runs to the first `>`
// (the serialiser escapes `>` inside values). Sets `lt` and `gt`; false when
// there is none.
bool next_img_tag(std::string_view s, std::size_t from, std::size_t& lt, std::size_t& gt) {
  const std::size_t n = s.size();
  for (std::size_t i = from; (i = s.find('<', i)) != std::string_view::npos; ++i) {
    if (i + 4 < n && util::eq_ignore_ascii_case(s.substr(i + 1, 3), "img") &&
        (is_tag_space(s[i + 4]) || s[i + 4] == '/' || s[i + 4] == '>')) {
      const std::size_t end = s.find('>', i);
      if (end == std::string_view::npos) return false;
      lt = i;
      gt = end;
      return true;
    }
  }
  return false;
}

// Where `attr` (lower case, ending with its `="`) stands as an attribute of
// `tag`, searching from `from`: after white space and outside every quoted value
// (the serialiser escapes quotes inside values, so counting them is exact). A
// value such as alt="x src=" must not make its closing quote look like the start
// of an attribute. `lower` is `tag` in lower case when the name may be written in
// any case, else `tag` itself.
std::size_t find_attribute(std::string_view tag, std::string_view lower, std::string_view attr, std::size_t from) {
  for (std::size_t m = lower.find(attr, from); m != std::string_view::npos; m = lower.find(attr, m + 1)) {
    if (m == 0 || !is_tag_space(lower[m - 1])) continue;
    if (std::count(tag.begin(), tag.begin() + static_cast<std::ptrdiff_t>(m), '"') % 2 != 0) continue;
    return m;
  }
  return std::string_view::npos;
}

// Replaces every occurrence of `from` in `s`; `scratch` is a buffer kept between
// calls, so that repeated replacements in a large text reuse their memory.
void replace_all(std::string& s, std::string_view from, std::string_view to, std::string& scratch) {
  if (from.empty()) return;
  std::size_t pos = find_fast(s, from, 0);
  if (pos == std::string::npos) return;
  std::string& out = scratch;
  out.clear();
  out.reserve(s.size() + (to.size() > from.size() ? to.size() - from.size() : 0));
  std::size_t start = 0;
  while (pos != std::string::npos) {
    out.append(s, start, pos - start);
    out.append(to);
    start = pos + from.size();
    pos = find_fast(s, from, start);
  }
  out.append(s, start, std::string::npos);
  s.swap(out);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string scratch;
  replace_all(s, from, to, scratch);
}


// None when a pass went over its bounds.
std::optional<std::string> clean_fixed_point(std::string_view html, bool allow_remote, std::size_t max_output,
                                             std::size_t stood_in, std::size_t min_run) {
  PassResult first = run_pass(html, allow_remote, Mode::Policy, max_output, stood_in, min_run);
  if (first.over_budget) return std::nullopt;
  if (!first.unsure) return std::move(first.html);
  std::string cur = std::move(first.html);
  for (int k = 0; k < kMaxExtraPasses; ++k) {
    PassResult next = run_pass(cur, allow_remote, Mode::Policy, max_output, stood_in, min_run);
    if (next.over_budget) return std::nullopt;
    if (next.html == cur || !next.unsure) return std::move(next.html);
    cur = std::move(next.html);
  }
  // Structure that keeps changing under re-parsing: keep its text only.
  PassResult text = run_pass(cur, allow_remote, Mode::TextOnly, max_output, stood_in, min_run);
  if (text.over_budget) return std::nullopt;
  return std::move(text.html);
}

// The sanitised HTML, with output and memory linear in the input whatever comes
// in. Markup whose parse would go over the bounds is hostile (the parser copying
// formatting elements that are left open block after block); it is sanitised
// without its formatting tags, which are the only elements the parser copies, and
// should that still not fit, its text is shown as written.
std::string clean_bounded(std::string_view html, bool allow_remote, std::size_t stood_in = 0,
                          std::size_t min_run = kMinStandInRun) {
  const std::size_t max_output = (html.size() + stood_in) * kMaxOutputFactor + kOutputSlack;
  if (auto r = clean_fixed_point(html, allow_remote, max_output, stood_in, min_run)) return std::move(*r);
  const std::string flat = remove_formatting_tags(html);
  if (auto r = clean_fixed_point(flat, allow_remote, max_output, stood_in, min_run)) return std::move(*r);
  std::string text;
  append_escaped_text(text, html);
  if (auto r = clean_fixed_point(text, allow_remote, max_output, stood_in, min_run)) return std::move(*r);
  return std::string();
}

}  // namespace

std::string EmailSanitizer::clean(std::string_view html) const { return clean_bounded(html, allow_remote_); }

StandInClean clean_with_text_stand_ins(std::string_view html, bool allow_remote, std::size_t min_run) {
  passes_with_stand_ins = 0;
  StandInClean r;
  r.html = clean_bounded(html, allow_remote, 0, min_run);
  r.passes_with_stand_ins = passes_with_stand_ins;
  return r;
}

EmailSanitizer build_email_sanitizer_builder(bool allow_remote) { return EmailSanitizer(allow_remote); }

std::optional<std::string> email_attribute_filter(std::string_view element, std::string_view attribute,
                                                  std::string_view value, bool allow_remote) {
  if (auto kept = filter_attribute(element, attribute, value, allow_remote)) return std::string(*kept);
  return std::nullopt;
}

namespace {

// Moves every http(s) `img` source of sanitised HTML into `data-pm-remote-src`.
SanitizedEmailHtml neutralize_remote_images(const std::string& s) {
  SanitizedEmailHtml r;
  std::unordered_set<std::string> seen;
  std::string& out = r.html;
  out.reserve(s.size() + 64);
  static constexpr std::string_view kMarker = "data-pm-remote-src=\"";

  std::size_t i = 0;
  std::size_t lt = 0, gt = 0;
  while (next_img_tag(s, i, lt, gt)) {
    out.append(s, i, lt - i);
    std::string_view tag = std::string_view(s).substr(lt, gt - lt + 1);
    std::string lower = util::ascii_lower(tag);
    std::size_t pos = 4;
    bool rewritten = false;
    while (true) {
      std::size_t m = find_attribute(tag, lower, "src=\"", pos);
      if (m == std::string::npos) break;
      std::size_t vstart = m + 5;
      std::size_t vend = tag.find('"', vstart);
      if (vend == std::string_view::npos) break;
      std::string_view raw = tag.substr(vstart, vend - vstart);
      std::string url = unescape_html_attr(raw);
      if (!is_http_or_https(url)) {
        pos = vend + 1;
        continue;
      }
      append_unique(r.remote_urls, seen, std::move(url));
      out.append(tag.substr(0, m));
      out.append(kMarker);
      out.append(raw);
      out.push_back('"');
      out.append(tag.substr(vend + 1));
      ++r.remote_count;
      rewritten = true;
      break;
    }
    if (!rewritten) out.append(tag);
    i = gt + 1;
  }
  out.append(s, i, std::string::npos);
  return r;
}

// The `data:` URI of a usable inline part (allowed image type, size within
// bounds, non-empty content id), with the `src="cid:ID"` it replaces.
struct InlineUri {
  std::string needle;  // src="cid:ID"
  std::string head;    // src="data:TYPE;base64,
  std::string base64;
};
std::vector<InlineUri> inline_uris(std::string_view html, const std::vector<InlineImagePart>& parts) {
  std::vector<InlineUri> uris;
  for (const auto& part : parts) {
    auto mime = normalize_allowed_image_mime(part.mime_type);
    if (!mime) continue;
    if (part.bytes.size() < kInlineImageMinBytes || part.bytes.size() > kInlineImageMaxBytes) continue;
    std::string_view id = util::trim(part.content_id);
    while (!id.empty() && id.front() == '<') id.remove_prefix(1);
    while (!id.empty() && id.back() == '>') id.remove_suffix(1);
    if (id.empty()) continue;
    InlineUri u;
    u.needle = "src=\"cid:";
    u.needle.append(id);
    u.needle.push_back('"');
    if (find_fast(html, u.needle, 0) == std::string::npos) continue;
    u.head = "src=\"data:";
    u.head.append(*mime);
    u.head.append(";base64,");
    u.base64 = util::base64_encode(part.bytes.data(), part.bytes.size());
    uris.push_back(std::move(u));
  }
  return uris;
}

}  // namespace

SanitizedEmailHtml sanitize_email_html(std::string_view html) {
  return neutralize_remote_images(clean_bounded(html, true));
}

SanitizedEmailHtml sanitize_email_html_with_inline_images(std::string_view html,
                                                          const std::vector<InlineImagePart>& parts) {
  const std::vector<InlineUri> uris = inline_uris(html, parts);
  if (uris.empty()) return sanitize_email_html(html);
  // Each image goes in as a stand-in of its own: the same attribute with a
  // random token in place of the Base64, which no input can foresee. The
  // policy decides on the scheme and type alone and Base64 needs no escaping,
  // so the token comes out exactly where the image would have.
  thread_local std::mt19937_64 random(std::random_device{}());
  char nonce[40];
  std::snprintf(nonce, sizeof nonce, "%016llx%016llx", static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(random()));
  std::string in(html);
  std::string scratch;
  std::vector<std::string> tokens;
  std::size_t stood_in = 0;
  for (std::size_t k = 0; k < uris.size(); ++k) {
    tokens.push_back("pm" + std::string(nonce) + "i" + std::to_string(k));
    std::size_t count = 0;
    for (std::size_t at = find_fast(in, uris[k].needle, 0); at != std::string::npos;
         at = find_fast(in, uris[k].needle, at + uris[k].needle.size()))
      ++count;
    replace_all(in, uris[k].needle, uris[k].head + tokens.back() + '"', scratch);
    if (uris[k].base64.size() > tokens.back().size()) stood_in += count * (uris[k].base64.size() - tokens.back().size());
  }
  SanitizedEmailHtml r = neutralize_remote_images(clean_bounded(in, true, stood_in));
  for (std::size_t k = 0; k < uris.size(); ++k) {
    replace_all(r.html, ";base64," + tokens[k] + '"', ";base64," + uris[k].base64 + '"', scratch);
  }
  return r;
}

std::vector<RemoteMarker> find_remote_markers(std::string_view html) {
  static constexpr std::string_view kMarker = "data-pm-remote-src=\"";
  std::vector<RemoteMarker> found;
  std::size_t i = 0;
  std::size_t lt = 0, gt = 0;
  while (next_img_tag(html, i, lt, gt)) {
    i = gt + 1;
    const std::string_view tag = html.substr(lt, gt - lt + 1);
    // The neutralising pass writes the marker in lower case, once per tag.
    const std::size_t m = find_attribute(tag, tag, kMarker, 4);
    if (m == std::string_view::npos) continue;
    const std::size_t vstart = m + kMarker.size();
    const std::size_t vend = tag.find('"', vstart);
    if (vend == std::string_view::npos) continue;
    found.push_back(RemoteMarker{lt + m, lt + vstart, lt + vend});
  }
  return found;
}

std::string sanitize_email_html_with_proxied_images(std::string_view html) {
  return build_email_sanitizer_builder(false).clean(html);
}

std::string sanitize_signature_html(std::string_view html) { return sanitize_email_html_with_proxied_images(html); }

std::string inline_cid_images(std::string_view html, const std::vector<InlineImagePart>& parts) {
  std::string out(html);
  std::string scratch;
  for (const auto& u : inline_uris(out, parts)) replace_all(out, u.needle, u.head + u.base64 + '"', scratch);
  return out;
}

std::vector<std::string> extract_neutralized_remote_urls(std::string_view html) {
  std::vector<std::string> urls;
  std::unordered_set<std::string> seen;
  for (const RemoteMarker& m : find_remote_markers(html)) {
    std::string url = unescape_html_attr(html.substr(m.value_begin, m.value_end - m.value_begin));
    if (is_http_or_https(url)) append_unique(urls, seen, std::move(url));
  }
  return urls;
}

std::string unescape_html_attr(std::string_view value) {
  std::string s(value);
  replace_all(s, "&amp;", "&");
  replace_all(s, "&quot;", "\"");
  replace_all(s, "&#39;", "'");
  replace_all(s, "&lt;", "<");
  replace_all(s, "&gt;", ">");
  return s;
}

bool is_safe_data_image_uri(std::string_view value) {
  std::string_view v = util::trim(value);
  for (std::string_view p : {"data:image/png;base64,", "data:image/jpeg;base64,", "data:image/jpg;base64,",
                             "data:image/gif;base64,", "data:image/webp;base64,"})
    if (util::starts_with_ignore_ascii_case(v, p)) return true;
  return false;
}

std::optional<std::string> normalize_allowed_image_mime(std::string_view value) {
  std::string_view head = value.substr(0, value.find(';'));
  std::string v = util::ascii_lower(util::trim(head));
  if (v == "image/png" || v == "image/jpeg" || v == "image/gif" || v == "image/webp") return v;
  if (v == "image/jpg") return std::string("image/jpeg");
  return std::nullopt;
}

bool is_http_or_https(std::string_view value) {
  std::string_view v = util::trim(value);
  return util::starts_with_ignore_ascii_case(v, "https://") || util::starts_with_ignore_ascii_case(v, "http://");
}

}  // namespace mail_v2::sanitize
