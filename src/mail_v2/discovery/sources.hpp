// What each discovery source makes of its input, without any network: the
// preset lookup by domain, the MX rules over a list of exchangers, the readers
// of DNS-over-HTTPS answers and of autoconfiguration documents ("config-v1.1",
// read as text: no XML parser, no entity ever expanded), the URLs of the
// documents and the last-resort guess.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail_v2/discovery/autodiscover.hpp"

namespace mail_v2::autodiscover {

// Largest DNS-over-HTTPS answer and autoconfiguration document, in bytes of
// decoded text.
inline constexpr std::size_t kMaxDohTextBytes = 65'536;
inline constexpr std::size_t kMaxAutoconfigTextBytes = 131'072;

inline constexpr std::string_view kSrvDisplayName = "Serveur mail detecte automatiquement";
inline constexpr std::string_view kSrvHint = "Serveur mail detecte automatiquement (RFC 6186 SRV).";
inline constexpr std::string_view kAutoconfigHint = "Serveur mail detecte automatiquement pour votre domaine.";

// The preset of the address's domain (source preset), InvalidEmail, or NoPreset
// carrying the domain.
util::Result<ResolvedMailConfig, AutodiscoverError> discover_for_email(std::string_view address);

// The first exchanger that an MX rule maps to a preset gives that preset with
// the rule's display name (source mx); none when no host maps.
util::Result<std::optional<ResolvedMailConfig>, AutodiscoverError> resolve_from_mx_hosts(
    std::string_view address, const std::vector<std::string>& mx_hosts);

// Exchanger host names of a JSON answer (Status 0, type 15), best preference
// first, then by name; each host once. Anything unusable gives an empty list.
std::vector<std::string> parse_doh_mx_records(std::string_view body);

// (target, port) of a JSON answer (Status 0, type 33), by priority, then the
// heaviest weight first, answer order on ties. Port 0 and target "." are skipped.
std::vector<std::pair<std::string, std::uint16_t>> parse_doh_srv_records(std::string_view body);

// "https://<domain>/.well-known/autoconfig/mail/config-v1.1.xml" and
// "https://autoconfig.<domain>/mail/config-v1.1.xml"; InvalidEmail for a domain
// that "probe@<domain>" does not pass.
util::Result<std::vector<std::string>, AutodiscoverError> autoconfig_urls_for_domain(std::string_view domain);
// `base` (ending in "/v1.1/") followed by the domain.
util::Result<std::string, AutodiscoverError> ispdb_url_for_domain(std::string_view domain, std::string_view base);

// The settings of an autoconfiguration document (source autoconfig): the first
// imap incomingServer and smtp outgoingServer. A document declaring a DOCTYPE
// or an ENTITY is refused (UnsafeXml) before anything is read.
util::Result<ResolvedMailConfig, AutodiscoverError> parse_mozilla_autoconfig_xml(std::string_view address,
                                                                                  std::string_view document);

// The content of the first <element ... type="name"> (or type='name') block.
std::optional<std::string_view> extract_server_block(std::string_view document, std::string_view element,
                                                     std::string_view type);
// The trimmed text between the first <tag> and the next </tag>.
std::optional<std::string_view> extract_tag_value(std::string_view block, std::string_view tag);
// "SSL"/"TLS" → ImplicitTls, "STARTTLS" → StartTls (trimmed, any case).
util::Result<TransportSecurity, AutodiscoverError> parse_socket_type(std::string_view text);

// "mail.<domain>" for both servers, 993 and 465 with implicit TLS (source heuristic).
ResolvedMailConfig heuristic_config(std::string email, std::string domain);

}  // namespace mail_v2::autodiscover
