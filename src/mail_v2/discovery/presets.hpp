// The built-in knowledge of well-known mail providers: the preset table, the
// rules that recognise a provider from a domain's mail exchanger, the help links
// shown during set-up, the fallback ports the connection test tries, and the
// test that tells a refused login apart from other connection failures.
// Pure lookups over static data; nothing here fails or blocks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail_v2/discovery/autodiscover.hpp"

namespace mail_v2::autodiscover {

// Google's consumer mail domain and the Microsoft 365 mail domain: hosts under
// them file a copy of every sent message in the Sent folder themselves.
inline constexpr std::string_view kGoogleMailDomain = "gmail.com";
inline constexpr std::string_view kMicrosoft365MailDomain = "office365.com";

// Whether the account's server files sent mail itself, so the client appends no
// copy: provider "gmail" or "outlook" (exactly), else an IMAP host (ASCII case
// ignored) that contains one of the two domains above.
bool server_files_sent_copy(std::string_view provider_id, std::string_view imap_host);

struct ProviderPreset {
  std::string_view id;            // lower-case; the provider_id of results built from the row
  std::string_view display_name;
  std::span<const std::string_view> domains;  // lower-case e-mail domains of the provider
  std::string_view imap_host;
  std::uint16_t imap_port;
  TransportSecurity imap_security;
  std::string_view smtp_host;
  std::uint16_t smtp_port;
  TransportSecurity smtp_security;
  AuthMode auth_mode;
  std::string_view help_fr;       // hint shown with the detected settings
};

// Order matters: find_preset_by_id takes the first row of an id ("vtx" twice).
extern const std::array<ProviderPreset, 16> PROVIDER_PRESETS;

// One MX rule: host suffixes (a host equal to one, or ending with "." and one),
// or one host that must match exactly; the first matching rule names the provider.
struct MxRule {
  std::span<const std::string_view> suffixes;
  std::string_view exact_host;  // empty when the rule has none
  std::string_view provider_id;
  std::string_view display_name;
};

extern const std::array<MxRule, 15> MX_RULES;

// Ids and domains are trimmed (Unicode White_Space) and ASCII-lower-cased first.
const ProviderPreset* find_preset_by_id(std::string_view id);
const ProviderPreset* find_preset_for_domain(std::string_view domain);

// Host equals the suffix, or is longer, ends with it and has "." just before it.
// Byte for byte, case-sensitive.
bool host_matches_suffix(std::string_view host, std::string_view suffix) noexcept;

struct MxProvider {
  std::string_view provider_id;
  std::string_view display_name;
  bool operator==(const MxProvider&) const = default;
};

// The provider of an MX host (trimmed, final dots removed, lower-cased; it must
// then be a valid host name), or none.
std::optional<MxProvider> map_mx_host_to_provider(std::string_view mx_host);

ResolvedMailConfig build_config_from_preset(std::string email, std::string domain, const ProviderPreset& preset,
                                            std::optional<std::string_view> display_name, bool from_preset,
                                            DetectionSource source);

// Help page (HTTPS), French button label and whether an application password is
// the recommended sign-in, by provider id.
std::optional<std::string_view> provider_help_url(std::string_view provider_id);
std::optional<std::string_view> provider_help_label_fr(std::string_view provider_id);
bool provider_app_password_recommended(std::string_view provider_id);

// Host name of Apple's account site, spelt out in the iCloud hint and label.
inline constexpr std::string_view kAppleAccountSiteHost = "appleid.apple.com";

using PortCandidate = std::pair<std::uint16_t, TransportSecurity>;

// The given pair first, then (993, ImplicitTls) and (143, StartTls), no pair twice.
std::vector<PortCandidate> imap_fallback_candidates(std::uint16_t port, TransportSecurity security);
// The given pair first, then (465, ImplicitTls) and (587, StartTls), no pair twice.
std::vector<PortCandidate> smtp_fallback_candidates(std::uint16_t port, TransportSecurity security);

// True when an error text (ASCII letters lower-cased) holds a phrase by which
// servers and this program's clients report refused credentials.
bool is_auth_failure_error(std::string_view error_text);

}  // namespace mail_v2::autodiscover
