// The credentials of one connection for an account: its stored password, or
// its OAuth2 access token, refreshed first when it expires within 120 s.
//
// Callers ask again for every new connection; nothing is cached. Refreshes of
// one account are serialised by its lock (MailState::oauth_lock_for), the only
// lock the engine holds across a network request: a second caller that finds
// the token stale waits, reads the vault again and uses the token the first
// stored.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mail_v2/engine/state.hpp"
#include "core_v2/credentials.hpp"
#include "mail_v2/db/records.hpp"
#include "mail_v2/net/account_settings.hpp"
#include "mail_v2/oauth/oauth_loopback.hpp"
#include "mail_v2/oauth/oauth_tokens.hpp"
#include "platform/app_handle.hpp"
#include "util/result.hpp"

namespace mail_v2::commands {

// How the engine reaches the identity providers and the clock; the defaults
// are the real token requests (to the endpoints in force) and the system
// clock, tests put stubs here.
struct CredentialHooks {
  std::function<std::optional<std::string>(net::OAuthProvider)> client_id;
  // The token request alone (never called with an empty refresh token); the
  // engine joins its answer to the tokens it holds, at `now`.
  std::function<util::Result<oauth_loopback::TokenRefreshAnswer, oauth_loopback::OAuthError>(
      net::OAuthProvider, std::string_view client_id, const credentials::SecretString& refresh_token)>
      refresh;
  std::function<std::int64_t()> now;  // Unix seconds

  static CredentialHooks defaults();
};

// The credentials of one account for one operation; the two never share a
// secret buffer.
struct AccountAuth {
  net::ImapAuth imap;
  net::SmtpAuth smtp;
};

struct AuthResolutionError {
  std::string text;  // French, for the user
  // This call set the account "reauth_required" (and told the pages): a caller
  // that records statuses must not overwrite it.
  bool wrote_reauth_required = false;
};

inline constexpr std::uint64_t kRefreshMarginSeconds = 120;
inline constexpr std::string_view kReauthText = "Session OAuth2 expiree : veuillez reconnecter ce compte.";

// True when now + 120 s is still before the expiry (now taken as 0 when negative).
bool token_is_valid(std::uint64_t expires_at_unix, std::int64_t now) noexcept;

// Uses the hooks of the state (MailStateInner::credential_hooks), or the
// defaults. `app` only receives the status events of a refused refresh.
util::Result<AccountAuth, AuthResolutionError> resolve_auth_for_account(const MailState& state,
                                                                        platform::AppHandle& app,
                                                                        const db::AccountDto& account);

}  // namespace mail_v2::commands
