/*
 * Checks the rules that decide which remote images in a mail may be fetched, and what is left of
 * the HTML afterwards. An address is first judged alone, then as part of a URL, where scheme,
 * credentials, host name and address are tested in that order and the first failure gives the
 * message. The proxy tests refuse every address through ProxyOptions, so their results do not
 * depend on the network.
 */
#include <gtest/gtest.h>

#include <string>

#include "mail_v2/safety/image_proxy.hpp"
#include "mail_v2/safety/sanitize.hpp"

namespace {

using namespace mail_v2::image_proxy;

TEST(ForbiddenIp, TableOfRanges) {
  struct {
    const char* ip;
    bool forbidden;
  } cases[] = {
      {"0.0.0.0", true},          {"0.0.0.1", false},         {"255.255.255.255", true}, {"255.255.255.254", false},
      {"10.0.0.0", true},         {"10.255.255.255", true},   {"11.0.0.0", false},       {"9.255.255.255", false},
      {"127.0.0.1", true},        {"127.255.0.1", true},      {"128.0.0.1", false},      {"169.254.169.254", true},
      {"169.253.0.1", false},     {"169.255.0.1", false},     {"172.16.0.1", true},      {"172.31.255.255", true},
      {"172.15.255.255", false},  {"172.32.0.0", false},      {"192.168.1.1", true},     {"192.169.0.1", false},
      {"100.64.0.1", true},       {"100.127.255.255", true},  {"100.128.0.1", false},    {"100.63.255.255", false},
      {"224.0.0.1", true},        {"239.255.255.255", true},  {"240.0.0.1", false},      {"8.8.8.8", false},
      {"::", true},               {"::1", true},              {"::2", false},            {"fe80::1", true},
      {"febf:ffff::1", true},     {"fec0::1", false},         {"fc00::1", true},         {"fdff::1", true},
      {"fe00::1", false},         {"ff02::1", true},          {"2001:db8::1", false},    {"::ffff:192.168.1.1", true},
      {"::ffff:127.0.0.1", true}, {"::ffff:100.64.0.1", true}, {"::ffff:8.8.8.8", false}, {"::ffff:0.0.0.0", true},
      {"::ffff:1:0:0", false},    {"2606:4700::1111", false},
  };
  for (const auto& k : cases) {
    auto a = util::IpAddress::parse(k.ip);
    ASSERT_TRUE(a.has_value()) << k.ip;
    EXPECT_EQ(is_forbidden_ip(*a), k.forbidden) << k.ip;
  }
}

TEST(RemoteImageUrl, ChecksInOrderWithTheirTexts) {
  // The messages are compared word for word, so changing one in the validator means changing it
  // here.
  const std::string invalid = "URL image invalide", scheme = "Protocole image interdit",
                    creds = "Identifiants dans URL image interdits", local = "Hote local interdit pour le proxy d'images",
                    ip = "Adresse IP privee ou loopback interdite";
  struct {
    std::string url;
    std::string error;  // empty: accepted
  } cases[] = {
      {"https://images.example/a.png", ""},
      {"  http://images.example/a.png \n", ""},
      {"https://100.128.0.1/a.png", ""},
      {"https://8.8.8.8/a.png", ""},
      {"https://[2001:db8::1]/a.png", ""},
      {"not a url", invalid},
      {"/relative.png", invalid},
      {"https://exa mple/", invalid},
      {"ftp://images.example/a.png", scheme},
      {"file:///etc/passwd", scheme},
      {"data:image/png;base64,AAAA", scheme},
      {"javascript:alert(1)", scheme},
      {"https://user@images.example/a.png", creds},
      {"https://user:pw@images.example/a.png", creds},
      {"https://:pw@images.example/a.png", creds},
      {"ftp://user@images.example/", scheme},  // the scheme is checked first
      {"https://localhost/a.png", local},
      {"https://LOCALHOST/a.png", local},
      {"https://localhost./a.png", local},
      {"https://a.localhost/a.png", local},
      {"https://printer.local/a.png", local},
      {"https://metadata.internal/a.png", local},
      {"https://user@localhost/", creds},
      {"https://[::1]/a.png", ip},
      {"https://[::]/a.png", ip},
      {"https://10.1.2.3/a.png", ip},
      {"https://100.64.0.1/a.png", ip},
      {"https://[::ffff:192.168.1.1]/a.png", ip},
      {"https://[fe80::1]/a.png", ip},
      {"http://127.1/a.png", ip},
      {"http://2130706433/a.png", ip},
      {"http://0x7f.0.0.1/a.png", ip},
      {"http://0177.0.0.1/a.png", ip},
      {"http://169.254.169.254/latest/meta-data", ip},
      {"http://0/", ip},
  };
  for (const auto& k : cases) {
    auto r = validate_remote_image_url(k.url);
    if (k.error.empty()) {
      EXPECT_TRUE(r.ok()) << k.url << ": " << (r.ok() ? "" : r.error());
    } else {
      // Has to stop the test, since the error text exists only when validation failed.
      ASSERT_FALSE(r.ok()) << k.url;
      EXPECT_EQ(r.error(), k.error) << k.url;
    }
  }
}

TEST(RemoteImageUrl, AddressPolicyIsAParameter) {
  AddressPolicy admit_loopback = [](const util::IpAddress& a) {
    return is_forbidden_ip(a) && a != util::IpAddress::from_v4(0x7F000001);
  };
  EXPECT_TRUE(validate_remote_image_url("https://127.0.0.1:8443/a.png", admit_loopback).ok());
  EXPECT_FALSE(validate_remote_image_url("https://127.0.0.2:8443/a.png", admit_loopback).ok());
  // Without a policy argument the default rules apply.
  EXPECT_FALSE(validate_remote_image_url("https://127.0.0.1:8443/a.png").ok());
  // Host names are judged by their text: the policy never makes localhost acceptable.
  EXPECT_EQ(validate_remote_image_url("https://localhost/a.png", admit_loopback).error(),
            "Hote local interdit pour le proxy d'images");
}

TEST(ImageProxy, HtmlWithoutMarkersGetsOnlyTheFinalPass) {
  // None of these images carries the data-pm-remote-src marker, so the proxy has nothing to load
  // and the result must equal the final pass alone.
  const std::string html =
      "<p onclick=\"x()\">x</p><img src=\"data:image/png;base64,AA==\"><img src=\"cid:a\"><img src=\"https://e.example/a.png\">";
  ProxyOptions no_network;
  // Forbids every address, so even an image taken for a remote one by mistake would not be
  // fetched.
  no_network.forbidden = [](const util::IpAddress&) { return true; };
  auto r = proxy_load_remote_images(html, no_network);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, mail_v2::sanitize::sanitize_email_html_with_proxied_images(html));
  // An ordinary https source is not a request to load; the final pass removes it.
  EXPECT_EQ(r->find("https:"), std::string::npos);
}

TEST(ImageProxy, MarkersOfSkippedImagesDisappear) {
  // Every address is refused, so nothing is fetched and every marker goes.
  ProxyOptions refuse_all;
  refuse_all.forbidden = [](const util::IpAddress&) { return true; };
  auto r = proxy_load_remote_images("<img data-pm-remote-src=\"https://192.0.2.1/a.png\" alt=\"a\">", refuse_all);
  // A refused image is not an error of the whole call: the rest of the mail is still returned.
  ASSERT_TRUE(r.ok());
  // Only the marker goes; the element and its alt text stay, so the reader still sees what was
  // there.
  EXPECT_EQ(*r, "<img alt=\"a\">");
}

}  // namespace
