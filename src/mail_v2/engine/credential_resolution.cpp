/*
 * Turns what the vault holds for an account into a matching pair of IMAP and SMTP logins. A stored
 * password, or an access token still valid beyond the margin, is returned without taking the
 * account's lock. Otherwise the lock is taken, the vault is read again, and only a token that is
 * still stale goes to the refresh request; the new tokens are stored under that lock before the
 * pair is built. A refresh refused as invalid_grant marks the account for reconnection, while
 * other failures come back as text only.
 */
#include "mail_v2/engine/credential_resolution.hpp"

#include <limits>
#include <mutex>
#include <variant>

#include "mail_v2/engine/events.hpp"
#include "mail_v2/engine/service_endpoints.hpp"
#include "mail_v2/oauth/oauth_tokens.hpp"
#include "util/clock.hpp"
#include "util/utf8.hpp"

namespace mail_v2::commands {

namespace {

using credentials::OAuth2Tokens;
using credentials::PasswordCredential;
using credentials::SecretString;

util::Err<AuthResolutionError> fail(std::string text, bool wrote_reauth = false) {
  return util::err(AuthResolutionError{std::move(text), wrote_reauth});
}

// Uses up the access token: the IMAP side gets a copy of the bytes, taken before the original is
// moved into the SMTP side. The caller's tokens must not serve another login afterwards.
AccountAuth oauth_pair(const std::string& username, OAuth2Tokens& tokens) {
  SecretString copy(tokens.access_token.bytes());
  return AccountAuth{net::ImapAuth::xoauth2(username, std::move(copy)),
                      net::SmtpAuth::xoauth2(username, std::move(tokens.access_token))};
}

const CredentialHooks& hooks_of(const MailState& state) {
  static const CredentialHooks defaults = CredentialHooks::defaults();
  const auto& set = state.inner().credential_hooks;
  return set ? *set : defaults;
}

}  // namespace

CredentialHooks CredentialHooks::defaults() {
  CredentialHooks h;
  h.client_id = [](net::OAuthProvider p) { return oauth_loopback::oauth_client_id(p); };
  h.refresh = [](net::OAuthProvider p, std::string_view client_id, const SecretString& refresh_token) {
    return oauth_loopback::request_token_refresh(p, client_id, refresh_token, service_endpoints()->oauth);
  };
  h.now = [] { return util::now_unix(); };
  return h;
}

// With now = 1000 the sum is 1120: an expiry of 1120 counts as stale and 1121 as valid. The check
// before the addition keeps a huge clock value from wrapping round to a small sum, which would
// make an expired token look valid.
bool token_is_valid(std::uint64_t expires_at_unix, std::int64_t now_signed) noexcept {
  const std::uint64_t now = now_signed < 0 ? 0 : static_cast<std::uint64_t>(now_signed);
  if (now > std::numeric_limits<std::uint64_t>::max() - kRefreshMarginSeconds) return false;
  return now + kRefreshMarginSeconds < expires_at_unix;
}

util::Result<AccountAuth, AuthResolutionError> resolve_auth_for_account(const MailState& state,
                                                                        platform::AppHandle& app,
                                                                        const db::AccountDto& account) {
  const CredentialHooks& hooks = hooks_of(state);
  auto stored = state.vault().get(account.id);
  if (!stored) return fail("Lecture du coffre echouee : " + stored.error().debug());
  if (!*stored) return fail("Aucun identifiant trouve dans le coffre pour ce compte. Reconnectez-le.");

  if (auto* password = std::get_if<PasswordCredential>(&**stored)) {
    SecretString copy(password->password.bytes());
    return AccountAuth{net::ImapAuth::password(account.username, std::move(copy)),
                        net::SmtpAuth::password(account.username, std::move(password->password))};
  }
  OAuth2Tokens tokens = std::move(std::get<OAuth2Tokens>(**stored));
  if (token_is_valid(tokens.expires_at_unix, hooks.now())) return oauth_pair(account.username, tokens);

  {
    const auto lock = state.oauth_lock_for(account.id);
    std::lock_guard<std::mutex> held(*lock);

    // Another task may have refreshed the token while this one waited.
    if (auto again = state.vault().get(account.id); again && *again) {
      // If the second read fails, finds nothing or finds a password, the tokens read before the
      // wait stay in use.
      if (auto* fresh = std::get_if<OAuth2Tokens>(&**again)) tokens = std::move(*fresh);
    }
    if (!token_is_valid(tokens.expires_at_unix, hooks.now())) {
      const net::AuthMode mode = net::AuthMode::from_db_str(account.auth_mode);
      // Microsoft is chosen only when the stored mode is OAuth2 and names it; any other mode falls
      // back to Google.
      const net::OAuthProvider provider =
          mode.is_oauth2() && mode.provider == net::OAuthProvider::Microsoft ? net::OAuthProvider::Microsoft
                                                                             : net::OAuthProvider::Google;
      auto client_id = hooks.client_id(provider);
      if (!client_id) return fail("Identifiant client OAuth2 non configure sur cette version.");

      // Without a refresh token nothing is asked: the provider would refuse it.
      auto refreshed = tokens.refresh_token.bytes().empty()
                           ? util::Result<oauth_loopback::TokenRefreshAnswer, oauth_loopback::OAuthError>(util::err(
                                 oauth_loopback::OAuthError::provider("invalid_grant", "Jeton de rafraichissement absent.")))
                           : hooks.refresh(provider, *client_id, tokens.refresh_token);
      if (!refreshed) {
        const auto& e = refreshed.error();
        // The error built above for an empty refresh token passes through here too, so both cases
        // ask the user to reconnect. Other failures leave the account's status alone, and a later
        // call tries the refresh again.
        if (e.kind == oauth_loopback::OAuthError::Kind::ProviderError && util::eq_ignore_ascii_case(e.text, "invalid_grant")) {
          // Always the main store, also in demo mode; failures here change nothing.
          [[maybe_unused]] auto written =
              state.main_db()->set_account_sync_status(account.id, "reauth_required", std::string(kReauthText), std::nullopt);
          emit_sync_status(app, account.id, "reauth_required", std::string(kReauthText), std::nullopt);
          return fail(std::string(kReauthText), true);
        }
        return fail("Rafraichissement OAuth2 echoue : " + e.debug());
      }
      // An answer without a new refresh token keeps the old one.
      OAuth2Tokens next = oauth_loopback::tokens_after_refresh(std::move(*refreshed), tokens.refresh_token, hooks.now());
      // A second copy, because the store call is given its tokens by move while the new ones are
      // still needed for the login.
      OAuth2Tokens to_store{SecretString(next.access_token.bytes()), SecretString(next.refresh_token.bytes()),
                            next.expires_at_unix};
      // A failed write leaves the old tokens in the vault; this call still
      // uses the new ones. An account removed meanwhile (its removal takes this
      // lock) gets nothing written back: its tokens must not outlive it.
      if (auto still = state.main_db()->get_account(account.id); still && *still)
        [[maybe_unused]] auto kept = state.vault().store(account.id, std::move(to_store));
      tokens = std::move(next);
    }
  }
  // A refreshed token is not checked again, so one that lives for less than the margin is still
  // used for this connection.
  return oauth_pair(account.username, tokens);
}

}  // namespace mail_v2::commands

namespace mail_v2::commands {

util::Result<AccountAuth, AuthResolutionError> MailState::resolve_auth_for_account(platform::AppHandle& app,
                                                                                  const db::AccountDto& account) const {
  // The qualifier is needed: unqualified, the name would find this member and not the free
  // function.
  return commands::resolve_auth_for_account(*this, app, account);
}

}  // namespace mail_v2::commands
