// The image proxy against a scripted HTTPS server on loopback with a throwaway CA.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "mail_v2/safety/image_proxy.hpp"
#include "mail_v2/safety/sanitize.hpp"
#include "support/http_test_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "util/base64.hpp"

namespace {

using namespace mail_v2::image_proxy;

const util::IpAddress kLoopback1 = util::IpAddress::from_v4(0x7F000001);
const util::IpAddress kLoopback2 = util::IpAddress::from_v4(0x7F000002);

std::string escape_attr(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else out.push_back(c);
  }
  return out;
}

// The sanitiser's neutralised form of an image.
std::string marker_img(const std::string& url) { return "<img data-pm-remote-src=\"" + escape_attr(url) + "\" alt=\"i\">"; }

std::string data_uri(const std::string& mime, std::size_t size) {
  return "data:" + mime + ";base64," + util::base64_encode(std::string(size, 'x'));
}

class ImageProxyPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    pm_test::CertOptions opts;
    opts.dns_names = {"localhost", "images.example", "inner.example"};
    opts.ip_addresses = {"127.0.0.1", "127.0.0.2"};
    auto srv = pm_test::start_trusted_https_server(dir_.path(), opts);
    ASSERT_TRUE(srv.ok()) << srv.error();
    server_ = std::move(srv->server);
    // The test server's first address is admitted; everything else keeps the
    // program's rules (127.0.0.2 stays forbidden).
    options_.forbidden = [](const util::IpAddress& a) { return is_forbidden_ip(a) && a != kLoopback1; };
    const std::string port = std::to_string(server_->https_port());
    options_.resolve = {"images.example:" + port + ":127.0.0.1", "inner.example:" + port + ":127.0.0.2"};
  }

  std::string url(const std::string& path) { return server_->https_url(path); }

  // Embeds one image and answers the src it got, or "" when it stayed a marker.
  std::string embed_one(const std::string& path) {
    const std::string u = url(path);
    auto r = embed_remote_images(marker_img(u), options_);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return "";
    if (r->find("data-pm-remote-src=") != std::string::npos) return "";
    auto start = r->find("src=\"");
    return r->substr(start + 5, r->find('"', start + 5) - start - 5);
  }

  pm_test::TempDir dir_{"pm-imgproxy-"};
  std::unique_ptr<pm_test::HttpTestServer> server_;
  ProxyOptions options_;
};

TEST_F(ImageProxyPeer, AnswersAreJudgedByStatusTypeAndSize) {
  const std::size_t limit = kMaxImageBytes;
  struct {
    std::string path;
    std::string expected;  // the data URI, or "" when skipped
  } cases[] = {
      {"/a.png?type=image/png&size=10", data_uri("image/png", 10)},
      {"/b?type=image/png;%20charset=binary&size=3", data_uri("image/png", 3)},
      {"/c?type=IMAGE/JPG&size=4", data_uri("image/jpeg", 4)},
      {"/d?type=image/gif", data_uri("image/gif", 16)},
      {"/e?type=image/webp", data_uri("image/webp", 16)},
      {"/f?type=image/svg%2Bxml", ""},
      {"/g?type=text/html", ""},
      {"/h", ""},  // no content-type
      {"/i?type=image/png%01", ""},
      {"/j?type=image/png%C3%A9", ""},
      {"/k?type=image/png&status=304", ""},
      {"/l?type=image/png&status=404", ""},
      {"/m?type=image/png&status=500", ""},
      {"/n?type=image/png&status=204&size=0", ""},
      {"/o?type=image/png&size=0", ""},
      {"/p?type=image/png&size=" + std::to_string(limit), data_uri("image/png", limit)},
      {"/q?type=image/png&size=" + std::to_string(limit + 1), ""},
      {"/r?type=image/png&nolen=1&size=" + std::to_string(limit), data_uri("image/png", limit)},
      {"/s?type=image/png&nolen=1&size=" + std::to_string(limit + 1), ""},
      {"/t?type=image/png&nolen=1&size=0", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(embed_one(k.path), k.expected) << k.path;
}

TEST_F(ImageProxyPeer, RequestCarriesTheProxysHeaders) {
  ASSERT_NE(embed_one("/h.png?type=image/png"), "");
  auto st = server_->stats();
  auto& h = st["headers"]["/h.png?type=image/png"];
  EXPECT_EQ(h["user-agent"], "PellmoraMail-ImageProxy/2.0");
  EXPECT_EQ(h["accept"], "image/png,image/jpeg,image/gif,image/webp");
}

TEST_F(ImageProxyPeer, BodyWithoutLengthStopsOnceOverTheLimit) {
  const std::string path = "/big?type=image/png&nolen=1&size=" + std::to_string(256 * 1024 * 1024);
  EXPECT_EQ(embed_one(path), "");
  // The server notes how much it wrote once its write fails on the closed
  // connection; that note may come a moment after the proxy has returned.
  nlohmann::json st;
  for (int i = 0; i < 500; ++i) {
    st = server_->stats();
    if (st["written"].contains(path)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(st["written"].contains(path));
  // The server could only write what the socket buffers took after the proxy
  // stopped reading, far below the 256 MiB it offered.
  EXPECT_LT(st["written"][path].get<long>(), 64L * 1024 * 1024);
}

TEST_F(ImageProxyPeer, RedirectsAreFollowedUpToThree) {
  const std::string target = "/target.png?type=image/png&size=5";
  auto redirect_to = [](const std::string& location) { return "/r?status=302&location=" + location; };
  // A relative Location, then absolute ones, through both names.
  std::string one = redirect_to("/target.png%3Ftype%3Dimage/png%26size%3D5");
  EXPECT_EQ(embed_one(one), data_uri("image/png", 5));

  // Chains of absolute redirects: each hop's Location is the next hop's URL.
  auto chain = [&](int hops) {
    std::string next = url(target);
    for (int i = hops; i >= 1; --i) {
      std::string enc;
      for (char c : next) {
        if (c == '?') enc += "%3F";
        else if (c == '&') enc += "%26";
        else if (c == '=') enc += "%3D";
        else if (c == '%') enc += "%25";
        else enc.push_back(c);
      }
      next = url("/c" + std::to_string(i) + "?status=302&location=" + enc);
    }
    return next.substr(next.find('/', 8));
  };
  EXPECT_EQ(embed_one(chain(3)), data_uri("image/png", 5));
  server_->reset();
  EXPECT_EQ(embed_one(chain(4)), "");
  EXPECT_EQ(server_->count(target), 0);
}

TEST_F(ImageProxyPeer, RedirectToAForbiddenAddressIsNotFollowed) {
  const std::string target = "/t.png?type=image/png";
  // 127.0.0.2 written in the Location is refused by its text.
  const std::string by_text = "https://127.0.0.2:" + std::to_string(server_->https_port()) + target;
  EXPECT_EQ(embed_one("/r1?status=302&location=" + by_text.substr(0, by_text.find('?')) + "%3Ftype%3Dimage/png"), "");
  // A name that resolves to 127.0.0.2 passes the text checks; the connection is refused.
  const std::string by_name = "https://inner.example:" + std::to_string(server_->https_port()) + "/t.png";
  EXPECT_EQ(embed_one("/r2?status=302&location=" + by_name + "%3Ftype%3Dimage/png"), "");
  EXPECT_EQ(server_->count(target), 0);

  // The same redirect goes through once the policy admits 127.0.0.2, so it was the
  // address check that stopped it.
  options_.forbidden = [](const util::IpAddress& a) { return is_forbidden_ip(a) && a != kLoopback1 && a != kLoopback2; };
  EXPECT_NE(embed_one("/r3?status=302&location=" + by_name + "%3Ftype%3Dimage/png"), "");
  auto st = server_->stats();
  EXPECT_EQ(st["counts"][target], 1);
  EXPECT_EQ(st["local"][target], "127.0.0.2");
}

TEST_F(ImageProxyPeer, DefaultPolicyRefusesLoopbackByTextAndByResolution) {
  options_.forbidden = is_forbidden_ip;
  EXPECT_EQ(embed_one("/a.png?type=image/png"), "");
  const std::string by_name = "https://images.example:" + std::to_string(server_->https_port()) + "/n.png?type=image/png";
  auto r = embed_remote_images(marker_img(by_name), options_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, marker_img(by_name));
  EXPECT_EQ(server_->total_requests(), 0);

  // Control: the same name is fetched when its address is admitted.
  options_.forbidden = [](const util::IpAddress& a) { return is_forbidden_ip(a) && a != kLoopback1; };
  r = embed_remote_images(marker_img(by_name), options_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "<img src=\"" + data_uri("image/png", 16) + "\" alt=\"i\">");
}

TEST_F(ImageProxyPeer, AtMostTwentyDistinctUrlsAreRequested) {
  std::string html;
  for (int i = 0; i < 21; ++i) html += marker_img(url("/n" + std::to_string(i) + ".png?type=image/png&size=1"));
  auto r = embed_remote_images(html, options_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(server_->total_requests(), 20);
  EXPECT_EQ(server_->count("/n20.png?type=image/png&size=1"), 0);
  // The twenty-first stays a marker for the final pass to remove.
  EXPECT_NE(r->find(escape_attr(url("/n20.png?type=image/png&size=1"))), std::string::npos);
  std::size_t embedded = 0;
  for (std::size_t p = 0; (p = r->find("src=\"data:image/png;base64,", p)) != std::string::npos; ++p) ++embedded;
  EXPECT_EQ(embedded, 20u);
}

TEST_F(ImageProxyPeer, FailuresCountAgainstTheTwenty) {
  std::string html;
  for (int i = 0; i < 20; ++i) html += marker_img(url("/bad" + std::to_string(i) + "?status=404"));
  html += marker_img(url("/late.png?type=image/png"));
  auto r = embed_remote_images(html, options_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(server_->count("/late.png?type=image/png"), 0);
  EXPECT_EQ(r->find("data:"), std::string::npos);
}

TEST_F(ImageProxyPeer, OneUrlInThreeTagsIsRequestedOnce) {
  const std::string u = url("/same.png?type=image/png&size=2");
  // Both marker forms: the serialiser's escaped one and a raw one.
  std::string html = marker_img(u) + "<p>t</p>" + marker_img(u) + "<img data-pm-remote-src=\"" + u + "\">";
  auto r = embed_remote_images(html, options_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(server_->total_requests(), 1);
  const std::string src = "src=\"" + data_uri("image/png", 2) + "\"";
  EXPECT_EQ(*r, "<img " + src + " alt=\"i\"><p>t</p><img " + src + " alt=\"i\"><img " + src + ">");
}

TEST_F(ImageProxyPeer, SanitisedMailComesBackWithDataImagesAndNoRemoteSource) {
  const std::string ok = url("/ok.png?type=image/png&size=3");
  const std::string missing = url("/missing.png?status=404");
  const std::string html = "<p>Bonjour</p><img src=\"" + escape_attr(ok) + "\" alt=\"a\"><img src=\"" +
                           escape_attr(missing) + "\" alt=\"b\"><img src=\"" + escape_attr(ok) + "\">";
  auto neutralised = mail_v2::sanitize::sanitize_email_html(html);
  ASSERT_EQ(neutralised.remote_urls.size(), 2u);
  auto r = proxy_load_remote_images(neutralised.html, options_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "<p>Bonjour</p><img src=\"" + data_uri("image/png", 3) + "\" alt=\"a\"><img alt=\"b\"><img src=\"" +
                    data_uri("image/png", 3) + "\">");
  EXPECT_EQ(r->find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(server_->total_requests(), 2);
}

// A sender's text that ends like a marker (a cid: source, an alt) neither hides
// the real image from the proxy nor turns into a marker of its own.
TEST_F(ImageProxyPeer, TextEndingLikeAMarkerHidesNoImage) {
  const std::string ok = url("/shown.png?type=image/png&size=3");
  const std::vector<std::string> hostile = {
      "<img src=\"cid:data-pm-remote-src=\"><img src=\"" + escape_attr(ok) + "\">",
      "<img alt=\"data-pm-remote-src=\" src=\"" + escape_attr(ok) + "\">",
  };
  for (const auto& html : hostile) {
    SCOPED_TRACE(html);
    server_->reset();
    auto neutralised = mail_v2::sanitize::sanitize_email_html(html);
    ASSERT_EQ(neutralised.remote_count, 1u);
    auto r = proxy_load_remote_images(neutralised.html, options_);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_NE(r->find("src=\"" + data_uri("image/png", 3) + "\""), std::string::npos) << *r;
    EXPECT_EQ(server_->count("/shown.png?type=image/png&size=3"), 1);
  }
}

// With a proxy in the environment on a loopback address, only the connection to
// that proxy, at its port, for a request that goes through it, passes the address
// rules: an image whose name resolves to the proxy's address reaches no other
// service there, and a host exempt from the proxy is held to the rules even on
// the proxy's own port.
TEST_F(ImageProxyPeer, OnlyTheConnectionToTheProxyIsExempt) {
  options_.forbidden = is_forbidden_ip;  // 127.0.0.1 is forbidden but for the proxy
  const std::string http_port = std::to_string(server_->http_port());
  const std::string https_port = std::to_string(server_->https_port());
  options_.resolve = {"images.example:" + http_port + ":127.0.0.1", "images.example:" + https_port + ":127.0.0.1"};
  struct Case {
    const char* what;
    std::string proxy;     // http_proxy
    std::string no_proxy;  // no_proxy
    std::string image;
    bool fetched;
  };
  const std::string image = "http://images.example:" + http_port + "/p.png?type=image/png&size=4";
  const std::vector<Case> cases = {
      {"through the proxy (the test server answers as one)", "http://127.0.0.1:" + http_port, "", image, true},
      {"the same image exempt from the proxy goes straight to a loopback port", "http://127.0.0.1:" + http_port,
       "images.example", image, false},
      {"a proxy at another port of the same address admits nothing here", "http://127.0.0.1:" + https_port,
       "example", image, false},
      {"every host exempt", "http://127.0.0.1:" + http_port, "*", image, false},
      {"exemptions that do not name the host leave it proxied", "http://127.0.0.1:" + http_port,
       "nonimages.example, 10.0.0.0/8", image, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_->reset();
    pm_test::ScopedEnv env{{{"http_proxy", c.proxy}, {"no_proxy", c.no_proxy}}};
    auto r = embed_remote_images(marker_img(c.image), options_);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->find("data:image/png") != std::string::npos, c.fetched) << *r;
    EXPECT_EQ(server_->total_requests(), c.fetched ? 1 : 0);
    EXPECT_EQ(server_->connections(), c.fetched ? 1 : 0);
  }
}

// The serialiser writes '<' and '>' in attribute values as entities: such a URL
// is fetched once and its image lands in every one of its tags.
TEST_F(ImageProxyPeer, UrlsWithAngleBracketsGetTheirImage) {
  const std::string u = url("/lt.png?type=image/png&size=2&q=<x>\"y");
  auto neutralised = mail_v2::sanitize::sanitize_email_html("<img src=\"" + escape_attr(u) + "\"><p>t</p><img src='" + u + "'>");
  ASSERT_EQ(neutralised.remote_urls, std::vector<std::string>{u});
  auto r = proxy_load_remote_images(neutralised.html, options_);
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string img = "<img src=\"" + data_uri("image/png", 2) + "\">";
  EXPECT_EQ(*r, img + "<p>t</p>" + img);
  EXPECT_EQ(server_->total_requests(), 1);
}

TEST_F(ImageProxyPeer, PlainHttpImagesAreFetchedToo) {
  const std::string u = server_->http_url("/plain.png?type=image/gif&size=1");
  auto r = embed_remote_images(marker_img(u), options_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "<img src=\"" + data_uri("image/gif", 1) + "\" alt=\"i\">");
}

TEST_F(ImageProxyPeer, UntrustedCertificateSkipsTheImage) {
  pm_test::TempDir other_dir("pm-imgproxy-other-");
  auto other = pm_test::make_test_ca(other_dir.path());
  ASSERT_TRUE(other.ok());
  ::setenv("SSL_CERT_FILE", other->ca_cert.c_str(), 1);
  EXPECT_EQ(embed_one("/a.png?type=image/png"), "");
  EXPECT_EQ(server_->total_requests(), 0);
}

}  // namespace
