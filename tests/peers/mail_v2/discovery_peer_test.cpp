// Server discovery against a local HTTPS stub with a throwaway CA: every
// request of the pipeline (DNS over HTTPS, the domain's documents, the ISP
// database) is routed to 127.0.0.1, and the stub's counters prove what was asked.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "mail_v2/discovery/pipeline.hpp"
#include "mail_v2/discovery/sources.hpp"
#include "support/http_test_server.hpp"
#include "support/ipc_host.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "util/base64.hpp"

namespace ad = mail_v2::autodiscover;
using TS = ad::TransportSecurity;

namespace {

// Checks where mail server settings come from and in which order: a built-in preset, MX records,
// SRV records, the domain's autoconfig documents, the ISP database, and last a guess. The fixture
// points all of these at one HTTPS stub that answers 404 by default, so a test switches on a
// source by routing its path before it calls discover(). The stub's counters then show which steps
// ran. reset() clears the counters but leaves the routes, so later phases of a test build on
// earlier ones. The last two tests go through the separate IPC host process instead.
const std::string kDomain = "corp.localhost";

// Status here is the DNS response code inside the JSON, apart from the HTTP status given to
// answer(). doh("", 3) gives {"Status":3,"Answer":[]}, a name that does not exist.
std::string doh(const std::string& answers, int status = 0) {
  return R"({"Status":)" + std::to_string(status) + R"(,"Answer":[)" + answers + "]}";
}
// Type 15 is MX and 33 is SRV. The data is inserted unescaped, so it must hold no quote or
// backslash; several records are joined with commas by the caller.
std::string ans(int type, const std::string& data) {
  return R"({"type":)" + std::to_string(type) + R"(,"data":")" + data + R"("})";
}

// The IMAP host is the part that varies, so a test can tell from the result which document was
// used. The display name goes in as raw bytes, which the Latin-1 case relies on.
std::string autoconfig_doc(const std::string& imap_host, const std::string& display = "Corp") {
  return "<clientConfig><emailProvider id=\"x\"><displayName>" + display +
         "</displayName><incomingServer type=\"imap\"><hostname>" + imap_host +
         "</hostname><port>993</port><socketType>SSL</socketType></incomingServer><outgoingServer type=\"smtp\">"
         "<hostname>smtp.corp.localhost</hostname><port>465</port><socketType>SSL</socketType></outgoingServer>"
         "</emailProvider></clientConfig>";
}

// Asked at the domain itself, before the path below at autoconfig.<domain>. Routes and counters go
// by path and not by host, so the two differ here by path alone.
const std::string kWellKnown = "/.well-known/autoconfig/mail/config-v1.1.xml";
const std::string kAutoconfigSub = "/mail/config-v1.1.xml";

class DiscoveryPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    pm_test::CertOptions opts;
    // Every host name reached over TLS has to be in the certificate, the redirect hops included,
    // or the connection would fail before the rule under test applies.
    opts.dns_names = {"localhost", kDomain, "autoconfig." + kDomain, "hop1.localhost", "hop2.localhost",
                      "hop3.localhost"};
    opts.ip_addresses = {"127.0.0.1", "127.0.0.2"};
    auto srv = pm_test::start_trusted_https_server(dir_.path(), opts);
    ASSERT_TRUE(srv.ok()) << srv.error();
    server_ = std::move(srv->server);
    const std::string port = std::to_string(server_->https_port());
    endpoints_.doh_first = server_->https_url("/dns-query");
    // Its own path and its own loopback address keep the second resolver apart from the first in
    // the counters.
    endpoints_.doh_second = server_->https_url("/resolve", "127.0.0.2");
    endpoints_.ispdb_base = server_->https_url("/v1.1/");
    // Every other HTTPS request on the default port (the domain's own hosts,
    // redirect targets) goes to the stub too.
    endpoints_.connect_to = {":443:127.0.0.1:" + port};
    // The catch-all: a source that a test does not route counts as absent, and a route for an
    // exact path wins over it.
    server_->route({{"path", "*"}, {"status", 404}});
  }

  // Routing the same path again replaces the earlier answer.
  void answer(const std::string& path, const std::string& body, int status = 200,
              const std::string& type = "application/json") {
    server_->route({{"path", path}, {"status", status}, {"type", type}, {"body", body}});
  }
  // Builds the key under which the stub knows a DNS question, query included:
  // dns("corp.localhost", "MX") is "/dns-query?name=corp.localhost&type=MX", and with first =
  // false it starts with "/resolve". The parameter order must match what the client sends.
  static std::string dns(const std::string& name, const std::string& type, bool first = true) {
    return std::string(first ? "/dns-query" : "/resolve") + "?name=" + name + "&type=" + type;
  }
  // ASSERT needs a void function, so a failure is recorded with EXPECT and an empty configuration
  // is returned for the caller to compare.
  ad::ResolvedMailConfig discover(const std::string& address) {
    auto r = ad::discover_for_email_async(address, endpoints_);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : ad::ResolvedMailConfig{};
  }

  pm_test::TempDir dir_{"pm-discovery-"};
  std::unique_ptr<pm_test::HttpTestServer> server_;
  ad::DiscoveryEndpoints endpoints_;
};

TEST_F(DiscoveryPeer, PresetDomainMakesNoRequest) {
  // The spaces and capitals show that the address is normalised before the preset lookup.
  auto r = discover(" Ann@GMX.ch ");
  EXPECT_EQ(r.detection_source, ad::DetectionSource::Preset);
  EXPECT_EQ(r.provider_id, "gmx");
  EXPECT_EQ(server_->total_requests(), 0);
  EXPECT_EQ(ad::discover_for_email_async("a b@corp.ch", endpoints_).error().kind,
            ad::AutodiscoverError::Kind::InvalidEmail);
  EXPECT_EQ(server_->total_requests(), 0);
}

TEST_F(DiscoveryPeer, KnownExchangerAtAWorsePreferenceGivesMx) {
  // The preferred exchanger, at 10, is unknown; the known one at 20 still decides the provider.
  answer(dns(kDomain, "MX"), doh(ans(15, "10 mx.unknown.localhost.") + "," + ans(15, "20 aspmx.l.google.com.")));
  auto r = discover("ann@" + kDomain);
  EXPECT_EQ(r.detection_source, ad::DetectionSource::Mx);
  EXPECT_EQ(r.provider_id, "gmail");
  EXPECT_EQ(r.display_name, "Google Workspace");
  auto st = server_->stats();
  EXPECT_EQ(st["headers"][dns(kDomain, "MX")]["accept"], "application/dns-json");
  EXPECT_EQ(st["headers"][dns(kDomain, "MX")]["user-agent"], "PellmoraMail/2.0.1");
  // The match ends the search: no second resolver, no SRV question, no document.
  EXPECT_EQ(server_->total_requests(), 1);
}

TEST_F(DiscoveryPeer, FirstResolverAnswerIsFinalWhateverItsStatus) {
  // HTTP 200 with DNS status 3 is still an answer. The second resolver is set up to name a known
  // exchanger, so asking it would change the result from the guess to MX.
  answer(dns(kDomain, "MX"), doh("", 3));
  answer(dns(kDomain, "MX", false), doh(ans(15, "10 aspmx.l.google.com.")));
  EXPECT_EQ(discover("a@" + kDomain).detection_source, ad::DetectionSource::Heuristic);
  EXPECT_EQ(server_->count(dns(kDomain, "MX", false)), 0);
}

TEST_F(DiscoveryPeer, FailingFirstResolverSendsTheQuestionToTheSecond) {
  const std::string second = doh(ans(15, "10 aspmx.l.google.com."));
  auto client = ad::DiscoveryClient::build(endpoints_);
  ASSERT_TRUE(client);
  // 500, 65,537 bytes, unreachable: the second answers each time.
  answer(dns(kDomain, "MX", false), second);
  answer(dns(kDomain, "MX"), "{}", 500);
  EXPECT_EQ(ad::query_doh_json(*client, kDomain, "MX"), second);
  answer(dns(kDomain, "MX"), std::string(65'537, ' '));
  EXPECT_EQ(ad::query_doh_json(*client, kDomain, "MX"), second);
  // The limit is inclusive: 65,536 bytes pass. They are only spaces, so the body is returned here
  // without being parsed as JSON.
  answer(dns(kDomain, "MX"), std::string(65'536, ' '));
  EXPECT_EQ(ad::query_doh_json(*client, kDomain, "MX").value_or("").size(), 65'536u);
  // Two, for the 500 and the oversized body; the third question was settled by the first resolver.
  EXPECT_EQ(server_->count(dns(kDomain, "MX", false)), 2);

  ad::DiscoveryEndpoints unreachable = endpoints_;
  // connect_to redirects port 443 only, so port 1 is really tried and refuses the connection.
  unreachable.doh_first = "https://127.0.0.1:1/dns-query";
  auto c2 = ad::DiscoveryClient::build(unreachable);
  ASSERT_TRUE(c2);
  EXPECT_EQ(ad::query_doh_json(*c2, kDomain, "MX"), second);
  ad::DiscoveryEndpoints neither = unreachable;
  neither.doh_second = "https://127.0.0.1:1/resolve";
  auto c3 = ad::DiscoveryClient::build(neither);
  EXPECT_EQ(ad::query_doh_json(*c3, kDomain, "MX"), std::nullopt);
}

TEST_F(DiscoveryPeer, SrvRecords) {
  // The data reads priority, weight, port, target. The first two records have the best priority,
  // 0, but are dropped: one has port 0, the other the target ".", which means no service. The
  // remaining two tie at priority 5, and weight 9 beats weight 1, giving heavy.localhost on 9993.
  answer(dns("_imaps._tcp." + kDomain, "SRV"),
         doh(ans(33, "0 0 0 bad.localhost.") + "," + ans(33, "0 0 993 .") + "," + ans(33, "5 1 993 light.localhost.") +
             "," + ans(33, "5 9 9993 heavy.localhost.")));
  answer(dns("_submission._tcp." + kDomain, "SRV"), doh(ans(33, "0 0 587 smtp.localhost.")));
  auto r = discover("a@" + kDomain);
  EXPECT_EQ(r.detection_source, ad::DetectionSource::Srv);
  EXPECT_EQ(r.provider_id, "srv");
  EXPECT_EQ(r.imap_host, "heavy.localhost");
  EXPECT_EQ(r.imap_port, 9993);
  // Implicit TLS goes with the _imaps answer even on the unusual port 9993.
  EXPECT_EQ(r.imap_security, TS::ImplicitTls);
  EXPECT_EQ(r.smtp_host, "smtp.localhost");
  EXPECT_EQ(r.smtp_security, TS::StartTls);
  EXPECT_EQ(r.help_fr, "Serveur mail detecte automatiquement (RFC 6186 SRV).");
  // _submissions was asked at both resolvers before _submission.
  EXPECT_EQ(server_->count(dns("_submissions._tcp." + kDomain, "SRV")), 1);
  EXPECT_EQ(server_->count(dns("_submissions._tcp." + kDomain, "SRV", false)), 1);

  // IMAP alone: SRV gives nothing and the documents are asked.
  server_->route({{"path", dns("_submission._tcp." + kDomain, "SRV")}, {"status", 404}});
  server_->reset();
  EXPECT_EQ(discover("a@" + kDomain).detection_source, ad::DetectionSource::Heuristic);
  EXPECT_EQ(server_->count(kWellKnown), 1);
  EXPECT_EQ(server_->count(kAutoconfigSub), 1);
  EXPECT_EQ(server_->count("/v1.1/" + kDomain), 1);
  // MX at both resolvers 2, _imaps 1, _submissions 2, _submission 2, then the two documents and
  // the ISP database 3.
  EXPECT_EQ(server_->total_requests(), 10);  // _imaps was answered by the first resolver
}

TEST_F(DiscoveryPeer, AutoconfigDocuments) {
  // 404 at the domain, a document at autoconfig.<domain>.
  answer(kAutoconfigSub, autoconfig_doc("imap.corp.localhost"), 200, "text/xml");
  auto r = discover("a@" + kDomain);
  EXPECT_EQ(r.detection_source, ad::DetectionSource::Autoconfig);
  EXPECT_EQ(r.imap_host, "imap.corp.localhost");
  EXPECT_EQ(server_->count(kWellKnown), 1);

  // Exactly 131,072 bytes are read; one more is refused and the next URL asked.
  std::string doc = autoconfig_doc("imap1.corp.localhost");
  // Trailing spaces keep the XML valid while bringing it to the exact size.
  doc += std::string(131'072 - doc.size(), ' ');
  answer(kWellKnown, doc, 200, "text/xml");
  EXPECT_EQ(discover("a@" + kDomain).imap_host, "imap1.corp.localhost");
  answer(kWellKnown, doc + " ", 200, "text/xml");
  // The document routed at the start of the test is still there, so falling through to it shows
  // that the first one was refused. The DOCTYPE case below uses the same sign.
  EXPECT_EQ(discover("a@" + kDomain).imap_host, "imap.corp.localhost");

  // A DOCTYPE in lower case refuses the document.
  answer(kWellKnown, "<!doctype x>" + autoconfig_doc("imap1.corp.localhost"), 200, "text/xml");
  EXPECT_EQ(discover("a@" + kDomain).imap_host, "imap.corp.localhost");

  // A Latin-1 body is decoded by its charset.
  const std::string latin1 = autoconfig_doc("imap1.corp.localhost", "Soci\xe9t\xe9");
  // Sent as base64 because a lone 0xE9 byte is not valid UTF-8 and cannot travel in a JSON string.
  server_->route({{"path", kWellKnown},
                  {"type", "text/xml; charset=ISO-8859-1"},
                  {"body_b64", util::base64_encode(latin1)}});
  EXPECT_EQ(discover("a@" + kDomain).display_name, "Société");
}

TEST_F(DiscoveryPeer, RedirectsHttpsOnlyAtMostTwo) {
  // The next URL in line has a document of its own, so a refused redirect shows up as this host
  // name rather than as a failure.
  answer(kAutoconfigSub, autoconfig_doc("fallback.corp.localhost"), 200, "text/xml");
  answer("/doc", autoconfig_doc("redirected.corp.localhost"), 200, "text/xml");
  auto redirect = [&](const std::string& path, const std::string& to) {
    server_->route({{"path", path}, {"status", 302}, {"headers", util::Json::array({util::Json::array({"Location", to})})}});
  };
  // Two redirects, to /hop1 and then to /doc: the most that is followed.
  redirect(kWellKnown, "https://hop1.localhost/hop1");
  redirect("/hop1", "https://hop2.localhost/doc");
  EXPECT_EQ(discover("a@" + kDomain).imap_host, "redirected.corp.localhost");

  // Now three are needed: /hop1, /hop2, /doc. The third is not followed.
  redirect("/hop1", "https://hop2.localhost/hop2");
  redirect("/hop2", "https://hop3.localhost/doc");
  // /doc was fetched in the first phase, so the counters must be cleared for the zero below to
  // mean anything.
  server_->reset();
  EXPECT_EQ(discover("a@" + kDomain).imap_host, "fallback.corp.localhost");
  EXPECT_EQ(server_->count("/doc"), 0);

  // One redirect only, but to plain HTTP. The target is the stub's own HTTP port, so a request
  // that was made would be counted.
  redirect(kWellKnown, server_->http_url("/doc"));
  server_->reset();
  EXPECT_EQ(discover("a@" + kDomain).imap_host, "fallback.corp.localhost");
  EXPECT_EQ(server_->count("/doc"), 0);
}

TEST_F(DiscoveryPeer, IspDatabaseKeepsTheAutoconfigId) {
  answer("/v1.1/" + kDomain, autoconfig_doc("imap.isp.localhost"), 200, "text/xml");
  auto r = discover("a@" + kDomain);
  EXPECT_EQ(r.detection_source, ad::DetectionSource::Ispdb);
  // The database serves the same document format, so the id is that of autoconfig; only
  // detection_source tells the two apart.
  EXPECT_EQ(r.provider_id, "autoconfig");
  EXPECT_EQ(r.imap_host, "imap.isp.localhost");
}

TEST_F(DiscoveryPeer, HostileBodyIsCutShort) {
  // 200 MB offered: the transfer stops at four times the text limit (what the
  // kernel's buffers took before the client hung up counts as written too).
  server_->route({{"path", kWellKnown}, {"type", "text/xml"}, {"size", 200'000'000}});
  EXPECT_EQ(discover("a@" + kDomain).detection_source, ad::DetectionSource::Heuristic);
  util::Json written;
  // The number of bytes written may appear only after the client has hung up, so it is polled for
  // up to 100 times 50 ms, about five seconds.
  for (int i = 0; i < 100 && written.is_null(); ++i) {
    written = server_->stats()["written"][kWellKnown];
    if (written.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(written.is_number());
  // A tenth of what was offered, which leaves ample room for buffered bytes.
  EXPECT_LT(written.get<long>(), 20'000'000);
}

// The command through the IPC host: reply keys in order on the wire, the
// validation error, and the host's endpoint option.
TEST_F(DiscoveryPeer, CommandThroughTheIpcHost) {
  pm_test::TempDir data{"pm-discovery-host-"};
  const std::string file = data.path() + "/endpoints.json";
  // The host is another process, so the stub's addresses reach it through a JSON file.
  util::Json spec = {{"doh_first", endpoints_.doh_first},
                     {"doh_second", endpoints_.doh_second},
                     {"ispdb_base", endpoints_.ispdb_base},
                     {"discovery_connect_to", endpoints_.connect_to}};
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // host starts.
  std::ofstream(file) << spec.dump();
  answer(dns(kDomain, "MX"), doh(ans(15, "10 mx1.vtxmail.ch.")));
  // Set before the host is started, since a child process inherits its environment at that point.
  // Google is left without a client id and Microsoft gets one, which gives the two opposite
  // readiness flags below.
  pm_test::ScopedEnv ids({{"PELLMORA_MAIL_GOOGLE_CLIENT_ID", std::nullopt},
                          {"PELLMORA_MAIL_MICROSOFT_CLIENT_ID", std::string("mid")}});
  pm_test::IpcHostSession host(data.path() + "/data", {"--test-endpoints", file});
  auto v = host.value("mail_autodiscover", {{"email", " Ann@Corp.LOCALHOST "}});
  // Compared as text, so the order of the keys counts too. oauth_ready is false although Microsoft
  // is ready, because this provider signs in with a password.
  EXPECT_EQ(v.dump(),
            R"({"email":"ann@corp.localhost","provider_id":"vtx","display_name":"VTX","auth_mode":"password",)"
            R"("imap_host":"mail.vtx.ch","imap_port":993,"imap_security":"implicit_tls","smtp_host":"smtp.vtx.ch",)"
            R"("smtp_port":465,"smtp_security":"implicit_tls","from_preset":false,"detected":true,)"
            R"("detection_source":"mx","google_oauth_ready":false,"microsoft_oauth_ready":true,"oauth_ready":false,)"
            R"("app_password_recommended":false,"help_link_label_fr":null,)"
            R"("help_fr":"Connexion chiffree VTX Suisse configuree automatiquement."})");
  auto outlook = host.value("mail_autodiscover", {{"email", "a@hotmail.com"}});
  EXPECT_EQ(outlook["auth_mode"], "oauth2_microsoft");
  EXPECT_EQ(outlook["oauth_ready"], true);
  // Without a Google client id OAuth cannot be used, so the reply recommends an application
  // password and labels the help link for it.
  auto gmail = host.value("mail_autodiscover", {{"email", "a@gmail.com"}});
  EXPECT_EQ(gmail["oauth_ready"], false);
  EXPECT_EQ(gmail["app_password_recommended"], true);
  EXPECT_EQ(gmail["help_link_label_fr"], "Creer un mot de passe d'application Google");
  server_->reset();
  auto e = host.error("mail_autodiscover", {{"email", "a@localhost"}});
  EXPECT_EQ(e.dump(), R"({"code":"VALIDATION","message_fr":"Adresse e-mail invalide.","retryable":false})");
  EXPECT_EQ(server_->total_requests(), 0);
  EXPECT_EQ(host.finish(), 0);
}

// With loopback only and the public endpoints, nothing can be reached: a
// preset domain still answers "preset" and any other the guess.
TEST(DiscoveryOffline, IpcHostWithoutNetwork) {
  // Creating a user and network namespace may be forbidden on the machine, so it is tried first
  // with a harmless command.
  auto probe = pm_test::run_process({"/usr/bin/unshare", "-rn", "true"});
  if (!probe.ok() || probe->exit_code != 0) GTEST_SKIP() << "no network namespace here";
  pm_test::TempDir data{"pm-discovery-offline-"};
  // The last argument is a prefix for the host's command line. The final "sh" becomes $0 of the
  // script, so "$@" is the host command itself, and exec puts the host in the shell's place.
  pm_test::IpcHostSession host(data.path(), {},
                               {"/usr/bin/unshare", "-rn", "sh", "-c", "ip link set lo up 2>/dev/null; exec \"$@\"", "sh"});
  auto preset = host.value("mail_autodiscover", {{"email", "a@bluewin.ch"}});
  EXPECT_EQ(preset["detection_source"], "preset");
  auto guess = host.value("mail_autodiscover", {{"email", "a@corp.localhost"}});
  EXPECT_EQ(guess["detection_source"], "heuristic");
  EXPECT_EQ(guess["provider_id"], "imap");
  // The guess puts "mail." in front of the domain, and detected stays false because no source
  // confirmed it.
  EXPECT_EQ(guess["imap_host"], "mail.corp.localhost");
  EXPECT_EQ(guess["detected"], false);
  EXPECT_EQ(guess["help_link_label_fr"], nullptr);
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
