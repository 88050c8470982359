/*
 * Turns an address, or text handed in by the caller, into server settings or into hosts and URLs
 * to try next. The preset, MX and autoconfiguration functions start with extract_domain and pass
 * its error on. The first two then end in build_config_from_preset, while a document goes through
 * plain text searches that cut out a server block, then its tags, then check each value. The two
 * DNS readers share doh_answers for the JSON checks and differ in how they filter and sort the
 * record texts. Nothing is kept between calls, so the order in which sources are tried belongs to
 * the caller.
 */
#include "mail_v2/discovery/sources.hpp"

#include <algorithm>

#include "mail_v2/discovery/presets.hpp"
#include "util/json_record.hpp"
#include "util/utf8.hpp"

namespace mail_v2::autodiscover {

namespace {

// DNS record type numbers. An answer can mix types, such as a CNAME (5) ahead of the MX records,
// so doh_answers compares each one with the wanted number.
constexpr std::uint16_t kMxType = 15;
constexpr std::uint16_t kSrvType = 33;

AutodiscoverError missing(std::string_view what) { return {AutodiscoverError::Kind::MissingField, std::string(what)}; }

// An unsigned 16-bit decimal number with an optional leading "+".
std::optional<std::uint16_t> parse_u16(std::string_view s) {
  // The sign goes before the length test, so "+65535" still counts five digits, and a lone "+"
  // ends up empty and is refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Five digits keep v at 99999 or below, so the sum cannot overflow and the range test after the
  // loop sees the true value: "65536" is refused there, "00025" gives 25, "000025" is refused
  // here.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Pieces of a text separated by runs of Unicode white space (the text comes from
// a JSON string, so it is valid UTF-8).
std::vector<std::string> split_whitespace(std::string_view s) {
  std::vector<std::string> out;
  std::string piece;
  for (char32_t c : util::decode_utf8(s).value_or(U"")) {
    if (util::is_unicode_whitespace(c)) {
      if (!piece.empty()) out.push_back(std::move(piece));
      // A moved-from string has an unspecified value, so it is cleared before the next piece grows
      // in it.
      piece.clear();
    } else {
      util::append_utf8(piece, c);
    }
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

// The (trimmed, final dots removed, lower-cased) host if it is a valid host name.
std::optional<std::string> clean_host(std::string_view raw) {
  std::string_view h = util::trim(raw);
  while (!h.empty() && h.back() == '.') h.remove_suffix(1);
  // A lone "." (the root name, by which MX and SRV records say that the service is not offered) is
  // empty by now and is refused here.
  if (h.empty()) return std::nullopt;
  std::string lowered = util::ascii_lower(h);
  if (!is_valid_hostname(lowered)) return std::nullopt;
  return lowered;
}

// The "data" texts of the answers of one record type; empty when the answer is
// unusable: not one JSON object of the expected shape, Status absent or not 0,
// Answer absent.
std::vector<std::string> doh_answers(std::string_view body, std::uint16_t wanted_type) {
  // Stays empty throughout: the refusals return it, while accepted texts gather in `kept`, so a
  // body that turns out malformed halfway never yields a partial list.
  std::vector<std::string> out;
  auto json = util::parse_json_strict(body);
  if (!json || !json->is_object()) return out;
  auto status = json->find("Status");
  // The type test comes before get, and it also refuses a negative, fractional or quoted status.
  if (status == json->end() || !status->is_number_unsigned() || status->get<std::uint64_t>() != 0) return out;
  auto answer = json->find("Answer");
  if (answer == json->end() || answer->is_null()) return out;
  if (!answer->is_array()) return out;
  std::vector<std::string> kept;
  // One malformed answer makes the whole body unusable, as a typed reader would.
  for (const auto& a : *answer) {
    if (!a.is_object()) return out;
    std::optional<std::uint64_t> type;
    std::optional<std::string> data;
    if (auto t = a.find("type"); t != a.end() && !t->is_null()) {
      if (!t->is_number_unsigned() || t->get<std::uint64_t>() > 0xFFFF) return out;
      type = t->get<std::uint64_t>();
    }
    if (auto d = a.find("data"); d != a.end() && !d->is_null()) {
      if (!d->is_string()) return out;
      data = d->get<std::string>();
    }
    // An answer of another type, or one without type or data, is merely skipped; only a field of
    // the wrong JSON kind spoils the whole body.
    if (type == wanted_type && data) kept.push_back(std::move(*data));
  }
  return kept;
}

// Zero is a number parse_u16 accepts but not a port to connect to, so it counts as missing, like
// an absent or unreadable value.
std::optional<std::uint16_t> parse_port(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  auto p = parse_u16(*v);
  if (!p || *p == 0) return std::nullopt;
  return p;
}

struct ServerSettings {
  std::string host;
  std::uint16_t port;
  TransportSecurity security;
};

// Host, port and security of one server block; `prefix` names the missing parts.
util::Result<ServerSettings, AutodiscoverError> read_server(std::string_view block, std::string_view prefix) {
  // The parts are checked in the order hostname, port, socketType, and the first failure is
  // answered: an imap block lacking both port and socketType reports "imap.port".
  const std::string p(prefix);
  auto host_text = extract_tag_value(block, "hostname");
  std::string host = host_text ? util::ascii_lower(*host_text) : std::string();
  if (!host_text || !is_valid_hostname(host)) return util::err(missing(p + ".hostname"));
  auto port = parse_port(extract_tag_value(block, "port"));
  if (!port) return util::err(missing(p + ".port"));
  auto socket = extract_tag_value(block, "socketType");
  if (!socket) return util::err(missing(p + ".socketType"));
  auto security = parse_socket_type(*socket);
  // An unknown socket type keeps its own error kind instead of becoming a missing field, and
  // carries no prefix.
  if (!security) return util::err(std::move(security).error());
  return ServerSettings{std::move(host), *port, *security};
}

}  // namespace

util::Result<ResolvedMailConfig, AutodiscoverError> discover_for_email(std::string_view address) {
  auto domain = extract_domain(address);
  if (!domain) return util::err(std::move(domain).error());
  const ProviderPreset* preset = find_preset_for_domain(*domain);
  if (!preset) return util::err(AutodiscoverError{AutodiscoverError::Kind::NoPreset, *domain});
  return build_config_from_preset(normalize_email(address), std::move(*domain), *preset, std::nullopt, true,
                                  DetectionSource::Preset);
}

util::Result<std::optional<ResolvedMailConfig>, AutodiscoverError> resolve_from_mx_hosts(
    std::string_view address, const std::vector<std::string>& mx_hosts) {
  auto domain = extract_domain(address);
  if (!domain) return util::err(std::move(domain).error());
  // The hosts are tried in the order given, so the caller passes them best first, as
  // parse_doh_mx_records answers them. A host without a rule, or a rule whose id has no preset,
  // leaves the turn to the next one.
  for (const auto& host : mx_hosts) {
    auto provider = map_mx_host_to_provider(host);
    if (!provider) continue;
    const ProviderPreset* preset = find_preset_by_id(provider->provider_id);
    if (!preset) continue;
    // Moving the domain out inside the loop is fine only because this return ends it.
    return std::optional<ResolvedMailConfig>(build_config_from_preset(
        normalize_email(address), std::move(*domain), *preset, provider->display_name, false, DetectionSource::Mx));
  }
  // No match is a success holding an empty optional; the error side is kept for an address without
  // a usable domain.
  return std::optional<ResolvedMailConfig>();
}

// Each text is "preference host": "10 MX1.Example.org." splits into two pieces and becomes (10,
// "mx1.example.org"). A record that does not parse is dropped alone, without touching the others.
std::vector<std::string> parse_doh_mx_records(std::string_view body) {
  std::vector<std::pair<std::uint16_t, std::string>> records;
  for (const auto& data : doh_answers(body, kMxType)) {
    auto pieces = split_whitespace(data);
    if (pieces.size() < 2) continue;
    auto preference = parse_u16(pieces[0]);
    auto host = clean_host(pieces[1]);
    if (!preference || !host) continue;
    records.emplace_back(*preference, std::move(*host));
  }
  // Pairs compare by preference, then by name. Dropping repeats after the sort keeps each host at
  // its best place: (20,a), (10,b), (10,a) sort to (10,a), (10,b), (20,a) and give a, b.
  std::sort(records.begin(), records.end());
  std::vector<std::string> hosts;
  for (auto& [pref, host] : records) {
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(std::move(host));
  }
  return hosts;
}

// Each text is "priority weight port target": "0 5 993 Imap.Example.org." gives priority 0, weight
// 5 and the pair ("imap.example.org", 993). Unlike the MX reader, this one keeps repeated targets,
// since they may differ in port.
std::vector<std::pair<std::string, std::uint16_t>> parse_doh_srv_records(std::string_view body) {
  struct Srv {
    std::uint16_t priority, weight;
    std::string target;
    std::uint16_t port;
  };
  std::vector<Srv> records;
  for (const auto& data : doh_answers(body, kSrvType)) {
    auto pieces = split_whitespace(data);
    if (pieces.size() < 4) continue;
    auto priority = parse_u16(pieces[0]);
    auto weight = parse_u16(pieces[1]);
    auto port = parse_u16(pieces[2]);
    if (!priority || !weight || !port || *port == 0) continue;
    auto target = clean_host(pieces[3]);
    if (!target) continue;
    records.push_back({*priority, *weight, std::move(*target), *port});
  }
  // The order is fixed, with no random draw by weight, so one body gives one result: (priority 10,
  // weight 5), (0, 1), (0, 9) becomes (0, 9), (0, 1), (10, 5). The stable sort is what keeps full
  // ties in answer order.
  std::stable_sort(records.begin(), records.end(), [](const Srv& a, const Srv& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.weight > b.weight;
  });
  std::vector<std::pair<std::string, std::uint16_t>> out;
  for (auto& r : records) out.emplace_back(std::move(r.target), r.port);
  return out;
}

util::Result<std::vector<std::string>, AutodiscoverError> autoconfig_urls_for_domain(std::string_view domain) {
  // The made-up local part lets a bare domain pass through the same check as an address. The URLs
  // are built from the checked result, not from the argument.
  auto checked = extract_domain("probe@" + std::string(domain));
  if (!checked) return util::err(std::move(checked).error());
  return std::vector<std::string>{"https://" + *checked + "/.well-known/autoconfig/mail/config-v1.1.xml",
                                  "https://autoconfig." + *checked + "/mail/config-v1.1.xml"};
}

util::Result<std::string, AutodiscoverError> ispdb_url_for_domain(std::string_view domain, std::string_view base) {
  auto checked = extract_domain("probe@" + std::string(domain));
  if (!checked) return util::err(std::move(checked).error());
  // Nothing is put between the two parts, so `base` has to bring its own final slash.
  return std::string(base) + *checked;
}

// Searches the text, matching element name and attribute by exact case and with no blanks around
// "=". The answer is a view into `document`, which must outlive it.
std::optional<std::string_view> extract_server_block(std::string_view document, std::string_view element,
                                                     std::string_view type) {
  const std::string start_text = "<" + std::string(element);
  const std::string end_text = "</" + std::string(element) + ">";
  const std::string attr_double = "type=\"" + std::string(type) + "\"";
  const std::string attr_single = "type='" + std::string(type) + "'";
  std::size_t pos = 0;
  while (true) {
    const std::size_t start = document.find(start_text, pos);
    if (start == std::string_view::npos) return std::nullopt;
    const std::size_t tag_end = document.find('>', start);
    if (tag_end == std::string_view::npos) return std::nullopt;
    const std::size_t end = document.find(end_text, start);
    if (end == std::string_view::npos) return std::nullopt;
    // Only the start tag is searched for the attribute, so a type written inside the block's
    // content does not count.
    const std::string_view start_tag = document.substr(start, tag_end - start);
    if (start_tag.find(attr_double) != std::string_view::npos ||
        start_tag.find(attr_single) != std::string_view::npos) {
      // Past this test tag_end lies before end; otherwise the length computed below would wrap
      // around to a huge unsigned value.
      if (tag_end > end) return std::nullopt;  // the start tag runs into the end text
      return document.substr(tag_end + 1, end - tag_end - 1);
    }
    // A block of another type is jumped over whole, end tag included. With a pop3 incomingServer
    // followed by an imap one, the first round ends here and the second finds the imap block.
    pos = end + end_text.size();
  }
}

// Matches a tag without attributes only. In "<port>993</port>" a is 0, from is 6 and b is 9, which
// gives "993". An empty element gives an empty view rather than nullopt, so callers that need text
// must test for it. The view points into `block`.
std::optional<std::string_view> extract_tag_value(std::string_view block, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const std::size_t a = block.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t from = a + open.size();
  const std::size_t b = block.find(close, from);
  if (b == std::string_view::npos) return std::nullopt;
  return util::trim(block.substr(from, b - from));
}

util::Result<TransportSecurity, AutodiscoverError> parse_socket_type(std::string_view text) {
  const std::string t = util::ascii_upper(util::trim(text));
  if (t == "SSL" || t == "TLS") return TransportSecurity::ImplicitTls;
  if (t == "STARTTLS") return TransportSecurity::StartTls;
  // Any other text, such as "plain", is an error rather than a fallback, so a document offering
  // only an unencrypted server gives no settings at all.
  return util::err(AutodiscoverError{AutodiscoverError::Kind::UnsupportedSocketType, {}});
}

util::Result<ResolvedMailConfig, AutodiscoverError> parse_mozilla_autoconfig_xml(std::string_view address,
                                                                                  std::string_view document) {
  auto domain = extract_domain(address);
  if (!domain) return util::err(std::move(domain).error());
  // The upper-cased copy serves this search alone, to catch the declarations in any letter case.
  // The blocks are cut from `document` itself, where the tag names still have their case.
  const std::string upper = util::ascii_upper(document);
  if (upper.find("<!DOCTYPE") != std::string::npos || upper.find("<!ENTITY") != std::string::npos) {
    return util::err(AutodiscoverError{AutodiscoverError::Kind::UnsafeXml, {}});
  }
  // Both blocks are located before either is read, so a missing smtp server is reported ahead of a
  // bad imap port.
  auto incoming = extract_server_block(document, "incomingServer", "imap");
  if (!incoming) return util::err(missing("incomingServer:imap"));
  auto outgoing = extract_server_block(document, "outgoingServer", "smtp");
  if (!outgoing) return util::err(missing("outgoingServer:smtp"));
  auto imap = read_server(*incoming, "imap");
  if (!imap) return util::err(std::move(imap).error());
  auto smtp = read_server(*outgoing, "smtp");
  if (!smtp) return util::err(std::move(smtp).error());

  AuthMode auth = AuthMode::password();
  // OAuth2 announced for a host under Google's mail domain means Google sign-in.
  if (auto a = extract_tag_value(*incoming, "authentication"); a && util::eq_ignore_ascii_case(*a, "oauth2")) {
    auth = AuthMode::oauth2(imap->host.ends_with(kGoogleMailDomain) ? OAuthProvider::Google
                                                                    : OAuthProvider::Microsoft);
  }
  ResolvedMailConfig c;
  auto display = extract_tag_value(document, "displayName");
  // An absent or empty name falls back to the domain, which is why this stands before the domain
  // is moved away.
  c.display_name = (display && !display->empty()) ? std::string(*display) : *domain;
  c.email = normalize_email(address);
  c.domain = std::move(*domain);
  c.provider_id = "autoconfig";
  c.imap_host = std::move(imap->host);
  c.imap_port = imap->port;
  c.imap_security = imap->security;
  c.smtp_host = std::move(smtp->host);
  c.smtp_port = smtp->port;
  c.smtp_security = smtp->security;
  c.auth_mode = auth;
  c.help_fr = kAutoconfigHint;
  c.from_preset = false;
  c.detection_source = DetectionSource::Autoconfig;
  return c;
}

// Nothing is looked up or checked: the result is a guess for the user to confirm. The email is
// stored as given, so the caller normalizes it first.
ResolvedMailConfig heuristic_config(std::string email, std::string domain) {
  ResolvedMailConfig c;
  c.provider_id = "imap";
  c.display_name = domain;
  c.imap_host = "mail." + domain;
  c.imap_port = 993;
  c.imap_security = TransportSecurity::ImplicitTls;
  c.smtp_host = "mail." + domain;
  c.smtp_port = 465;
  c.smtp_security = TransportSecurity::ImplicitTls;
  c.auth_mode = AuthMode::password();
  c.help_fr = "Aucun serveur automatique trouve pour " + domain + ". Verifiez mail." + domain + " ci-dessous.";
  c.from_preset = false;
  c.detection_source = DetectionSource::Heuristic;
  c.email = std::move(email);
  // Moved last, because the names, hosts and help text above are all built from it.
  c.domain = std::move(domain);
  return c;
}

}  // namespace mail_v2::autodiscover
