#include "mail_v2/safety/image_proxy.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "core_v2/curl_common.hpp"
#include "mail_v2/safety/sanitize.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace mail_v2::image_proxy {
namespace {

// ---- helpers ----

bool printable_header_value(std::string_view v) {
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  }
  return true;
}

// ---- libcurl ----

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

std::optional<util::IpAddress> address_of(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return util::IpAddress::from_v4(ntohl(in->sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<std::uint16_t, 8> p{};
    for (int i = 0; i < 8; ++i)
      p[i] = static_cast<std::uint16_t>((in6->sin6_addr.s6_addr[2 * i] << 8) | in6->sin6_addr.s6_addr[2 * i + 1]);
    return util::IpAddress::from_v6(p);
  }
  return std::nullopt;
}

std::optional<std::uint16_t> port_of(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  if (sa->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  return std::nullopt;
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A `no_proxy` list read as libcurl reads it: "*" alone exempts every host; other
// entries, separated by commas or spaces, exempt a name and its sub-domains (a
// leading dot is ignored), or an address, or an address range written with a
// prefix length.
bool exempt_from_proxy(std::string_view host, std::string_view list) {
  std::string name = util::ascii_lower(host);
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  const std::optional<util::IpAddress> address = util::IpAddress::parse(name);
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ',' || list[i] == ' ' || list[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < list.size() && list[j] != ',' && list[j] != ' ' && list[j] != '\t') ++j;
    std::string token = util::ascii_lower(list.substr(i, j - i));
    i = j;
    if (token.empty()) continue;
    if (token == "*") return true;
    if (address) {
      if (token.size() > 2 && token.front() == '[' && token.back() == ']') token = token.substr(1, token.size() - 2);
      const std::size_t slash = token.find('/');
      auto net = util::IpAddress::parse(std::string_view(token).substr(0, slash));
      if (!net || net->family != address->family) continue;
      if (slash == std::string::npos) {
        if (*net == *address) return true;
        continue;
      }
      const std::string bits_text = token.substr(slash + 1);
      if (bits_text.empty() || bits_text.size() > 3 ||
          !std::all_of(bits_text.begin(), bits_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      const int bits = std::stoi(bits_text);
      if (address->is_v4()) {
        if (bits > 32) continue;
        if (bits == 0 || (address->v4 >> (32 - bits)) == (net->v4 >> (32 - bits))) return true;
      } else {
        if (bits > 128) continue;
        bool same = true;
        for (int b = 0; b < bits && same; ++b)
          same = ((address->v6[b / 16] >> (15 - b % 16)) & 1) == ((net->v6[b / 16] >> (15 - b % 16)) & 1);
        if (same) return true;
      }
      continue;
    }
    if (token.front() == '.') token.erase(0, 1);
    if (token.empty()) continue;
    if (name == token) return true;
    if (name.size() > token.size() && name.compare(name.size() - token.size(), token.size(), token) == 0 &&
        name[name.size() - token.size() - 1] == '.')
      return true;
  }
  return false;
}

// The proxy one request goes through, chosen from the environment as libcurl
// would choose it: "http_proxy" (lower case only) for http, "https_proxy" or
// "HTTPS_PROXY" for https, else "all_proxy" or "ALL_PROXY"; none when "no_proxy"
// (or "NO_PROXY") exempts the host. The request is then made with exactly this
// proxy (or explicitly none), so the connection guard knows which connection is
// the one to the proxy.
struct ProxyRoute {
  std::string text;        // handed to libcurl as written
  std::uint16_t port = 0;  // as written, else the default of the proxy's kind
  std::vector<util::IpAddress> addresses;
};

std::optional<ProxyRoute> environment_proxy_for(const util::Url& target) {
  std::string text;
  if (target.scheme() == "http") {
    text = env_text("http_proxy");
  } else {
    text = env_text("https_proxy");
    if (text.empty()) text = env_text("HTTPS_PROXY");
  }
  if (text.empty()) text = env_text("all_proxy");
  if (text.empty()) text = env_text("ALL_PROXY");
  if (text.empty()) return std::nullopt;
  std::string no_proxy = env_text("no_proxy");
  if (no_proxy.empty()) no_proxy = env_text("NO_PROXY");
  if (!no_proxy.empty() && exempt_from_proxy(target.hostname(), no_proxy)) return std::nullopt;

  // The authority as written: the WHATWG form would drop a port equal to the
  // scheme's default, where libcurl keeps it.
  ProxyRoute route;
  route.text = text;
  std::string_view rest = util::trim(text);
  std::string_view kind = "http";
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    kind = rest.substr(0, sep);
    rest.remove_prefix(sep + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  std::string_view port_text;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return route;  // unusable: admits nothing
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port_text = rest.substr(close + 2);
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
  }
  unsigned long port = util::eq_ignore_ascii_case(kind, "https") ? 443 : 1080;
  if (!port_text.empty()) {
    if (port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return route;
    port = std::stoul(std::string(port_text));
    if (port == 0 || port > 65535) return route;
  }
  route.port = static_cast<std::uint16_t>(port);
  if (auto ip = util::IpAddress::parse(host)) {
    route.addresses.push_back(*ip);
    return route;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(std::string(host).c_str(), nullptr, &hints, &res) != 0) return route;
  for (addrinfo* a = res; a; a = a->ai_next)
    if (auto ip = address_of(a->ai_addr)) route.addresses.push_back(*ip);
  ::freeaddrinfo(res);
  return route;
}

struct SocketGuard {
  const AddressPolicy* forbidden;
  // The proxy of the request under way, none when it goes straight to its host.
  // Only a connection to this address and port is let past the address policy:
  // the user's proxy may sit on a private or loopback address, and then resolves
  // the image's host itself.
  std::optional<ProxyRoute> proxy;
};

// Every connection libcurl opens, redirects included, passes here first.
curl_socket_t open_checked_socket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* guard = static_cast<SocketGuard*>(user);
  auto ip = address_of(&addr->addr);
  auto port = port_of(&addr->addr);
  if (!ip || !port) return CURL_SOCKET_BAD;
  bool is_proxy = false;
  if (guard->proxy && guard->proxy->port == *port)
    for (const auto& p : guard->proxy->addresses) is_proxy = is_proxy || p == *ip;
  if (!is_proxy && (*guard->forbidden)(*ip)) return CURL_SOCKET_BAD;
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// State of one answer while it arrives.
struct Exchange {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool decided = false;
  bool redirect = false;  // body ignored, the Location matters
  bool refused = false;   // aborted by a check: the image is skipped

  void reset() {
    status = 0;
    headers.clear();
    body.clear();
    decided = redirect = refused = false;
  }
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (util::eq_ignore_ascii_case(n, name)) return v;
    return std::nullopt;
  }
};

bool is_redirect(long status) { return status >= 300 && status <= 399 && status != 304; }

// Checks that can be made once the headers are in, so that a refused answer's
// body is never read.
bool acceptable_head(const Exchange& ex) {
  if (ex.status < 200 || ex.status > 299) return false;
  auto type = ex.header("content-type");
  if (!type || !printable_header_value(*type) || !sanitize::normalize_allowed_image_mime(*type)) return false;
  // An announced length above the limit is refused before the body is read.
  if (auto len = ex.header("content-length")) {
    std::string_view digits = util::trim(*len);
    if (digits.size() > 18) return false;
    std::uint64_t v = 0;
    for (char d : digits) {
      if (d < '0' || d > '9') return false;
      v = v * 10 + static_cast<std::uint64_t>(d - '0');
    }
    if (v > kMaxImageBytes) return false;
  }
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    ex->headers.clear();
    auto sp = line.find(' ');
    ex->status = sp == std::string::npos ? 0 : std::strtol(line.c_str() + sp + 1, nullptr, 10);
    return size * n;
  }
  if (line.empty()) {
    // End of the headers of an answer; interim 1xx answers are followed by another.
    if (ex->status >= 200 || ex->status < 100) {
      ex->decided = true;
      ex->redirect = is_redirect(ex->status) && ex->header("location").has_value();
      if (!ex->redirect && !acceptable_head(*ex)) {
        ex->refused = true;
        return 0;  // abort: nothing of this answer's body is read
      }
    }
    return size * n;
  }
  std::string name, value;
  if (core_v2::curl_common::split_header_line(line, name, value)) ex->headers.emplace_back(name, value);
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  if (!ex->decided) {
    ex->refused = true;  // a body before the end of the headers: not HTTP as expected
    return 0;
  }
  if (ex->redirect) return len;  // the body of a redirect is not needed
  if (ex->body.size() + len > kMaxImageBytes) {
    ex->refused = true;  // more than the limit arrived: stop reading at once
    return 0;
  }
  ex->body.append(data, len);
  return len;
}

struct Fetched {
  std::string mime;
  std::string body;
};

// One image: the request, up to three redirects (each target validated like the
// first URL), and every check of the answer. None when the image is skipped.
std::optional<Fetched> fetch_image(CURL* c, SocketGuard& guard, util::Url url, const ProxyOptions& options) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + options.timeout;
  Exchange ex;
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  for (int hop = 0;; ++hop) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return std::nullopt;
    ex.reset();
    const std::string href = url.href();
    curl_easy_setopt(c, CURLOPT_URL, href.c_str());
    // The proxy is chosen here, for each target, and given to libcurl outright (an
    // empty text means none; an empty exemption list leaves libcurl nothing to
    // decide), so the guard admits the proxy only for a request that uses it.
    guard.proxy = environment_proxy_for(url);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    curl_easy_setopt(c, CURLOPT_PROXY, guard.proxy ? guard.proxy->text.c_str() : "");
    curl_easy_setopt(c, CURLOPT_PROXYPORT, guard.proxy ? static_cast<long>(guard.proxy->port) : 0L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK || ex.refused) return std::nullopt;
    if (ex.status == 0) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.status);
    if (is_redirect(ex.status) && ex.header("location")) {
      if (hop + 1 > kMaxRedirects) return std::nullopt;
      auto next = util::parse_url(*ex.header("location"), &url);
      if (!next) return std::nullopt;
      auto checked = validate_remote_image_url(next->href(), options.forbidden);
      if (!checked) return std::nullopt;
      url = std::move(*checked);
      continue;
    }
    // The final answer, checked in full (the body callback has not run for an
    // empty body).
    if (ex.status < 200 || ex.status > 299) return std::nullopt;
    if (!validate_remote_image_url(url.href(), options.forbidden)) return std::nullopt;
    auto type = ex.header("content-type");
    if (!type || !printable_header_value(*type)) return std::nullopt;
    auto mime = sanitize::normalize_allowed_image_mime(*type);
    if (!mime) return std::nullopt;
    if (ex.body.empty() || ex.body.size() > kMaxImageBytes) return std::nullopt;
    return Fetched{std::move(*mime), std::move(ex.body)};
  }
}

util::Result<CurlPtr, std::string> build_client(const ProxyOptions& options, SocketGuard* guard, curl_slist* resolve) {
  core_v2::curl_common::ensure_global_init();
  CurlPtr c(curl_easy_init());
  if (!c) return util::err(std::string("curl_easy_init a echoue"));
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c.get(), opt, value);
  };
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);  // followed here, so that every target is validated
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  set(CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's CONNECT answer is not the image's
  set(CURLOPT_OPENSOCKETFUNCTION, open_checked_socket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(guard));
  if (resolve) set(CURLOPT_RESOLVE, resolve);
  if (rc != CURLE_OK) return util::err(std::string(curl_easy_strerror(rc)));
  core_v2::curl_common::apply_trust_settings(c.get());
  return c;
}

}  // namespace

bool is_forbidden_ip(const util::IpAddress& a) {
  if (a.is_v4()) {
    const std::uint32_t v = a.v4;
    auto in = [v](std::uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
    return v == 0 || v == 0xFFFFFFFFu || in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xA9FE0000, 16) ||
           in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0x64400000, 10) || in(0xE0000000, 4);
  }
  const auto& p = a.v6;
  bool zero_prefix = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0;
  if (zero_prefix && p[5] == 0 && p[6] == 0 && (p[7] == 0 || p[7] == 1)) return true;  // :: and ::1
  if ((p[0] & 0xFFC0) == 0xFE80) return true;                                           // fe80::/10
  if ((p[0] & 0xFE00) == 0xFC00) return true;                                           // fc00::/7
  if ((p[0] & 0xFF00) == 0xFF00) return true;                                           // ff00::/8
  if (zero_prefix && p[5] == 0xFFFF)                                                    // ::ffff:a.b.c.d
    return is_forbidden_ip(util::IpAddress::from_v4((std::uint32_t{p[6]} << 16) | p[7]));
  return false;
}

util::Result<util::Url, std::string> validate_remote_image_url(std::string_view raw) {
  return validate_remote_image_url(raw, is_forbidden_ip);
}

util::Result<util::Url, std::string> validate_remote_image_url(std::string_view raw, const AddressPolicy& forbidden) {
  auto url = util::parse_url(util::trim(raw));
  if (!url) return util::err(std::string("URL image invalide"));
  if (url->scheme() != "http" && url->scheme() != "https") return util::err(std::string("Protocole image interdit"));
  if (url->has_credentials()) return util::err(std::string("Identifiants dans URL image interdits"));
  if (!url->has_host() || url->hostname().empty()) return util::err(std::string("Hote image absent"));
  std::string host = util::ascii_lower(url->hostname());
  // A fully qualified name ("localhost.") names the same host as without the dot.
  std::string_view name = host;
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  auto ends_with = [&](std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
  };
  if (name == "localhost" || ends_with(".localhost") || ends_with(".local") || ends_with(".internal"))
    return util::err(std::string("Hote local interdit pour le proxy d'images"));
  std::string_view bare = host;
  while (!bare.empty() && (bare.front() == '[' || bare.front() == ']')) bare.remove_prefix(1);
  while (!bare.empty() && (bare.back() == '[' || bare.back() == ']')) bare.remove_suffix(1);
  if (auto ip = util::IpAddress::parse(bare); ip && forbidden(*ip))
    return util::err(std::string("Adresse IP privee ou loopback interdite"));
  return std::move(*url);
}

util::Result<std::string, std::string> embed_remote_images(std::string_view html, const ProxyOptions& options) {
  std::vector<std::string> urls = sanitize::extract_neutralized_remote_urls(html);
  std::string w(html);
  if (urls.empty()) return w;

  SocketGuard guard{&options.forbidden, std::nullopt};
  curl_slist* resolve_list = nullptr;
  for (const auto& r : options.resolve) {
    curl_slist* n = curl_slist_append(resolve_list, r.c_str());
    if (n) resolve_list = n;
  }
  SlistPtr resolve(resolve_list);
  SlistPtr accept(curl_slist_append(nullptr, ("Accept: " + std::string(kAccept)).c_str()));
  auto client = build_client(options, &guard, resolve.get());
  if (!client) return util::err("Initialisation proxy images echouee : " + client.error());
  curl_easy_setopt(client->get(), CURLOPT_HTTPHEADER, accept.get());

  const std::size_t n = std::min(urls.size(), kMaxUrls);
  std::unordered_map<std::string, std::string> fetched;  // URL -> data: URI
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& u = urls[i];
    auto url = validate_remote_image_url(u, options.forbidden);
    if (!url) continue;
    auto image = fetch_image(client->get(), guard, std::move(*url), options);
    if (!image) continue;
    fetched.emplace(u, "data:" + image->mime + ";base64," + util::base64_encode(image->body));
  }
  if (fetched.empty()) return w;
  // Every marker whose value reads as a fetched URL gets its image. The values are
  // read exactly as the URL list was made (however the serialiser escaped them),
  // so no fetched image is lost to a difference in escaping.
  std::string out;
  out.reserve(w.size());
  std::size_t copied = 0;
  for (const sanitize::RemoteMarker& m : sanitize::find_remote_markers(w)) {
    auto hit = fetched.find(sanitize::unescape_html_attr(
        std::string_view(w).substr(m.value_begin, m.value_end - m.value_begin)));
    if (hit == fetched.end()) continue;
    out.append(w, copied, m.begin - copied);
    out.append("src=\"").append(hit->second).push_back('"');
    copied = m.value_end + 1;
  }
  out.append(w, copied, std::string::npos);
  return out;
}

util::Result<std::string, std::string> proxy_load_remote_images(std::string_view html, const ProxyOptions& options) {
  auto w = embed_remote_images(html, options);
  if (!w) return w;
  return sanitize::sanitize_email_html_with_proxied_images(*w);
}

}  // namespace mail_v2::image_proxy
