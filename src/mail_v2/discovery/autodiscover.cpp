#include "mail_v2/discovery/autodiscover.hpp"

#include <algorithm>

#include "util/url.hpp"
#include "util/utf8.hpp"

namespace mail_v2::autodiscover {

namespace {

constexpr std::size_t kMaxAddressBytes = 254;
constexpr std::size_t kMaxHostBytes = 253;

bool is_host_byte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

std::string_view label(DetectionSource s) noexcept {
  switch (s) {
    case DetectionSource::Preset: return "preset";
    case DetectionSource::Mx: return "mx";
    case DetectionSource::Srv: return "srv";
    case DetectionSource::Autoconfig: return "autoconfig";
    case DetectionSource::Ispdb: return "ispdb";
    case DetectionSource::Heuristic: break;
  }
  return "heuristic";
}

bool is_valid_hostname(std::string_view text) {
  std::string_view s = util::trim(text);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > kMaxHostBytes) return false;
  if (s.find('.') == std::string_view::npos || s.front() == '.' || s.find("..") != std::string_view::npos) {
    return false;
  }
  if (!std::all_of(s.begin(), s.end(), is_host_byte)) return false;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view lbl = s.substr(start, end - start);
    if (lbl.front() == '-' || lbl.back() == '-') return false;  // labels are never empty here
    start = end + 1;
  }
  // Resolvers and libcurl read every numeric form inet_aton knows ("127.1",
  // "0x7f.1", "0177.0.0.1"), so the host is refused whenever the URL standard's
  // IPv4 reading, which covers those forms, gives an address.
  return !util::parse_ipv4_host(s).has_value();
}

util::Result<std::string, AutodiscoverError> extract_domain(std::string_view address) {
  const auto invalid = util::err(AutodiscoverError::invalid_email());
  std::string_view a = util::trim(address);
  if (a.empty() || a.size() > kMaxAddressBytes) return invalid;
  std::size_t at = a.find('@');
  if (at == std::string_view::npos || a.find('@', at + 1) != std::string_view::npos) return invalid;
  std::string_view local = a.substr(0, at);
  std::string_view domain = a.substr(at + 1);
  if (local.empty() || domain.empty()) return invalid;
  auto scalars = util::decode_utf8(local);
  if (!scalars) return invalid;
  for (char32_t c : *scalars) {
    if (util::is_unicode_whitespace(c) || util::is_control(c)) return invalid;
  }
  // The host-name check trims, so white space right after the "@" would pass it
  // and stay in the domain; such an address is refused instead.
  if (util::trim_start(domain).size() != domain.size()) return invalid;
  std::string lowered = util::ascii_lower(domain);
  if (!is_valid_hostname(lowered)) return invalid;
  return lowered;
}

std::string normalize_email(std::string_view address) { return util::ascii_lower(util::trim(address)); }

}  // namespace mail_v2::autodiscover
