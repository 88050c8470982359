/*
 * Translates between stored or user-given texts and the enums for transport security and sign-in.
 * Readers normalise first, then compare whole words; writers give one fixed spelling per value, so
 * "ssl" is read as ImplicitTls and written back as "implicit_tls".
 */
#include "mail_v2/net/account_settings.hpp"

#include <initializer_list>

#include "util/utf8.hpp"

namespace mail_v2::net {

namespace {

// Trimmed of Unicode white space, ASCII letters lower-cased.
std::string normalise(std::string_view text) { return util::ascii_lower(util::trim(text)); }

// Compares exactly, so the spellings must be lower case and s already normalised.
bool one_of(const std::string& s, std::initializer_list<std::string_view> spellings) {
  for (auto w : spellings)
    if (s == w) return true;
  return false;
}

}  // namespace

std::optional<TransportSecurity> transport_security_from_db_str(std::string_view text) {
  std::string s = normalise(text);
  if (one_of(s, {"implicit_tls", "ssl", "tls"})) return TransportSecurity::ImplicitTls;
  if (s == "starttls") return TransportSecurity::StartTls;
  return std::nullopt;
}

std::string_view to_db_str(TransportSecurity s) noexcept {
  return s == TransportSecurity::ImplicitTls ? "implicit_tls" : "starttls";
}

std::optional<OAuthProvider> oauth_provider_from_str_loose(std::string_view text) {
  std::string s = normalise(text);
  if (one_of(s, {"gmail", "google", "oauth2_google"})) return OAuthProvider::Google;
  if (one_of(s, {"live", "m365", "outlook", "hotmail", "microsoft", "office365", "oauth2_microsoft"}))
    return OAuthProvider::Microsoft;
  return std::nullopt;
}

AuthMode AuthMode::from_db_str(std::string_view text) {
  std::string s = normalise(text);
  if (one_of(s, {"oauth2_google", "google"})) return oauth2(OAuthProvider::Google);
  if (one_of(s, {"oauth2_microsoft", "microsoft"})) return oauth2(OAuthProvider::Microsoft);
  // Unknown text is not reported: "gmail", accepted by oauth_provider_from_str_loose, ends here as
  // Password.
  return password();
}

std::string_view AuthMode::to_db_str() const noexcept {
  // Kind is tested first because a Password value still carries the default provider, Google.
  if (kind == Kind::Password) return "password";
  return provider == OAuthProvider::Google ? "oauth2_google" : "oauth2_microsoft";
}

}  // namespace mail_v2::net
