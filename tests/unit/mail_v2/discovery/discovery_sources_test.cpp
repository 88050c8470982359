/*
 * Checks the ways an address becomes server settings: a known domain, MX hosts, DNS answers in
 * JSON, an autoconfig XML document, and a last guess built from the domain. Small helpers build
 * the JSON and XML replies, so a case can spoil one part of an otherwise valid reply. The DNS
 * parsers answer bad input with an empty list, while the XML parser returns an error whose kind
 * and detail are both compared. The last test covers the charset helpers that turn the bytes of a
 * reply into UTF-8.
 */
#include "mail_v2/discovery/sources.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail_v2/discovery/presets.hpp"
#include "util/charset.hpp"

namespace ad = mail_v2::autodiscover;
using TS = ad::TransportSecurity;
using Kind = ad::AutodiscoverError::Kind;

namespace {

// The status is pasted without quotes and so becomes a JSON number; cases that need a missing,
// textual or repeated status write their JSON by hand.
std::string doh(const std::string& answers, const std::string& status = "0") {
  return R"({"Status":)" + status + R"(,"TC":false,"Question":[{"name":"x","type":15}],"Answer":[)" + answers + "]}";
}
// Data is pasted without escaping. A tab therefore has to arrive as a backslash and a "t" for the
// JSON parser to decode, and a quote would end the string early.
std::string ans(int type, const std::string& data) {
  return R"({"name":"x.","type":)" + std::to_string(type) + R"(,"TTL":300,"data":")" + data + R"("})";
}

TEST(DiscoverForEmail, PresetOrWhyNot) {
  auto r = ad::discover_for_email("  Bob@GMAIL.com ");
  ASSERT_TRUE(r);
  // The address is trimmed and lowered before the lookup, and the result carries that normalised
  // form.
  EXPECT_EQ(r->email, "bob@gmail.com");
  EXPECT_EQ(r->provider_id, "gmail");
  EXPECT_TRUE(r->from_preset);
  EXPECT_EQ(r->detection_source, ad::DetectionSource::Preset);
  auto none = ad::discover_for_email("a@gmail.com.");  // the final dot stays: no preset
  ASSERT_FALSE(none);
  // The detail holds the domain exactly as it was looked up, so the unmatched final dot is visible
  // in the error.
  EXPECT_EQ(none.error(), (ad::AutodiscoverError{Kind::NoPreset, "gmail.com."}));
  EXPECT_EQ(ad::discover_for_email("a@@b.ch").error().kind, Kind::InvalidEmail);
}

TEST(ResolveFromMxHosts, FirstMappedHostWins) {
  // Hosts are tried in the order given, which is the order parse_doh_mx_records produces. The
  // unknown first host is passed over, the second maps to gmail, and the vtx host no longer
  // matters.
  auto r = ad::resolve_from_mx_hosts(" Ann@Corp.CH ", {"mx.unknown.ch", "aspmx.l.google.com", "mx1.vtx.ch"});
  // Two layers need testing: the outer one fails for an invalid address, the inner one is empty
  // when no host maps to a provider.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->provider_id, "gmail");
  EXPECT_EQ((*r)->display_name, "Google Workspace");
  EXPECT_EQ((*r)->email, "ann@corp.ch");
  EXPECT_EQ((*r)->domain, "corp.ch");
  EXPECT_EQ((*r)->imap_host, "imap.gmail.com");
  // The settings come from the gmail row, yet the flag stays false because the address's own
  // domain is not in the table.
  EXPECT_FALSE((*r)->from_preset);
  EXPECT_EQ((*r)->detection_source, ad::DetectionSource::Mx);
  auto none = ad::resolve_from_mx_hosts("a@corp.ch", {"mx.unknown.ch"});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(ad::resolve_from_mx_hosts("bad", {}));
}

TEST(ParseDohMx, Cases) {
  using V = std::vector<std::string>;
  // Preferences 20, 10, 20 sort to z first, then a before b by name. Lowering the case and
  // dropping the final dot have to come before duplicates are compared, or "MX.Example.CH." and
  // "mx.example.ch" would both stay.
  const struct {
    std::string name;
    // Numbers are range-checked, not cut to 16 bits: 65551 is 65536 + 15, so truncation would turn
    // that record type into an MX answer. Preference 65536 is one above the largest allowed.
    std::string body;
    // An empty list stands for a failed status, a malformed reply and a lack of usable records
    // alike, so the caller cannot tell these apart.
    V expected;
  } cases[] = {
      {"ordered by preference then name",
       doh(ans(15, "20 b.example.ch.") + "," + ans(15, "10 z.example.ch.") + "," + ans(15, "20 a.example.ch.")),
       {"z.example.ch", "a.example.ch", "b.example.ch"}},
      {"duplicates keep the first place",
       doh(ans(15, "5 MX.Example.CH.") + "," + ans(15, "1 mx.example.ch") + "," + ans(15, "9 other.ch")),
       {"mx.example.ch", "other.ch"}},
      {"plus sign, tabs and extra pieces",
       doh(ans(15, "+7\\t mx.example.ch. extra")), {"mx.example.ch"}},
      {"other types, bad preference, bad host skipped",
       doh(ans(5, "10 cname.example.ch.") + "," + ans(15, "-1 a.ch") + "," + ans(15, "65536 a.ch") + "," +
           ans(15, "10") + "," + ans(15, "10 under_score.ch") + "," + ans(15, "10 .") + "," + ans(15, "3 ok.ch")),
       {"ok.ch"}},
      {"status 3", doh(ans(15, "10 a.ch"), "3"), {}},
      {"no status", R"({"Answer":[{"type":15,"data":"10 a.ch"}]})", {}},
      {"status as text", R"({"Status":"0","Answer":[{"type":15,"data":"10 a.ch"}]})", {}},
      {"no answer", R"({"Status":0})", {}},
      {"answer null", R"({"Status":0,"Answer":null})", {}},
      {"wrong type of data", R"({"Status":0,"Answer":[{"type":15,"data":10}]})", {}},
      {"type over 16 bits", R"({"Status":0,"Answer":[{"type":65551,"data":"10 a.ch"}]})", {}},
      {"repeated key", R"({"Status":0,"Status":0,"Answer":[{"type":15,"data":"10 a.ch"}]})", {}},
      {"not JSON", "<html>", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ad::parse_doh_mx_records(c.body), c.expected) << c.name;
}

TEST(ParseDohSrv, Cases) {
  using V = std::vector<std::pair<std::string, std::uint16_t>>;
  // Data reads priority, weight, port, target. Priority 0 puts b first; within priority 10, weight
  // 60 puts a ahead, and c and d, both of weight 5, keep their order in the answer, so the sort
  // must preserve ties. Weight gives a fixed order here, not a random draw.
  const struct {
    std::string name;
    std::string body;
    // A target that is only a dot and a port of 0 both give no usable endpoint; 70000 is skipped
    // because it does not fit in 16 bits.
    V expected;
  } cases[] = {
      {"priority, then heaviest weight, then answer order",
       doh(ans(33, "10 5 993 c.ch.") + "," + ans(33, "0 1 993 b.ch.") + "," + ans(33, "10 60 993 a.ch.") + "," +
           ans(33, "10 5 994 d.ch.")),
       {{"b.ch", 993}, {"a.ch", 993}, {"c.ch", 993}, {"d.ch", 994}}},
      {"target dot and port 0 skipped", doh(ans(33, "0 0 0 a.ch.") + "," + ans(33, "0 0 993 .")), {}},
      {"too few pieces or bad numbers",
       doh(ans(33, "0 0 993") + "," + ans(33, "0 x 993 a.ch") + "," + ans(33, "0 0 70000 a.ch") + "," +
           ans(33, "1 0 465 Mail.Example.CH..")),
       {{"mail.example.ch", 465}}},
      {"MX answers ignored", doh(ans(15, "10 a.ch")), {}},
      {"status 2", doh(ans(33, "0 0 993 a.ch"), "2"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ad::parse_doh_srv_records(c.body), c.expected) << c.name;
}

TEST(AutoconfigUrls, Builders) {
  // The order is part of the result: the address on the domain itself comes before the autoconfig
  // sub-domain.
  EXPECT_EQ(*ad::autoconfig_urls_for_domain("Corp.CH"),
            (std::vector<std::string>{"https://corp.ch/.well-known/autoconfig/mail/config-v1.1.xml",
                                      "https://autoconfig.corp.ch/mail/config-v1.1.xml"}));
  // The domain is appended directly to the base, so the base has to end with a slash.
  EXPECT_EQ(*ad::ispdb_url_for_domain("corp.ch.", "https://db.localhost/v1.1/"), "https://db.localhost/v1.1/corp.ch.");
  EXPECT_EQ(ad::autoconfig_urls_for_domain("bad domain").error().kind, Kind::InvalidEmail);
  // A numeric address is no domain; it is reported with the same kind as a malformed email.
  EXPECT_EQ(ad::ispdb_url_for_domain("1.2.3.4", "https://x/v1.1/").error().kind, Kind::InvalidEmail);
}

// Writes the type in double quotes and pastes values without escaping; the single-quoted form is
// spelled out where it is tested.
std::string server(const std::string& element, const std::string& type, const std::string& host,
                   const std::string& port, const std::string& socket, const std::string& auth = "password-cleartext") {
  return "<" + element + " type=\"" + type + "\"><hostname>" + host + "</hostname><port>" + port +
         "</port><socketType>" + socket + "</socketType><authentication>" + auth + "</authentication><username>"
         "%EMAILADDRESS%</username></" + element + ">";
}

// The display argument is a whole element, not its text, so a case can change or leave out the
// element itself.
std::string doc(const std::string& servers, const std::string& display = "<displayName>Corp Mail</displayName>") {
  return "<?xml version=\"1.0\"?>\n<clientConfig version=\"1.1\"><emailProvider id=\"corp.ch\">"
         "<domain>corp.ch</domain>" + display + servers + "</emailProvider></clientConfig>";
}

TEST(ParseAutoconfigXml, Cases) {
  const std::string imap = server("incomingServer", "imap", "IMAP.Corp.CH", "993", "SSL");
  const std::string smtp = server("outgoingServer", "smtp", "smtp.corp.ch", "587", "STARTTLS");
  const std::string good = doc(imap + smtp);
  auto r = ad::parse_mozilla_autoconfig_xml(" Ann@Corp.CH ", good);
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(r->email, "ann@corp.ch");
  EXPECT_EQ(r->domain, "corp.ch");
  // A fixed id marks the source; the id attribute of emailProvider in the document is not used for
  // it.
  EXPECT_EQ(r->provider_id, "autoconfig");
  EXPECT_EQ(r->display_name, "Corp Mail");
  EXPECT_EQ(r->imap_host, "imap.corp.ch");
  EXPECT_EQ(r->imap_port, 993);
  EXPECT_EQ(r->imap_security, TS::ImplicitTls);
  EXPECT_EQ(r->smtp_port, 587);
  EXPECT_EQ(r->smtp_security, TS::StartTls);
  EXPECT_EQ(r->auth_mode, ad::AuthMode::password());
  EXPECT_EQ(r->help_fr, "Serveur mail detecte automatiquement pour votre domaine.");
  EXPECT_EQ(r->detection_source, ad::DetectionSource::Autoconfig);

  using E = ad::AutodiscoverError;
  // For a missing server the detail names the element and type, for a bad value the side and
  // field, as in "imap.port". The entity stands after the closing root tag and is still refused,
  // so the check cannot stop at the start of the document. The %EMAILDOMAIN% placeholder is not
  // expanded and fails as a host name.
  const struct {
    std::string name;
    std::string document;
    E expected;
  } failures[] = {
      {"doctype in lower case", "<!doctype x>" + good, E{Kind::UnsafeXml, ""}},
      {"entity", doc(imap + smtp) + "<!ENTITY a \"b\">", E{Kind::UnsafeXml, ""}},
      {"no imap server", doc(server("incomingServer", "pop3", "pop.corp.ch", "995", "SSL") + smtp),
       E{Kind::MissingField, "incomingServer:imap"}},
      {"no smtp server", doc(imap), E{Kind::MissingField, "outgoingServer:smtp"}},
      {"bad host", doc(server("incomingServer", "imap", "%EMAILDOMAIN%", "993", "SSL") + smtp),
       E{Kind::MissingField, "imap.hostname"}},
      {"port 0", doc(server("incomingServer", "imap", "a.ch", "0", "SSL") + smtp), E{Kind::MissingField, "imap.port"}},
      {"port too big", doc(imap + server("outgoingServer", "smtp", "a.ch", "65536", "SSL")),
       E{Kind::MissingField, "smtp.port"}},
      {"plain", doc(server("incomingServer", "imap", "a.ch", "143", "plain") + smtp),
       E{Kind::UnsupportedSocketType, ""}},
      {"no socket type", doc("<incomingServer type=\"imap\"><hostname>a.ch</hostname><port>1</port></incomingServer>" + smtp),
       E{Kind::MissingField, "imap.socketType"}},
      {"invalid address", good, E{Kind::InvalidEmail, ""}},
  };
  for (const auto& c : failures) {
    // The case name selects the address, so renaming "invalid address" would silently test a valid
    // one.
    auto f = ad::parse_mozilla_autoconfig_xml(c.name == "invalid address" ? "nobody" : "a@corp.ch", c.document);
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error(), c.expected) << c.name << ": " << f.error().detail;
  }

  // pop3 first, then imap; single quotes; empty display name gives the domain.
  auto second = ad::parse_mozilla_autoconfig_xml(
      "a@corp.ch", doc(server("incomingServer", "pop3", "pop.corp.ch", "995", "SSL") +
                           "<incomingServer type='imap'><hostname>imap2.corp.ch</hostname><port>+143</port>"
                           "<socketType> ssl </socketType></incomingServer>" + smtp,
                       "<displayName></displayName>"));
  ASSERT_TRUE(second) << second.error().detail;
  EXPECT_EQ(second->imap_host, "imap2.corp.ch");
  // A leading plus sign is accepted in a port.
  EXPECT_EQ(second->imap_port, 143);
  // Security follows socketType and not the port: 143 stays with implicit TLS because the document
  // says ssl.
  EXPECT_EQ(second->imap_security, TS::ImplicitTls);
  EXPECT_EQ(second->display_name, "corp.ch");

  // OAuth2: Google only for an IMAP host ending with Google's consumer domain.
  const struct {
    // The document says only OAuth2 and names no provider, so the parser has to derive it from the
    // IMAP host.
    std::string host;
    ad::AuthMode mode;
  } oauth[] = {{"imap.gmail.com", ad::AuthMode::oauth2(ad::OAuthProvider::Google)},
               {"imap.notgmail.com", ad::AuthMode::oauth2(ad::OAuthProvider::Google)},
               {"imap.googlemail.com", ad::AuthMode::oauth2(ad::OAuthProvider::Microsoft)},
               {"outlook.office365.com", ad::AuthMode::oauth2(ad::OAuthProvider::Microsoft)}};
  for (const auto& c : oauth) {
    auto o = ad::parse_mozilla_autoconfig_xml(
        "a@corp.ch", doc(server("incomingServer", "imap", c.host, "993", "SSL", "OAuth2") + smtp));
    ASSERT_TRUE(o) << c.host;
    EXPECT_EQ(o->auth_mode, c.mode) << c.host;
  }
}

TEST(ExtractBlocks, TextScan) {
  // The scan passes over a block of the right name but the wrong type and goes on to the next.
  EXPECT_EQ(ad::extract_server_block("<a type=\"x\">1</a><a type=\"y\">2</a>", "a", "y"), "2");
  EXPECT_EQ(ad::extract_server_block("<a type=\"X\">1</a>", "a", "x"), std::nullopt);
  EXPECT_EQ(ad::extract_server_block("<a type=\"x\"", "a", "x"), std::nullopt);
  EXPECT_EQ(ad::extract_server_block("<a type=\"x\">open", "a", "x"), std::nullopt);
  // The first ">" belongs to "</a>", and no end tag is left after it.
  EXPECT_EQ(ad::extract_server_block("<a type=\"x\"</a>>", "a", "x"), std::nullopt);
  // The first element wins and its text is trimmed.
  EXPECT_EQ(ad::extract_tag_value("<p> 12 </p><p>3</p>", "p"), "12");
  EXPECT_EQ(ad::extract_tag_value("<p></p>", "p"), "");
  // Only a tag without attributes is recognised.
  EXPECT_EQ(ad::extract_tag_value("<p a=\"1\">1</p>", "p"), std::nullopt);
  EXPECT_EQ(ad::extract_tag_value("<p>1", "p"), std::nullopt);
  EXPECT_EQ(*ad::parse_socket_type(" tls "), TS::ImplicitTls);
  EXPECT_EQ(*ad::parse_socket_type("StartTLS"), TS::StartTls);
  // An unencrypted connection is not a socket type, which is what the autoconfig parser reports as
  // UnsupportedSocketType.
  EXPECT_FALSE(ad::parse_socket_type("plain"));
  EXPECT_FALSE(ad::parse_socket_type(""));
}

TEST(Heuristic, GuessNamesTheDomainTwice) {
  auto h = ad::heuristic_config("a@corp.ch", "corp.ch");
  EXPECT_EQ(h.provider_id, "imap");
  EXPECT_EQ(h.display_name, "corp.ch");
  EXPECT_EQ(h.imap_host, "mail.corp.ch");
  EXPECT_EQ(h.smtp_host, "mail.corp.ch");
  EXPECT_EQ(h.imap_port, 993);
  EXPECT_EQ(h.smtp_port, 465);
  EXPECT_EQ(h.help_fr, "Aucun serveur automatique trouve pour corp.ch. Verifiez mail.corp.ch ci-dessous.");
  // A guess does not count as detected, unlike a configuration found through MX.
  EXPECT_FALSE(h.detected());
}

TEST(Charset, ContentTypeAndDecoding) {
  // The charset name keeps its case and loses its quotes, while the parameter name matches in any
  // case.
  EXPECT_EQ(util::charset_of_content_type("text/xml; charset=ISO-8859-1"), "ISO-8859-1");
  EXPECT_EQ(util::charset_of_content_type("text/xml;format=x; Charset=\"utf-8\""), "utf-8");
  EXPECT_EQ(util::charset_of_content_type("text/xml"), std::nullopt);
  EXPECT_EQ(util::decode_to_utf8("Soci\xe9t\xe9", "iso-8859-1"), "Société");
  // The literal is split because a hex escape takes every hex digit that follows, so "\xffb" would
  // be a single escape.
  EXPECT_EQ(util::decode_to_utf8("a\xff" "b", ""), "a\uFFFD" "b");
  // An unknown charset falls back to reading the bytes as UTF-8, where 0xff is never valid and
  // becomes U+FFFD; the text around it survives.
  EXPECT_EQ(util::decode_to_utf8("a\xff" "b", "no-such-charset"), "a\uFFFD" "b");
  EXPECT_EQ(util::decode_to_utf8("\x82\xa0", "SHIFT_JIS"), "\u3042");
  // 0x82 starts a two-byte character, so at the end of the input it yields one replacement
  // character instead of vanishing.
  EXPECT_EQ(util::decode_to_utf8("ok\x82", "SHIFT_JIS"), "ok\uFFFD");
}

}  // namespace
