// Where the engine reaches outside services: the OAuth2 providers and the
// sources of server discovery. The program uses the public defaults; the
// test-only IPC host may replace them once, before any command runs, so tests
// send every request to a local server.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "mail_v2/discovery/pipeline.hpp"
#include "mail_v2/oauth/oauth_loopback.hpp"

namespace mail_v2::commands {

struct ServiceEndpoints {
  autodiscover::DiscoveryEndpoints discovery;
  oauth_loopback::OAuthEndpoints oauth;
};

// The endpoints in force (the defaults unless replaced).
std::shared_ptr<const ServiceEndpoints> service_endpoints();
void set_service_endpoints(ServiceEndpoints endpoints);

// Reads a JSON object of replacements (every key optional): "doh_first",
// "doh_second", "ispdb_base", "discovery_connect_to" (list),
// "discovery_connect_timeout_ms", "discovery_request_timeout_ms",
// "google_authorization", "google_token", "microsoft_authorization",
// "microsoft_token", "oauth_connect_to" (list), "oauth_token_timeout_ms".
// Answers the endpoints or the reason the text was refused.
util::Result<ServiceEndpoints, std::string> parse_service_endpoints(std::string_view json_text);

}  // namespace mail_v2::commands
