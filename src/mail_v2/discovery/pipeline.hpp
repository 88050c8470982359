// Server discovery over the network: the settings proposed for an address from
// six sources tried one after the other, the first complete answer winning:
// presets by domain, MX records (DNS over HTTPS) of a known provider, RFC 6186
// SRV records, the domain's autoconfiguration document (two places), the ISP
// database, and last the guess "mail.<domain>". Requests run one at a time,
// each bounded (2 s to connect, 3 s in all); every failure of a source only
// passes to the next one. Blocking: run it on a pool thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail_v2/discovery/autodiscover.hpp"
#include "util/result.hpp"

namespace mail_v2::autodiscover {

// Where the network sources are asked. The defaults are public services; tests
// point them at a local server and send the domain's own hosts there too.
struct DiscoveryEndpoints {
  // Two DNS-over-HTTPS resolvers with a JSON interface, asked in this order.
  std::string doh_first = "https://cloudflare-dns.com/dns-query";
  std::string doh_second = "https://dns.google/resolve";
  // The ISP database; an entry is this base followed by the domain.
  std::string ispdb_base = "https://autoconfig.thunderbird.net/v1.1/";
  // libcurl CONNECT_TO entries ("host:port:connect-host:connect-port").
  std::vector<std::string> connect_to;
  std::chrono::milliseconds connect_timeout{2'000};
  std::chrono::milliseconds request_timeout{3'000};
};

const DiscoveryEndpoints& default_discovery_endpoints();

// The HTTP client of one discovery call: HTTPS only (redirects too), at most 2
// redirects, TLS 1.2+, "PellmoraMail/2.0.1", the environment's proxies.
class DiscoveryClient {
 public:
  static util::Result<DiscoveryClient, std::string> build(const DiscoveryEndpoints& endpoints);
  ~DiscoveryClient();
  DiscoveryClient(DiscoveryClient&&) noexcept;
  DiscoveryClient& operator=(DiscoveryClient&&) noexcept;

  // GET `url`: the body decoded by its charset (UTF-8 by default, U+FFFD for what
  // does not decode) when the status is 2xx and the text is at most
  // `max_text_bytes`; none on any failure. The transfer itself stops at four
  // times the limit, leaving room for text that grows when decoded.
  std::optional<std::string> get_text(std::string_view url, std::string_view accept, std::size_t max_text_bytes) const;
  const DiscoveryEndpoints& endpoints() const;

 private:
  struct Impl;
  explicit DiscoveryClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The JSON answer of the first resolver that answers 2xx with a usable body
// (whatever its DNS status), else of the second; none when both fail.
std::optional<std::string> query_doh_json(const DiscoveryClient& client, std::string_view name,
                                          std::string_view record_type);

// IMAP from "_imaps._tcp", SMTP from "_submissions._tcp" (implicit TLS), else
// "_submission._tcp" (STARTTLS); none when either service is missing.
std::optional<ResolvedMailConfig> resolve_srv_via_doh(const DiscoveryClient& client, std::string_view email,
                                                      std::string_view domain);

// The whole pipeline. The only failure is an invalid address (InvalidEmail).
util::Result<ResolvedMailConfig, AutodiscoverError> discover_for_email_async(
    std::string_view address, const DiscoveryEndpoints& endpoints = default_discovery_endpoints());

}  // namespace mail_v2::autodiscover
