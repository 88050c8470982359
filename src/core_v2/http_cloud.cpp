/*
 * Builds https URLs confined to the accepted cloud hosts and sends requests through libcurl. A
 * path is checked as text, joined to an origin, then the parsed result is checked again before a
 * caller gets it. build_cloud_client tries the settings on a throwaway handle and keeps only plain
 * values; send applies the same settings to a new handle for each request. During a transfer, the
 * two callbacks fill one HttpResponse through a Collector living on send's stack. Host rules are
 * applied while the URL is built, so the URL builders must run before send, which takes
 * request.url as given.
 */
#include "core_v2/http_cloud.hpp"

#include <curl/curl.h>

#include <memory>

#include "core_v2/curl_common.hpp"
#include "util/utf8.hpp"

namespace core_v2::http_cloud {
namespace {

HttpCloudError error(HttpCloudErrorKind kind, std::string_view detail) {
  return HttpCloudError{kind, std::string(detail)};
}

// Adds no trailing slash, because validate_api_path requires the path that follows to bring its
// own.
std::string default_origin() { return "https://" + std::string(kDefaultCloudHost); }

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Applies the client's fixed settings; the first option libcurl refuses is the
// build failure.
CURLcode apply_client_settings(CURL* c, const std::string& user_agent, std::chrono::milliseconds timeout,
                               const ClientNetwork& network, curl_slist* connect_to) {
  CURLcode rc = CURLE_OK;
  // Once an option is refused, rc keeps that first error and later calls do nothing. The value
  // reaches a variadic C function with the type it has here, hence 1L and the casts to long: a
  // plain int would be read with the wrong size.
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, opt, value);
  };
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, network.max_redirects > 0 ? 1L : 0L);
  // With zero redirects a 3xx answer is not followed and comes back to the caller as the response.
  if (network.max_redirects > 0) set(CURLOPT_MAXREDIRS, network.max_redirects);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(network.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  set(CURLOPT_USERAGENT, user_agent.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  // libcurl keeps the pointer and does not copy this list, so the caller must hold it until the
  // transfer ends.
  if (connect_to) set(CURLOPT_CONNECT_TO, connect_to);
  if (rc == CURLE_OK) curl_common::apply_trust_settings(c);
  // No CURLOPT_PROXY: libcurl then takes http_proxy, https_proxy and no_proxy from
  // the environment, the system proxy settings on this platform.
  return rc;
}

// Copies the strings into a libcurl list, so the items may go away afterwards. No items gives a
// null pointer, which the users of the list test for.
SlistPtr make_slist(const std::vector<std::string>& items) {
  curl_slist* l = nullptr;
  for (const auto& s : items) {
    // Append answers null on failure and leaves the old list intact; going through n keeps the
    // head, so it can still be freed.
    curl_slist* n = curl_slist_append(l, s.c_str());
    if (!n) break;
    l = n;
  }
  return SlistPtr(l);
}

// Per-transfer state handed to both callbacks as their user pointer. It borrows the response,
// which must outlive curl_easy_perform.
struct Collector {
  HttpResponse* response;
  std::size_t max_body = kDefaultMaxBodyBytes;
  bool too_large = false;
};

// Stops the transfer (by answering less than it was given) as soon as the body
// passes the limit, so a server cannot make the client read without end.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* col = static_cast<Collector*>(user);
  const std::size_t len = size * n;
  // A body of exactly max_body bytes passes. With a limit of 10 and 8 bytes held, a chunk of 2 is
  // kept, while a chunk of 3 makes 11 and ends the transfer with none of that chunk stored.
  if (col->response->body.size() + len > col->max_body) {
    // libcurl reports the short count as a plain write error; this flag lets send tell the size
    // limit from other failures.
    col->too_large = true;
    return 0;
  }
  col->response->body.append(data, len);
  return len;
}

// libcurl calls this once per complete header line, the status line included. The full length must
// be answered even for a line that is not kept, since any other count aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* col = static_cast<Collector*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Followed redirects also begin with a new status line, so only the last answer's headers remain
  // at the end.
  if (line.rfind("HTTP/", 0) == 0) {
    col->response->headers.clear();  // a new answer (after an interim 1xx) starts
    return size * n;
  }
  std::string name, value;
  if (curl_common::split_header_line(line, name, value)) col->response->headers.push_back({name, value});
  return size * n;
}

// Text that is not valid UTF-8 counts as forbidden, so callers need no separate encoding check.
bool contains_forbidden_path_char(std::string_view path) {
  auto decoded = util::decode_utf8(path);
  if (!decoded) return true;
  for (char32_t c : *decoded) {
    if (c == U' ' || util::is_control(c) || util::is_unicode_whitespace(c)) return true;
  }
  return false;
}

bool has_whitespace_or_control(std::string_view text) { return contains_forbidden_path_char(text); }

}  // namespace

std::string HttpCloudError::display() const {
  switch (kind) {
    case HttpCloudErrorKind::InvalidUrl: return "URL invalide : " + detail;
    case HttpCloudErrorKind::ForbiddenOrigin: return "origine interdite pour le client Cloud : " + detail;
    case HttpCloudErrorKind::ClientBuild: return "construction du client HTTP echouee : " + detail;
    case HttpCloudErrorKind::Request: return "erreur requete HTTP : " + detail;
    case HttpCloudErrorKind::BodyTooLarge: return "reponse HTTP trop volumineuse : " + detail;
  }
  return detail;
}

// Ignores ASCII case and gives the first match; for a repeated name, the later values are found
// only by reading headers directly.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (util::eq_ignore_ascii_case(h.name, name)) return h.value;
  return std::nullopt;
}

// Contacts no server: the probe handle is configured and then dropped. A zero timeout means no
// time limit to libcurl.
util::Result<HttpClient, HttpCloudError> build_cloud_client(std::string user_agent, std::chrono::milliseconds timeout,
                                                            ClientNetwork network) {
  // Global initialisation has to come before the first handle is made.
  curl_common::ensure_global_init();
  // Build one handle with every setting, so that a libcurl without HTTPS or TLS 1.2
  // is found now rather than at the first request.
  CurlPtr probe(curl_easy_init());
  if (!probe) return util::err(error(HttpCloudErrorKind::ClientBuild, "curl_easy_init a echoue"));
  SlistPtr connect_to = make_slist(network.connect_to);
  CURLcode rc = apply_client_settings(probe.get(), user_agent, timeout, network, connect_to.get());
  if (rc != CURLE_OK) return util::err(error(HttpCloudErrorKind::ClientBuild, curl_easy_strerror(rc)));
  curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!info || !(info->features & CURL_VERSION_SSL))
    return util::err(error(HttpCloudErrorKind::ClientBuild, "libcurl sans TLS"));
  // The settings are moved only now because the probe above still read them; its list holds its
  // own copies of the connect_to strings.
  HttpClient client;
  client.user_agent_ = std::move(user_agent);
  client.timeout_ = timeout;
  client.network_ = std::move(network);
  return client;
}

// Uses a fresh handle per call and changes nothing in the client, so no connection or option
// carries over between requests. An HTTP error status such as 404 is still a successful result;
// only transfer failures and an oversized body are errors.
util::Result<HttpResponse, HttpCloudError> HttpClient::send(const HttpRequest& request) const {
  CurlPtr c(curl_easy_init());
  if (!c) return util::err(error(HttpCloudErrorKind::Request, "curl_easy_init a echoue"));
  SlistPtr connect_to = make_slist(network_.connect_to);
  CURLcode rc = apply_client_settings(c.get(), user_agent_, timeout_, network_, connect_to.get());
  if (rc != CURLE_OK) return util::err(error(HttpCloudErrorKind::Request, curl_easy_strerror(rc)));

  std::vector<std::string> lines;
  // A header with an empty value is not sent: libcurl takes "Name: " as an order to leave out its
  // own header of that name.
  for (const auto& h : request.headers) lines.push_back(h.name + ": " + h.value);
  // Must stay alive until the transfer is done, as libcurl borrows the list.
  SlistPtr headers = make_slist(lines);
  const std::string url = request.url.href();
  HttpResponse response;
  Collector col{&response, network_.max_body_bytes};
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // Changing the verb alone would leave libcurl waiting for a body that a HEAD answer never
  // carries.
  if (request.method == "HEAD") curl_easy_setopt(c.get(), CURLOPT_NOBODY, 1L);
  // POST and PUT go in here even when empty, so that a zero-length body is declared. POSTFIELDS
  // would select POST by itself; the custom verb set above still decides the method sent.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, request.body.data());
    // The explicit size lets the body contain zero bytes. libcurl does not copy the data, so
    // request.body must stay unchanged during the transfer.
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (headers) curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &col);
  curl_easy_setopt(c.get(), CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c.get(), CURLOPT_HEADERDATA, &col);

  rc = curl_easy_perform(c.get());
  // Tested before rc, which also holds an error in this case and would give the less precise
  // Request kind.
  if (col.too_large)
    return util::err(error(HttpCloudErrorKind::BodyTooLarge, "plus de " + std::to_string(col.max_body) + " octets"));
  if (rc != CURLE_OK) return util::err(error(HttpCloudErrorKind::Request, curl_easy_strerror(rc)));
  // libcurl writes a long through this pointer, so status must keep that type.
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

util::Result<CloudHttpClient, HttpCloudError> CloudHttpClient::create(std::string_view app, std::string_view version,
                                                                      ClientNetwork network) {
  std::string ua = "PellmoraDesktop/" + std::string(version) + " (" + std::string(app) + ")";
  // The 30 seconds cover the whole exchange, body included, not just the connection.
  auto client = build_cloud_client(std::move(ua), std::chrono::seconds(30), std::move(network));
  if (!client) return util::err(std::move(client).error());
  CloudHttpClient out;
  out.client = std::move(*client);
  out.base_url = default_origin();
  out.custom_origin = false;
  return out;
}

util::Result<util::Url, HttpCloudError> CloudHttpClient::build_cloud_url(std::string_view path) const {
  // A custom origin is validated again on every call, so a changed kesto_origin takes effect, or
  // is refused, at the next URL. In the other branch, a base_url leading to another host ends in
  // ForbiddenOrigin.
  if (custom_origin) return build_kesto_cloud_url(kesto_origin, path);
  if (auto ok = validate_api_path(path); !ok) return util::err(std::move(ok).error());
  return validate_cloud_url(base_url + std::string(path));
}

// The leading slash keeps the path from running into the host name it is appended to. ".." is
// refused anywhere in the text, so "/a..b" fails as well as "/a/../b".
util::Result<void, HttpCloudError> validate_api_path(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.rfind("//", 0) == 0 || path.find("..") != std::string_view::npos ||
      contains_forbidden_path_char(path))
    return util::err(error(HttpCloudErrorKind::InvalidUrl, path));
  return util::ok_void;
}

util::Result<util::Url, HttpCloudError> build_cloud_url(std::string_view path) {
  if (auto ok = validate_api_path(path); !ok) return util::err(std::move(ok).error());
  return validate_cloud_url(default_origin() + std::string(path));
}

// Text that cannot be parsed gives InvalidUrl; a well-formed URL leading elsewhere gives
// ForbiddenOrigin. The host must equal the default one exactly, so its subdomains are refused.
util::Result<util::Url, HttpCloudError> validate_cloud_url(std::string_view text) {
  auto url = util::parse_url(text);
  if (!url) return util::err(error(HttpCloudErrorKind::InvalidUrl, url.error().message));
  const auto& h = url->host();
  if (url->scheme() != "https" || !h || h->kind != util::UrlHostKind::domain || h->text != kDefaultCloudHost ||
      url->port() || !url->username().empty() || !url->password().empty())
    return util::err(error(HttpCloudErrorKind::ForbiddenOrigin, text));
  return std::move(*url);
}

bool is_valid_kesto_dedicated_host(std::string_view host) {
  // The size test also keeps the subtraction from wrapping below zero, and refuses the bare
  // suffix.
  if (host.size() <= kKestoDedicatedSuffix.size() ||
      host.substr(host.size() - kKestoDedicatedSuffix.size()) != kKestoDedicatedSuffix)
    return false;
  std::string_view label = host.substr(0, host.size() - kKestoDedicatedSuffix.size());
  // 63 is the DNS limit for one label.
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' || label == "localhost")
    return false;
  // A dot is not accepted, so "a.b" before the suffix fails: just one label may stand there. Upper
  // case fails too.
  for (char c : label)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Surrounding white space is tolerated, but errors quote the origin as it was passed.
util::Result<util::Url, HttpCloudError> validate_kesto_cloud_origin(std::string_view origin) {
  std::string_view o = util::trim(origin);
  if (o.empty() || has_whitespace_or_control(o)) return util::err(error(HttpCloudErrorKind::InvalidUrl, origin));
  auto url = util::parse_url(o);
  if (!url) return util::err(error(HttpCloudErrorKind::InvalidUrl, url.error().message));
  const auto& h = url->host();
  const std::string path = url->pathname();
  // Requiring the domain kind rules out IP addresses before the names are compared.
  bool host_ok = h && h->kind == util::UrlHostKind::domain &&
                 (h->text == kDefaultCloudHost || is_valid_kesto_dedicated_host(h->text));
  // An origin is scheme and host only; a lone "/" is accepted because a parsed URL may carry it as
  // its empty path.
  if (url->scheme() != "https" || url->port() || url->has_credentials() || !(path.empty() || path == "/") ||
      url->query() || url->fragment() || !host_ok)
    return util::err(error(HttpCloudErrorKind::ForbiddenOrigin, origin));
  return std::move(*url);
}

// The origin is judged first, so when both arguments are bad the error concerns the origin.
util::Result<util::Url, HttpCloudError> build_kesto_cloud_url(std::string_view origin, std::string_view path) {
  auto o = validate_kesto_cloud_origin(origin);
  if (!o) return util::err(std::move(o).error());
  if (auto ok = validate_api_path(path); !ok) return util::err(std::move(ok).error());
  // Rebuilt from the host name alone, so a "/" at the end of the origin cannot double the one that
  // starts the path.
  const std::string text = "https://" + o->hostname() + std::string(path);
  auto url = util::parse_url(text);
  if (!url) return util::err(error(HttpCloudErrorKind::InvalidUrl, url.error().message));
  // Confirms that adding the path left the host as validated.
  if (url->scheme() != "https" || url->port() || url->has_credentials() || url->hostname() != o->hostname())
    return util::err(error(HttpCloudErrorKind::ForbiddenOrigin, text));
  return std::move(*url);
}

}  // namespace core_v2::http_cloud
