#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"
#include "util/url.hpp"

namespace {

using util::parse_url;

struct Case {
  std::string input;
  std::optional<std::string> base;
};

// Inputs written out by hand: the corners of each parser state.
std::vector<Case> handwritten_cases() {
  std::vector<Case> c = {
      // schemes, case, white space and control characters around and inside
      {"HTTPS://Example.COM/Path", {}},
      {"  https://example.com/a  ", {}},
      {"\t\nhttps://exa\tmple.com/a\nb\r", {}},
      {"\x01https://example.com/\x1f", {}},
      {"HtTp://example.com", {}},
      {"https:example.com", {}},
      {"https:/example.com/x", {}},
      {"https:\\\\example.com\\a\\b", {}},
      {"https:///example.com", {}},
      {"https:", {}},
      {"https://", {}},
      {"http:/", {}},
      {"1http://a/", {}},
      {"a+b-c.d://x/y", {}},
      {"a_b://x/y", {}},
      {"ws://h/c", {}},
      {"wss://h:443/c", {}},
      {"wss://h:444/c", {}},
      {"ftp://h:21/f", {}},
      {"ftp://h:22/f", {}},
      {"", {}},
      {"   ", {}},
      {"no-colon", {}},
      {"//example.com/x", {}},
      {"/path/only", {}},
      {"?q", {}},
      {"#f", {}},
      // ports
      {"http://a:80/", {}},
      {"http://a:0080/", {}},
      {"http://a:8080/", {}},
      {"https://a:443/", {}},
      {"https://a:8443/", {}},
      {"http://a:0/", {}},
      {"http://a:65535/", {}},
      {"http://a:65536/", {}},
      {"http://a:99999999999999999999/", {}},
      {"http://a:/", {}},
      {"http://a:1x/", {}},
      {"http://a:-1/", {}},
      {"http://a: 1/", {}},
      {"foo://a:80/", {}},
      {"http://a:443/", {}},
      {"http://[::1]:8080/", {}},
      {"http://a:80?q", {}},
      {"http://a:80#f", {}},
      // userinfo
      {"https://user@example.com/", {}},
      {"https://user:pass@example.com/", {}},
      {"https://:pass@example.com/", {}},
      {"https://user:@example.com/", {}},
      {"https://:@example.com/", {}},
      {"https://@example.com/", {}},
      {"https://a@b@example.com/", {}},
      {"https://a:b:c@example.com/", {}},
      {"https://us er:p ss@example.com/", {}},
      {"https://ü:ß@example.com/", {}},
      {"https://a%40b@example.com/", {}},
      {"https://user@/", {}},
      {"https://user:pass@", {}},
      {"https://user@:8080/", {}},
      {"https://a;b=c@example.com/", {}},
      {"https://example.com@evil.test/", {}},
      {"https://example.com\\@evil.test/", {}},
      {"https://evil.test#@example.com/", {}},
      {"foo://user:pw@h/p", {}},
      {"foo://@h/p", {}},
      // IPv4 in every number form
      {"http://127.0.0.1/", {}},
      {"http://127.1/", {}},
      {"http://127.0.1/", {}},
      {"http://2130706433/", {}},
      {"http://0x7f000001/", {}},
      {"http://0X7F.0.0.1/", {}},
      {"http://0177.0.0.1/", {}},
      {"http://0177.1/", {}},
      {"http://017700000001/", {}},
      {"http://0x7f.0x0.0x0.0x1/", {}},
      {"http://0x/", {}},
      {"http://0x.0x.0/", {}},
      {"http://0/", {}},
      {"http://00/", {}},
      {"http://1.2.3.4./", {}},
      {"http://1.2.3.4../", {}},
      {"http://1.2.3.4.5/", {}},
      {"http://1.2.3.256/", {}},
      {"http://1.2.65536/", {}},
      {"http://1.2.65535/", {}},
      {"http://1.16777215/", {}},
      {"http://1.16777216/", {}},
      {"http://4294967295/", {}},
      {"http://4294967296/", {}},
      {"http://256.1.1.1/", {}},
      {"http://08/", {}},
      {"http://09.1/", {}},
      {"http://0x1g/", {}},
      {"http://1.2.3.09/", {}},
      {"http://09.com/", {}},
      {"http://foo.09/", {}},
      {"http://foo.0x/", {}},
      {"http://foo.0xg/", {}},
      {"http://foo.1.2/", {}},
      {"http://1.2.3.4.com/", {}},
      {"http://%31%32%37.0.0.1/", {}},
      {"http://127.0.0.1%2e/", {}},
      {"http://100.64.0.1/", {}},
      {"http://0xA9.0xFE.0.1/", {}},
      {"http://192.168.257/", {}},
      {"http://10.0.0.1:8080/x", {}},
      {"foo://127.1/", {}},
      {"http://0.0.0.0/", {}},
      {"http://255.255.255.255/", {}},
      {"http://.1.2.3.4/", {}},
      {"http://1..2/", {}},
      // IPv6
      {"http://[::1]/", {}},
      {"http://[0:0:0:0:0:0:0:1]/", {}},
      {"http://[::]/", {}},
      {"http://[1::]/", {}},
      {"http://[::ffff:192.168.1.1]/", {}},
      {"http://[::ffff:c0a8:101]/", {}},
      {"http://[::127.0.0.1]/", {}},
      {"http://[2001:DB8::1]/", {}},
      {"http://[2001:db8:0:0:1:0:0:1]/", {}},
      {"http://[2001:0:0:1:0:0:0:1]/", {}},
      {"http://[1:0:1:0:1:0:1:0]/", {}},
      {"http://[fe80::1%25eth0]/", {}},
      {"http://[fe80::1]/", {}},
      {"http://[1:2:3:4:5:6:7:8]/", {}},
      {"http://[1:2:3:4:5:6:7:8:9]/", {}},
      {"http://[1:2:3:4:5:6:7]/", {}},
      {"http://[1::2::3]/", {}},
      {"http://[:1]/", {}},
      {"http://[1:]/", {}},
      {"http://[12345::]/", {}},
      {"http://[::1.2.3]/", {}},
      {"http://[::1.2.3.4.5]/", {}},
      {"http://[::1.2.3.04]/", {}},
      {"http://[::256.0.0.1]/", {}},
      {"http://[1:2:3:4:5:6:1.2.3.4]/", {}},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", {}},
      {"http://[::1]x/", {}},
      {"http://[::1/", {}},
      {"http://::1]/", {}},
      {"http://[]/", {}},
      {"http://[g::1]/", {}},
      {"foo://[::1]/", {}},
      {"foo://[::1/", {}},
      {"http://[0:0:0:0:0:ffff:7f00:1]/", {}},
      {"http://[::ffff:0:1]/", {}},
      // domains and forbidden characters
      {"http://EXAMPLE.com./", {}},
      {"http://a..b/", {}},
      {"http://./", {}},
      {"http://../", {}},
      {"http://a b/", {}},
      {"http://a%20b/", {}},
      {"http://a<b/", {}},
      {"http://a^b/", {}},
      {"http://a|b/", {}},
      {"http://a%/", {}},
      {"http://a%zz/", {}},
      {"http://a%41/", {}},
      {"http://%41.com/", {}},
      {"http://a%2Fb/", {}},
      {"http://a%00b/", {}},
      {"http://a_b.example/", {}},
      {"http://a*b.example/", {}},
      {"http://a!b$c&d'e(f)g+h,i;j=k.example/", {}},
      {"http://localhost/", {}},
      {"http://LOCALHOST./", {}},
      {"http://sub.localhost/", {}},
      {"http://printer.local/", {}},
      {"http://metadata.google.internal/", {}},
      {"http://-leading.example/", {}},
      {"http://trailing-.example/", {}},
      {"http://ab--cd.example/", {}},
      {"http://a.b.c.d.e.f/", {}},
      {"sc://a%20b/", {}},
      {"sc://a b/", {}},
      {"sc://a<b/", {}},
      {"sc://a%zz/", {}},
      {"sc://ÑÑ/", {}},
      {"sc://EXAMPLE/", {}},
      {"sc:///path", {}},
      {"sc://", {}},
      {"sc://:80/", {}},
      // international domain names
      {"http://faß.de/", {}},
      {"http://FAß.DE/", {}},
      {"http://ÖBB.at/", {}},
      {"http://müller.example/", {}},
      {"http://例え.テスト/", {}},
      {"http://пример.рф/", {}},
      {"http://παράδειγμα.δοκιμή/", {}},
      {"http://xn--fa-hia.de/", {}},
      {"http://XN--FA-HIA.DE/", {}},
      {"http://xn--/", {}},
      {"http://xn--a/", {}},
      {"http://a\xE3\x80\x82" "b/", {}},
      {"http://a\xEF\xBC\x8E" "b/", {}},
      {"http://ｅｘａｍｐｌｅ.com/", {}},
      {"http://ex%C3%A4mple.com/", {}},
      {"http://%C3%A4/", {}},
      {"http://%FF/", {}},
      {"http://\xC2\xAD/", {}},
      {"http://a.\xC2\xAD.com/", {}},
      {"http://x\xE2\x80\x8Dy/", {}},
      {"http://ñ.com./", {}},
      {"http://a..ñ/", {}},
      {"http://ǅ/", {}},
      {"http://ñ" "ñññññññññññññññññññññññññññññññññññññññ.com/", {}},
      {"http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com/", {}},
      {"http://\xE2\x80\xAE.com/", {}},
      {"http://a\xEF\xBF\xBD" "b/", {}},
      {"http://\xF0\x9F\x92\xA9" "\x80.com/", {}},
      {"http://\xFF\xFE.com/", {}},
      // paths, dot segments and percent-encoding
      {"http://a/b/c/./../d", {}},
      {"http://a/b/c/%2e/%2E%2e/d", {}},
      {"http://a/b/c/.%2e/d", {}},
      {"http://a/b/c/%2e./d", {}},
      {"http://a/../../x", {}},
      {"http://a/b/..", {}},
      {"http://a/b/.", {}},
      {"http://a/b/..?q", {}},
      {"http://a/b/.#f", {}},
      {"http://a/.../x", {}},
      {"http://a/..a/x", {}},
      {"http://a/b\\c\\..\\d", {}},
      {"http://a//b//c", {}},
      {"http://a/b c/d\"e/f<g>h", {}},
      {"http://a/{}`^|[]", {}},
      {"http://a/%zz/%2f/%41", {}},
      {"http://a/é/ü?é#é", {}},
      {"http://a/\x7f\x01", {}},
      {"http://a/;p=1/x;y", {}},
      {"http://a/?", {}},
      {"http://a/#", {}},
      {"http://a/?#", {}},
      {"http://a/?q=1&r='2'#f'", {}},
      {"foo://a/?q='2'", {}},
      {"http://a/?q=\"<>`#f\"<>`", {}},
      {"http://a/?q={}|^\\", {}},
      {"http://a/#{}|^\\#", {}},
      {"http://a?q", {}},
      {"http://a#f", {}},
      {"http://a/b?c?d#e#f", {}},
      {"foo://a/b/../c", {}},
      {"foo://a/b\\c", {}},
      {"foo:/a/../b", {}},
      {"foo:/.//x", {}},
      {"foo://", {}},
      {"foo:///", {}},
      {"foo:////x", {}},
      {"foo:/", {}},
      {"web+demo:/.//not-a-host/", {}},
      {"web+demo:/..//not-a-host/", {}},
      {"web+demo://a/.//b", {}},
      // opaque paths: mailto, tel, about, blob, data, javascript, cid
      {"mailto:someone@example.com", {}},
      {"MAILTO:Someone@Example.COM?subject=Hi%20there&body=x y", {}},
      {"mailto:a@b.c,d@e.f?cc=g@h.i", {}},
      {"mailto:?to=a@b.c", {}},
      {"mailto:", {}},
      {"mailto:é@ü.example?subject=ç#frag", {}},
      {"mailto:a@b\x01" "c", {}},
      {"mailto:a b@c ?subject=x y", {}},
      {"mailto:a@b.c#", {}},
      {"tel:+41 22 123 45 67", {}},
      {"TEL:+1-555-0100", {}},
      {"tel:", {}},
      {"about:blank", {}},
      {"about:srcdoc", {}},
      {"about:blank#x", {}},
      {"about:blank?x", {}},
      {"ABOUT:BLANK", {}},
      {"about:", {}},
      {"about://blank", {}},
      {"blob:pellmora-app://localhost/6f1c", {}},
      {"blob:https://example.com/uuid", {}},
      {"blob:https://user@example.com:8443/uuid", {}},
      {"blob:null/uuid", {}},
      {"blob:", {}},
      {"blob:blob:https://example.com/x", {}},
      {"blob:http://[::1]/x", {}},
      {"blob:ftp://a/x", {}},
      {"data:text/plain,hello world", {}},
      {"data:image/png;base64,iVBORw0KGgo=", {}},
      {"DATA:text/html,<script>alert(1)</script>", {}},
      {"data:,", {}},
      {"data:text/plain,a#b", {}},
      {"data:text/plain,é\x7f", {}},
      {"javascript:alert(1)", {}},
      {"JavaScript:void(0)", {}},
      {" javascript:alert(1)", {}},
      {"java\tscript:alert(1)", {}},
      {"vbscript:msgbox", {}},
      {"cid:part1.abc@example.com", {}},
      {"cid:<x>", {}},
      {"pellmora-app://localhost/mail-v2.html", {}},
      {"pellmora-app://localhost/index.html#/x y", {}},
      {"pellmora-app://LOCALHOST/", {}},
      {"pellmora-app://localhost:80/", {}},
      {"pellmora-mail://open?x=1", {}},
      {"pellmora-app:localhost/x", {}},
      // file URLs
      {"file:///etc/passwd", {}},
      {"file://localhost/etc/passwd", {}},
      {"file://LOCALHOST/x", {}},
      {"file://host/share/x", {}},
      {"file:/x", {}},
      {"file:x", {}},
      {"file:", {}},
      {"file://", {}},
      {"file:///C|/x", {}},
      {"file:///C:/x/../../..", {}},
      {"file://C:/x", {}},
      {"file:c:\\x\\y", {}},
      {"file:///a/b?q#f", {}},
      {"FILE:///x", {}},
      {"file://host:8080/x", {}},
      {"file://[::1]/x", {}},
      {"file://1.2.3/x", {}},
  };
  // relative references against bases
  const std::string b1 = "https://user:pw@example.com:8443/a/b/c?q#f";
  for (const char* rel : {"", "d", "./d", "../d", "../../../d", "/d", "//other/d", "///d", "?x", "#y", "d?x#y",
                          ".", "..", "\\d", "https:d", "https:/d", "http:d", "ftp:d", "mailto:x", " d ", "%2e%2e/d",
                          "d/..", "\\\\other\\d", "https://other", ";x", "@", "//user@other:1/"})
    c.push_back({rel, b1});
  const std::string b2 = "file:///C:/dir/file";
  for (const char* rel : {"x", "../../x", "/x", "//h/x", "D:/x", "?q", "#f", "..", "file:x", "\\x", "///y"})
    c.push_back({rel, b2});
  const std::string b3 = "mailto:a@b.c";
  for (const char* rel : {"#x", "x", "?q", "", "https://a/"}) c.push_back({rel, b3});
  const std::string b4 = "foo://h/a/b";
  for (const char* rel : {"c", "../c", "/c", "//x/c", "?q", "#f", "..", "\\c"}) c.push_back({rel, b4});
  const std::string b5 = "foo:/a/b";
  for (const char* rel : {"c", "//x", "/c", "."}) c.push_back({rel, b5});
  return c;
}

// Inputs made from parts: every scheme with every kind of authority and path.
std::vector<Case> combined_cases() {
  const std::vector<std::string> schemes = {"http", "https", "ftp", "wss", "file", "foo", "mailto", "blob"};
  const std::vector<std::string> hosts = {"example.com", "EXAMPLE.com:443", "127.0.0.1:80",      "0x7f.1:21",
                                          "[::1]:8443",  "u:p@h",           "ÄÖÜ.example:8080", "",
                                          "h:0",         "%65x.com",        "10.0.0.1.",        "a:b@[::ffff:10.0.0.1]"};
  const std::vector<std::string> tails = {"", "/", "/a/./b/../c", "?q=1 2", "#f g", "/x%2e%2E/y?é#é"};
  std::vector<Case> c;
  for (const auto& s : schemes)
    for (const auto& h : hosts)
      for (const auto& t : tails) c.push_back({s + "://" + h + t, {}});
  return c;
}

std::string search_of(const util::Url& u) {
  return u.query() && !u.query()->empty() ? "?" + *u.query() : "";
}
std::string hash_of(const util::Url& u) {
  return u.fragment() && !u.fragment()->empty() ? "#" + *u.fragment() : "";
}

// Node.js answers each case; our parser must agree on success and on every part.
TEST(Url, AgreesWithNodeUrlOnEveryCase) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  auto cases = handwritten_cases();
  auto more = combined_cases();
  cases.insert(cases.end(), more.begin(), more.end());
  ASSERT_GE(cases.size(), 600u);

  pm_test::TempDir dir("pm-url-");
  nlohmann::json in = nlohmann::json::array();
  for (const auto& k : cases) in.push_back({k.input, k.base ? nlohmann::json(*k.base) : nlohmann::json()});
  {
    std::ofstream f(dir.file("cases.json"));
    f << in.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string cmd = std::string("node ") + PM_SOURCE_DIR + "/tests/unit/util/url_oracle.js " + dir.file("cases.json");
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[65536];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  ASSERT_EQ(pclose(p), 0);
  auto expected = nlohmann::json::parse(text);
  ASSERT_EQ(expected.size(), cases.size());

  int mismatches = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& k = cases[i];
    const auto& e = expected[i];
    std::optional<util::Url> base;
    if (k.base) base = *parse_url(*k.base);
    auto r = parse_url(k.input, base ? &*base : nullptr);
    std::string label = nlohmann::json(k.input).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                        (k.base ? " against " + *k.base : "");
    if (r.ok() != e["ok"].get<bool>()) {
      ADD_FAILURE() << label << ": node " << (e["ok"].get<bool>() ? "accepts " + e["href"].get<std::string>() : "refuses")
                    << ", we " << (r ? "accept " + r->href() : "refuse (" + r.error().message + ")");
      ++mismatches;
      continue;
    }
    if (!r) continue;
    const util::Url& u = *r;
    std::vector<std::pair<std::string, std::string>> ours = {
        {"href", u.href()},
        {"protocol", u.scheme() + ":"},
        {"username", u.username()},
        {"password", u.password()},
        {"hostname", u.hostname()},
        {"port", u.port() ? std::to_string(*u.port()) : ""},
        {"pathname", u.pathname()},
        {"search", search_of(u)},
        {"hash", hash_of(u)},
        {"origin", u.origin()},
    };
    for (const auto& [field, value] : ours) {
      if (e[field].get<std::string>() != value) {
        ADD_FAILURE() << label << ": " << field << " is " << value << ", node says " << e[field].get<std::string>();
        ++mismatches;
      }
    }
  }
  EXPECT_EQ(mismatches, 0) << "of " << cases.size() << " cases";
}

// libidn2 holds non-ASCII labels to the IDNA2008 rules that the URL standard
// leaves off (hyphens, symbols, bidi, DNS lengths). Such hosts are refused, never
// turned into something else: the difference only ever makes us stricter.
TEST(Url, NonAsciiLabelsOutsideIdna2008AreRefused) {
  for (const char* in : {"http://-ñ.example/", "http://ñ-.example/", "http://aa--ñ.example/", "http://☃.net/",
                         "http://xn--n3h.net/", "http://٢.example/"}) {
    EXPECT_FALSE(parse_url(in).ok()) << in;
  }
}

TEST(Url, ErrorKindTellsARelativeReferenceFromABrokenUrl) {
  auto rel = parse_url("images/a.png");
  ASSERT_FALSE(rel.ok());
  EXPECT_EQ(rel.error().kind, util::UrlErrorKind::missing_scheme);
  auto host = parse_url("https://exa mple.com/");
  ASSERT_FALSE(host.ok());
  EXPECT_EQ(host.error().kind, util::UrlErrorKind::invalid_host);
  auto port = parse_url("https://example.com:99999/");
  ASSERT_FALSE(port.ok());
  EXPECT_EQ(port.error().kind, util::UrlErrorKind::invalid_port);
}

// set_fragment against Node's hash setter.
TEST(Url, SetFragmentAgreesWithNodeHashSetter) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const std::vector<std::string> bases = {"pellmora-app://localhost/index.html", "https://a.example/p?q#old",
                                          "mailto:x@y.z", "about:blank"};
  const std::vector<std::string> hashes = {"", "#", "#x", "##x", "/espace?x=1 & y=\"2\"<>`é", "a\tb\nc",
                                           "%41%zz", "{}|^\\[]", "\x01\x7f", "https://e.example/#frag"};
  nlohmann::json in = nlohmann::json::array();
  for (const auto& b : bases)
    for (const auto& h : hashes) in.push_back({b, nullptr, h});
  pm_test::TempDir dir("pm-url-");
  {
    std::ofstream f(dir.file("cases.json"));
    f << in.dump();
  }
  std::string cmd = std::string("node ") + PM_SOURCE_DIR + "/tests/unit/util/url_oracle.js " + dir.file("cases.json");
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[65536];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  ASSERT_EQ(pclose(p), 0);
  auto expected = nlohmann::json::parse(text);
  std::size_t i = 0;
  for (const auto& b : bases)
    for (const auto& h : hashes) {
      auto u = *parse_url(b);
      u.set_fragment(h);
      EXPECT_EQ(u.href(), expected[i++]["href"].get<std::string>()) << b << " with hash " << h;
    }
}

TEST(Url, HostKindsCarryTheAddress) {
  auto v4 = *parse_url("http://0x7f.1/");
  ASSERT_TRUE(v4.host());
  EXPECT_EQ(v4.host()->kind, util::UrlHostKind::ipv4);
  EXPECT_EQ(v4.host()->address->v4, 0x7F000001u);
  auto v6 = *parse_url("http://[::ffff:192.168.1.1]/");
  EXPECT_EQ(v6.host()->kind, util::UrlHostKind::ipv6);
  EXPECT_EQ(v6.host()->address->to_string(), "::ffff:c0a8:101");
  EXPECT_EQ(parse_url("http://example.com/")->host()->kind, util::UrlHostKind::domain);
  EXPECT_EQ(parse_url("foo://Example/")->host()->kind, util::UrlHostKind::opaque);
  EXPECT_EQ(parse_url("file:///x")->host()->kind, util::UrlHostKind::empty);
  EXPECT_FALSE(parse_url("mailto:a@b.c")->has_host());
}

TEST(IpAddress, ParsesOnlyStrictTextualForms) {
  struct {
    const char* text;
    const char* canonical;  // nullptr: refused
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"}, {"0.0.0.0", "0.0.0.0"},     {"255.255.255.255", "255.255.255.255"},
      {"1.2.3", nullptr},         {"1.2.3.4.5", nullptr},     {"01.2.3.4", nullptr},
      {"256.1.1.1", nullptr},     {"0x7f.0.0.1", nullptr},    {"", nullptr},
      {"::1", "::1"},             {"::ffff:1.2.3.4", "::ffff:102:304"}, {"FE80::1", "fe80::1"},
      {"[::1]", nullptr},         {"fe80::1%eth0", nullptr},  {"1::2::3", nullptr},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
  };
  for (const auto& k : cases) {
    auto a = util::IpAddress::parse(k.text);
    if (!k.canonical) {
      EXPECT_FALSE(a.has_value()) << k.text;
    } else {
      ASSERT_TRUE(a.has_value()) << k.text;
      EXPECT_EQ(a->to_string(), k.canonical);
    }
  }
}

}  // namespace
