// URLs as the WHATWG URL Standard parses and serialises them: special schemes
// (http, https, ws, wss, ftp, file), opaque paths (mailto:, tel:, about:, blob:,
// data:, ...), IPv4 hosts in every number form the standard admits (normalised to
// dotted form), IPv6 hosts, user information, default ports dropped, dot segments
// resolved, the standard's percent-encode sets, and international domain names
// turned into their ASCII form (UTS #46, non-transitional, through libidn2).
//
// Differences from the standard: there are no setters beyond the fragment, and a
// non-ASCII domain label is held to IDNA's hyphen and DNS-length rules (libidn2
// checks them; the standard does not), so such a host is refused rather than kept.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace util {

// An IPv4 or IPv6 address as numbers.
struct IpAddress {
  enum class Family { v4, v6 };
  Family family = Family::v4;
  std::uint32_t v4 = 0;                   // host order: 127.0.0.1 is 0x7F000001
  std::array<std::uint16_t, 8> v6{};      // eight 16-bit pieces, most significant first

  static IpAddress from_v4(std::uint32_t a) { IpAddress r; r.family = Family::v4; r.v4 = a; return r; }
  static IpAddress from_v6(const std::array<std::uint16_t, 8>& p) {
    IpAddress r; r.family = Family::v6; r.v6 = p; return r;
  }
  bool is_v4() const noexcept { return family == Family::v4; }
  bool is_v6() const noexcept { return family == Family::v6; }

  // Dotted IPv4, or IPv6 in its canonical compressed form (RFC 5952, no brackets).
  std::string to_string() const;

  // Strict textual forms only: four decimal parts 0..255 without leading zeros, or
  // an IPv6 text (with an optional trailing dotted IPv4 part); no brackets, no zone.
  static std::optional<IpAddress> parse(std::string_view text);

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

enum class UrlHostKind {
  domain,  // an ASCII domain, lower-cased (special schemes)
  ipv4,
  ipv6,
  opaque,  // the host of a non-special URL, percent-encoded as written
  empty,   // the empty host ("file:///x", "foo://")
};

struct UrlHost {
  UrlHostKind kind = UrlHostKind::empty;
  // Serialised form: "example.com", "192.0.2.1", "[2001:db8::1]", an opaque host, or "".
  std::string text;
  std::optional<IpAddress> address;  // set for ipv4 and ipv6
};

enum class UrlErrorKind {
  missing_scheme,    // no scheme and no usable base: a relative reference
  invalid_host,      // empty, forbidden characters, bad IDNA, bad IPv4 or IPv6
  invalid_port,
  invalid_credentials_without_host,
  too_long,
};

struct UrlError {
  UrlErrorKind kind = UrlErrorKind::missing_scheme;
  std::string message;  // English, for diagnostics: "relative URL without a base", ...
};

class Url;
Result<Url, UrlError> parse_url(std::string_view input, const Url* base = nullptr);

class Url {
 public:
  // Scheme in lower case, without the ":".
  const std::string& scheme() const noexcept { return scheme_; }
  // Percent-encoded as stored.
  const std::string& username() const noexcept { return username_; }
  const std::string& password() const noexcept { return password_; }
  bool has_credentials() const noexcept { return !username_.empty() || !password_.empty(); }
  const std::optional<UrlHost>& host() const noexcept { return host_; }
  bool has_host() const noexcept { return host_.has_value(); }
  // The serialised host, or "" when there is none (like the standard's hostname).
  std::string hostname() const { return host_ ? host_->text : std::string(); }
  // Absent when none was written or when it was the scheme's default port.
  std::optional<std::uint16_t> port() const noexcept { return port_; }
  std::optional<std::uint16_t> port_or_default() const noexcept;
  bool has_opaque_path() const noexcept { return opaque_path_.has_value(); }
  // The path as serialised: the opaque text, or "/" joined segments.
  std::string pathname() const;
  const std::vector<std::string>& path_segments() const noexcept { return path_; }
  const std::optional<std::string>& query() const noexcept { return query_; }
  const std::optional<std::string>& fragment() const noexcept { return fragment_; }
  bool is_special() const noexcept;

  // The serialised URL.
  std::string href() const;
  // The serialised URL without its fragment.
  std::string href_without_fragment() const;
  // "scheme://host[:port]" for http(s), ws(s), ftp; the inner URL's origin for a
  // blob: of those; "null" for every other (opaque) origin.
  std::string origin() const;

  // Replaces the fragment the way the standard's hash setter does: a leading "#"
  // is dropped, the rest percent-encoded with the fragment set; an empty text
  // removes the fragment.
  void set_fragment(std::string_view text);

  friend Result<Url, UrlError> parse_url(std::string_view input, const Url* base);
  friend class UrlParser;

 private:
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<UrlHost> host_;
  std::optional<std::uint16_t> port_;
  std::optional<std::string> opaque_path_;
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Default port of a special scheme (http 80, https 443, ws 80, wss 443, ftp 21).
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;
bool is_special_scheme(std::string_view scheme) noexcept;

// The standard's percent-encode sets, for callers that build URL parts.
enum class PercentEncodeSet { c0_control, fragment, query, special_query, path, userinfo, component };
std::string percent_encode(std::string_view utf8, PercentEncodeSet set);
// Decodes %XX sequences; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded as the URL standard serialises a name or a
// value: ASCII letters, digits and "*", "-", ".", "_" unchanged, the space as "+",
// every other byte as "%" and two upper-case hexadecimal digits.
std::string form_urlencode(std::string_view utf8);
// The standard's parsing of such a text: pairs split at "&" (empty ones skipped),
// name and value at the first "=", "+" read as a space, escapes decoded, invalid
// UTF-8 replaced by U+FFFD. Pairs in their order, repeated names kept.
std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view text);

// Domain to ASCII (UTS #46 non-transitional, CheckHyphens and VerifyDnsLength off
// for ASCII labels): lower-cased ASCII domain, or none when it cannot be converted.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// The standard's IPv4 reading of an ASCII host: when its last dot-separated part
// (a final empty part ignored) is a number, the host is parsed as an IPv4 address
// of one to four parts, each decimal, octal (leading 0) or hexadecimal (0x), so
// "127.1", "0x7f.1" and "0177.0.0.1" all give 127.0.0.1. None when the host does
// not end in a number or when its parts do not make an address.
std::optional<std::uint32_t> parse_ipv4_host(std::string_view ascii_host);

}  // namespace util
