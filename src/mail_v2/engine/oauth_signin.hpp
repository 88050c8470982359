// The end of an OAuth2 sign-in, after the browser was opened: the wait for the
// browser's redirect on the attempt's loopback listener, the code exchange, the
// account's address, leaving demo mode, the tokens in the vault, the account in
// the main store, its IDLE watcher, and exactly one "mail:oauth-result" event
// ({"account_id","email","ok":true} or {"error_fr","ok":false}).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mail_v2/engine/state.hpp"
#include "mail_v2/oauth/oauth_loopback.hpp"
#include "platform/app_handle.hpp"

namespace mail_v2::commands {

// What the sign-in command hands over; the task owns it.
struct OAuthSignInAttempt {
  oauth_loopback::OAuthProvider provider = oauth_loopback::OAuthProvider::Google;
  std::string client_id;
  std::string redirect_uri;
  std::string code_verifier;
  std::string expected_state;
  oauth_loopback::LoopbackListener listener;
  std::optional<std::string> login_hint;  // as typed
};

// Starts the IDLE watcher of an account just created.
using AccountWatcherStarter =
    std::function<void(const MailState& state, const std::shared_ptr<platform::AppHandle>& app, const std::string&)>;

struct OAuthSignInOptions {
  std::chrono::milliseconds io_limit{180'000};      // reading the browser's request, writing the page
  std::chrono::milliseconds accept_limit{300'000};  // an abandoned sign-in frees its port after this
  oauth_loopback::OAuthEndpoints endpoints;
  AccountWatcherStarter start_watcher;  // none: no watcher is started
};

// The engine's starter of account watchers, used by the sign-in command; set
// once at start-up by whoever runs the IDLE watchers (none before then).
void set_account_watcher_starter(AccountWatcherStarter starter);
AccountWatcherStarter account_watcher_starter();

// Runs the whole task on the calling thread.
void run_oauth2_completion(const MailState& state, const std::shared_ptr<platform::AppHandle>& app,
                           OAuthSignInAttempt attempt, const OAuthSignInOptions& options);

// Runs it on a thread of its own, detached (the wait for the browser may last
// minutes: it never holds a pool thread).
void spawn_oauth2_completion_task(MailState state, std::shared_ptr<platform::AppHandle> app,
                                  OAuthSignInAttempt attempt, OAuthSignInOptions options);

inline constexpr std::string_view kOAuthAddressMissing =
    "Adresse e-mail du compte OAuth2 introuvable. Indiquez-la puis reessayez.";

}  // namespace mail_v2::commands
