/*
 * Parses the HTML with gumbo as body content and checks the resulting tree against fixed
 * allow-lists, so what counts is how a parser reads the text, not how it is spelled.
 * html_policy_violation() visits the nodes in document order and tests each element's name, then
 * its attribute names, then their values. The outcome is one string shared by all the visits:
 * while it is empty nothing is wrong, and once it is set the remaining nodes are skipped.
 * count_remote_markers() uses the same parse and walk, but only counts.
 */
#include "html_policy_check.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

namespace pm_test {
namespace {

// Looked up with gumbo's lower-case tag names, so entries must be lower case. What is not listed
// is reported, for example script, style, form or svg.
const std::set<std::string_view> kElements = {
    "a", "abbr", "acronym", "area", "article", "aside", "b", "bdi", "bdo", "blockquote", "br", "caption",
    "center", "cite", "code", "col", "colgroup", "data", "dd", "del", "details", "dfn", "div", "dl", "dt",
    "em", "figcaption", "figure", "footer", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hgroup", "hr",
    "i", "img", "ins", "kbd", "li", "map", "mark", "nav", "ol", "p", "pre", "q", "rp", "rt", "rtc", "ruby",
    "s", "samp", "small", "span", "strike", "strong", "sub", "summary", "sup", "table", "tbody", "td", "th",
    "thead", "time", "tr", "tt", "u", "ul", "var", "wbr"};

// Both names must be lower case. For example td with colspan passes, p with align does not. The
// rel of a link and the remote image marker are missing here because the caller deals with them
// before asking.
bool attribute_allowed(std::string_view el, std::string_view at) {
  if (at == "lang" || at == "title") return true;
  static const std::set<std::pair<std::string_view, std::string_view>> per = {
      {"a", "href"}, {"a", "hreflang"}, {"bdo", "dir"}, {"blockquote", "cite"},
      {"col", "align"}, {"col", "char"}, {"col", "charoff"}, {"col", "span"},
      {"colgroup", "align"}, {"colgroup", "char"}, {"colgroup", "charoff"}, {"colgroup", "span"},
      {"del", "cite"}, {"del", "datetime"}, {"ins", "cite"}, {"ins", "datetime"},
      {"hr", "align"}, {"hr", "size"}, {"hr", "width"},
      {"img", "align"}, {"img", "alt"}, {"img", "height"}, {"img", "src"}, {"img", "width"},
      {"ol", "start"}, {"q", "cite"},
      {"table", "align"}, {"table", "char"}, {"table", "charoff"}, {"table", "summary"},
      {"tbody", "align"}, {"tbody", "char"}, {"tbody", "charoff"},
      {"thead", "align"}, {"thead", "char"}, {"thead", "charoff"},
      {"tr", "align"}, {"tr", "char"}, {"tr", "charoff"},
      {"td", "align"}, {"td", "char"}, {"td", "charoff"}, {"td", "colspan"}, {"td", "headers"}, {"td", "rowspan"},
      {"th", "align"}, {"th", "char"}, {"th", "charoff"}, {"th", "colspan"}, {"th", "headers"}, {"th", "rowspan"},
      {"th", "scope"}};
  return per.count({el, at}) > 0;
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// ASCII white space only: enough for the prefixes checked here, and stricter.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

// `p` must be lower case, since only `s` is lowered. A text shorter than `p` compares unequal, so
// it gives false.
bool starts_ci(std::string_view s, std::string_view p) { return lower(s.substr(0, p.size())) == p; }

// The scheme a browser would read, with tabs and newlines removed; "" when none.
std::string browser_scheme(std::string_view v) {
  std::string cleaned;
  // Browsers drop these characters anywhere in a URL: "java\nscript:x" becomes "javascript:x" here
  // and yields "javascript", where a plain prefix test would miss it.
  for (char c : v)
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  std::string_view s = cleaned;
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  // A scheme is a letter followed by letters, digits, "+", "-" or ".". In "/a:b" the slash fails
  // at i = 0, so the colon belongs to a path and the result is "".
  for (std::size_t i = 0; i < colon; ++i) {
    char c = s[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return "";
  }
  return lower(s.substr(0, colon));
}

bool http_url(std::string_view v) {
  auto t = trim_ascii(v);
  return starts_ci(t, "http://") || starts_ci(t, "https://");
}

// Embedded images need one of the listed types and base64, so "data:image/svg+xml,..." is refused.
// Web addresses pass only when `remote` is set.
bool safe_img_src(std::string_view v, bool remote) {
  auto t = trim_ascii(v);
  for (std::string_view p : {"data:image/png;base64,", "data:image/jpeg;base64,", "data:image/jpg;base64,",
                             "data:image/gif;base64,", "data:image/webp;base64,", "cid:"})
    if (starts_ci(t, p)) return true;
  return remote && http_url(t);
}

// Owns the parse tree and frees it once, so an object must not be copied. Nodes point into the
// tree and must not be used after it is gone.
struct Parsed {
  GumboOutput* out;
  explicit Parsed(std::string_view html) {
    GumboOptions o = kGumboDefaultOptions;
    // Parses as if the text stood inside <body>, the way mail HTML is placed in a page. With
    // max_errors 0 no parse errors are recorded; the tree is still built.
    o.fragment_context = GUMBO_TAG_BODY;
    o.max_errors = 0;
    out = gumbo_parse_with_options(&o, html.data(), html.size());
  }
  ~Parsed() { gumbo_destroy_output(&kGumboDefaultOptions, out); }
};

// Uses its own stack instead of recursion, so deeply nested HTML cannot exhaust the call stack.
template <class F>
void walk(const GumboNode* root, F&& f) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    f(n);
    // `v` is a union, and only these node types have children in it; text and comment nodes must
    // not be read this way.
    if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE || n->type == GUMBO_NODE_DOCUMENT) {
      const GumboVector& c = n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
      // Pushed last to first, so that children A, B, C are popped as A, B, C and the walk keeps
      // document order.
      for (unsigned i = c.length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(c.data[i - 1]));
    }
  }
}

}  // namespace

std::string html_policy_violation(std::string_view html, HtmlPolicyOptions options) {
  Parsed p(html);
  std::string problem;
  bool root = true;
  walk(p.out->root, [&](const GumboNode* n) {
    // walk() cannot be stopped early, so later nodes return here and the first offending node
    // stays the one reported.
    if (!problem.empty()) return;
    // This node is made by the parser, not by the input, and would fail the element check as
    // "html".
    if (root) {  // the fragment's own <html> holder
      root = false;
      return;
    }
    if (n->type == GUMBO_NODE_COMMENT) problem = "comment";
    if (n->type == GUMBO_NODE_TEMPLATE) problem = "template";
    if (n->type != GUMBO_NODE_ELEMENT) return;
    const GumboElement& e = n->v.element;
    std::string name = e.tag == GUMBO_TAG_UNKNOWN ? "?unknown" : gumbo_normalized_tagname(e.tag);
    // Tested before the name, because SVG and MathML can hold elements with allowed names, such as
    // an SVG "a".
    if (e.tag_namespace != GUMBO_NAMESPACE_HTML) {
      problem = "foreign element " + name;
      return;
    }
    if (!kElements.count(name)) {
      problem = "element " + name;
      return;
    }
    bool has_rel = false;
    for (unsigned i = 0; i < e.attributes.length; ++i) {
      auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
      std::string at = a->name;
      std::string_view v = a->value;
      std::string where = name + "@" + at + "=" + std::string(v);
      // Handled before the allow-list, which would refuse rel. The value must match exactly,
      // including the order of the two words.
      if (name == "a" && at == "rel") {
        if (v != "noopener noreferrer") problem = "rel value " + where;
        has_rel = true;
        continue;
      }
      if (name == "img" && at == "data-pm-remote-src") {
        if (!options.remote_markers || !http_url(v)) problem = "marker " + where;
        continue;
      }
      if (!attribute_allowed(name, at)) {
        problem = "attribute " + where;
        return;
      }
      if (at == "href" || at == "src" || at == "cite") {
        // A first, wide filter: relative URLs (empty scheme) and data or cid pass here, and the
        // checks below narrow that down for links and images.
        std::string scheme = browser_scheme(v);
        if (!scheme.empty() && scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "cid" &&
            scheme != "data")
          problem = "scheme " + where;
      }
      std::string_view t = trim_ascii(v);
      if (name == "img" && at == "src" && !safe_img_src(v, options.remote_img_src)) problem = "img src " + where;
      // Links must be absolute: "/page" has no scheme and passed the filter above, but is reported
      // here.
      if (name == "a" && at == "href" &&
          !(starts_ci(t, "http://") || starts_ci(t, "https://") || starts_ci(t, "mailto:")))
        problem = "href " + where;
      // Covers every attribute that got this far, not only URLs, so a title that starts with
      // "javascript:" is reported too. Image sources are left out because safe_img_src() has
      // judged them.
      if (!(name == "img" && at == "src") &&
          (starts_ci(t, "javascript:") || starts_ci(t, "vbscript:") || (starts_ci(t, "data:") && at != "src")))
        problem = "value " + where;
      if (!problem.empty()) return;
    }
    // Can only be decided after the loop, since rel may stand anywhere among the attributes. A
    // link with no attributes at all fails here as well.
    if (name == "a" && !has_rel) problem = "a without rel";
  });
  return problem;
}

std::size_t count_remote_markers(std::string_view html) {
  Parsed p(html);
  std::size_t n = 0;
  walk(p.out->root, [&](const GumboNode* node) {
    // The marker counts whatever its value, even an empty one; whether it is an http(s) URL is
    // checked in html_policy_violation().
    if (node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_IMG &&
        gumbo_get_attribute(&node->v.element.attributes, "data-pm-remote-src") != nullptr)
      ++n;
  });
  return n;
}

}  // namespace pm_test
