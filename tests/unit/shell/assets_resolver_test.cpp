// The request resolver on a small fixture table: candidate order, decoding,
// content types, the policy with nonces and hash sources, corrupt streams.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/assets.hpp"

namespace {

using app::assets::AssetTable;
using app::assets::Entry;
using app::assets::PageHashes;

// Sizes the buffer for the worst case, then shrinks it. The length variable goes in as the
// capacity and comes back as the number of bytes written, so the resize must follow the call.
std::vector<std::uint8_t> compress(std::string_view data) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 64);
  size_t len = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &len, out.data()));
  out.resize(len);
  return out;
}

// Holds one inline script without a placeholder, which relies on its hash source, then two script
// placeholders and one style placeholder. Their order in the text decides which nonce each
// receives.
const std::string kIndex =
    "<!DOCTYPE html><html><head><script>boot()</script>"
    "<script nonce=\"__PM_SCRIPT_NONCE__\" src=\"a.js\"></script>"
    "<script nonce=\"__PM_SCRIPT_NONCE__\" src=\"b.js\"></script>"
    "<style nonce=\"__PM_STYLE_NONCE__\">p{}</style></head><body>index</body></html>";
const std::string kMail = "<!DOCTYPE html><html><head><title>Pellmora Mail</title></head><body>mail</body></html>";
const std::string kDocs = "<html><body>docs</body></html>";
const std::string kJs = "'use strict';";
// The explicit length is needed because the text contains a zero byte: 4 letters plus 5 escaped
// bytes make 9. Without it the string would end after "wOF2".
const std::string kFont = std::string("wOF2\0\1\2\3\xff", 9);
const std::string kCafe = "/* café */";
const std::string kReplacement = "/* replacement */";
const std::string kBrokenSource = "console.log('never served');";

// Builds a small asset table and owns everything it is made from. The vectors are members so that
// keys, compressed streams and hash lists live as long as the table; keep the fixture alive while
// resolving.
struct Fixture {
  std::vector<std::vector<std::uint8_t>> streams;
  std::vector<Entry> entries;
  std::vector<std::string> keys;
  std::vector<std::string_view> index_hashes{"'sha256-AAAA'"};
  std::vector<PageHashes> hashes;
  AssetTable table;

  explicit Fixture(bool with_index = true) {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files = {
        {"/mail-v2.html", compress(kMail)},
        {"/docs/index.html", compress(kDocs)},
        {"/shared/format-ch.js", compress(kJs)},
        {"/fonts/Geist-Latin-400-700.woff2", compress(kFont)},
        {"/caf\xC3\xA9.js", compress(kCafe)},
        {"/\xEF\xBF\xBD.js", compress(kReplacement)},
        {"/shared.css", compress("p{}")},
    };
    // A corrupt stream: garbage in the middle of a valid one.
    auto broken = compress(kBrokenSource);
    // Inverts every bit of the middle byte; the insertion that follows also shifts everything
    // after the third byte by one place.
    broken[broken.size() / 2] ^= 0xFF;
    broken.insert(broken.begin() + 3, 0xAB);
    files.push_back({"/broken.js", broken});
    // A truncated stream.
    auto truncated = compress(kBrokenSource);
    // Cutting the last two bytes leaves a stream that starts well but never reaches its end, so a
    // decoder could produce some output before running out of input.
    truncated.resize(truncated.size() - 2);
    files.push_back({"/truncated.js", truncated});
    if (with_index) files.push_back({"/index.html", compress(kIndex)});
    // With the full capacity reserved, the appends below do not reallocate, so earlier keys and
    // streams keep their addresses while entries are made from them.
    keys.reserve(files.size());
    streams.reserve(files.size());
    for (auto& [k, s] : files) {
      keys.push_back(k);
      streams.push_back(std::move(s));
      entries.push_back({keys.back(), streams.back()});
    }
    // The mail page is listed with an empty hash list, which lets the tests compare it with a page
    // that is not listed at all.
    hashes = {{"/index.html", index_hashes}, {"/mail-v2.html", {}}};
    table = {entries, hashes};
  }
};

const std::string kCsp =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

std::string body_of(const app::assets::Response& r) { return std::string(r.body.begin(), r.body.end()); }

// The count sits behind a shared pointer, so copies of the returned function continue one
// sequence. It increments before returning, which makes the first nonce 101; each call of this
// helper starts again from 100.
app::assets::NonceSource counter() {
  auto n = std::make_shared<std::uint64_t>(100);
  return [n]() -> std::optional<std::uint64_t> { return ++*n; };
}

TEST(AssetResolver, FindsTheEntryByTheCandidateOrder) {
  Fixture f;
  struct Case {
    std::string url;
    std::string body;
    std::string type;
  };
  const std::string origin = "pellmora-app://localhost";
  const std::vector<Case> cases = {
      {origin + "/mail-v2.html", kMail, "text/html"},
      {origin + "/mail-v2", kMail, "text/html"},                       // ".html" candidate
      {origin + "/mail-v2.html?x=1#frag", kMail, "text/html"},         // query and fragment cut
      {origin + "/mail-v2.html#a?b", kMail, "text/html"},
      {origin + "/mail%2Dv2.html", kMail, "text/html"},                // percent escape
      {origin + "/mail-v2.html/", kMail, "text/html"},                 // one trailing "/" dropped
      {origin + "/docs", kDocs, "text/html"},                          // "/index.html" inside
      {origin + "/docs/", kDocs, "text/html"},
      {origin + "/shared/format-ch.js", kJs, "text/javascript"},
      {origin + "/shared.css", "p{}", "text/css"},
      {origin + "/fonts/Geist-Latin-400-700.woff2", kFont, "font/woff2"},
      {origin + "/caf%C3%A9.js", kCafe, "text/javascript"},            // UTF-8 after decoding
      {origin + "/%FF.js", kReplacement, "text/javascript"},           // invalid UTF-8 -> U+FFFD
      {origin + "/shared%2Fformat-ch.js", kJs, "text/javascript"},     // decoded "/" is a "/"
      {"/shared/format-ch.js", kJs, "text/javascript"},                // no origin in front
  };
  for (const Case& c : cases) {
    auto r = app::assets::resolve(f.table, c.url, kCsp, counter());
    EXPECT_EQ(r.status, 200) << c.url;
    EXPECT_EQ(r.content_type, c.type) << c.url;
    EXPECT_EQ(r.header("content-type").value_or(""), c.type) << c.url;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin").value_or(""), "pellmora-app://localhost") << c.url;
    // Other types must match byte for byte. For HTML only the last 20 characters are searched,
    // which still include the word "mail" or "docs" and so tell the pages apart.
    if (c.type != "text/html") EXPECT_EQ(body_of(r), c.body) << c.url;
    else EXPECT_NE(body_of(r).find(c.body.substr(c.body.size() - 20)), std::string::npos) << c.url;
  }
}

TEST(AssetResolver, FallsBackOnTheIndexPage) {
  Fixture f;
  const std::vector<std::string> urls = {
      "pellmora-app://localhost",
      "pellmora-app://localhost/",
      "pellmora-app://localhost/?q=1",
      "pellmora-app://localhost/shared/",          // trailing "/" dropped, then nothing
      "pellmora-app://localhost/Mail-v2.html",     // letter case differs
      "pellmora-app://localhost/broken.js",        // corrupt stream counts as absent
      "pellmora-app://localhost/truncated.js",     // so does a truncated one
      "pellmora-app://localhost/../mail-v2.html",  // no path is resolved: keys only
      "pellmora-app://otherhost/mail-v2.html",     // another host is no key
  };
  for (const auto& url : urls) {
    auto r = app::assets::resolve(f.table, url, kCsp, counter());
    // The fallback is an ordinary success with an HTML type, even when the request named a script,
    // so the status alone does not reveal a missing asset.
    EXPECT_EQ(r.status, 200) << url;
    EXPECT_EQ(r.content_type, "text/html") << url;
    EXPECT_NE(body_of(r).find("<body>index</body>"), std::string::npos) << url;
  }
}

TEST(AssetResolver, AnswersNotFoundWhenNothingMatchesAndNoIndexPageExists) {
  Fixture f(/*with_index=*/false);
  for (const std::string url : {"pellmora-app://localhost/", "pellmora-app://localhost/nothing",
                                "pellmora-app://localhost/broken.js"}) {
    // The corrupt script takes the same path as an unknown name: it counts as absent, and without
    // an index page the answer is 404. The origin header is still sent, but no policy.
    auto r = app::assets::resolve(f.table, url, kCsp, counter());
    EXPECT_EQ(r.status, 404) << url;
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.header("Access-Control-Allow-Origin").value_or(""), "pellmora-app://localhost");
    EXPECT_FALSE(r.header("Content-Security-Policy"));
  }
}

TEST(AssetResolver, PageWithoutPlaceholdersOrHashesGetsTheConfiguredPolicyAlone) {
  Fixture f;
  auto r = app::assets::resolve(f.table, "pellmora-app://localhost/mail-v2.html", kCsp, counter());
  // With no placeholder in the page and an empty hash list, the policy must come through
  // unchanged, without additions to script-src or style-src.
  EXPECT_EQ(r.header("Content-Security-Policy").value_or(""), kCsp);
  EXPECT_EQ(body_of(r), kMail);
  // Only HTML pages carry a policy.
  auto js = app::assets::resolve(f.table, "pellmora-app://localhost/shared/format-ch.js", kCsp, counter());
  EXPECT_FALSE(js.header("Content-Security-Policy"));
}

TEST(AssetResolver, FillsNoncesAndHashSourcesIntoThePolicy) {
  Fixture f;
  auto r = app::assets::resolve(f.table, "pellmora-app://localhost/index.html", kCsp, counter());
  const std::string body = body_of(r);
  // No placeholder may survive in the page, or its element would carry a nonce that the policy
  // does not list.
  EXPECT_EQ(body.find("__PM_"), std::string::npos);
  // The counter hands out 101 and 102 to the scripts and 103 to the style. Each script needs its
  // own value, and the policy below must repeat the same numbers.
  EXPECT_NE(body.find("nonce=\"101\" src=\"a.js\""), std::string::npos);
  EXPECT_NE(body.find("nonce=\"102\" src=\"b.js\""), std::string::npos);
  EXPECT_NE(body.find("<style nonce=\"103\">"), std::string::npos);
  // Script nonces come first, then the page's hash, all at the end of script-src; the style nonce
  // goes to style-src. The other directives keep their text and place.
  EXPECT_EQ(r.header("Content-Security-Policy").value_or(""),
            "default-src 'none'; script-src 'self' 'nonce-101' 'nonce-102' 'sha256-AAAA'; "
            "style-src 'self' 'unsafe-inline' 'nonce-103'; img-src 'self' data:");
}

TEST(AssetResolver, AddsSelfAndMissingDirectivesWhenExtending) {
  Fixture f;
  // Here script-src lacks 'self' and style-src is missing. Extending the first adds 'self' ahead
  // of the nonces, and the second is appended as a new directive that also starts with 'self'.
  auto r = app::assets::resolve(f.table, "pellmora-app://localhost/", "default-src 'none'; script-src https:",
                                counter());
  EXPECT_EQ(r.header("Content-Security-Policy").value_or(""),
            "default-src 'none'; script-src https: 'self' 'nonce-101' 'nonce-102' 'sha256-AAAA'; "
            "style-src 'self' 'nonce-103'");
}

TEST(AssetResolver, EveryRequestGetsFreshNoncesFromTheOsSource) {
  Fixture f;
  std::set<std::string> policies;
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      // No nonce source is passed, so the default one is used. Each thread writes only its own
      // slot of a vector that is already full size, so no lock is needed.
      results[i] = app::assets::resolve(f.table, "pellmora-app://localhost/index.html", kCsp)
                       .header("Content-Security-Policy")
                       .value_or("");
    });
  // All threads must be joined before the results are read.
  for (auto& t : threads) t.join();
  for (const auto& p : results) {
    EXPECT_NE(p.find("'nonce-"), std::string::npos);
    policies.insert(p);
  }
  // The set drops duplicates, so equal sizes prove that no two of the eight policies were the
  // same.
  EXPECT_EQ(policies.size(), results.size());
}

TEST(AssetResolver, RefusesAPageWhenNoRandomNonceCanBeHad) {
  Fixture f;
  // An empty optional is how a source reports that it has no random value.
  const app::assets::NonceSource broken = [] { return std::optional<std::uint64_t>(); };
  auto r = app::assets::resolve(f.table, "pellmora-app://localhost/index.html", kCsp, broken);
  // The page is withheld entirely rather than sent with unfilled placeholders or a policy without
  // nonces.
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(r.header("Content-Security-Policy"));
  // Pages without placeholders need no nonce.
  EXPECT_EQ(app::assets::resolve(f.table, "pellmora-app://localhost/mail-v2.html", kCsp, broken).status, 200);
}

TEST(AssetLookup, DecompressesOrAnswersNothing) {
  Fixture f;
  auto js = app::assets::lookup(f.table, "/shared/format-ch.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(std::string(js->begin(), js->end()), kJs);
  // A stream that fails to decompress gives the same empty answer as an unknown key, never partial
  // content.
  EXPECT_FALSE(app::assets::lookup(f.table, "/broken.js"));
  EXPECT_FALSE(app::assets::lookup(f.table, "/truncated.js"));
  EXPECT_FALSE(app::assets::lookup(f.table, "/absent.js"));
  // Lookup takes the exact key, leading "/" included. Trying other candidates and falling back on
  // the index page belong to resolve.
  EXPECT_FALSE(app::assets::lookup(f.table, "shared/format-ch.js"));
  EXPECT_EQ(app::assets::page_hash_sources(f.table, "/index.html"), std::vector<std::string>{"'sha256-AAAA'"});
  EXPECT_TRUE(app::assets::page_hash_sources(f.table, "/mail-v2.html").empty());
  // A page that is not listed gives an empty list, just like one listed without hashes.
  EXPECT_TRUE(app::assets::page_hash_sources(f.table, "/unknown.html").empty());
}

}  // namespace
