/*
 * Answers questions about known mail providers from constant tables: which servers a domain uses,
 * which provider runs an MX host, where its help page is, which ports to try next and whether an
 * error means refused credentials. Provider ids tie the tables together: an MX rule names an id,
 * find_preset_by_id turns it into a preset row, and build_config_from_preset copies that row into
 * a result. Table keys are compared as written, while most lookups trim and lower-case their input
 * first, so keys must be stored lower-case and without surrounding spaces. Returned pointers and
 * views refer to static data and are not owned by the caller.
 */
#include "mail_v2/discovery/presets.hpp"

#include "core_v2/http_cloud.hpp"
#include "util/utf8.hpp"

namespace mail_v2::autodiscover {

namespace {

using TS = TransportSecurity;
namespace maker = core_v2::http_cloud;

constexpr auto kTls = TS::ImplicitTls;
constexpr auto kStartTls = TS::StartTls;
// Must stay above PROVIDER_PRESETS: objects in one file that are initialised at run time are built
// from top to bottom, and the table copies this value into its rows.
const AuthMode kPassword = AuthMode::password();

// E-mail domains of each row, as the providers publish them.
constexpr std::string_view kPellmoraDomains[] = {maker::kMakerWebDomain, maker::kMakerSecondWebDomain};
// Preset rows hold spans over these arrays, not copies, so the arrays need static storage. An
// entry written as "Bluewin.ch" would never match, because only the searched domain is
// lower-cased.
constexpr std::string_view kBluewinDomains[] = {"bluewin.ch", "bluemail.ch", "swisscom.ch"};
constexpr std::string_view kInfomaniakDomains[] = {"infomaniak.com", "infomaniak.ch", "ik.me", "ikmail.com",
                                                   "etik.com"};
constexpr std::string_view kHostpointDomains[] = {"hostpoint.ch"};
constexpr std::string_view kCyonDomains[] = {"cyon.ch"};
constexpr std::string_view kSunriseDomains[] = {"sunrise.ch", "hispeed.ch", "swissonline.ch", "dplanet.ch"};
constexpr std::string_view kSaltDomains[] = {"salt.ch", "gomo.ch"};
constexpr std::string_view kNetplusDomains[] = {"netplus.ch", "websud.ch", "netplanet.ch"};
constexpr std::string_view kVtxDomains[] = {"vtx.ch", "vtxnet.ch"};
// Separate from the other VTX domains because these addresses use different servers, and one row
// can hold only one pair of hosts.
constexpr std::string_view kVtxMailDomains[] = {"vtxmail.ch"};
// The shared constant is also what server_files_sent_copy looks for in IMAP host names, so
// changing it affects both the preset lookup and the handling of sent mail.
constexpr std::string_view kGmailDomains[] = {kGoogleMailDomain, "googlemail.com"};
constexpr std::string_view kOutlookDomains[] = {"outlook.com", "outlook.fr", "outlook.de", "hotmail.com",
                                                "hotmail.fr", "hotmail.de", "hotmail.ch", "live.com",
                                                "live.fr", "live.de", "live.ch", "msn.com", kMicrosoft365MailDomain};
constexpr std::string_view kIcloudDomains[] = {"icloud.com", "me.com", "mac.com"};
constexpr std::string_view kGmxDomains[] = {"gmx.ch", "gmx.net", "gmx.de", "gmx.at", "gmx.com", "gmx.fr"};
constexpr std::string_view kYahooDomains[] = {"yahoo.com", "yahoo.fr", "yahoo.de", "yahoo.ch", "ymail.com"};
constexpr std::string_view kProtonDomains[] = {"proton.me", "protonmail.com", "protonmail.ch", "pm.me"};

}  // namespace

const std::array<ProviderPreset, 16> PROVIDER_PRESETS = {{
    {"pellmora", "Pellmora Mail", kPellmoraDomains, maker::kMakerMailHost, 993, kTls, maker::kMakerMailHost, 465,
     kTls, kPassword, "Boite Pellmora configuree automatiquement."},
    {"bluewin", "Bluewin (Swisscom)", kBluewinDomains, "imaps.bluewin.ch", 993, kTls, "smtpauths.bluewin.ch", 465,
     kTls, kPassword, "Utilisez votre mot de passe e-mail Swisscom (parfois distinct du Swisscom Login)."},
    {"infomaniak", "Infomaniak", kInfomaniakDomains, "mail.infomaniak.com", 993, kTls, "mail.infomaniak.com", 465,
     kTls, kPassword, "Connexion chiffree Infomaniak Suisse configuree automatiquement."},
    {"hostpoint", "Hostpoint", kHostpointDomains, "imap.mail.hostpoint.ch", 993, kTls, "asmtp.mail.hostpoint.ch",
     465, kTls, kPassword, "Connexion chiffree Hostpoint Suisse configuree automatiquement."},
    {"cyon", "Cyon", kCyonDomains, "mail.cyon.ch", 993, kTls, "mail.cyon.ch", 465, kTls, kPassword,
     "Connexion chiffree Cyon Suisse configuree automatiquement."},
    {"sunrise", "Sunrise", kSunriseDomains, "imap.sunrise.ch", 993, kTls, "smtp.sunrise.ch", 465, kTls, kPassword,
     "Connexion chiffree Sunrise / hispeed configuree automatiquement."},
    {"salt", "Salt", kSaltDomains, "imap.salt.ch", 993, kTls, "smtp.salt.ch", 587, kStartTls, kPassword,
     "Connexion chiffree Salt configuree automatiquement."},
    {"netplus", "Netplus", kNetplusDomains, "imap.netplus.ch", 993, kTls, "smtp.netplus.ch", 465, kTls, kPassword,
     "Connexion chiffree Netplus Suisse configuree automatiquement."},
    {"vtx", "VTX", kVtxDomains, "mail.vtx.ch", 993, kTls, "smtp.vtx.ch", 465, kTls, kPassword,
     "Connexion chiffree VTX Suisse configuree automatiquement."},
    {"vtx", "VTX Mail", kVtxMailDomains, "imap.vtxmail.ch", 993, kTls, "smtp.vtxmail.ch", 465, kTls, kPassword,
     "Connexion chiffree VTX Mail configuree automatiquement."},
    {"gmail", "Gmail", kGmailDomains, "imap.gmail.com", 993, kTls, "smtp.gmail.com", 465, kTls,
     AuthMode::oauth2(OAuthProvider::Google), "Connexion Google configuree automatiquement."},
    {"outlook", "Outlook / Microsoft 365", kOutlookDomains, "outlook.office365.com", 993, kTls,
     "smtp.office365.com", 587, kStartTls, AuthMode::oauth2(OAuthProvider::Microsoft),
     "Microsoft exige une connexion securisee OAuth2 en 1 clic."},
    {"icloud", "iCloud Mail", kIcloudDomains, "imap.mail.me.com", 993, kTls, "smtp.mail.me.com", 587, kStartTls,
     kPassword, "Utilisez un mot de passe specifique a l'application, genere sur appleid.apple.com."},
    {"gmx", "GMX Mail", kGmxDomains, "imap.gmx.net", 993, kTls, "mail.gmx.net", 465, kTls, kPassword,
     "GMX detecte automatiquement (verifiez que l'acces IMAP est active dans GMX)."},
    {"yahoo", "Yahoo Mail", kYahooDomains, "imap.mail.yahoo.com", 993, kTls, "smtp.mail.yahoo.com", 465, kTls,
     kPassword, "Utilisez un mot de passe d'application genere dans votre compte Yahoo."},
    {"proton_bridge", "Proton Mail Bridge", kProtonDomains, "127.0.0.1", 1143, kStartTls, "127.0.0.1", 1025,
     kStartTls, kPassword, "Utilisez le mot de passe local affiche dans l'application Proton Mail Bridge (127.0.0.1)."},
}};

namespace {

// These are suffixes of mail exchanger names, not e-mail domains: "aspmx.l.google.com" matches
// through "google.com". They need to be lower-case and without a leading dot, since
// host_matches_suffix checks for the dot itself.
constexpr std::string_view kGoogleMx[] = {"google.com", "googlemail.com"};
constexpr std::string_view kMicrosoftMx[] = {"outlook.com", "mail.protection.outlook.com",
                                             "olc.protection.outlook.com"};
constexpr std::string_view kInfomaniakMx[] = {"infomaniak.ch", "infomaniak.com"};
constexpr std::string_view kHostpointMx[] = {"mail.hostpoint.ch", "hostpoint.ch"};
constexpr std::string_view kCyonMx[] = {"cyon.ch", "cyon.net"};
constexpr std::string_view kSwisscomMx[] = {"bluewin.ch", "swisscom.ch", "swisscom.com"};
constexpr std::string_view kPellmoraMx[] = {maker::kMakerWebDomain};
constexpr std::string_view kSunriseMx[] = {"sunrise.ch", "hispeed.ch"};
constexpr std::string_view kSaltMx[] = {"salt.ch"};
constexpr std::string_view kNetplusMx[] = {"netplus.ch"};
constexpr std::string_view kVtxMx[] = {"vtx.ch", "vtxmail.ch"};
constexpr std::string_view kIcloudMx[] = {"mail.icloud.com"};
constexpr std::string_view kProtonMx[] = {"protonmail.ch"};
constexpr std::string_view kGmxMx[] = {"gmx.net", "gmx.ch"};
constexpr std::string_view kYahooMx[] = {"yahoodns.net", "mail.yahoo.com"};

}  // namespace

// Each provider_id here must also be the id of a preset row, or the match could not be turned into
// server settings. The display name is separate because a custom domain hosted by Google is better
// shown as "Google Workspace" than as "Gmail". The Pellmora rule also has an exact host, which is
// compared whole, so names below that host do not match through it.
const std::array<MxRule, 15> MX_RULES = {{
    {kGoogleMx, {}, "gmail", "Google Workspace"},
    {kMicrosoftMx, {}, "outlook", "Microsoft 365"},
    {kInfomaniakMx, {}, "infomaniak", "Infomaniak"},
    {kHostpointMx, {}, "hostpoint", "Hostpoint"},
    {kCyonMx, {}, "cyon", "Cyon"},
    {kSwisscomMx, {}, "bluewin", "Bluewin (Swisscom)"},
    {kPellmoraMx, maker::kMakerMailHost, "pellmora", "Pellmora Mail"},
    {kSunriseMx, {}, "sunrise", "Sunrise"},
    {kSaltMx, {}, "salt", "Salt"},
    {kNetplusMx, {}, "netplus", "Netplus"},
    {kVtxMx, {}, "vtx", "VTX"},
    {kIcloudMx, {}, "icloud", "iCloud Mail"},
    {kProtonMx, {}, "proton_bridge", "Proton Mail Bridge"},
    {kGmxMx, {}, "gmx", "GMX Mail"},
    {kYahooMx, {}, "yahoo", "Yahoo Mail"},
}};

namespace {

std::string normalize_key(std::string_view text) { return util::ascii_lower(util::trim(text)); }

// A missing label_fr means that the page has no button text of its own; the link is still valid.
struct HelpLink {
  std::string_view id;
  std::string_view url;
  std::optional<std::string_view> label_fr;
  bool app_password;
};

constexpr std::string_view kGoogleAppPasswords = "https://myaccount.google.com/apppasswords";
constexpr std::string_view kGoogleLabel = "Creer un mot de passe d'application Google";
constexpr std::string_view kAppleSite = "https://appleid.apple.com/";
constexpr std::string_view kAppleLabel = "Ouvrir appleid.apple.com";
constexpr std::string_view kSwisscomHelp = "https://www.swisscom.ch/fr/clients-prives/aide/internet/e-mail.html";
constexpr std::string_view kSwisscomLabel = "Ouvrir l'aide Swisscom Bluewin";
constexpr std::string_view kMicrosoftSecurity = "https://account.microsoft.com/security";

// Ids such as "google", "apple", "swisscom" and "microsoft" are aliases that have no preset row.
// They share the link of the matching preset id but leave app_password false, so the
// recommendation is given for "gmail" and not for "google".
constexpr HelpLink kHelpLinks[] = {
    {"gmx", "https://hilfe.gmx.net/pop-imap/imap/index.html", "Ouvrir l'aide GMX", true},
    {"gmail", kGoogleAppPasswords, kGoogleLabel, true},
    {"google", kGoogleAppPasswords, kGoogleLabel, false},
    {"icloud", kAppleSite, kAppleLabel, true},
    {"apple", kAppleSite, kAppleLabel, false},
    {"yahoo", "https://login.yahoo.com/account/security/app-passwords", "Ouvrir la securite Yahoo", true},
    {"bluewin", kSwisscomHelp, kSwisscomLabel, true},
    {"swisscom", kSwisscomHelp, kSwisscomLabel, false},
    {"outlook", kMicrosoftSecurity, std::nullopt, false},
    {"microsoft", kMicrosoftSecurity, std::nullopt, false},
    {"infomaniak", "https://manager.infomaniak.com/", std::nullopt, false},
    {"proton_bridge", "https://proton.me/mail/bridge", "Ouvrir l'aide Proton Mail Bridge", true},
};

// Gives a pointer into the static table, or null for an id without a row. The three public help
// functions go through it, so they agree on which ids are known.
const HelpLink* find_help(std::string_view provider_id) {
  const std::string key = normalize_key(provider_id);
  for (const auto& h : kHelpLinks) {
    if (h.id == key) return &h;
  }
  return nullptr;
}

// Port and security are compared together: (993, StartTls) and (993, ImplicitTls) count as
// different candidates and both stay. Order is kept, because it is the order of the attempts.
void push_unique(std::vector<PortCandidate>& list, PortCandidate c) {
  for (const auto& e : list) {
    if (e == c) return;
  }
  list.push_back(c);
}

// Matched byte for byte against a lower-cased text, so each phrase must itself be lower-case;
// accented letters would not match their plain forms. SMTP puts a space after the code on the last
// line of a reply and a hyphen on earlier lines, hence two entries for 535. The separator also
// keeps a longer number such as "5351" from matching.
constexpr std::string_view kAuthFailurePhrases[] = {
    "identifiant ou mot de passe refuse",
    "authentification oauth2",
    "authenticationfailed",
    "authentication failed",
    "invalid credentials",
    "535 ",
    "535-",
    "login failed",
    "bad username or password",
    "application-specific password",
};

}  // namespace

// For "vtx" this gives the row with mail.vtx.ch; the VTX Mail row can be reached only through its
// domain. Text that is empty after trimming gives null.
const ProviderPreset* find_preset_by_id(std::string_view id) {
  const std::string key = normalize_key(id);
  if (key.empty()) return nullptr;
  for (const auto& p : PROVIDER_PRESETS) {
    if (p.id == key) return &p;
  }
  return nullptr;
}

// Domains are compared whole, unlike MX hosts: "gmx.ch" finds its row but "mail.gmx.ch" does not.
// Of two rows listing the same domain, the earlier would win.
const ProviderPreset* find_preset_for_domain(std::string_view domain) {
  const std::string key = normalize_key(domain);
  if (key.empty()) return nullptr;
  for (const auto& p : PROVIDER_PRESETS) {
    for (std::string_view d : p.domains) {
      if (d == key) return &p;
    }
  }
  return nullptr;
}

// The dot test keeps a match on a label boundary. For suffix "gmx.net" (7 bytes), "mx.gmx.net" (10
// bytes) has "." at index 10 - 7 - 1 = 2 and matches, while "notgmx.net" has "t" there and does
// not. The size test comes first so that the unsigned subtraction cannot wrap.
bool host_matches_suffix(std::string_view host, std::string_view suffix) noexcept {
  if (host == suffix) return true;
  return host.size() > suffix.size() && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.';
}

std::optional<MxProvider> map_mx_host_to_provider(std::string_view mx_host) {
  // DNS answers often write names with a final dot. is_valid_hostname ignores such dots only for
  // its own check, so they are removed here too; otherwise "mx.gmx.net." would pass the check and
  // then match no suffix.
  std::string_view h = util::trim(mx_host);
  while (!h.empty() && h.back() == '.') h.remove_suffix(1);
  // Lower-casing has to come before the validity check, which refuses upper-case letters.
  const std::string host = util::ascii_lower(h);
  if (!is_valid_hostname(host)) return std::nullopt;
  // Within a rule the suffixes are tried before the exact host, and an earlier rule wins over a
  // later one. "ALT1.ASPMX.L.GOOGLE.COM." arrives here as "alt1.aspmx.l.google.com" and gives
  // "gmail" with the name "Google Workspace".
  for (const auto& rule : MX_RULES) {
    for (std::string_view suffix : rule.suffixes) {
      if (host_matches_suffix(host, suffix)) return MxProvider{rule.provider_id, rule.display_name};
    }
    if (!rule.exact_host.empty() && host == rule.exact_host) {
      return MxProvider{rule.provider_id, rule.display_name};
    }
  }
  return std::nullopt;
}

// Copies the row's text into the result's own strings, so the result does not refer back to the
// table. The caller supplies from_preset and source separately, and nothing here checks that they
// agree. A provider found by its MX host can thus use the same row without claiming that the
// domain is listed in it.
ResolvedMailConfig build_config_from_preset(std::string email, std::string domain, const ProviderPreset& preset,
                                            std::optional<std::string_view> display_name, bool from_preset,
                                            DetectionSource source) {
  ResolvedMailConfig c;
  c.email = std::move(email);
  c.domain = std::move(domain);
  c.provider_id = preset.id;
  // A supplied name replaces the preset's even when it is empty; only nullopt selects the name in
  // the row.
  c.display_name = display_name ? *display_name : preset.display_name;
  c.imap_host = preset.imap_host;
  c.imap_port = preset.imap_port;
  c.imap_security = preset.imap_security;
  c.smtp_host = preset.smtp_host;
  c.smtp_port = preset.smtp_port;
  c.smtp_security = preset.smtp_security;
  c.auth_mode = preset.auth_mode;
  c.help_fr = preset.help_fr;
  c.from_preset = from_preset;
  c.detection_source = source;
  return c;
}

std::optional<std::string_view> provider_help_url(std::string_view provider_id) {
  const HelpLink* h = find_help(provider_id);
  if (!h) return std::nullopt;
  return h->url;
}

// None has two meanings: the id is unknown, or its row has no label, as for "outlook".
// provider_help_url tells them apart, since it gives a link in the second case.
std::optional<std::string_view> provider_help_label_fr(std::string_view provider_id) {
  const HelpLink* h = find_help(provider_id);
  if (!h) return std::nullopt;
  return h->label_fr;
}

bool provider_app_password_recommended(std::string_view provider_id) {
  const HelpLink* h = find_help(provider_id);
  return h && h->app_password;
}

// The configured pair comes first so that the user's or preset's choice is tried before the
// standard ones. (993, ImplicitTls) gives two candidates because it is already a standard pair;
// (1143, StartTls) gives three.
std::vector<PortCandidate> imap_fallback_candidates(std::uint16_t port, TransportSecurity security) {
  std::vector<PortCandidate> list{{port, security}};
  push_unique(list, {993, TransportSecurity::ImplicitTls});
  push_unique(list, {143, TransportSecurity::StartTls});
  return list;
}

// Starting from (587, StartTls), the list is 587 and then 465: the given pair keeps its place at
// the front and is not added again.
std::vector<PortCandidate> smtp_fallback_candidates(std::uint16_t port, TransportSecurity security) {
  std::vector<PortCandidate> list{{port, security}};
  push_unique(list, {465, TransportSecurity::ImplicitTls});
  push_unique(list, {587, TransportSecurity::StartTls});
  return list;
}

bool is_auth_failure_error(std::string_view error_text) {
  const std::string lowered = util::ascii_lower(error_text);
  for (std::string_view phrase : kAuthFailurePhrases) {
    if (lowered.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// A wrong false makes the client append a second copy of each sent message, and a wrong true
// leaves none. The id is compared without normalising, so "Gmail" is decided by the host alone.
// The host test covers accounts under another id: "imap.gmail.com" contains "gmail.com" and gives
// true.
bool server_files_sent_copy(std::string_view provider_id, std::string_view imap_host) {
  if (provider_id == "outlook" || provider_id == "gmail") return true;
  const std::string host = util::ascii_lower(imap_host);
  return host.find(kGoogleMailDomain) != std::string::npos || host.find(kMicrosoft365MailDomain) != std::string::npos;
}

}  // namespace mail_v2::autodiscover
