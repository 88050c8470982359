/*
 * Pins the built-in table of mail providers and the functions that read it: finding a row by id or
 * domain, tracing an MX host to a provider, building a configuration from a row, help links, port
 * fallbacks and recognising login failures. Rows are addressed by position here, so moving a row
 * in the table breaks expectations in several tests at once. The consistency test feeds the
 * table's own domains and MX suffixes back through the lookups, so a new row or rule is checked
 * there too. One test follows the full route from MX host through provider id and row to
 * configuration.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "mail_v2/discovery/presets.hpp"
#include "util/url.hpp"

namespace ad = mail_v2::autodiscover;
using TS = ad::TransportSecurity;

namespace {

// Relies on the lookups returning pointers into PROVIDER_PRESETS itself: the subtraction has no
// meaning for a pointer to a copy. Null becomes -1, so a miss can be compared like an index.
int row_of(const ad::ProviderPreset* p) { return p ? static_cast<int>(p - ad::PROVIDER_PRESETS.data()) : -1; }

TEST(ProviderPresets, TableShape) {
  // The id is not a unique key: "vtx" stands at rows 8 and 9, which differ in display name and
  // domains.
  const std::vector<std::string> ids = {"pellmora", "bluewin", "infomaniak", "hostpoint", "cyon",  "sunrise",
                                        "salt",     "netplus", "vtx",        "vtx",       "gmail", "outlook",
                                        "icloud",   "gmx",     "yahoo",      "proton_bridge"};
  // Runs parallel to ids, so adding a row means extending both lists; index 11, outlook, expects
  // 13 domains.
  const std::vector<std::size_t> domain_counts = {2, 3, 5, 1, 1, 4, 2, 3, 2, 1, 2, 13, 3, 6, 5, 4};
  // Must stop the test on a mismatch, since the loop and the fixed indices below would otherwise
  // read past the end of a shorter table.
  ASSERT_EQ(ad::PROVIDER_PRESETS.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto& p = ad::PROVIDER_PRESETS[i];
    EXPECT_EQ(p.id, ids[i]) << i;
    EXPECT_EQ(p.domains.size(), domain_counts[i]) << p.id;
    // Row 15, the local bridge, is the one exception to port 993.
    EXPECT_EQ(p.imap_port, i == 15 ? 1143 : 993) << p.id;
  }
  const auto& gmail = ad::PROVIDER_PRESETS[10];
  EXPECT_EQ(gmail.auth_mode, ad::AuthMode::oauth2(ad::OAuthProvider::Google));
  EXPECT_EQ(gmail.auth_mode.to_db_str(), "oauth2_google");
  const auto& outlook = ad::PROVIDER_PRESETS[11];
  EXPECT_EQ(outlook.auth_mode.to_db_str(), "oauth2_microsoft");
  EXPECT_EQ(outlook.smtp_port, 587);
  EXPECT_EQ(outlook.smtp_security, TS::StartTls);
  EXPECT_EQ(ad::PROVIDER_PRESETS[6].smtp_security, TS::StartTls);
  EXPECT_EQ(ad::PROVIDER_PRESETS[15].smtp_port, 1025);
  EXPECT_EQ(mail_v2::net::to_db_str(ad::PROVIDER_PRESETS[15].imap_security), "starttls");
  EXPECT_EQ(ad::PROVIDER_PRESETS[9].display_name, "VTX Mail");
  EXPECT_EQ(ad::PROVIDER_PRESETS[11].help_fr, "Microsoft exige une connexion securisee OAuth2 en 1 clic.");
  // Looks for the shared constant instead of the whole sentence, so the help text has to name the
  // same host as the help label checked in HelpLinks.
  EXPECT_NE(ad::PROVIDER_PRESETS[12].help_fr.find(ad::kAppleAccountSiteHost), std::string_view::npos);
}

// The data must hold together: rules name rows, domains are unique, hosts and
// domains are valid host names, help pages are HTTPS.
TEST(ProviderPresets, DataConsistency) {
  // One set spans all rows, so a domain claimed by two different providers fails just like one
  // repeated inside a row.
  std::set<std::string_view> domains;
  for (const auto& p : ad::PROVIDER_PRESETS) {
    for (std::string_view d : p.domains) {
      EXPECT_TRUE(domains.insert(d).second) << d << " listed twice";
      EXPECT_TRUE(ad::is_valid_hostname(d)) << d;
      // Compares addresses, not ids: the two "vtx" rows share an id, and only the pointer shows
      // that the domain led to its own row.
      EXPECT_EQ(ad::find_preset_for_domain(d), &p) << d;
    }
    // The bridge row holds a numeric loopback address instead of a host name, so it is held to
    // that exact value.
    if (p.id != "proton_bridge") {
      EXPECT_TRUE(ad::is_valid_hostname(p.imap_host)) << p.imap_host;
      EXPECT_TRUE(ad::is_valid_hostname(p.smtp_host)) << p.smtp_host;
    } else {
      EXPECT_EQ(p.imap_host, "127.0.0.1");
      EXPECT_EQ(p.smtp_host, "127.0.0.1");
    }
    EXPECT_FALSE(p.help_fr.empty());
  }
  for (const auto& rule : ad::MX_RULES) {
    EXPECT_NE(ad::find_preset_by_id(rule.provider_id), nullptr) << rule.provider_id;
    // Without this, a rule with no suffix would skip the inner loop and pass unchecked.
    EXPECT_FALSE(rule.suffixes.empty());
    for (std::string_view s : rule.suffixes) {
      EXPECT_TRUE(ad::is_valid_hostname(s)) << s;
      // A host under the suffix is recognised by its own rule (no earlier rule
      // of another provider takes it).
      auto hit = ad::map_mx_host_to_provider(std::string("mx1.") + std::string(s));
      ASSERT_TRUE(hit) << s;
      EXPECT_EQ(hit->provider_id, rule.provider_id) << s;
    }
  }
  // Mixes row ids with aliases that have no row of their own (google, apple, swisscom, microsoft),
  // which a walk over the table would not reach.
  for (std::string_view id : {"gmx", "gmail", "google", "icloud", "apple", "yahoo", "bluewin", "swisscom", "outlook",
                              "microsoft", "infomaniak", "proton_bridge"}) {
    auto url = ad::provider_help_url(id);
    ASSERT_TRUE(url) << id;
    auto parsed = util::parse_url(*url);
    ASSERT_TRUE(parsed.ok()) << *url;
    EXPECT_EQ(parsed->scheme(), "https") << *url;
  }
}

TEST(ProviderPresets, Lookups) {
  // Ids are trimmed and compared without regard to case, and the first matching row wins: row 8,
  // never row 9.
  EXPECT_EQ(row_of(ad::find_preset_by_id(" VTX ")), 8);
  EXPECT_EQ(row_of(ad::find_preset_by_id("vtx")), 8);
  EXPECT_EQ(row_of(ad::find_preset_by_id("VTX Mail")), -1);
  // U+00A0 is a non-breaking space, so trimming has to cover more than ASCII blanks.
  EXPECT_EQ(row_of(ad::find_preset_by_id("\u00a0Gmail\t")), 10);
  EXPECT_EQ(row_of(ad::find_preset_by_id("")), -1);
  EXPECT_EQ(row_of(ad::find_preset_by_id("  ")), -1);
  EXPECT_EQ(row_of(ad::find_preset_by_id("gmail2")), -1);

  EXPECT_EQ(row_of(ad::find_preset_for_domain(" VTXMAIL.CH ")), 9);
  EXPECT_EQ(row_of(ad::find_preset_for_domain("gmail.com")), 10);
  EXPECT_EQ(row_of(ad::find_preset_for_domain("mail.gmail.com")), -1);  // no sub-domains
  // A final dot is not removed here, whereas map_mx_host_to_provider accepts hosts that end in
  // dots.
  EXPECT_EQ(row_of(ad::find_preset_for_domain("gmail.com.")), -1);
  EXPECT_EQ(row_of(ad::find_preset_for_domain("")), -1);
}

TEST(HostMatchesSuffix, Cases) {
  // A match is either the whole name or a suffix that starts right after a dot. "notgoogle.com"
  // ends with the right letters but has a "t" before them, and "oogle.com" is one character
  // shorter than the suffix.
  EXPECT_TRUE(ad::host_matches_suffix("google.com", "google.com"));
  EXPECT_TRUE(ad::host_matches_suffix("aspmx.l.google.com", "google.com"));
  EXPECT_FALSE(ad::host_matches_suffix("notgoogle.com", "google.com"));
  EXPECT_FALSE(ad::host_matches_suffix("oogle.com", "google.com"));
  // Case is not folded at this level, so a caller has to lower both names first.
  EXPECT_FALSE(ad::host_matches_suffix("Google.com", "google.com"));
  EXPECT_FALSE(ad::host_matches_suffix("", "google.com"));
}

TEST(MapMxHostToProvider, Cases) {
  using P = ad::MxProvider;
  // Hosts are normalised and then checked as host names: the doubled dot and the underscore are
  // refused although both names end in google.com. "icloud.com" maps to nothing because its rule
  // is narrower than the bare domain. "mail.pellmora.net" matches as a whole name only, so a host
  // below it gives none.
  const struct {
    std::string host;
    std::optional<P> expected;
  } cases[] = {
      {"aspmx.l.google.com", P{"gmail", "Google Workspace"}},
      {"  ASPMX.L.GOOGLE.COM.. ", P{"gmail", "Google Workspace"}},
      {"example-ch.mail.protection.outlook.com.", P{"outlook", "Microsoft 365"}},
      {"mta-gw.infomaniak.ch", P{"infomaniak", "Infomaniak"}},
      {"mx1.vtxmail.ch", P{"vtx", "VTX"}},
      {"mx01.mail.icloud.com", P{"icloud", "iCloud Mail"}},
      {"icloud.com", std::nullopt},
      {"mx.pellmora.ch", P{"pellmora", "Pellmora Mail"}},
      {"mail.pellmora.net", P{"pellmora", "Pellmora Mail"}},  // the maker's own server, exactly
      {"mx.mail.pellmora.net", std::nullopt},
      {"mta7.am0.yahoodns.net", P{"yahoo", "Yahoo Mail"}},
      {"mx.example.ch", std::nullopt},
      {"notgoogle.com", std::nullopt},
      {"142.250.1.27", std::nullopt},
      {"aspmx..google.com", std::nullopt},
      {"mx_1.google.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ad::map_mx_host_to_provider(c.host), c.expected) << c.host;
  }
}

TEST(BuildConfigFromPreset, MxHostOfTheVtxMailBrandGivesRowEight) {
  auto hit = ad::map_mx_host_to_provider("MX2.VTXMAIL.CH.");
  ASSERT_TRUE(hit);
  const auto* row = ad::find_preset_by_id(hit->provider_id);
  // vtxmail.ch is a domain of row 9, but the MX rule yields only the id "vtx", and the id lookup
  // stops at row 8.
  ASSERT_EQ(row_of(row), 8);
  // The display name from the MX rule replaces the one in the row; hosts, ports and help text
  // still come from the row.
  auto c = ad::build_config_from_preset("bob@client.ch", "client.ch", *row, hit->display_name, false,
                                        ad::DetectionSource::Mx);
  EXPECT_EQ(c.email, "bob@client.ch");
  EXPECT_EQ(c.domain, "client.ch");
  EXPECT_EQ(c.provider_id, "vtx");
  EXPECT_EQ(c.display_name, "VTX");
  EXPECT_EQ(c.imap_host, row->imap_host);
  EXPECT_EQ(c.smtp_host, row->smtp_host);
  EXPECT_EQ(c.smtp_port, 465);
  EXPECT_EQ(c.help_fr, row->help_fr);
  EXPECT_FALSE(c.from_preset);
  EXPECT_EQ(c.detection_source, ad::DetectionSource::Mx);
  EXPECT_TRUE(c.detected());

  // With no name passed, the row's own display name is used.
  auto p = ad::build_config_from_preset("a@vtxmail.ch", "vtxmail.ch", ad::PROVIDER_PRESETS[9], std::nullopt, true,
                                        ad::DetectionSource::Preset);
  EXPECT_EQ(p.display_name, "VTX Mail");
  EXPECT_TRUE(p.from_preset);
}

TEST(HelpLinks, Cases) {
  EXPECT_TRUE(ad::provider_app_password_recommended("gmail"));
  EXPECT_TRUE(ad::provider_app_password_recommended(" GMAIL "));
  // Aliases share the link and label of their provider, but the app password advice goes by preset
  // id alone.
  EXPECT_FALSE(ad::provider_app_password_recommended("google"));
  EXPECT_EQ(ad::provider_help_url("gmail"), ad::provider_help_url("google"));
  EXPECT_EQ(ad::provider_help_label_fr("google"), "Creer un mot de passe d'application Google");
  EXPECT_TRUE(ad::provider_help_url("outlook"));
  // A link may exist without a label, so callers have to test the two separately.
  EXPECT_FALSE(ad::provider_help_label_fr("outlook"));
  EXPECT_FALSE(ad::provider_app_password_recommended("outlook"));
  EXPECT_EQ(ad::provider_help_label_fr("Apple"), std::string("Ouvrir ") + std::string(ad::kAppleAccountSiteHost));
  EXPECT_EQ(ad::provider_help_label_fr("icloud"), ad::provider_help_label_fr("apple"));
  EXPECT_EQ(ad::provider_help_label_fr("swisscom"), "Ouvrir l'aide Swisscom Bluewin");
  EXPECT_EQ(ad::provider_help_label_fr("proton_bridge"), "Ouvrir l'aide Proton Mail Bridge");
  EXPECT_FALSE(ad::provider_help_url("vtx"));
  EXPECT_FALSE(ad::provider_help_url(""));
  const std::set<std::string_view> recommended = {"gmail", "yahoo", "icloud", "gmx", "bluewin", "proton_bridge"};
  for (const auto& p : ad::PROVIDER_PRESETS) {
    // Comparing two booleans checks both directions: a listed id must be recommended and an
    // unlisted one must not.
    EXPECT_EQ(ad::provider_app_password_recommended(p.id), recommended.count(p.id) == 1) << p.id;
  }
}

TEST(FallbackCandidates, Cases) {
  using C = std::vector<ad::PortCandidate>;
  // The configured pair comes first, followed by the standard pairs that are not already in the
  // list.
  EXPECT_EQ(ad::imap_fallback_candidates(993, TS::ImplicitTls), (C{{993, TS::ImplicitTls}, {143, TS::StartTls}}));
  EXPECT_EQ(ad::imap_fallback_candidates(143, TS::StartTls), (C{{143, TS::StartTls}, {993, TS::ImplicitTls}}));
  // Duplicates are judged on port and security together: 993 with StartTls differs from 993 with
  // ImplicitTls, so three candidates remain.
  EXPECT_EQ(ad::imap_fallback_candidates(993, TS::StartTls),
            (C{{993, TS::StartTls}, {993, TS::ImplicitTls}, {143, TS::StartTls}}));
  EXPECT_EQ(ad::imap_fallback_candidates(1143, TS::StartTls),
            (C{{1143, TS::StartTls}, {993, TS::ImplicitTls}, {143, TS::StartTls}}));
  EXPECT_EQ(ad::smtp_fallback_candidates(587, TS::StartTls), (C{{587, TS::StartTls}, {465, TS::ImplicitTls}}));
  EXPECT_EQ(ad::smtp_fallback_candidates(465, TS::ImplicitTls), (C{{465, TS::ImplicitTls}, {587, TS::StartTls}}));
  EXPECT_EQ(ad::smtp_fallback_candidates(25, TS::StartTls),
            (C{{25, TS::StartTls}, {465, TS::ImplicitTls}, {587, TS::StartTls}}));
}

TEST(IsAuthFailureError, Cases) {
  // Matching works on parts of the text, in English and French. "5350" shows that the digits 535
  // inside a longer number do not count, and "Connection refused" that a network failure is not
  // taken for a wrong password.
  const struct {
    std::string text;
    bool expected;
  } cases[] = {
      {"AUTHENTICATIONFAILED", true},
      {"NO [AUTHENTICATIONFAILED] Authentication failed.", true},
      {"535 5.7.8 Error: authentication failed: bad secret", true},
      {"535-5.7.8 Username and Password not accepted", true},
      {"Identifiant ou mot de passe refuse par le serveur IMAP", true},
      {"Authentification OAuth2 refusee", true},
      {"Invalid credentials (Failure)", true},
      {"LOGIN failed.", true},
      {"bad username or password", true},
      {"Please use an Application-specific password", true},
      {"5350", false},
      {"", false},
      {"Identifiant ou mot de passe refusé", false},
      {"Connexion TCP impossible vers 127.0.0.1:1 : Connection refused", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ad::is_auth_failure_error(c.text), c.expected) << c.text;
  }
}

}  // namespace
