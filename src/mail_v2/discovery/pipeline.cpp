/*
 * Finds mail server settings for an address by trying a chain of sources and returning the first
 * one that yields a full set. discover_for_email_async drives the chain: after the preset lookup
 * it builds one DiscoveryClient and lends it to the DNS and document steps. Those steps fetch
 * through get_text, which folds bad URLs, failed transfers, non-2xx answers and oversized bodies
 * into an empty optional, so a step reacts to failure simply by giving way to the next. Only the
 * default endpoints outlive a call.
 */
#include "mail_v2/discovery/pipeline.hpp"

#include "core_v2/http_cloud.hpp"
#include "core_v2/tls_provider.hpp"
#include "mail_v2/discovery/sources.hpp"
#include "util/app_identity.hpp"
#include "util/charset.hpp"
#include "util/url.hpp"

namespace mail_v2::autodiscover {

namespace http = core_v2::http_cloud;

namespace {

constexpr long kMaxRedirects = 2;
// Room for a body whose decoded text grows (a one-byte charset becoming UTF-8).
constexpr std::size_t kRawBodyFactor = 4;

// A fetched autoconfiguration document read as the given source.
std::optional<ResolvedMailConfig> fetch_document(const DiscoveryClient& client, std::string_view url,
                                                 std::string_view email, DetectionSource source) {
  auto text = client.get_text(url, {}, kMaxAutoconfigTextBytes);
  if (!text) return std::nullopt;
  auto parsed = parse_mozilla_autoconfig_xml(email, *text);
  if (!parsed) return std::nullopt;
  // The parser sees just the address and the text, so it cannot tell which of the two sources the
  // document came from; the caller's source is stamped on here.
  parsed->detection_source = source;
  return std::move(*parsed);
}

}  // namespace

// Holds its own copy of the endpoints, so the client does not depend on the object given to build
// staying alive.
struct DiscoveryClient::Impl {
  http::HttpClient http;
  DiscoveryEndpoints endpoints;
};

DiscoveryClient::DiscoveryClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the header because destroying or replacing the unique_ptr needs the
// complete Impl. A moved-from client has a null impl_ and must not be queried.
DiscoveryClient::~DiscoveryClient() = default;
DiscoveryClient::DiscoveryClient(DiscoveryClient&&) noexcept = default;
DiscoveryClient& DiscoveryClient::operator=(DiscoveryClient&&) noexcept = default;

const DiscoveryEndpoints& default_discovery_endpoints() {
  static const DiscoveryEndpoints endpoints;
  return endpoints;
}

const DiscoveryEndpoints& DiscoveryClient::endpoints() const { return impl_->endpoints; }

util::Result<DiscoveryClient, std::string> DiscoveryClient::build(const DiscoveryEndpoints& endpoints) {
  http::ClientNetwork network;
  network.connect_timeout = endpoints.connect_timeout;
  network.connect_to = endpoints.connect_to;
  network.max_redirects = kMaxRedirects;
  // The largest raw body of any discovery answer; get_text applies each
  // source's own limit to the decoded text.
  network.max_body_bytes = kMaxAutoconfigTextBytes * kRawBodyFactor;
  auto client = http::build_cloud_client("PellmoraMail/" + std::string(util::identity::kVersion),
                                         endpoints.request_timeout, std::move(network));
  if (!client) return util::err(client.error().display());
  return DiscoveryClient(std::make_unique<Impl>(Impl{std::move(*client), endpoints}));
}

std::optional<std::string> DiscoveryClient::get_text(std::string_view url, std::string_view accept,
                                                     std::size_t max_text_bytes) const {
  auto parsed = util::parse_url(url);
  if (!parsed) return std::nullopt;
  http::HttpRequest request;
  request.method = "GET";
  request.url = std::move(*parsed);
  if (!accept.empty()) request.headers.push_back({"accept", std::string(accept)});
  auto answer = impl_->http.send(request);
  if (!answer || answer->status < 200 || answer->status > 299) return std::nullopt;
  // The client's own cap is sized for autoconfiguration documents; this applies the current call's
  // cap before any decoding.
  if (answer->body.size() > max_text_bytes * kRawBodyFactor) return std::nullopt;
  const auto charset = util::charset_of_content_type(answer->header("content-type").value_or(""));
  std::string text = util::decode_to_utf8(answer->body, charset.value_or(""));
  // Decoding can lengthen the text: "é" is one byte in ISO-8859-1 but two in UTF-8, so the limit
  // is checked again on the result.
  if (text.size() > max_text_bytes) return std::nullopt;
  return text;
}

// Name and type enter the query unescaped, so callers must pass characters that need no escaping.
// The pipeline's domain has only letters, digits, "-" and ".", and the service prefixes add "_".
std::optional<std::string> query_doh_json(const DiscoveryClient& client, std::string_view name,
                                          std::string_view record_type) {
  const std::string query = "?name=" + std::string(name) + "&type=" + std::string(record_type);
  // A readable answer without records also ends the loop; the second resolver is for a first one
  // that gives no text.
  for (const std::string* resolver : {&client.endpoints().doh_first, &client.endpoints().doh_second}) {
    if (auto body = client.get_text(*resolver + query, "application/dns-json", kMaxDohTextBytes)) return body;
  }
  return std::nullopt;
}

std::optional<ResolvedMailConfig> resolve_srv_via_doh(const DiscoveryClient& client, std::string_view email,
                                                      std::string_view domain) {
  // The service text ends with a dot, so "_imaps._tcp." and "example.ch" join to
  // "_imaps._tcp.example.ch". The front record is taken, which leaves the choice among several to
  // the order parse_doh_srv_records returns.
  auto first_record = [&](std::string_view service) -> std::optional<std::pair<std::string, std::uint16_t>> {
    auto body = query_doh_json(client, std::string(service) + std::string(domain), "SRV");
    if (!body) return std::nullopt;
    auto records = parse_doh_srv_records(*body);
    if (records.empty()) return std::nullopt;
    return std::move(records.front());
  };
  auto imap = first_record("_imaps._tcp.");
  if (!imap) return std::nullopt;
  TransportSecurity smtp_security = TransportSecurity::ImplicitTls;
  auto smtp = first_record("_submissions._tcp.");
  // The security mode follows from which service name answered, so it changes together with the
  // fallback lookup.
  if (!smtp) {
    smtp = first_record("_submission._tcp.");
    smtp_security = TransportSecurity::StartTls;
  }
  if (!smtp) return std::nullopt;
  ResolvedMailConfig c;
  c.email = std::string(email);
  c.domain = std::string(domain);
  c.provider_id = "srv";
  c.display_name = kSrvDisplayName;
  c.imap_host = std::move(imap->first);
  c.imap_port = imap->second;
  c.imap_security = TransportSecurity::ImplicitTls;
  c.smtp_host = std::move(smtp->first);
  c.smtp_port = smtp->second;
  c.smtp_security = smtp_security;
  // SRV records carry a host and a port but no sign-in method, so a password is assumed.
  c.auth_mode = AuthMode::password();
  c.help_fr = kSrvHint;
  c.from_preset = false;
  c.detection_source = DetectionSource::Srv;
  return c;
}

util::Result<ResolvedMailConfig, AutodiscoverError> discover_for_email_async(std::string_view address,
                                                                             const DiscoveryEndpoints& endpoints) {
  // A preset match returns before a client is built. An invalid address stops here; any other
  // error means that the network sources get their turn.
  auto preset = discover_for_email(address);
  if (preset) return std::move(*preset);
  if (preset.error().kind == AutodiscoverError::Kind::InvalidEmail) return util::err(std::move(preset).error());

  auto domain_checked = extract_domain(address);
  if (!domain_checked) return util::err(std::move(domain_checked).error());
  const std::string domain = std::move(*domain_checked);
  const std::string email = normalize_email(address);
  (void)core_v2::install_tls_crypto_provider();
  auto client = DiscoveryClient::build(endpoints);
  if (!client) return heuristic_config(email, domain);

  if (auto body = query_doh_json(*client, domain, "MX")) {
    // Two layers are tested: the lookup must have succeeded and must also have named a provider.
    // Otherwise the SRV step follows.
    auto mx = resolve_from_mx_hosts(email, parse_doh_mx_records(*body));
    if (mx && *mx) return std::move(**mx);
  }
  if (auto srv = resolve_srv_via_doh(*client, email, domain)) return std::move(*srv);
  if (auto urls = autoconfig_urls_for_domain(domain)) {
    for (const auto& url : *urls) {
      if (auto doc = fetch_document(*client, url, email, DetectionSource::Autoconfig)) return std::move(*doc);
    }
  }
  if (auto url = ispdb_url_for_domain(domain, endpoints.ispdb_base)) {
    if (auto doc = fetch_document(*client, *url, email, DetectionSource::Ispdb)) return std::move(*doc);
  }
  return heuristic_config(email, domain);
}

}  // namespace mail_v2::autodiscover
