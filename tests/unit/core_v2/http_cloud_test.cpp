/*
 * Checks which paths and origins the cloud HTTP client accepts, and the exact error text for those
 * it refuses. A request URL is an origin joined with a checked API path; the origin is either the
 * default host or a dedicated host under a fixed suffix. Malformed input gives InvalidUrl, while a
 * well-formed URL to another place gives ForbiddenOrigin. The last tests check the settings of a
 * newly created client and the remaining error texts.
 */
#include "core_v2/http_cloud.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace core_v2::http_cloud;

// Built from the library constant, so the expectations follow if the default host changes.
const std::string kOrigin = "https://" + std::string(kDefaultCloudHost);

TEST(CloudUrl, UploadPathGoesOnTheDefaultOrigin) {
  auto url = build_cloud_url("/api/kesto/upload");
  ASSERT_TRUE(url.ok()) << url.error().display();
  EXPECT_EQ(url->href(), kOrigin + "/api/kesto/upload");
}

// The validator and the builder must agree: each bad path goes through both, and both errors
// repeat it unchanged.
TEST(CloudUrl, UncleanPathsAreInvalidWithThePath) {
  for (std::string path : {"", "api", "//x", "/a/../b", "/a..b", "/a b", "/a\tb", "/a\xC2\xA0" "b", "/a\xE2\x80\x82" "b",
                           "/a\xE3\x80\x80", "/a\x7f", "/a\xC2\x85", "/\xFF"}) {
    auto v = validate_api_path(path);
    ASSERT_FALSE(v.ok()) << path;
    EXPECT_EQ(v.error().kind, HttpCloudErrorKind::InvalidUrl);
    EXPECT_EQ(v.error().display(), "URL invalide : " + path);
    auto u = build_cloud_url(path);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().display(), "URL invalide : " + path);
  }
  // A query and percent escapes are allowed: "%20" passes where a raw space does not. Non-ASCII
  // letters pass too, so only blanks, control characters and broken UTF-8 are refused among the
  // bytes above ASCII.
  EXPECT_TRUE(validate_api_path("/api/x?y=1&z=%20").ok());
  EXPECT_TRUE(validate_api_path("/é").ok());
}

// The whole origin counts, not a prefix of the text: the default host followed by another domain
// is refused, while an upper-case scheme or an explicit port 443 is the same origin after parsing.
TEST(CloudUrl, OnlyTheDefaultOriginWithoutPortOrCredentials) {
  struct {
    std::string text;
    bool ok;
  } cases[] = {
      {kOrigin + "/api", true},
      {kOrigin + ":443/api", true},  // the default port is dropped by parsing
      {"HTTPS://" + std::string(kDefaultCloudHost) + "/api", true},
      {kOrigin + ":8443/api", false},
      {"http://" + std::string(kDefaultCloudHost) + "/api", false},
      {"https://user@" + std::string(kDefaultCloudHost) + "/api", false},
      {"https://:pw@" + std::string(kDefaultCloudHost) + "/api", false},
      {"https://other.example/api", false},
      {"https://" + std::string(kDefaultCloudHost) + ".evil.example/api", false},
      {"https://127.0.0.1/api", false},
  };
  for (const auto& k : cases) {
    auto v = validate_cloud_url(k.text);
    EXPECT_EQ(v.ok(), k.ok) << k.text;
    // EXPECT_EQ lets the loop go on after a mismatch, so the error is read only when there is one.
    if (!k.ok && !v.ok()) {
      EXPECT_EQ(v.error().kind, HttpCloudErrorKind::ForbiddenOrigin);
      EXPECT_EQ(v.error().display(), "origine interdite pour le client Cloud : " + k.text);
    }
  }
  auto bad = validate_cloud_url("https://exa mple/");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, HttpCloudErrorKind::InvalidUrl);
  EXPECT_EQ(bad.error().display().rfind("URL invalide : ", 0), 0u);
}

TEST(CloudUrl, DedicatedOrigins) {
  const std::string suffix(kKestoDedicatedSuffix);
  // The label before the suffix may have 1 to 63 characters, with hyphens only inside it.
  for (std::string host : std::vector<std::string>{"acme" + suffix, "a" + suffix, "a-1" + suffix, std::string(63, 'x') + suffix})
    EXPECT_TRUE(is_valid_kesto_dedicated_host(host)) << host;
  // Besides malformed labels, "localhost" is refused although its characters are valid; 64
  // characters is one too many.
  for (std::string host : std::vector<std::string>{suffix, "-a" + suffix, "a-" + suffix, "localhost" + suffix, "A" + suffix,
                           "a.b" + suffix, "a_b" + suffix, std::string(64, 'x') + suffix, "acme.example"})
    EXPECT_FALSE(is_valid_kesto_dedicated_host(host)) << host;

  const std::string origin = "https://acme" + suffix;
  EXPECT_TRUE(validate_kesto_cloud_origin(origin).ok());
  // Blanks around the origin and a single final slash are tolerated, as in text typed by a user.
  EXPECT_TRUE(validate_kesto_cloud_origin("  " + origin + "/ ").ok());
  EXPECT_TRUE(validate_kesto_cloud_origin(kOrigin).ok());
  // An origin must carry nothing else: even the empty query in "/?" is refused.
  for (std::string o : std::vector<std::string>{origin + ":8443", "http://acme" + suffix, "https://u@acme" + suffix, origin + "/x",
                        origin + "/?", origin + "/#f", "https://evil.example"}) {
    auto v = validate_kesto_cloud_origin(o);
    ASSERT_FALSE(v.ok()) << o;
    EXPECT_EQ(v.error().display(), "origine interdite pour le client Cloud : " + o);
  }
  // Empty text and blanks inside the URL are malformed, so they give InvalidUrl rather than
  // ForbiddenOrigin.
  for (std::string o : std::vector<std::string>{"", "   ", "https://acme" + suffix + "\t/", "https://a cme" + suffix}) {
    auto v = validate_kesto_cloud_origin(o);
    ASSERT_FALSE(v.ok()) << o;
    EXPECT_EQ(v.error().kind, HttpCloudErrorKind::InvalidUrl);
  }
  auto u = build_kesto_cloud_url(origin, "/api/kesto/upload");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->href(), origin + "/api/kesto/upload");
  // The origin is valid here, so the error must come from the path check.
  EXPECT_EQ(build_kesto_cloud_url(origin, "//x").error().display(), "URL invalide : //x");
}

TEST(CloudHttpClient, NewBuildsTheProgramsClient) {
  auto c = CloudHttpClient::create("mail", "2.0.1");
  ASSERT_TRUE(c.ok()) << c.error().display();
  // The user agent puts the version before the program name, the reverse of the argument order.
  EXPECT_EQ(c->client.user_agent(), "PellmoraDesktop/2.0.1 (mail)");
  EXPECT_EQ(c->client.timeout(), std::chrono::seconds(30));
  EXPECT_EQ(c->base_url, kOrigin);
  EXPECT_FALSE(c->custom_origin);
  EXPECT_EQ(c->build_cloud_url("/api/kesto/upload")->href(), kOrigin + "/api/kesto/upload");
}

TEST(HttpCloudError, DisplayTexts) {
  EXPECT_EQ((HttpCloudError{HttpCloudErrorKind::ClientBuild, "x"}).display(), "construction du client HTTP echouee : x");
  EXPECT_EQ((HttpCloudError{HttpCloudErrorKind::Request, "y"}).display(), "erreur requete HTTP : y");
}

}  // namespace
