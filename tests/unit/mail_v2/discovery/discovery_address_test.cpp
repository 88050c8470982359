/*
 * Tables of inputs for the address and host name checks used in mail server discovery, plus the
 * text labels of the detection sources. One table turns an address into its domain or an
 * InvalidEmail error, the other gives a yes or no for a host name. Both refuse names that read as
 * IPv4 addresses, including short, octal and hexadecimal spellings. They differ on capitals: the
 * domain is lower-cased, while a host name containing one is refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail_v2/discovery/autodiscover.hpp"

namespace ad = mail_v2::autodiscover;

namespace {

// The empty domain doubles as the mark for an expected error, which works because no successful
// case yields an empty domain.
struct DomainCase {
  std::string name;
  std::string address;
  std::string domain;  // empty: InvalidEmail
};

TEST(ExtractDomain, Cases) {
  // "@b.ch" takes 5 bytes, so 249 letters make exactly 254, the longest address accepted; one more
  // letter gives 255 and is refused.
  const std::string long_local(254 - 5, 'a');
  const std::vector<DomainCase> cases = {
      {"trimmed and lower-cased", " \t Alice@Example.CH \n", "example.ch"},
      {"no-break space around", "\u00a0bob@b.ch\u00a0", "b.ch"},
      {"final dot kept", "a@example.com.", "example.com."},
      {"local part kept as it is, not checked", "Ünïcode+tag@x.org", "x.org"},
      {"254 bytes", long_local + "@b.ch", "b.ch"},
      {"255 bytes", long_local + "x@b.ch", ""},
      {"empty", "", ""},
      {"blank", "  ", ""},
      {"no at sign", "alice.example.ch", ""},
      {"two at signs", "a@b@c.ch", ""},
      {"empty local part", "@example.ch", ""},
      {"empty domain", "alice@", ""},
      {"space in the local part", "al ice@example.ch", ""},
      {"tab in the local part", "al\tice@example.ch", ""},
      {"no-break space in the local part", "al\u00a0ice@example.ch", ""},
      {"control character in the local part", "al\x01ice@example.ch", ""},
      {"C1 control in the local part", "al\u0085ice@example.ch", ""},
      {"IPv4 domain", "a@192.168.1.1", ""},
      {"IPv4 in two parts", "a@127.1", ""},
      {"IPv4 in three parts", "a@127.0.1", ""},
      {"IPv4 with a hexadecimal part", "a@0x7f.1", ""},
      {"IPv4 with an octal part", "a@0177.0.0.1", ""},
      {"IPv4 with a final dot", "a@127.1.", ""},
      {"IPv6 literal", "a@[::1]", ""},
      {"dotless domain", "a@localhost", ""},
      {"empty label", "a@b..ch", ""},
      {"leading dot", "a@.b.ch", ""},
      {"label starting with a hyphen", "a@-b.ch", ""},
      {"label ending with a hyphen", "a@b-.ch", ""},
      {"underscore", "a@b_c.ch", ""},
      {"blank after the at sign", "a@ b.ch", ""},
  };
  for (const auto& c : cases) {
    auto r = ad::extract_domain(c.address);
    if (c.domain.empty()) {
      // The value is read only when the assertion fails, that is, when the result does hold a
      // domain.
      ASSERT_FALSE(r.ok()) << c.name << " gave " << *r;
      EXPECT_EQ(r.error().kind, ad::AutodiscoverError::Kind::InvalidEmail) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(*r, c.domain) << c.name;
    }
  }
  // Normalising lower-cases the local part as well, unlike the extraction above, which returns
  // just the domain.
  EXPECT_EQ(ad::normalize_email(" \tAlice@Example.CH "), "alice@example.ch");
}

TEST(IsValidHostname, Cases) {
  const std::string label63(63, 'a');
  // Three labels of 63, three dots and a last label of 61: 189 + 3 + 61 = 253. The assertion
  // guards that sum, since the limit cases below add single characters to it.
  std::string at253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(at253.size(), 253u);
  // Outer blanks and final dots are dropped before the length is measured, so 253 bytes plus a dot
  // still pass. In a short IPv4 form the last number fills the remaining bytes: after "1." that is
  // three, so 16777215 fits and makes an address, while 16777216 does not and the text passes as a
  // host name.
  const struct {
    std::string host;
    bool valid;
  } cases[] = {
      {"mail.example.ch", true},
      {"mail.example.ch.", true},
      {"  mail.example.ch..  ", true},
      {"x-1.a1.ch", true},
      {std::string(300, 'a') + ".ch", false},  // 303 bytes
      {at253, true},
      {at253 + "b", false},  // 254 bytes
      {at253 + ".", true},   // final dot removed first
      {"a." + std::string(250, 'b'), true},  // no limit on a single label
      {"Mail.example.ch", false},
      {"mail_1.example.ch", false},
      {"mail..example.ch", false},
      {".example.ch", false},
      {"mail-.example.ch", false},
      {"-mail.example.ch", false},
      {"localhost", false},
      {"", false},
      {"...", false},
      {"127.0.0.1", false},
      {"255.255.255.255", false},
      {"010.0.0.1", false},
      // Every form the URL standard's IPv4 reading accepts is an address.
      {"127.1", false},
      {"127.0.1", false},
      {"1.2.3", false},  // 1.2.0.3
      {"0x7f.1", false},
      {"0x7f.0x0.0x0.0x1", false},
      {"0177.0.0.1", false},
      {"127.0x000001", false},
      {"127.0.0.1.", false},
      {"1.16777215", false},
      {"0x.0", false},
      // A numeric last part that makes no address: not an address.
      {"256.1.1.1", true},
      {"1.2.3.4.5", true},
      {"1.16777216", true},
      {"a.0x", true},  // "0x" reads as 0, but "a" is no number
      {"mail.0a", true},
      {"mail.example.0x7g", true},
      {"é.ch", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ad::is_valid_hostname(c.host), c.valid) << c.host;
  }
}

TEST(DetectionSource, Labels) {
  using S = ad::DetectionSource;
  EXPECT_EQ(ad::label(S::Preset), "preset");
  EXPECT_EQ(ad::label(S::Mx), "mx");
  EXPECT_EQ(ad::label(S::Srv), "srv");
  EXPECT_EQ(ad::label(S::Autoconfig), "autoconfig");
  EXPECT_EQ(ad::label(S::Ispdb), "ispdb");
  EXPECT_EQ(ad::label(S::Heuristic), "heuristic");
  // Pins the numeric value as well as the label, so a source added ahead of Heuristic that shifts
  // its number fails here.
  EXPECT_EQ(static_cast<int>(S::Heuristic), 5);
}

}  // namespace
