#include "mail_v2/safety/html_nesting.hpp"
#include "mail_v2/safety/sanitize.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/html_policy_check.hpp"

namespace sz = mail_v2::sanitize;

namespace {

// Gives the HTML as a plain string: unlike sanitize_email_html, this pass keeps no remote source,
// raw or marked, and has no URL list to return.
std::string final_pass(std::string_view html) { return sz::sanitize_email_html_with_proxied_images(html); }

// ---------------------------------------------------------------------------
// The policy, case by case: input, then the exact output of sanitize_email_html.

struct PolicyCase {
  const char* name;
  const char* input;
  const char* expected;
  // Distinct URLs with the ampersand unescaped, so they can differ from the text of the marker in
  // the HTML.
  std::vector<std::string> urls;
  // Counts image tags, not URLs: the same address used twice gives one entry above and 2 here.
  std::uint64_t count;
};

TEST(SanitizeEmailHtml, PolicyCases) {
  // The output is the parser's tree written out again, which is why rows show an added tbody,
  // quoted attribute values, and a table cell outside a table reduced to its text. Attributes keep
  // their order, except that rel is dropped from links and written last with a fixed value.
  // Elements outside the policy leave their text behind, apart from those such as script, svg,
  // iframe or title, whose content goes as well.
  const std::vector<PolicyCase> cases = {
      {"remote img, SRC in capitals, is neutralised", R"~(<IMG SRC="https://ex.com/a.png" alt="x">)~",
       R"~(<img data-pm-remote-src="https://ex.com/a.png" alt="x">)~", {"https://ex.com/a.png"}, 1},
      {"same URL twice: one entry, count 2", R"~(<img src="http://ex.com/a.png"><img src="http://ex.com/a.png">)~",
       R"~(<img data-pm-remote-src="http://ex.com/a.png"><img data-pm-remote-src="http://ex.com/a.png">)~",
       {"http://ex.com/a.png"}, 2},
      {"ampersand stays escaped in the marker, unescaped in the list",
       R"~(<img src="https://ex.com/i?a=1&amp;b=2">)~", R"~(<img data-pm-remote-src="https://ex.com/i?a=1&amp;b=2">)~",
       {"https://ex.com/i?a=1&b=2"}, 1},
      {"cid source stays", R"~(<img src="cid:part1@x">)~", R"~(<img src="cid:part1@x">)~", {}, 0},
      {"png data source stays", R"~(<img src="data:image/png;base64,AAAA">)~",
       R"~(<img src="data:image/png;base64,AAAA">)~", {}, 0},
      {"data source of another type goes", R"~(<img src="data:text/html;base64,PHNjcmlwdD4=" alt="a">)~",
       R"~(<img alt="a">)~", {}, 0},
      {"svg data image goes", R"~(<img src="data:image/svg+xml;base64,AAAA">)~", R"~(<img>)~", {}, 0},
      {"javascript href goes, text and rel stay", R"~(<a href="javascript:alert(1)">go</a>)~",
       R"~(<a rel="noopener noreferrer">go</a>)~", {}, 0},
      {"relative href goes", R"~(<a href="/path/x">x</a>)~", R"~(<a rel="noopener noreferrer">x</a>)~", {}, 0},
      {"mailto in capitals stays", R"~(<a href="MAILTO:a@b.ch">m</a>)~",
       R"~(<a href="MAILTO:a@b.ch" rel="noopener noreferrer">m</a>)~", {}, 0},
      {"https href is trimmed", "<a href=\" https://ex.com/ \" hreflang=\"fr\">l</a>",
       R"~(<a href="https://ex.com/" hreflang="fr" rel="noopener noreferrer">l</a>)~", {}, 0},
      {"a given rel is replaced", R"~(<a rel="opener" href="https://ex.com">l</a>)~",
       R"~(<a href="https://ex.com" rel="noopener noreferrer">l</a>)~", {}, 0},
      {"cid and data links go", R"~(<a href="cid:x">1</a><a href="data:text/plain,x">2</a>)~",
       R"~(<a rel="noopener noreferrer">1</a><a rel="noopener noreferrer">2</a>)~", {}, 0},
      {"script and style vanish with content", "<p>a<script>alert(1)</script><style>p{}</style>b</p>", "<p>ab</p>",
       {}, 0},
      {"form with input and labelled button leaves the label", "<form><input value=v><button>Envoyer</button></form>",
       "Envoyer", {}, 0},
      {"content-dropped elements", "x<iframe>i</iframe><object>o</object><svg><text>s</text></svg><math>m</math>"
                                   "<noscript>n</noscript><embed>y",
       "xy", {}, 0},
      {"text of other never-allowed elements stays", "<video>fallback</video><select><option>o1</option></select>",
       "fallbacko1", {}, 0},
      {"event handlers, style, srcset, class, background never survive",
       R"~(<div onclick="x()" onload="y" style="color:red" class="c" id="i" background="b.png">t</div>)~"
       R"~(<img srcset="a.png 1x" src="cid:a">)~",
       R"~(<div>t</div><img src="cid:a">)~", {}, 0},
      {"title starting with data: goes, empty title stays", R"~(<span title="  DATA:x">a</span><span title="">b</span>)~",
       R"~(<span>a</span><span title="">b</span>)~", {}, 0},
      {"title with javascript: goes, other titles keep spaces", R"~(<b title="javascript:x">a</b><i title=" t ">b</i>)~",
       R"~(<b>a</b><i title=" t ">b</i>)~", {}, 0},
      {"comments are removed", "a<!-- <img src=https://ex.com/x> -->b", "ab", {}, 0},
      {"unknown elements leave their text", "<o:p>x</o:p><font color=red>y</font><custom-el>z</custom-el>", "xyz",
       {}, 0},
      {"per-element attributes", R"~(<td colspan="2" rowspan="3" scope="row">c</td>)~", "c", {}, 0},
      {"table attributes", R"~(<table summary="s" border="1"><tr align="left"><th scope="col" width="9">h</th></tr></table>)~",
       R"~(<table summary="s"><tbody><tr align="left"><th scope="col">h</th></tr></tbody></table>)~", {}, 0},
      {"cite keeps allowed schemes and relative values",
       R"~(<blockquote cite="https://ex.com">q</blockquote><q cite="rel/x">r</q><q cite="javascript:x">s</q>)~",
       R"~(<blockquote cite="https://ex.com">q</blockquote><q cite="rel/x">r</q><q>s</q>)~", {}, 0},
      {"URL values that do not parse go, relative ones stay",
       R"~(<q cite="https://">a</q><q cite="http://[::1/x">b</q><a href="https://ex.com:99999/">c</a>)~"
       R"~(<a href="mailto:x@ex.com">d</a><q cite="#frag">e</q>)~",
       R"~(<q>a</q><q>b</q><a rel="noopener noreferrer">c</a><a href="mailto:x@ex.com" rel="noopener noreferrer">d</a>)~"
       R"~(<q cite="#frag">e</q>)~",
       {}, 0},
      {"cite with a foreign scheme goes", R"~(<q cite="ftp://ex.com">s</q><del cite="java&#9;script:x">d</del>)~",
       R"~(<q>s</q><del>d</del>)~", {}, 0},
      {"text never becomes markup", "<p>&lt;img src=x onerror=alert(1)&gt; &amp;amp;</p>",
       "<p>&lt;img src=x onerror=alert(1)&gt; &amp;amp;</p>", {}, 0},
      {"quotes in text are escaped too", R"~(<p>data-pm-remote-src="https://ex.com/t"</p>)~",
       "<p>data-pm-remote-src=&quot;https://ex.com/t&quot;</p>", {}, 0},
      {"controls from character references are written back as references",
       "<p>a&#1;b&#x7F;\x01</p>", "<p>a&#1;b&#127;\xEF\xBF\xBD</p>", {}, 0},
      {"raw text of removed elements is escaped",
       "<xmp><img src=https://ex.com/a></xmp><noembed><b>n</b></noembed><textarea><a></textarea>",
       "&lt;img src=https://ex.com/a&gt;&lt;b&gt;n&lt;/b&gt;&lt;a&gt;", {}, 0},
      {"a document's title vanishes with its text",
       "<html><head><title>event #4</title></head><body><p>Bonjour</p></body></html>", "<p>Bonjour</p>", {}, 0},
      {"a title in the body vanishes with its text, markup included",
       "<p>a</p><title><i>t</i> <img src=https://ex.com/t.png></title><p>b</p>", "<p>a</p><p>b</p>", {}, 0},
      {"plaintext swallows the rest as text", "<plaintext><img src=https://ex.com/a>",
       "&lt;img src=https://ex.com/a&gt;", {}, 0},
      {"attribute values are escaped", R"~(<img alt="&quot;a&gt;b&lt;" src="https://ex.com/x.png">)~",
       R"~(<img alt="&quot;a&gt;b&lt;" data-pm-remote-src="https://ex.com/x.png">)~", {"https://ex.com/x.png"}, 1},
      {"src-like text inside alt is not rewritten", R"~(<img alt=' src="https://evil/x"' src="cid:a">)~",
       R"~(<img alt=" src=&quot;https://evil/x&quot;" src="cid:a">)~", {}, 0},
      {"leading newline of pre survives", "<pre>\n\nx</pre>", "<pre>\n\nx</pre>", {}, 0},
      {"void elements", "a<br/>b<hr size=2><wbr>", "a<br>b<hr size=\"2\"><wbr>", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sz::sanitize_email_html(c.input);
    EXPECT_EQ(r.html, c.expected);
    EXPECT_EQ(r.remote_urls, c.urls);
    EXPECT_EQ(r.remote_count, c.count);
  }
}

// A marker is only the attribute the neutralising pass writes into an `<img`
// tag: text that ends like a marker inside another value, or a marker-like
// attribute of another element, must neither hide a real marker nor add one.
TEST(SanitizeEmailHtml, RemoteMarkersAreReadAsTheyAreWritten) {
  struct Case {
    const char* name;
    const char* html;  // serialised form, as stored
    std::vector<std::string> urls;
  };
  // The scanner has to follow quotes from the start of each tag. In the row with the cid source, a
  // plain search for the marker name would stop at the text inside the first src, take the quote
  // that closes it for an opening one and read on into the next tag. The last row holds because a
  // marker is written after a space, not after a slash.
  const std::vector<Case> cases = {
      {"plain marker", R"~(<img data-pm-remote-src="https://ex.com/a.png" alt="a">)~", {"https://ex.com/a.png"}},
      {"tag name in capitals", R"~(<IMG data-pm-remote-src="https://ex.com/a.png">)~", {"https://ex.com/a.png"}},
      {"a cid source ending like a marker, then the real one",
       R"~(<img src="cid:data-pm-remote-src="><img data-pm-remote-src="https://ex.com/a.png">)~",
       {"https://ex.com/a.png"}},
      {"an alt ending like a marker in the same tag",
       R"~(<img alt="data-pm-remote-src=" data-pm-remote-src="https://ex.com/b.png">)~", {"https://ex.com/b.png"}},
      {"a title that holds a whole marker",
       R"~(<img title="x data-pm-remote-src=" data-pm-remote-src="https://ex.com/c.png">)~", {"https://ex.com/c.png"}},
      {"not an img element", R"~(<p data-pm-remote-src="https://ex.com/p.png">t</p><imgx data-pm-remote-src="https://ex.com/q.png">)~",
       {}},
      {"marker text without a tag", R"~(data-pm-remote-src="https://ex.com/t.png")~", {}},
      {"marker glued to the tag name", R"~(<img/data-pm-remote-src="https://ex.com/g.png">)~", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sz::extract_neutralized_remote_urls(c.html), c.urls);
  }

  // Hostile input through the neutralising pass: the list read back from the
  // stored HTML is the one the pass made, and every marker is found.
  const std::vector<std::string> hostile = {
      R"~(<img src="cid:data-pm-remote-src="><img src="https://ex.com/a.png">)~",
      R"~(<img alt="data-pm-remote-src=" src="https://ex.com/b.png">)~",
      R"~(<img title="a data-pm-remote-src=" alt="data-pm-remote-src=" src="https://ex.com/c.png">)~",
  };
  for (const auto& input : hostile) {
    SCOPED_TRACE(input);
    auto r = sz::sanitize_email_html(input);
    // Stops the test before the element accesses below, which need exactly one URL and one marker.
    ASSERT_EQ(r.remote_count, 1u) << r.html;
    EXPECT_EQ(sz::extract_neutralized_remote_urls(r.html), r.remote_urls);
    const auto markers = sz::find_remote_markers(r.html);
    ASSERT_EQ(markers.size(), 1u);
    // The offsets form a half-open range around the value without its quotes. It equals the listed
    // URL directly because these addresses hold no ampersand; otherwise the HTML side would still
    // be escaped.
    EXPECT_EQ(r.html.substr(markers[0].value_begin, markers[0].value_end - markers[0].value_begin), r.remote_urls[0]);
    // begin is the first letter of the attribute name, after the space; the name with its equals
    // sign is 19 characters long.
    EXPECT_EQ(r.html.compare(markers[0].begin, 19, "data-pm-remote-src="), 0);
  }
}

TEST(SanitizeEmailHtml, FinalPassDropsRemoteSourcesAndMarkers) {
  // The first pass leaves a marker, a cid source and a GIF data source, one of each kind the final
  // pass has to tell apart.
  const std::string neutralised = sz::sanitize_email_html(
                                      R"~(<p><img src="https://ex.com/a.png" alt="a"><img src="cid:c"></p>)~"
                                      R"~(<img src="data:image/gif;base64,R0lG">)~")
                                      .html;
  // Removing the marker takes just the attribute: the img tag and its alt stay, so the alternative
  // text is not lost.
  EXPECT_EQ(sz::sanitize_signature_html(neutralised),
            R"~(<p><img alt="a"><img src="cid:c"></p><img src="data:image/gif;base64,R0lG">)~");
  // A remote source that never went through the first pass is dropped as well, so this pass does
  // not depend on the other having run.
  EXPECT_EQ(final_pass(R"~(<img src="https://ex.com/a.png">)~"), "<img>");
  EXPECT_EQ(final_pass(neutralised), sz::sanitize_signature_html(neutralised));
}

TEST(SanitizeEmailHtml, ProxiedImagesRoundTrip) {
  // What the image proxy does: replace the marker by a data URI, then the final pass.
  auto r = sz::sanitize_email_html(R"~(<img src="https://ex.com/a.png?x=1&amp;y=2" width="4">)~");
  ASSERT_EQ(sz::extract_neutralized_remote_urls(r.html), r.remote_urls);
  std::string w = r.html;
  // The marker is searched in its escaped form, as it stands in the HTML; the unescaped URL from
  // remote_urls would not be found, and replace would then throw because find returns npos.
  const std::string marker = R"~(data-pm-remote-src="https://ex.com/a.png?x=1&amp;y=2")~";
  w.replace(w.find(marker), marker.size(), R"~(src="data:image/png;base64,iVBO")~");
  EXPECT_EQ(final_pass(w), R"~(<img src="data:image/png;base64,iVBO" width="4">)~");
}

TEST(SanitizeEmailHtml, MarkerScanSeesOnlyRealTags) {
  // A `>` inside an attribute value cannot end the tag early: the source after it
  // is still found and neutralised.
  auto r = sz::sanitize_email_html(R"~(<img alt="a>b" title="x>y" src="https://ex.com/p.png">)~");
  EXPECT_EQ(r.remote_count, 1u);
  // The leading space matters: it matches a live src attribute but not the tail of
  // data-pm-remote-src, where a hyphen comes before src.
  EXPECT_EQ(r.html.find(" src=\"https"), std::string::npos);
  // A value ending in `src=` cannot hide the real source behind its closing quote.
  r = sz::sanitize_email_html(R"~(<img alt="a src=" src="https://ex.com/p.png" title="t src=">)~");
  EXPECT_EQ(r.html, R"~(<img alt="a src=" data-pm-remote-src="https://ex.com/p.png" title="t src=">)~");
  EXPECT_EQ(r.remote_count, 1u);
  // Text that looks like an img tag is escaped, never rewritten.
  r = sz::sanitize_email_html("&lt;img src=\"https://ex.com/p.png\"&gt;");
  EXPECT_EQ(r.remote_count, 0u);
  EXPECT_TRUE(r.remote_urls.empty());
}

// ---------------------------------------------------------------------------
// Helpers.

TEST(SanitizeHelpers, UnescapeHtmlAttr) {
  // The ampersand reference is undone first and the others after it, so a doubly escaped quote or
  // less-than sign comes out bare, while a doubly escaped ampersand loses one level. Of the
  // numeric references here, 39 is known and 34 is left as written.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"&amp;quot;", "\""}, {"&amp;lt;", "<"}, {"a&amp;b&quot;c&#39;d&lt;e&gt;", "a&b\"c'd<e>"},
      {"&amp;amp;", "&amp;"},   {"plain", "plain"}, {"&#34;", "&#34;"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(sz::unescape_html_attr(in), out) << in;
}

TEST(SanitizeHelpers, DataImageUris) {
  // The check looks at the start of the trimmed value, ignoring case: a listed image type, then
  // the base64 mark at once. What follows is not decoded, so an empty payload or a lone x passes.
  for (const char* ok : {"data:image/png;base64,", " DATA:IMAGE/JPEG;BASE64,/9j/", "data:image/jpg;base64,x",
                         "data:image/gif;base64,R0", "data:image/webp;base64,UklG\n"})
    EXPECT_TRUE(sz::is_safe_data_image_uri(ok)) << ok;
  // A parameter between type and base64 breaks the expected prefix and is refused, just as a
  // leading x is: the prefix must match from the first character.
  for (const char* bad : {"data:image/svg+xml;base64,x", "data:image/png,x", "data:text/html;base64,x",
                          "xdata:image/png;base64,", "data:image/png;charset=utf-8;base64,x", ""})
    EXPECT_FALSE(sz::is_safe_data_image_uri(bad)) << bad;
}

TEST(SanitizeHelpers, ImageMimeTypes) {
  // Text after the semicolon is cut, the rest is trimmed and lowered, and image/jpg becomes
  // image/jpeg, so callers handle one spelling. The comparison is on the whole type: image/pngx is
  // no match, and a value starting with a semicolon leaves nothing to compare.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"image/png", "image/png"},   {" Image/JPEG ", "image/jpeg"}, {"image/jpg", "image/jpeg"},
      {"image/gif; name=a.gif", "image/gif"}, {"image/webp", "image/webp"}, {"image/svg+xml", std::nullopt},
      {"", std::nullopt},           {";image/png", std::nullopt},   {"image/pngx", std::nullopt}};
  for (const auto& [in, out] : cases) EXPECT_EQ(sz::normalize_allowed_image_mime(in), out) << in;
}

TEST(SanitizeHelpers, HttpOrHttps) {
  for (const char* ok : {"http://a", " HTTPS://a ", "https://"}) EXPECT_TRUE(sz::is_http_or_https(ok)) << ok;
  for (const char* bad : {"ftp://a", "//a", "https:/a", "javascript:http://", ""})
    EXPECT_FALSE(sz::is_http_or_https(bad)) << bad;
}

TEST(SanitizeHelpers, AttributeFilter) {
  struct C {
    const char *el, *at, *val;
    // Passed on as the switch for http and https image sources: the same address is kept with true
    // and dropped with false.
    bool remote;
    // No value means the attribute is removed; a string is the value to write, which may be empty,
    // as in the title row.
    std::optional<std::string> out;
  };
  // Names starting with on are refused whatever their case, but the one-letter name o must not be
  // taken for one of them. src and href come back trimmed, and a blank href is refused; title and
  // lang keep their spaces, the blank title too, although the white space before vbscript: does
  // not hide the scheme.
  const std::vector<C> cases = {
      {"div", "ONCLICK", "x", true, std::nullopt},
      {"div", "o", "x", true, "x"},
      {"img", "srcset", "a", true, std::nullopt},
      {"p", "style", "", true, std::nullopt},
      {"img", "src", " https://a/b ", true, "https://a/b"},
      {"img", "src", "https://a/b", false, std::nullopt},
      {"img", "src", " CID:x ", false, "CID:x"},
      {"img", "src", "data:image/webp;base64,x", false, "data:image/webp;base64,x"},
      {"img", "src", "/rel.png", true, std::nullopt},
      {"a", "href", "   ", true, std::nullopt},
      {"a", "href", "Https://x", true, "Https://x"},
      {"a", "href", "#top", true, std::nullopt},
      {"span", "title", "", true, ""},
      {"span", "title", "   ", true, "   "},
      {"span", "title", " vbscript:x", true, std::nullopt},
      {"span", "lang", " fr ", true, " fr "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sz::email_attribute_filter(c.el, c.at, c.val, c.remote), c.out) << c.el << " " << c.at << " " << c.val;
}

TEST(SanitizeHelpers, ExtractNeutralizedRemoteUrls) {
  // Two tags carry the same https address, which is listed once and unescaped; the ftp marker is
  // skipped because the list takes http and https alone.
  const std::string html = R"~(<img data-pm-remote-src="https://a/1?x&amp;y"><img data-pm-remote-src="ftp://b">)~"
                           R"~(<img data-pm-remote-src="https://a/1?x&amp;y"><p>data-pm-remote-src="http://c"</p>)~"
                           R"~(<img data-pm-remote-src="http://d)~";
  // Text outside an img tag is no marker; a marker without its closing quote is none either.
  EXPECT_EQ(sz::extract_neutralized_remote_urls(html), (std::vector<std::string>{"https://a/1?x&y"}));
}

// ---------------------------------------------------------------------------
// cid: inlining.

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t v = 0x41) { return std::vector<std::uint8_t>(n, v); }

TEST(InlineCidImages, ReplacesExactReferencesOfUsableParts) {
  // References are matched as exact text, src, a double quote and lower-case cid:, so the
  // single-quoted one and the one in capitals stay as they are.
  const std::string html = R"~(<img src="cid:logo@x"><img src="cid:logo@x"><img src='cid:logo@x'>)~"
                           R"~(<img src="CID:logo@x"><img src="cid:other">)~";
  // The content id loses its surrounding spaces and angle brackets, here two on each side, before
  // it is compared; the three bytes of PNG encode to UE5H.
  auto out = sz::inline_cid_images(html, {{" <<logo@x>> ", "image/png", {'P', 'N', 'G'}}});
  EXPECT_EQ(out, R"~(<img src="data:image/png;base64,UE5H"><img src="data:image/png;base64,UE5H">)~"
                 R"~(<img src='cid:logo@x'><img src="CID:logo@x"><img src="cid:other">)~");
  // The sanitiser keeps both the embedded images and the cid references left over.
  EXPECT_EQ(sz::sanitize_email_html(out).html,
            R"~(<img src="data:image/png;base64,UE5H"><img src="data:image/png;base64,UE5H">)~"
            R"~(<img src="cid:logo@x"><img src="CID:logo@x"><img src="cid:other">)~");
}

TEST(InlineCidImages, SkipsUnusableParts) {
  // One reference for each part that has an id; a refused part shows up as a cid source left in
  // place.
  const std::string html = R"~(<img src="cid:a"><img src="cid:b"><img src="cid:c"><img src="cid:d"><img src="cid:e">)~";
  auto out = sz::inline_cid_images(html, {
                                             {"a", "image/png", {}},                                       // empty
                                             {"b", "image/png", bytes(sz::kInlineImageMaxBytes + 1)},      // too big
                                             {"c", "image/svg+xml", bytes(3)},                             // type
                                             {"<>", "image/png", bytes(3)},                                // no id
                                             {"d", "image/jpg; name=x.jpg", {1, 2, 3}},                    // jpg
                                             {"e", "image/gif", bytes(sz::kInlineImageMaxBytes)},          // at limit
                                         });
  // The type is normalised before use: image/jpg with a name parameter is written as image/jpeg,
  // and the bytes 1, 2, 3 become AQID.
  EXPECT_NE(out.find(R"~(<img src="cid:a"><img src="cid:b"><img src="cid:c"><img src="data:image/jpeg;base64,AQID">)~"),
            std::string::npos);
  // The size limit is inclusive: one byte more, as in part b, is refused. Each three bytes of 0x41
  // encode to QUFB.
  EXPECT_NE(out.find(R"~(<img src="data:image/gif;base64,QUFB)~"), std::string::npos);
}

// Inlining while sanitising gives exactly what sanitising the inlined HTML
// gives, wherever the reference stands: the images cross the parse as
// stand-ins, which must come out where the images would have, or not at all.
TEST(InlineCidImages, SanitisingWithTheImagesEqualsSanitisingTheInlinedHtml) {
  // The first image is large and repetitive, so that its encoded form, iYmJ over and over, is easy
  // to look for at the end. The svg part has a refused type: its reference has to stay in both
  // results.
  const std::vector<sz::InlineImagePart> parts = {
      {"logo@x", "image/png", bytes(1200, 0x89)},
      {"<photo@x>", "image/jpeg", {0xFF, 0xD8, 0xFF, 0x00, 0x10}},
      {"skipped@x", "image/svg+xml", bytes(40)},
  };
  const std::string cases[] = {
      R"~(<p>Bonjour</p><img src="cid:logo@x" alt="logo"><img src="cid:photo@x">)~",
      R"~(<img src="cid:logo@x"><b><img src="cid:logo@x"></b><img src='cid:logo@x'><img src="cid:skipped@x">)~",
      R"~(<table><img src="cid:photo@x">texte<tr><td><img src="cid:logo@x"></td></tr></table>)~",
      R"~(<script><img src="cid:logo@x"></script><style>x{}</style><img src="cid:photo@x" onerror="x()">)~",
      R"~(<a href="cid:logo@x"><img src="cid:logo@x" title="src=&quot;cid:photo@x&quot;"></a>)~",
      R"~(<b><i><img src="cid:logo@x"></b>fin</i><p><img src="cid:photo@x">)~",
      R"~(data:image/png;base64,&#112;m <img src="https://h.test/i.png"><img src="cid:photo@x">)~",
      R"~(<p>Aucune image</p>)~",
  };
  for (const std::string& html : cases) {
    SCOPED_TRACE(html);
    // The plain route, inlining first and parsing the long data URIs in place, serves as the
    // reference for the combined call.
    const auto expected = sz::sanitize_email_html(sz::inline_cid_images(html, parts));
    const auto got = sz::sanitize_email_html_with_inline_images(html, parts);
    EXPECT_EQ(got.html, expected.html);
    EXPECT_EQ(got.remote_count, expected.remote_count);
    EXPECT_EQ(got.remote_urls, expected.remote_urls);
  }
  // The images are really there.
  EXPECT_NE(sz::sanitize_email_html_with_inline_images(cases[0], parts).html.find("base64,iYmJ"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Hostile inputs: whatever comes in, what goes out holds only what the policy
// allows once parsed again, and sanitising it again changes nothing.

const std::vector<std::string> kHostile = {
    R"~(<img src=x onerror=alert(1)>)~",
    R"~(<body onload=alert(1)><div onmouseover="x" ONCLICK='y' on=1>t</div>)~",
    R"~(<a href="javascript:alert(1)">1</a><a href="JaVaScRiPt:alert(1)">2</a>)~",
    "<a href=\"java\tscript:alert(1)\">tab</a><a href=\"java\nscript:x\">nl</a><a href=\"\x01javascript:x\">c0</a>",
    R"~(<a href="&#106;avascript:alert(1)">ent</a><a href="javascript&colon;alert(1)">colon</a>)~",
    R"~(<a href="&#x6A;&#x61;&#x76;&#x61;&#x73;&#x63;&#x72;&#x69;&#x70;&#x74;&#x3A;x">hex</a>)~",
    R"~(<a href=" &#14; javascript:x">ws</a><a href="vbscript:msgbox(1)">vb</a>)~",
    R"~(<q cite="java&#x09;script:alert(1)">q</q><blockquote cite="  javascript:x">b</blockquote>)~",
    R"~(<svg><script>alert(1)</script><a xlink:href="javascript:x"><text>t</text></a></svg>)~",
    R"~(<svg><p><style><img src=x onerror=alert(1)></style></p></svg>)~",
    R"~(<math><mtext><table><mglyph><style><img src=x onerror=alert(1)></style></mglyph></table></mtext></math>)~",
    R"~(<math><mi xlink:href="javascript:x">m</mi></math><svg><foreignObject><img src=x onerror=a()></foreignObject></svg>)~",
    R"~(<form><form><input formaction=javascript:x><button formaction="javascript:x">b</button></form></form>)~",
    R"~(<form><div><form><p>nested</form>after)~",
    R"~(<form id="f"><table><form><tr><td><form>x</form></td></tr></table>)~",
    R"~(<img srcset="https://ex.com/a.png 1x, javascript:x 2x" src="cid:a">)~",
    R"~(<img src="https://ex.com/a.png" srcset="https://ex.com/b.png 2x">)~",
    R"~(<div style="background:url(https://ex.com/t.png)">s</div><p style="x:expression(alert(1))">e</p>)~",
    R"~(<style>@import url(https://ex.com/x.css); body{background:url(javascript:x)}</style>s)~",
    R"~(<table background="https://ex.com/bg.png"><tr><td background="x.png">c</td></tr></table>)~",
    R"~(<video poster="https://ex.com/p.png"><source src="x"></video><audio src=x>)~",
    R"~(<!--><img src=x onerror=alert(1)>-->)~",
    R"~(<!-- --!><img src=x onerror=alert(1)> -->)~",
    R"~(<!--[if gte mso 9]><img src="https://ex.com/mso.png"><![endif]-->x)~",
    R"~(<![CDATA[<img src=x onerror=alert(1)>]]>)~",
    R"~(<? <img src=x onerror=alert(1)> ?>)~",
    R"~(<table><tr><td>a<table><tr><td>b</td></tr></table></td><p>c</table>d<tr>e)~",
    R"~(<table><b><tr><td>x</b>y</td></tr></table>)~",
    R"~(<table><tfoot><tr><td>f</td></tr></tfoot><tbody><tr><td>b</td></tr></tbody></table>)~",
    R"~(<table><template><tr><td>t</td></tr></template><tr><td>r</td></tr></table>)~",
    R"~(<table>text<caption>c<table>inner</table></caption><colgroup><col span=2><col></colgroup></table>)~",
    R"~(<p><button><div>in button</div></button></p>)~",
    R"~(<h1><button><h2>x</h2></button></h1><li><section><li>y</section>)~",
    R"~(<a href="https://a">1<applet><a href="https://b">2</a></applet></a>)~",
    R"~(<a href="https://a">x<table><td><a href="https://b">y</table>)~",
    R"~(<b><i>mis</b>nested</i><p><b>1<p>2</b>3)~",
    R"~(<ruby>a<rb>b<rt>c<foo><rp>d</foo></ruby>)~",
    R"~(<h1><font><h2>x</h2></font></h1>)~",
    R"~(<dl><dt>a<main><dd>b</main><dt>c</dl>)~",
    R"~(<select><option><script>x</script>o<img src=x onerror=y></select>)~",
    R"~(<xmp></xmp><img src=x onerror=alert(1)></xmp>)~",
    R"~(<noembed><img src=x onerror=alert(1)></noembed><noframes><img src=x></noframes>)~",
    R"~(<textarea><img src=x onerror=alert(1)></textarea><title></title><img src=x onerror=y></title>)~",
    R"~(<iframe srcdoc="<script>alert(1)</script>"></iframe><object data="javascript:x"><embed src="x">)~",
    R"~(<meta http-equiv="refresh" content="0;url=javascript:x"><base href="javascript:x"><link rel=import href=x>)~",
    R"~(<img src="data:image/svg+xml;base64,PHN2Zz48L3N2Zz4=" alt="svg"><img src="data:text/html,<script>">)~",
    R"~(<img src=" data:image/png;base64,AAA"><a href="data:text/html;base64,PHNjcmlwdD4=">d</a>)~",
    R"~(<img src="cid:x" data-pm-remote-src="https://evil/t.png"><img data-pm-remote-src="javascript:x">)~",
    R"~(<img alt='"><script>alert(1)</script>' src="https://ex.com/a.png">)~",
    R"~(<img src="https://ex.com/a.png" alt="x" src="javascript:y"><IMG	SRC="http://ex.com/tab.png">)~",
    "<img\nsrc=\"https://ex.com/nl.png\"><img/src=\"https://ex.com/slash.png\">",
    R"~(<imgsrc="https://ex.com/x.png"><image src="https://ex.com/image.png">)~",
    R"~(<a href="https://ex.com" target=_blank rel=opener ping="https://t">l</a>)~",
    R"~(<div id="x" class="y" name="z" dir="rtl" lang="fr" title="ok">t</div><bdo dir="rtl">r</bdo>)~",
    R"~(<plaintext><a href="javascript:x">)~",
    "<pre>\n\n\nx</pre><pre><span></span>\ny</pre><listing>\n\nz</listing>",
    "<p>a&#13;b<span title=\"c&#13;d\">e</span>\r\nf\rg</p>",
    "<p>&#1;&#x7F;&#xFDD0;&#xFFFE;&#x10FFFF;&#x80;<span title=\"&#1;&#x0B;&#x1F;\">c</span>\x01\x7f\xc2\x85</p>",
    R"~(<h2>n<table><h2>x<h2>y</table><p>p<table><div>d</div></table>)~",
    "<p>&#99999999999999999999999999106;a<span title=\"&#99999999999999999999999999106;\">t</span></p>",
    R"~(<a href="https://a">x<table>y</a><a href="https://b">z</table>)~",
    "<p>\xff\xfe invalid \xc3 utf8 \xed\xa0\x80</p>",
    std::string("<p>nul\0byte<img src=\"cid:\0x\"></p>", 29),
    R"~(<p>&lt;script&gt;alert(1)&lt;/script&gt; &amp;lt;img&amp;gt;</p>)~",
    R"~(<frameset><frame src="javascript:x"></frameset><isindex prompt="x" action="javascript:y">)~",
    R"~(<details open ontoggle=alert(1)><summary>s</summary>d</details>)~",
    R"~(<col span=2><colgroup><caption>c</caption><tr><td>td outside</td></tr><th>h</th>)~",
    R"~(<li>1<li>2<ol><li>3</ol><dd>4<dt>5)~",
    R"~(<center><font face="Arial"><a href="https://n.ex.com/t?u=1&c=2"><img src="https://n.ex.com/i.gif" width=1 height=1></a></font></center>)~",
    // URL values that only parse once the filter has trimmed their white space away.
    "<a href=\"\xC2\xA0https://[x\">nbsp</a><a href=\"\xC2\xA0https://a b.ex.com/\">sp</a>",
    "<img src=\"\xE2\x80\x83https://ex.com:99999/a.png\"><q cite=\"\xC2\xA0https://[::1\">q</q>",
};

// Puts one input through the remote-keeping policy, the final pass and the neutralising pass, and
// checks each output with the test support's policy checker rather than with the sanitiser's own
// code.
void expect_properties(const std::string& input) {
  SCOPED_TRACE(testing::PrintToString(input));
  const auto remote_policy = sz::build_email_sanitizer_builder(true);
  const std::string a = remote_policy.clean(input);
  EXPECT_EQ(pm_test::html_policy_violation(a, {.remote_img_src = true}), "") << a;
  // Cleaning the output again must change nothing. If it did, the written markup would parse to a
  // different tree than the one that was checked, and the first check would prove little.
  EXPECT_EQ(remote_policy.clean(a), a);

  const std::string b = final_pass(input);
  EXPECT_EQ(pm_test::html_policy_violation(b, {}), "") << b;
  EXPECT_EQ(final_pass(b), b);

  const auto c = sz::sanitize_email_html(input);
  EXPECT_EQ(pm_test::html_policy_violation(c.html, {.remote_markers = true}), "") << c.html;
  // The count is compared with a separate count from the test support, the list with what the
  // extractor reads back from the HTML.
  EXPECT_EQ(pm_test::count_remote_markers(c.html), c.remote_count);
  EXPECT_EQ(sz::extract_neutralized_remote_urls(c.html), c.remote_urls);
  // Neutralising first must not change the end result: a remote source dropped from its marker and
  // one dropped from src leave the same HTML.
  EXPECT_EQ(final_pass(c.html), final_pass(a));
}

TEST(SanitizeHostile, OutputHoldsOnlyAllowedMarkupAndIsStable) {
  for (const auto& input : kHostile) expect_properties(input);
}

// Large Base64 runs (inline images) come out wherever they stand as a short run
// in the same place does.
TEST(SanitizeEmailHtml, LargeBase64RunsComeOutAsIfParsedInPlace) {
  // Long enough to be lifted out before the parse, unlike the four letters of small, which pass
  // through the parser in place.
  const std::string big(5000, 'Q');
  // Doubles as the search mark for expand, so it must not occur in the output for another reason
  // than the payload.
  const std::string small = "QUFB";
  // Puts the payload in places that treat it differently: kept and refused sources, a comment,
  // plain text, a title, a remote URL, raw text and misnested formatting. The double quote after
  // the payload ends the attribute in some rows and is ordinary text in others.
  auto with = [](const std::string& payload) {
    return "<p>a<img src=\"data:image/png;base64," + payload + "\" alt=x>" +
           "<img src=\"data:text/html;base64," + payload + "\">" +            // dropped attribute
           "<!-- <img src=\"data:image/png;base64," + payload + "\"> -->" +   // dropped comment
           "t ;base64," + payload + "\" end" +                               // plain text
           "<span title='x ;base64," + payload + "\"'>s</span>" +            // inside a value
           "<img src=\"https://ex.com/i;base64," + payload + "\">" +        // inside a remote URL
           "<textarea>;base64," + payload + "\"</textarea>" +
           "<b><p>data:image/gif;base64," + payload + "\"</b>x</p></p>";      // moved by the parser
  };
  // Turns the expected short output into the long one; the search goes on after the inserted run,
  // so inserted text is not scanned again.
  auto expand = [&](std::string s) {
    for (auto pos = s.find(small); pos != std::string::npos; pos = s.find(small, pos + big.size()))
      s.replace(pos, small.size(), big);
    return s;
  };
  const auto lifted = sz::sanitize_email_html(with(big));
  const auto in_place = sz::sanitize_email_html(with(small));  // too short to be lifted
  EXPECT_EQ(lifted.html, expand(in_place.html));
  ASSERT_EQ(lifted.remote_urls.size(), 1u);
  EXPECT_EQ(lifted.remote_urls[0], expand(in_place.remote_urls[0]));
  EXPECT_EQ(lifted.remote_count, in_place.remote_count);
  EXPECT_EQ(final_pass(with(big)), expand(final_pass(with(small))));
  // A text that already holds the token form is sanitised without lifting.
  const std::string clash = "PmLiftedB64x00000000x" + with(big);
  // The leading token is ordinary text to the sanitiser and must come out untouched, while the
  // rest equals the result obtained with lifting.
  EXPECT_EQ(final_pass(clash), "PmLiftedB64x00000000x" + final_pass(with(big)));
}

// A run of Base64 letters inside a tag is read by the tokenizer like any other
// text there: its '/' and '=' split attribute names and start values.
TEST(SanitizeEmailHtml, LongBase64RunsInsideTagsParseAsWritten) {
  // The run ends in /lang=qq. The slash closes the meaningless attribute name and a new attribute,
  // lang, starts, whose unquoted value takes in the quotes that follow: in the span it reads
  // qq"x".
  auto with = [](std::size_t n) {
    const std::string run = std::string(n, 'q') + "/lang=qq";
    return "<span title;base64," + run + "\"x\">t</span><img alt;base64," + run + "\" src=\"https://ex.com/a.png\">";
  };
  // With 4000 or 4 letters the long part belongs to an attribute name that is dropped, so both
  // outputs have to be identical.
  const auto big = sz::sanitize_email_html(with(4000));
  EXPECT_EQ(big.html, sz::sanitize_email_html(with(4)).html);
  // 37 characters are the whole first element: the quotes taken into the value come out escaped.
  EXPECT_EQ(big.html.substr(0, 37), "<span lang=\"qq&quot;x&quot;\">t</span>");
  // A wrong reading of the quote after the run would swallow the src of the image; the count shows
  // that it was still seen.
  EXPECT_EQ(big.remote_count, 1u);
}

// Output and memory stay linear in the input, whatever the input: character
// references that spell an internal placeholder, and formatting elements left
// open, which the parser copies with their attributes into every later block.
TEST(SanitizeHostile, OutputStaysLinearInTheInput) {
  auto repeat = [](const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
  };
  std::string titles = "<p>";
  // Each b gets its own title. An HTML parser reopens at most three identical formatting elements,
  // so equal ones would not build up the 400 open elements this input needs.
  for (int i = 0; i < 400; ++i) titles += "<b title=" + std::to_string(i) + ">";
  // One input spells the internal token with a character reference for its letter L, next to a
  // real image long enough to be lifted: if each of the 2000 paragraphs were replaced by the 4096
  // letters, some 8 MB would come out. The others leave b or a elements open, to be copied into
  // each later paragraph or div.
  const std::vector<std::string> inputs = {
      "<img src=\"data:image/png;base64," + std::string(4096, 'A') + "\">" +
          repeat("<p>Pm&#76;iftedB64x00000000x</p>", 2000),
      "<p><b title=\"" + std::string(10000, 'A') + "\">x</p>" + repeat("<p>y</p>", 1000),
      "<p><a href=\"https://ex.com/" + std::string(10000, 'a') + "\">x</p>" + repeat("<div>y</div>", 1000),
      titles + "x</p>" + repeat("<p>y</p>", 2000),
  };
  for (const auto& hostile : inputs) {
    const std::string input = hostile + "<p>fin</p>";
    SCOPED_TRACE(input.substr(0, 60));
    // For the input with a 10000-letter title, 18030 bytes in, the bound is 16 * 18030 + 65536 =
    // 354016 bytes; copying the title into its 1000 later paragraphs would take about 10 million.
    const std::size_t bound = 16 * input.size() + (64 << 10);
    const auto neutralised = sz::sanitize_email_html(input);
    EXPECT_LE(neutralised.html.size(), bound);
    EXPECT_LE(final_pass(input).size(), bound);
    EXPECT_EQ(pm_test::html_policy_violation(neutralised.html, {.remote_markers = true}), "");
    EXPECT_NE(neutralised.html.find("fin"), std::string::npos);  // the text is still there
  }
  // Below the bounds, formatting elements are copied as the parser copies them.
  EXPECT_EQ(final_pass("<p><b title=t>x</p><p>y</p>"), "<p><b title=\"t\">x</b></p><p><b title=\"t\">y</b></p>");
}

TEST(SanitizeHostile, DeepNestingDoesNotExhaustTheStack) {
  // Far deeper than a call stack could follow element by element.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<span>";
  deep += "x";
  // Nesting past the limit is removed before parsing.
  auto out = final_pass(deep);
  // Each span that is kept costs 6 characters to open and 7 to close, and the x adds 1; the size
  // is exact, so no more and no fewer than kMaxNesting levels may remain.
  EXPECT_EQ(out.size(), sz::kMaxNesting * (6 + 7) + 1);
}


// ---------------------------------------------------------------------------
// Long stretches of text cross the parser as stand-ins. Wherever text stands
// (character data, attribute values, comments, raw-text and dropped elements,
// tables that move it, character references next to it), the result is the
// one of the text parsed as written.

void expect_same_as_written(const std::string& html) {
  SCOPED_TRACE(testing::PrintToString(html));
  for (bool remote : {true, false}) {
    const auto written = sz::clean_with_text_stand_ins(html, remote, 0);
    EXPECT_EQ(written.passes_with_stand_ins, 0u);
    EXPECT_EQ(sz::clean_with_text_stand_ins(html, remote, 1).html, written.html);
    EXPECT_EQ(sz::clean_with_text_stand_ins(html, remote, 12).html, written.html);
  }
}

// Holds an accented letter, spaces, an apostrophe and double quotes. Placed in a quoted attribute
// value it can close that value early, so the rest of the text is read as attributes and the
// surrounding tag becomes part of the test.
const std::string kLong = "Bonjour \xC3\xA9quipe, voici le rapport de la semaine - merci d'avance \"cordialement\"";

TEST(SanitizeTextStandIns, TextAnywhereComesOutAsWritten) {
  // Checks further down pick rows 0, 2 and 5 by index, so new rows belong after them. The rows
  // place the text in special states of the tokenizer and the tree builder: raw text, comments and
  // their short forms, CDATA, broken character references, moved table text, control characters,
  // invalid UTF-8 and markup cut off at the end.
  const std::vector<std::string> cases = {
      "<p>" + kLong + "</p>",
      kLong,
      "<html><body>" + kLong + "<br/>" + kLong + "</body></html>",
      "<table>" + kLong + "<tr><td>" + kLong + "</td></tr>" + kLong + "</table>",
      "<table><colgroup>" + kLong + "<col></colgroup></table>",
      "<template><col>" + kLong + "</template>",
      "<select>" + kLong + "<option>" + kLong + "</select>",
      "<pre>\n" + kLong + "\n</pre><textarea>\n" + kLong + "</textarea><listing>" + kLong + "</listing>",
      "<img alt=\"" + kLong + "\" title='" + kLong + "' src=https://ex.com/a.png>" + kLong,
      "<img alt=" + kLong + ">",
      "<a title=x=\"" + kLong + ">" + kLong + "\">y</a>" + kLong,
      "<!-- " + kLong + " -->" + kLong + "<!-->" + kLong + "<!--->" + kLong + "<!-- --!>" + kLong,
      "<!doctype html " + kLong + ">" + kLong + "<?xml " + kLong + "?>" + kLong + "</ " + kLong + ">" + kLong,
      "<script>" + kLong + "</script>" + kLong + "<style>" + kLong + "</style >" + kLong,
      "<script><!--<script>" + kLong + "</script>" + kLong + "--></script>" + kLong,
      "<title>" + kLong + "</title><xmp>" + kLong + "</xmp><noembed>" + kLong + "</noembed>" + kLong,
      "<iframe>" + kLong + "</iframe><noframes>" + kLong + "</noframes><noscript>" + kLong + "</noscript>" + kLong,
      "<svg><text>" + kLong + "</text><![CDATA[" + kLong + " > " + kLong + "]]></svg>" + kLong,
      "<svg/>" + kLong + "<math><mi>" + kLong + "</math><object>" + kLong + "</object>" + kLong,
      "<plaintext>" + kLong + "<p>" + kLong,
      "&amp" + kLong + "&notit; " + kLong + " &#65" + kLong + " &#x41;" + kLong + " AT&T" + kLong,
      "&#\xC3\xA9" + kLong + " &#x\xC3\xA9" + kLong + " &\xC3\xA9" + kLong + " &amp\xC3\xA9" + kLong,
      "<3" + kLong + " <\xC3\xA9" + kLong + " </3" + kLong + "> < " + kLong,
      "<b>" + kLong + "<p>" + kLong + "</b>" + kLong + "</p>",
      "<a href=\"https://a\">" + kLong + "<table><td><a href=\"https://b\">" + kLong + "</table>",
      "<template>" + kLong + "<tr><td>" + kLong + "</template>" + kLong,
      "<h1>" + kLong + "<h2>" + kLong + "</h2></h1><ruby>" + kLong + "<rt>" + kLong + "</ruby>",
      "<p>" + kLong + "\r\n" + kLong + "\r" + kLong + "\f" + kLong + "\t" + kLong + "</p>",
      "<p>" + kLong + std::string("\0", 1) + kLong + "\x01" + kLong + "\x7f" + kLong + "</p>",
      "<p>" + kLong + "\xC2\x85" + kLong + "\xEF\xB7\x90" + kLong + "\xEF\xBF\xBE" + kLong + "</p>",
      "<p>" + kLong + "\xff" + kLong + "\xc3" + kLong + "\xed\xa0\x80" + kLong + "</p>",
      "<p>" + kLong + "&" + kLong + ">" + kLong + "<" + kLong,
      "<p title=\"" + kLong,
      "<p>" + kLong + "<",
      "<p>" + kLong + "</",
      "<p>" + kLong + "<!--" + kLong,
  };
  for (const auto& html : cases) expect_same_as_written(html);
  // Stand-ins are really used where the text is plain.
  EXPECT_EQ(sz::clean_with_text_stand_ins(cases[0], true, 12).passes_with_stand_ins, 1u);
  // This row holds the long text twice and still gives 1: the field counts passes, not stretches
  // of text.
  EXPECT_EQ(sz::clean_with_text_stand_ins(cases[2], true, 12).passes_with_stand_ins, 1u);
  // In a template's column group the parser drops each character that is not
  // white space and keeps the others: a stand-in does not come back there, and
  // the pass is made again on the text as written.
  EXPECT_EQ(sz::clean_with_text_stand_ins(cases[5], true, 12).passes_with_stand_ins, 0u);
  // Of the long text just its 11 spaces survive, one after each of its words and marks but the
  // last.
  EXPECT_EQ(sz::clean_with_text_stand_ins(cases[5], true, 12).html, std::string(11, ' '));
}

TEST(SanitizeTextStandIns, HostileInputsComeOutAsWritten) {
  for (const auto& html : kHostile) {
    expect_same_as_written(html);
    // The second copy is parsed in whatever state the first one and the text left behind, for
    // instance with a comment, a table or a formatting element still open.
    expect_same_as_written(html + "<p>" + kLong + "</p>" + html);
  }
}

// Generated markup: fragments of every kind put together at random.
TEST(SanitizeTextStandIns, GeneratedMarkupComesOutAsWritten) {
  // Incomplete pieces such as an open quote or half a character reference join with their
  // neighbours, so a random order yields constructs the rows above do not spell out.
  const std::vector<std::string> fragments = {
      kLong, "mot", " ", "\n", "\xC3\xA9t\xC3\xA9", "&amp;", "&lt;", "&", "&#", "&#x", "&nbsp", "<", ">", "\"", "'",
      "=", "/", "-", "--", "!", "\r", "\f", "\t", std::string("\0", 1), "\xc2\x80", "\xff", "<p>", "</p>", "<b>",
      "</b>", "<i>", "</i>", "<a href=\"https://ex.com/?a=1&b=2\">", "</a>", "<div>", "</div>", "<table>",
      "</table>", "<tr>", "<td>", "</td>", "<caption>", "<colgroup>", "<col>", "<select>", "<option>", "</select>",
      "<pre>", "</pre>", "<textarea>", "</textarea>", "<title>", "</title>", "<xmp>", "</xmp>", "<style>",
      "</style>", "<script>", "</script>", "<svg>", "</svg>", "<math>", "</math>", "<noscript>", "</noscript>",
      "<object>", "</object>", "<template>", "</template>", "<!--", "-->", "--!>", "<!doctype x>", "<?", "<![CDATA[",
      "]]>", "<img alt=", "<img alt=\"", "<span title='", "<span lang=x ", "<br/>", "<h1>", "<h2>", "<ruby>", "<rt>",
      "<li>", "<dd>", "<form>", "<button>", "<font>", "</font>", "<plaintext>"};
  // The fixed seed gives the same 1500 documents in each run. The standard defines the output of
  // mt19937 exactly, and the remainder is used instead of a distribution, whose results may differ
  // between libraries.
  std::mt19937 rng(20261217);
  for (int n = 0; n < 1500; ++n) {
    std::string html;
    // rng() % 24 lies between 0 and 23, so a document has 2 to 25 fragments.
    const int count = 2 + static_cast<int>(rng() % 24);
    for (int k = 0; k < count; ++k) html += fragments[rng() % fragments.size()];
    SCOPED_TRACE(n);
    // An assertion, not an expectation: the first difference ends the test and prints the
    // document, with n in the trace.
    for (bool remote : {true, false})
      ASSERT_EQ(sz::clean_with_text_stand_ins(html, remote, 1).html, sz::clean_with_text_stand_ins(html, remote, 0).html)
          << testing::PrintToString(html);
  }
}

}  // namespace
