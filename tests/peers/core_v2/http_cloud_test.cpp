// The cloud client against a local HTTPS server with a throwaway CA.
#include "core_v2/http_cloud.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace {

using namespace core_v2::http_cloud;

// Runs the cloud client over real TLS against a local server and compares what the client returns
// with what the server counted. SetUp starts the server, and client() reads that server's port, so
// SetUp has to succeed first. The tests describe the wanted answer in the URL's query or in a
// route, send one request, then look at the result and at the server's counters. A counter of zero
// is how a test proves that nothing was sent.
class CloudClientPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    pm_test::CertOptions opts;
    // The certificate carries the cloud host's name because the client still asks for that host;
    // only the address it connects to is changed.
    opts.dns_names = {"localhost", std::string(kDefaultCloudHost)};
    auto srv = pm_test::start_trusted_https_server(dir_.path(), opts);
    ASSERT_TRUE(srv.ok()) << srv.error();
    ca_ = srv->ca;
    server_ = std::move(srv->server);
  }

  // The client of the program, with connections for the cloud host sent to the
  // local server.
  CloudHttpClient client() {
    ClientNetwork net;
    net.connect_to = {std::string(kDefaultCloudHost) + ":443:127.0.0.1:" + std::to_string(server_->https_port())};
    auto c = CloudHttpClient::create("mail", "2.0.1", net);
    EXPECT_TRUE(c.ok());
    return std::move(*c);
  }

  // Members are destroyed in reverse order, so the server goes before the folder it was started
  // in.
  pm_test::TempDir dir_{"pm-cloud-"};
  pm_test::TestCa ca_;
  std::unique_ptr<pm_test::HttpTestServer> server_;
};

TEST_F(CloudClientPeer, PostReachesTheCloudUrlWithTheUserAgent) {
  auto c = client();
  // The server takes its answer from the query: status 201 and a body of two bytes, "xx".
  auto url = c.build_cloud_url("/api/kesto/upload?status=201&size=2");
  ASSERT_TRUE(url.ok()) << url.error().display();
  HttpRequest req{"POST", *url, {{"Authorization", "Bearer t"}, {"Content-Type", "application/octet-stream"}}, "abc"};
  auto r = c.client.send(req);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "xx");
  auto st = server_->stats();
  const std::string path = "/api/kesto/upload?status=201&size=2";
  EXPECT_EQ(st["counts"][path], 1);
  EXPECT_EQ(st["bodies"][path], 3);
  EXPECT_EQ(st["headers"][path]["user-agent"], "PellmoraDesktop/2.0.1 (mail)");
  EXPECT_EQ(st["headers"][path]["authorization"], "Bearer t");
}

TEST_F(CloudClientPeer, RedirectIsReturnedNotFollowed) {
  auto c = client();
  // The target is on the cloud host too, so a followed redirect would reach this same server and
  // be counted.
  const std::string target = "https://" + std::string(kDefaultCloudHost) + "/elsewhere";
  auto url = c.build_cloud_url("/api/r?status=302&location=" + target);
  ASSERT_TRUE(url.ok());
  auto r = c.client.send(HttpRequest{"GET", *url, {}, ""});
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("location").value_or(""), target);
  EXPECT_EQ(server_->count("/elsewhere"), 0);
  EXPECT_EQ(server_->total_requests(), 1);
}

TEST_F(CloudClientPeer, AnswerBodiesAreCappedAndTheTransferStopsAtTheCap) {
  const std::size_t cap = kDefaultMaxBodyBytes;
  ASSERT_EQ(cap, 1024u * 1024u);
  // Both sides of the limit, then bodies that announce no length, where only counting received
  // bytes can stop the transfer. The 500 case shows that error answers are capped as well.
  const struct {
    std::string name;
    nlohmann::json route;  // path added below
    bool ok;
  } cases[] = {
      {"exactly the cap", {{"size", cap}}, true},
      {"one byte more", {{"size", cap + 1}}, false},
      {"endless body without length", {{"endless", true}}, false},
      {"endless error answer", {{"endless", true}, {"status", 500}}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto cl = client();
    const std::string path = "/api/kesto/upload/" + std::to_string(++n);
    auto route = c.route;
    route["path"] = path;
    server_->route(route);
    auto r = cl.client.send(HttpRequest{"POST", *cl.build_cloud_url(path), {}, "x"});
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
      EXPECT_EQ(r->body.size(), cap) << c.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, HttpCloudErrorKind::BodyTooLarge) << c.name;
    EXPECT_EQ(r.error().display(), "reponse HTTP trop volumineuse : plus de 1048576 octets") << c.name;
    if (c.route.contains("endless")) {
      // The client hung up at the cap: the server could write little beyond it.
      auto written = server_->endless_written(path);
      ASSERT_TRUE(written) << c.name << ": the server never stopped writing";
      // A loose bound, 32 MiB for a 1 MiB cap, since bytes still sitting in buffers count as
      // written.
      EXPECT_LT(*written, 32u * cap) << c.name;
    }
  }
}

TEST_F(CloudClientPeer, PlainHttpIsRefusedBeforeAnyRequest) {
  auto c = client();
  auto url = util::parse_url(server_->http_url("/plain"));
  auto r = c.client.send(HttpRequest{"GET", *url, {}, ""});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpCloudErrorKind::Request);
  // rfind from position 0 is a prefix test; the rest of the message is left open.
  EXPECT_EQ(r.error().display().rfind("erreur requete HTTP : ", 0), 0u);
  EXPECT_EQ(server_->total_requests(), 0);
}

TEST_F(CloudClientPeer, ServerOutsideTheTrustStoreIsRefused) {
  pm_test::TempDir other_dir("pm-cloud-other-");
  auto other = pm_test::make_test_ca(other_dir.path());
  ASSERT_TRUE(other.ok());
  ::setenv("SSL_CERT_FILE", other->ca_cert.c_str(), 1);
  // Created after SSL_CERT_FILE was replaced, so the client trusts the other CA while the server
  // keeps its first certificate.
  auto c = client();
  auto r = c.client.send(HttpRequest{"GET", *c.build_cloud_url("/api/x"), {}, ""});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpCloudErrorKind::Request);
  EXPECT_EQ(server_->total_requests(), 0);
}

}  // namespace
