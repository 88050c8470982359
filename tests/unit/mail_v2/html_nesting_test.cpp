// Nesting beyond the limit is removed before parsing: tags read as the HTML
// tokenizer reads them, elements that cannot nest left alone, and the end tags
// of removed elements removed too so the markup after them keeps its place.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mail_v2/safety/html_nesting.hpp"
#include "mail_v2/safety/sanitize.hpp"

namespace sz = mail_v2::sanitize;

namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::size_t occurrences(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace

TEST(HtmlNesting, TagsBeyondTheLimitGo) {
  struct Case {
    const char* what;
    std::string in;
    std::optional<std::string> out;  // none: nothing removed
  };
  const Case cases[] = {
      {"within the limit", "<div><div>x</div></div>", std::nullopt},
      {"deepest start and end tags go, any case", "<DIV><Div><div>x</DIV></div></div><p>y",
       "<DIV><Div>x</div></div><p>y"},
      {"siblings do not nest", "<div></div><div></div><div><b></b></div>", std::nullopt},
      {"an end tag closes what it encloses", "<div><span></div><div><b>x", std::nullopt},
      {"elements that cannot nest stay", "<b><i><p><p><li><li><br><img src=x><td><tr><option>", std::nullopt},
      {"self-closed tags nest in HTML", "<div/><div/><div/>x", "<div/><div/>x"},
      {"self-closed tags count inside SVG too", "<svg><g/><g/><g/></svg><b>x", "<svg><g/></svg><b>x"},
      {"end tags inside raw text close nothing", "<div><style></div></div></style><i><b>x",
       "<div><style></div></div></style><i>x"},
      {"raw text ends at its end tag, even inside a quote", "<div><title><x a='</title><i><b>x'>",
       "<div><title><x a='</title><i>x'>"},
      {"end tags inside CDATA close nothing", "<svg><![CDATA[></svg>]]><b><i>x", "<svg><![CDATA[></svg>]]><b>x"},
      {"comments are not markup", "<div><!-- <div><div> --><i><b>x", "<div><!-- <div><div> --><i>x"},
      {"a '>' inside a quoted value does not end the tag", "<div title=\"a>b<div>\"><i title='<u>'><b>x",
       "<div title=\"a>b<div>\"><i title='<u>'>x"},
      {"text '<' and bogus comments", "a < b <!doctype x><?pi><div></x><i>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sz::limit_nesting(c.in, 2), c.out) << c.what;
}

TEST(HtmlNesting, SanitisedDeepMarkupKeepsTheLimitAndWhatFollows) {
  // Hostile: nothing closes. The text inside survives at the deepest level kept.
  const auto hostile = sz::sanitize_email_html(repeat("<div>", 100000) + "fond");
  EXPECT_EQ(occurrences(hostile.html, "<div>"), sz::kMaxNesting);
  EXPECT_NE(hostile.html.find("fond"), std::string::npos);

  // Well formed but too deep: what follows the deep part stays outside it.
  const auto deep = sz::sanitize_email_html(repeat("<div>", 600) + "x" + repeat("</div>", 600) + "<p>après</p>");
  EXPECT_EQ(occurrences(deep.html, "<div>"), sz::kMaxNesting);
  const std::string tail = "</div><p>après</p>";
  ASSERT_GE(deep.html.size(), tail.size());
  EXPECT_EQ(deep.html.substr(deep.html.size() - tail.size()), tail);
}

TEST(HtmlNesting, HostileShapesAreCutAtTheLimit) {
  // Shapes where a reading that trusted self-closing inside SVG, or took text
  // for raw text where the parser may not, would let nesting run past the
  // limit (blocks inside an SVG foreignObject nest as in HTML, with the same cost).
  struct Shape {
    const char* what;
    std::string prefix, unit;
  };
  const Shape shapes[] = {
      {"self-closed blocks", "", "<div/>"},
      {"self-closed blocks in an SVG foreignObject", "<svg><foreignObject>", "<section/>"},
      {"blocks after a style inside SVG", "<svg><style>", "<div>"},
      {"blocks after an unclosed CDATA section", "<svg><![CDATA[>", "<div>"},
  };
  for (const auto& sh : shapes) {
    const std::string html = sh.prefix + repeat(sh.unit, 5000);
    const auto limited = sz::limit_nesting(html);
    ASSERT_TRUE(limited) << sh.what;
    EXPECT_LE(occurrences(*limited, sh.unit), sz::kMaxNesting) << sh.what;
  }
}
