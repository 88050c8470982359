// The HTTPS client of the maker's cloud API and the rules that confine it: HTTPS
// only, TLS 1.2 or later with verified certificates, only the one configured
// origin, only clean absolute API paths, redirects never followed.
//
//   auto client = CloudHttpClient::create("mail", "2.0.1");
//   auto url = client->build_cloud_url("/api/kesto/upload");
//   HttpRequest req{"POST", *url, {{"Authorization", "Bearer ..."}}, body};
//   auto answer = client->client.send(req);   // a 3xx comes back as it is
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/url.hpp"

namespace core_v2::http_cloud {

// The maker's cloud: default origin host and the domain suffix of the sorting
// product's dedicated origins (which begins with a dot).
inline constexpr std::string_view kDefaultCloudHost = "cloud.pellmora.ch";
inline constexpr std::string_view kKestoDedicatedSuffix = ".kesto.pellmora.ch";

// The maker's two web domains and the host of its own mail service (IMAP and
// SMTP), known to the provider presets and the MX rules of server discovery.
inline constexpr std::string_view kMakerWebDomain = "pellmora.ch";
inline constexpr std::string_view kMakerSecondWebDomain = "pellmora.com";
inline constexpr std::string_view kMakerMailHost = "mail.pellmora.net";

enum class HttpCloudErrorKind { InvalidUrl, ForbiddenOrigin, ClientBuild, Request, BodyTooLarge };

struct HttpCloudError {
  HttpCloudErrorKind kind = HttpCloudErrorKind::InvalidUrl;
  std::string detail;
  // "URL invalide : ...", "origine interdite pour le client Cloud : ...",
  // "construction du client HTTP echouee : ...", "erreur requete HTTP : ...",
  // "reponse HTTP trop volumineuse : ...".
  std::string display() const;
};

// The default cap on the body of one answer: 1 MiB.
inline constexpr std::size_t kDefaultMaxBodyBytes = 1024 * 1024;

// Where and how fast the client connects. The defaults are the program's; tests
// shorten the time-outs and send connections for a host to a local server
// (entries in libcurl's CONNECT_TO form "host:port:connect-host:connect-port").
struct ClientNetwork {
  std::chrono::milliseconds connect_timeout{10'000};
  std::vector<std::string> connect_to;
  // Redirects followed (HTTPS only, also across hosts); 0 returns a redirect
  // answer as it is. One more redirect fails the request.
  long max_redirects = 0;
  // Largest body read, in bytes; a longer one stops the transfer as soon as it
  // passes the limit and fails the request (BodyTooLarge). Every answer this
  // program reads (tokens, discovery, the cloud's small JSON) is far below the
  // default, so a server that streams without end costs at most this much.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  util::Url url;
  std::vector<HttpHeader> headers;
  std::string body;  // sent when not empty, or always for POST and PUT
};

struct HttpResponse {
  long status = 0;
  std::vector<HttpHeader> headers;  // of the final answer, in order
  std::string body;
  // The first header of that name (compared ignoring ASCII case).
  std::optional<std::string> header(std::string_view name) const;
};

// The HTTP client handle: settings only, so one client may serve several tasks at
// once (each request gets its own connection state).
class HttpClient {
 public:
  // Sends one request with the client's settings. A transport failure (refused
  // scheme, TLS, time-out, ...) is a `Request` error with libcurl's text.
  util::Result<HttpResponse, HttpCloudError> send(const HttpRequest& request) const;

  const std::string& user_agent() const noexcept { return user_agent_; }
  std::chrono::milliseconds timeout() const noexcept { return timeout_; }

 private:
  friend util::Result<HttpClient, HttpCloudError> build_cloud_client(std::string, std::chrono::milliseconds,
                                                                     ClientNetwork);
  std::string user_agent_;
  std::chrono::milliseconds timeout_{30'000};
  ClientNetwork network_;
};

// HTTPS only, TLS 1.2 at least, certificates verified, redirects as
// `network.max_redirects` says (none by default), the system
// proxy settings from the environment, `user_agent` on every request,
// `network.connect_timeout` to connect and `timeout` for the whole request.
util::Result<HttpClient, HttpCloudError> build_cloud_client(std::string user_agent, std::chrono::milliseconds timeout,
                                                            ClientNetwork network = {});

class CloudHttpClient {
 public:
  // User agent "PellmoraDesktop/<version> (<app>)", 30 s per request.
  static util::Result<CloudHttpClient, HttpCloudError> create(std::string_view app, std::string_view version,
                                                              ClientNetwork network = {});

  // The dedicated origin applies only when `custom_origin` is set, which nothing
  // in this program does; otherwise the default origin.
  util::Result<util::Url, HttpCloudError> build_cloud_url(std::string_view path) const;

  HttpClient client;
  std::string base_url;  // "https://" + kDefaultCloudHost
  bool custom_origin = false;
  std::string kesto_origin;  // used only with custom_origin
};

// Non-empty, starts with "/" but not "//", no "..", no space, control character
// or other Unicode white space. Otherwise InvalidUrl carrying the path.
util::Result<void, HttpCloudError> validate_api_path(std::string_view path);
// The default origin followed by the path, checked by validate_cloud_url.
util::Result<util::Url, HttpCloudError> build_cloud_url(std::string_view path);
// https, host exactly the default origin's host, no explicit port (443 written out
// is dropped by parsing), no user name or password.
util::Result<util::Url, HttpCloudError> validate_cloud_url(std::string_view text);

util::Result<util::Url, HttpCloudError> build_kesto_cloud_url(std::string_view origin, std::string_view path);
util::Result<util::Url, HttpCloudError> validate_kesto_cloud_origin(std::string_view origin);
bool is_valid_kesto_dedicated_host(std::string_view host);

}  // namespace core_v2::http_cloud
