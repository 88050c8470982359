#include "mail_v2/mime/body_text.hpp"
#include "mail_v2/mime/mime_types.hpp"
#include "mail_v2/safety/sanitize.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace mm = mail_v2::mime;

namespace {

// Text that already looks like a reference must show as typed, so &lt; becomes &amp;lt;. Escaping
// & after < would also spoil the &lt; just written. CR LF gives one break, not two.
TEST(PlainTextToHtml, EscapesAmpersandFirstAndWritesLineFeedsAsBreaks) {
  EXPECT_EQ(mm::plain_text_to_html("a & b < c > d &lt; &copy;\r\nnext\n"),
            "<html><body>a &amp; b &lt; c &gt; d &amp;lt; &amp;copy;<br/>next<br/></body></html>");
  EXPECT_EQ(mm::plain_text_to_html(""), "<html><body></body></html>");
}

// The sanitised HTML of a plain text, written without the parser, is byte for
// byte what the sanitiser makes of the text's HTML; texts whose characters the
// parser would change are left to the sanitiser.
TEST(PlainTextToSanitizedHtml, IsWhatTheSanitiserMakesOfTheTextsHtml) {
  // The reference result: the slower way through plain_text_to_html and the sanitiser.
  const auto sanitised = [](std::string_view text) {
    return mail_v2::sanitize::sanitize_email_html(mm::plain_text_to_html(text)).html;
  };
  // Texts for which the direct writer must give a result. They include mixed line ends, markup
  // written as text, and characters of two to four bytes. The last one is long, with 70,000
  // characters that each grow when escaped.
  const std::vector<std::string> written_directly = {
      "",
      "Bonjour,\nle rapport est pr\xC3\xAAt.\n\nCordialement",
      "a & b < c > d &lt; &amp; &copy; &#65; \"cit\xC3\xA9\" 'x' <img src=\"https://ex.com/a.png\"> <script>",
      "lignes\r\nWindows\rMac\n\rm\xC3\xA9lang\xC3\xA9" "es\r\r\n",
      "\n\n\n",
      "   \t \f ",
      "\ttabulation\fsaut de page",
      "<!-- commentaire --> </body></html><html><body> <br/> <p>",
      "-->]]><![CDATA[ <plaintext> &",
      "\xC2\xA0insecable \xE2\x80\x83 \xEF\xBB\xBF bom \xF0\x9F\x98\x80 emoji \xEF\xBF\xBD",
      "data-pm-remote-src=\"https://ex.com/x.png\" src=\"cid:logo\"",
      std::string(100000, 'x') + "\n" + std::string(70000, '<'),
  };
  for (const auto& text : written_directly) {
    // Only the start of the text goes into the trace, so a failure on the long one stays readable.
    SCOPED_TRACE(testing::PrintToString(text.substr(0, 80)));
    const auto direct = mm::plain_text_to_sanitized_html(text);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(*direct, sanitised(text));
  }
  // Control characters, noncharacters such as U+FDD0, and broken UTF-8. No value here means "use
  // the sanitiser", not an error. The NUL text needs its length of 9, and the literal after \x01
  // is split because the c that follows would be read as another hex digit.
  const std::vector<std::string> left_to_the_sanitiser = {
      std::string("nul\0octet", 9), "\x01" "contr\xC3\xB4le", "suppr\x7F", "c1 \xC2\x85", "\xEF\xB7\x90", "\xEF\xBF\xBE",
      "\xF4\x8F\xBF\xBF", "invalide \xFF", "coup\xC3", "surrogat \xED\xA0\x80", "\x0B vertical",
  };
  for (const auto& text : left_to_the_sanitiser) {
    EXPECT_FALSE(mm::plain_text_to_sanitized_html(text).has_value()) << testing::PrintToString(text);
  }
  // Texts put together at random from the texts above.
  std::vector<std::string> fragments = written_directly;
  // Drops the 170,001-byte text, which would make the random texts very large.
  fragments.pop_back();
  fragments.insert(fragments.end(), left_to_the_sanitiser.begin(), left_to_the_sanitiser.end());
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(1217);
  for (int n = 0; n < 400; ++n) {
    std::string text;
    for (int k = 0; k < 6; ++k) text += fragments[rng() % fragments.size()];
    // A mixture with a fragment from the second list may have no direct result; then there is
    // nothing to compare.
    if (const auto direct = mm::plain_text_to_sanitized_html(text)) {
      EXPECT_EQ(*direct, sanitised(text)) << testing::PrintToString(text);
    }
  }
}

// Long stretches of text cross the parser as stand-ins: wherever text stands in
// a document, the readable text is the one of the document parsed as written.
TEST(HtmlToText, StandInsGiveTheTextOfTheDocumentAsWritten) {
  // The sample has a double space, a two-byte letter, a hyphen and quotes, so lost bytes or wrong
  // white space show in the result.
  const std::string t = "Bonjour \xC3\xA9quipe,  voici le rapport - merci d'avance \"cordialement\"";
  const std::vector<std::string> fragments = {
      t, "mot", " ", "\n", "\t", "&amp;", "&", "&#", "&nbsp", "<", ">", "\"", "'", "=", "-", "\r",
      std::string("\0", 1), "\xc2\x85", "\xff", "<html>", "<head>", "</head>", "<body>", "</body>", "</html>",
      "<title>", "</title>", "<style>", "</style>", "<script>", "</script>", "<noscript>", "</noscript>",
      "<template>", "</template>", "<frameset>", "</frameset>", "<frame>", "<col>", "<colgroup>", "<table>",
      "</table>", "<tr>", "<td>", "</td>", "<th>", "<p>", "</p>", "<br>", "<pre>", "</pre>", "<b>", "</b>", "<div>",
      "</div>", "<h1>", "</h1>", "<li>", "<select>", "<option>", "<textarea>", "</textarea>", "<xmp>", "</xmp>",
      "<svg>", "</svg>", "<![CDATA[", "]]>", "<!--", "-->", "<!doctype html>", "<?x ", "<img alt=\"", "<a title=",
      "<plaintext>"};
  const std::vector<std::string> cases = {
      "<p>" + t + "</p>",
      "<!doctype html><html><head><title>" + t + "</title></head><body>" + t + "<br>" + t + "</body></html>",
      t + "<html><head>" + t + "<body>" + t,
      "<frameset>" + t + "<frame>" + t + "</frameset>" + t,
      "<table><template><col>" + t + "</template>" + t + "</table>",
      "<pre>\n" + t + "\n\n" + t + "</pre><table>" + t + "<tr><td>" + t + "</table>",
  };
  auto same = [](const std::string& html) {
    const std::string written = mm::html_to_text_with_stand_ins(html, 0);
    EXPECT_EQ(mm::html_to_text_with_stand_ins(html, 1), written) << testing::PrintToString(html);
    EXPECT_EQ(mm::html_to_text(html), written) << testing::PrintToString(html);
  };
  for (const auto& html : cases) same(html);
  // The double space collapses to one. The title's text is left out, and the <br> gives the line
  // feed between the two copies.
  const std::string collapsed = "Bonjour \xC3\xA9quipe, voici le rapport - merci d'avance \"cordialement\"";
  EXPECT_EQ(mm::html_to_text(cases[1]), collapsed + "\n" + collapsed);
  std::mt19937 rng(171226);
  for (int n = 0; n < 1500; ++n) {
    std::string html;
    // Between 2 and 25 fragments, often with tags left open or closed out of order.
    const int count = 2 + static_cast<int>(rng() % 24);
    for (int k = 0; k < count; ++k) html += fragments[rng() % fragments.size()];
    same(html);
  }
}

// Paragraphs are set apart by a blank line, div elements by one line feed and table cells by a
// space. Four <br> in a row still leave a single blank line. White space inside <pre> is kept, but
// the ends of the whole text are trimmed, so the two spaces before x go while the four before y
// stay.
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

// 100,000 open elements: a walk that calls itself once per level could run out of stack here.
TEST(HtmlToText, SurvivesHostileNesting) {
  std::string html;
  for (int i = 0; i < 100000; ++i) html += "<div>";
  html += "deep";
  EXPECT_EQ(mm::html_to_text(html), "deep");
}

// Each tag gives its own space, so </p><p> leaves two. Decoding must come last: done first,
// &lt;b&gt; would turn into a tag and vanish.
TEST(StripMarkup, TagsBecomeOneSpaceAndReferencesAreDecodedAfterwards) {
  EXPECT_EQ(mm::strip_markup("<p>Tom &amp; Jerry</p><p>A&lt;b&gt;</p>"), " Tom & Jerry  A<b> ");
  // A decoded "<" is text, never the start of a tag.
  EXPECT_EQ(mm::strip_markup("&lt;p&gt;x<br>y"), "<p>x y");
  // A ">" outside a tag is dropped.
  EXPECT_EQ(mm::strip_markup("a>b"), "ab");
}

// Zero, surrogates and numbers beyond U+10FFFF, even overflowing ones, become U+FFFD. Names
// outside the small known set and references without a semicolon stay as written. Decoding runs
// once: &amp;amp; gives &amp;, not &.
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
  // Unicode spaces count as white space: the no-break space is trimmed at the start, the em space
  // becomes an ordinary space, and the ideographic space goes at the end.
  EXPECT_EQ(mm::make_snippet("  \t\u00a0a\u2003b\u3000 "), "a b");
  EXPECT_EQ(mm::make_snippet(std::string(200, 'x')), std::string(180, 'x'));
  // 180 scalar values, not bytes: 200 two-byte letters give 180 letters.
  std::string accents;
  // Cutting at 180 bytes would give only 90 of these letters.
  for (int i = 0; i < 200; ++i) accents += "\u00e9";
  std::string expected;
  for (int i = 0; i < 180; ++i) expected += "\u00e9";
  EXPECT_EQ(mm::make_snippet(accents), expected);
  EXPECT_EQ(mm::make_snippet(""), "");
}

// The part after the last dot decides, so archive.tar.gz is gzip. A name that only starts with a
// dot, as .pdf does, has no extension, and neither has one that ends in a dot.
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
  // This function gives no value for an unknown extension; the fallback type belongs to the file
  // name version.
  EXPECT_FALSE(mm::mime_type_for_extension(""));
}

}  // namespace
