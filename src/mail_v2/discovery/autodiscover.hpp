// Server settings proposed for an e-mail address: the result record, where it
// came from, the module's error value and the two address checks every
// discovery source starts with. Pure code: no input or output, no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mail_v2/net/account_settings.hpp"
#include "util/result.hpp"

namespace mail_v2::autodiscover {

using net::AuthMode;
using net::OAuthProvider;
using net::TransportSecurity;

// How a proposal was found; the label is what the discovery reply shows.
enum class DetectionSource : std::uint8_t { Preset, Mx, Srv, Autoconfig, Ispdb, Heuristic };

// "preset", "mx", "srv", "autoconfig", "ispdb" or "heuristic".
std::string_view label(DetectionSource s) noexcept;

struct ResolvedMailConfig {
  std::string email;        // trimmed, ASCII letters lower-cased
  std::string domain;       // as extract_domain gives it
  std::string provider_id;  // a preset id, or "srv", "autoconfig", "imap"
  std::string display_name;
  std::string imap_host;
  std::uint16_t imap_port = 0;
  TransportSecurity imap_security = TransportSecurity::ImplicitTls;
  std::string smtp_host;
  std::uint16_t smtp_port = 0;
  TransportSecurity smtp_security = TransportSecurity::ImplicitTls;
  AuthMode auth_mode;
  std::string help_fr;
  bool from_preset = false;  // the domain itself is listed in a preset
  DetectionSource detection_source = DetectionSource::Heuristic;

  // Every source but the last-resort guess counts as detected.
  bool detected() const noexcept { return detection_source != DetectionSource::Heuristic; }
  bool operator==(const ResolvedMailConfig&) const = default;
};

// Never shown to the user: the pipeline reports only an invalid address and
// treats every other error as a source that gave nothing.
struct AutodiscoverError {
  enum class Kind : std::uint8_t { InvalidEmail, NoPreset, UnsafeXml, UnsupportedSocketType, MissingField };
  Kind kind = Kind::InvalidEmail;
  // NoPreset: the domain; MissingField: what is missing ("incomingServer:imap",
  // "outgoingServer:smtp", "imap.hostname", "imap.port", "imap.socketType",
  // "smtp.hostname", "smtp.port", "smtp.socketType").
  std::string detail;

  static AutodiscoverError invalid_email() { return {Kind::InvalidEmail, {}}; }
  bool operator==(const AutodiscoverError&) const = default;
};

// The address's domain, ASCII letters lower-cased (final dots kept), or
// InvalidEmail: the trimmed address must be 1 to 254 bytes with exactly one "@",
// a local part without white space or control characters, and a domain that is
// a valid host name once lower-cased.
util::Result<std::string, AutodiscoverError> extract_domain(std::string_view address);

// A DNS host name as the discovery sources accept it: trimmed and without final
// dots, 1 to 253 bytes of lower-case ASCII letters, digits, "-" and ".", at least
// one dot, no empty label, no label beginning or ending with "-", and not a
// dotted IPv4 address. Upper case is refused: callers lower-case first.
bool is_valid_hostname(std::string_view text);

// The address trimmed, ASCII letters lower-cased (the `email` of a result).
std::string normalize_email(std::string_view address);

}  // namespace mail_v2::autodiscover
