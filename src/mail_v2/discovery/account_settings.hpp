// How an account reaches its servers: the transport security of each server and
// how the user signs in. The store keeps them as short texts ("implicit_tls",
// "starttls", "password", "oauth2_google", "oauth2_microsoft"); presets,
// discovery results and new accounts write exactly those forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace mail_v2::autodiscover {

// There is no unencrypted mode: StartTls means the upgrade must succeed.
enum class TransportSecurity : std::uint8_t { ImplicitTls, StartTls };

enum class OAuthProvider : std::uint8_t { Google, Microsoft };

// Password sign-in, or OAuth2 with one of the two identity providers.
struct AuthMode {
  enum class Kind : std::uint8_t { Password, OAuth2 };
  Kind kind = Kind::Password;
  OAuthProvider provider = OAuthProvider::Google;  // meaningful for OAuth2 only

  static constexpr AuthMode password() noexcept { return {}; }
  static constexpr AuthMode oauth2(OAuthProvider p) noexcept { return {Kind::OAuth2, p}; }
  constexpr bool is_oauth2() const noexcept { return kind == Kind::OAuth2; }
  constexpr std::optional<OAuthProvider> oauth_provider() const noexcept {
    if (kind == Kind::OAuth2) return provider;
    return std::nullopt;
  }
  constexpr bool operator==(const AuthMode& o) const noexcept {
    return kind == o.kind && (kind == Kind::Password || provider == o.provider);
  }
};

// The stored forms.
constexpr std::string_view as_db_str(TransportSecurity s) noexcept {
  return s == TransportSecurity::ImplicitTls ? "implicit_tls" : "starttls";
}
constexpr std::string_view as_db_str(AuthMode m) noexcept {
  if (!m.is_oauth2()) return "password";
  return m.provider == OAuthProvider::Google ? "oauth2_google" : "oauth2_microsoft";
}

}  // namespace mail_v2::autodiscover
