// The remote-image proxy. The page never fetches a remote image itself: when
// remote images are to be shown, the back end fetches each one under strict rules
// and writes it into the message HTML as a data: URI.
//
// Rules of one call: at most 20 distinct URLs (in order of first appearance), one
// request at a time; http and https only, no credentials, no local host names, no
// private, loopback, link-local or multicast address - neither in the URL nor as
// the address actually connected to (every connection is checked, redirects
// included, so a public name that resolves to a private address is not fetched);
// at most 3 redirects; 6 s to connect and 12 s per image; 200..299 answers with a
// PNG, JPEG, GIF or WebP content type; 1 to 5,242,880 bytes, reading stops as soon
// as more has arrived. Every per-image failure is silent: the image stays without
// source. The proxy of the environment (http_proxy, https_proxy, all_proxy,
// no_proxy) is honoured; a connection to it is exempt from the address rules only
// at its own address and port, and only for a request that goes through it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/url.hpp"

namespace mail_v2::image_proxy {

inline constexpr std::size_t kMaxImageBytes = 5'242'880;
inline constexpr std::size_t kMaxUrls = 20;
inline constexpr int kMaxRedirects = 3;
inline constexpr std::string_view kUserAgent = "PellmoraMail-ImageProxy/2.0";
inline constexpr std::string_view kAccept = "image/png,image/jpeg,image/gif,image/webp";

// True for addresses the proxy never contacts: IPv4 0.0.0.0, 255.255.255.255,
// 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16, 100.64/10, 224/4; IPv6 ::, ::1,
// fe80::/10, fc00::/7, ff00::/8, and ::ffff:a.b.c.d when a.b.c.d is forbidden.
bool is_forbidden_ip(const util::IpAddress& address);

// Answers true when an address must not be contacted.
using AddressPolicy = std::function<bool(const util::IpAddress&)>;

// The checks of one image URL, in order, the first failure giving its text:
// "URL image invalide", "Protocole image interdit", "Identifiants dans URL image
// interdits", "Hote image absent", "Hote local interdit pour le proxy d'images",
// "Adresse IP privee ou loopback interdite".
util::Result<util::Url, std::string> validate_remote_image_url(std::string_view raw);
util::Result<util::Url, std::string> validate_remote_image_url(std::string_view raw, const AddressPolicy& forbidden);

struct ProxyOptions {
  AddressPolicy forbidden = is_forbidden_ip;
  std::chrono::milliseconds connect_timeout{6'000};
  std::chrono::milliseconds timeout{12'000};
  // Test hook: fixed name resolutions in libcurl's RESOLVE form "host:port:address".
  std::vector<std::string> resolve;
};

// Takes HTML from the sanitiser (remote sources held in data-pm-remote-src
// markers), fetches the images, writes each fetched one as src="data:..." in place
// of its markers, and returns the sanitiser's final pass of the result: markers of
// skipped images (and of URLs past the twentieth) disappear there, so those images
// end up without source. Without markers nothing is fetched and no client is
// built. The only error is a client that cannot be built:
// "Initialisation proxy images echouee : <detail>".
util::Result<std::string, std::string> proxy_load_remote_images(std::string_view html,
                                                                const ProxyOptions& options = {});

// The fetching and embedding of proxy_load_remote_images without the final pass:
// markers of skipped images are still there.
util::Result<std::string, std::string> embed_remote_images(std::string_view html, const ProxyOptions& options = {});

}  // namespace mail_v2::image_proxy
