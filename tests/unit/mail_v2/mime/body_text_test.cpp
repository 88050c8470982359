#include "mail_v2/mime/body_text.hpp"
#include "mail_v2/mime/mime_types.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mm = mail_v2::mime;

namespace {

TEST(PlainTextToHtml, EscapesAmpersandFirstAndWritesLineFeedsAsBreaks) {
  EXPECT_EQ(mm::plain_text_to_html("a & b < c > d &lt; &copy;\r\nnext\n"),
            "<html><body>a &amp; b &lt; c &gt; d &amp;lt; &amp;copy;<br/>next<br/></body></html>");
  EXPECT_EQ(mm::plain_text_to_html(""), "<html><body></body></html>");
}

TEST(HtmlToText, KeepsReadableTextWithLineBreaks) {
  struct Case {
    const char* html;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"<html><head><title>T</title><style>p{}</style></head><body><p>Un</p><p>Deux</p></body></html>",
       "Un\n\nDeux"},
      {"<div>a</div><div>b<br>c</div>", "a\nb\nc"},
      {"<p>  beaucoup   d'espaces\n ici </p>", "beaucoup d'espaces ici"},
      {"<pre>  x\n    y</pre>after", "x\n    y\nafter"},
      {"<b>gras</b><i>italique</i> <a href=\"https://x.test\">lien</a>", "grasitalique lien"},
      {"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "a b\nc"},
      {"A&amp;B &lt;tag&gt; &eacute;<script>bad()</script><!-- c --><template>t</template>", "A&B <tag> \u00e9"},
      {"<h1>T</h1><br><br><br><br><p>x</p>", "T\n\nx"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mm::html_to_text(c.html), c.text) << c.html;
}

TEST(HtmlToText, SurvivesHostileNesting) {
  std::string html;
  for (int i = 0; i < 100000; ++i) html += "<div>";
  html += "deep";
  EXPECT_EQ(mm::html_to_text(html), "deep");
}

TEST(StripMarkup, TagsBecomeOneSpaceAndReferencesAreDecodedAfterwards) {
  EXPECT_EQ(mm::strip_markup("<p>Tom &amp; Jerry</p><p>A&lt;b&gt;</p>"), " Tom & Jerry  A<b> ");
  // A decoded "<" is text, never the start of a tag.
  EXPECT_EQ(mm::strip_markup("&lt;p&gt;x<br>y"), "<p>x y");
  EXPECT_EQ(mm::strip_markup("a>b"), "ab");
}

TEST(DecodeCharacterReferences, NamedAndNumeric) {
  struct Case {
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"&amp;&lt;&gt;&quot;&apos;", "&<>\"'"},
      {"&#39;&#x41;&#X42;&#233;", "'AB\u00e9"},
      {"a&nbsp;b", "a\u00a0b"},
      {"&#0;&#xD800;&#x110000;&#99999999999;", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"&copy; &amp &#; &#x; &#12a; & ;", "&copy; &amp &#; &#x; &#12a; & ;"},
      {"&&amp;amp;", "&&amp;"},
  };
  for (const auto& c : cases) EXPECT_EQ(mm::decode_character_references(c.in), c.out) << c.in;
}

TEST(MakeSnippet, CollapsesWhiteSpaceAndCutsAtScalars) {
  EXPECT_EQ(mm::make_snippet("deux\n\n  mots"), "deux mots");
  EXPECT_EQ(mm::make_snippet("  \t\u00a0a\u2003b\u3000 "), "a b");
  EXPECT_EQ(mm::make_snippet(std::string(200, 'x')), std::string(180, 'x'));
  // 180 scalar values, not bytes: 200 two-byte letters give 180 letters.
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "\u00e9";
  std::string expected;
  for (int i = 0; i < 180; ++i) expected += "\u00e9";
  EXPECT_EQ(mm::make_snippet(accents), expected);
  EXPECT_EQ(mm::make_snippet(""), "");
}

TEST(MimeTypes, LookupIgnoresCaseAndFallsBackForUnknownNames) {
  struct Case {
    const char* name;
    const char* type;
  };
  const std::vector<Case> cases = {
      {"devis.pdf", "application/pdf"},
      {"PHOTO.JPG", "image/jpeg"},
      {"photo.jpeg", "image/jpeg"},
      {"image.png", "image/png"},
      {"anim.gif", "image/gif"},
      {"notes.txt", "text/plain"},
      {"page.HTML", "text/html"},
      {"message.eml", "message/rfc822"},
      {"data.xml", "text/xml"},
      {"archive.tar.gz", "application/gzip"},
      {"bundle.zip", "application/zip"},
      {"rapport.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"tableau.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"slides.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"lettre.odt", "application/vnd.oasis.opendocument.text"},
      {"ancien.doc", "application/msword"},
      {"notes", "application/octet-stream"},
      {"point.", "application/octet-stream"},
      {".pdf", "application/octet-stream"},
      {"x.unknownext", "application/octet-stream"},
      {"x.\xff\xfe", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mm::mime_type_for_filename_or_default(c.name), c.type) << c.name;
  EXPECT_EQ(mm::mime_type_for_extension("PdF"), "application/pdf");
  EXPECT_FALSE(mm::mime_type_for_extension(""));
}

}  // namespace
