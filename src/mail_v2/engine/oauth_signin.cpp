/*
 * Carries one sign-in attempt from the browser's callback through the code exchange to an address,
 * then either renews the credentials of the account holding that address or creates a new account.
 * Each step that fails emits its failure event and returns, so later steps can rely on what
 * earlier ones produced. The spawn function wraps this run in a detached thread and turns an
 * exception into the same kind of event. The watcher starter kept here under a mutex is separate:
 * the run uses the one in its options.
 */
#include "mail_v2/engine/oauth_signin.hpp"

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "mail_v2/engine/account_renewal.hpp"
#include "mail_v2/engine/demo_mode.hpp"
#include "mail_v2/db/mail_db.hpp"
#include "mail_v2/discovery/presets.hpp"
#include "mail_v2/oauth/oauth_tokens.hpp"
#include "util/utf8.hpp"
#include "util/task_failure.hpp"
#include "util/uuid.hpp"

namespace mail_v2::commands {

namespace {

namespace ol = oauth_loopback;

std::mutex starter_mu;
// Callers hold starter_mu for as long as they use the returned reference.
AccountWatcherStarter& starter_slot() {
  static AccountWatcherStarter slot;
  return slot;
}

// Payloads are generic JSON objects: keys in ascending byte order.
void emit_result(platform::AppHandle& app, nlohmann::json payload) {
  (void)app.emit("mail:oauth-result", payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
// Text that is not valid UTF-8 does not throw here: emit_result substitutes the bad bytes when it
// serialises.
void emit_failure(platform::AppHandle& app, const std::string& error_fr) {
  emit_result(app, {{"ok", false}, {"error_fr", error_fr}});
}

// The account's address: the id_token's, else a hint holding "@" (trimmed);
// lower-cased. None when neither gives one: an invented address would make an
// account that can never sign in and would block the real one.
std::optional<std::string> account_address(const std::optional<std::string>& id_token,
                                           const std::optional<std::string>& hint) {
  if (id_token) {
    // An id_token that yields no address falls through to the hint.
    if (auto email = ol::extract_email_from_id_token(*id_token)) return util::ascii_lower(*email);
  }
  if (hint) {
    std::string_view h = util::trim(*hint);
    if (h.find('@') != std::string_view::npos) return util::ascii_lower(h);
  }
  return std::nullopt;
}

// Also called for an existing account just to learn the auth mode, so it must stay free of side
// effects. Both preset ids must exist in the preset table, as the pointer is used directly.
db::NewAccountRecord account_record(ol::OAuthProvider provider, const std::string& id, const std::string& email) {
  const bool google = provider == ol::OAuthProvider::Google;
  const auto* preset = autodiscover::find_preset_by_id(google ? "gmail" : "outlook");
  db::NewAccountRecord r;
  r.id = id;
  r.email = email;
  r.display_name = email;
  r.provider_id = std::string(preset->id);
  r.auth_mode = preset->auth_mode.to_db_str();
  r.username = email;
  r.imap_host = std::string(preset->imap_host);
  r.imap_port = preset->imap_port;
  r.imap_security = net::to_db_str(preset->imap_security);
  r.smtp_host = std::string(preset->smtp_host);
  r.smtp_port = preset->smtp_port;
  r.smtp_security = net::to_db_str(preset->smtp_security);
  r.badge_color = google ? "#B3402F" : "#123A63";
  // With this set, the outbox worker appends no Sent copy of its own and counts the message as
  // filed.
  r.auto_save_sent_by_server = true;
  r.sync_status = "syncing";
  return r;
}

}  // namespace

void set_account_watcher_starter(AccountWatcherStarter starter) {
  std::lock_guard<std::mutex> g(starter_mu);
  starter_slot() = std::move(starter);
}

AccountWatcherStarter account_watcher_starter() {
  std::lock_guard<std::mutex> g(starter_mu);
  // Returns a copy, so the caller can run it without holding the lock.
  return starter_slot();
}

void run_oauth2_completion(const MailState& state, const std::shared_ptr<platform::AppHandle>& app,
                           OAuthSignInAttempt attempt, const OAuthSignInOptions& options) {
  auto callback = attempt.listener.accept_one_callback(attempt.expected_state, options.io_limit, options.accept_limit);
  // Closed before the outcome is looked at, so the port is not held during the exchange.
  attempt.listener.close();
  if (!callback) {
    emit_failure(*app, "Authentification OAuth2 interrompue : " + callback.error().debug());
    return;
  }
  // The redirect URI and verifier must belong to the request that produced this code, or the
  // provider refuses it.
  auto exchanged = ol::exchange_authorization_code_with_oidc(attempt.provider, attempt.client_id, callback->code,
                                                             attempt.redirect_uri, attempt.code_verifier,
                                                             options.endpoints);
  if (!exchanged) {
    emit_failure(*app, "Echange de jetons OAuth2 refuse : " + exchanged.error().debug());
    return;
  }
  auto email = account_address(exchanged->id_token, attempt.login_hint);
  if (!email) {
    emit_failure(*app, std::string(kOAuthAddressMissing));
    return;
  }
  // Placed after the address check: an abandoned or refused sign-in leaves demo mode as it was.
  leave_demo_mode(state);

  // One account per address. Signing in again with the same provider is how
  // an account whose tokens were refused gets new ones; any other account of
  // the address stays as it is.
  auto existing = state.main_db()->get_account_by_email(*email);
  if (!existing) {
    emit_failure(*app, existing.error());
    return;
  }
  if (*existing) {
    const db::AccountDto& old = **existing;
    if (!accepts_new_credentials(old, account_record(attempt.provider, old.id, *email).auth_mode)) {
      emit_failure(*app, std::string(kAccountAlreadyConfigured));
      return;
    }
    // The tokens are moved out here; both outcomes return before the new-account path would use
    // them.
    auto renewed = renew_account_credentials(state, app, old, credentials::StoredCredential(std::move(exchanged->tokens)),
                                             options.start_watcher, "Stockage jetons OAuth2 echoue : ");
    if (!renewed) {
      emit_failure(*app, renewed.error());
      return;
    }
    emit_result(*app, {{"ok", true}, {"account_id", renewed->id}, {"email", renewed->email}});
    return;
  }

  const std::string account_id = util::uuid_v4();
  // Vault first, row second, under the same id: a failed store leaves no account without tokens,
  // and a failed insert takes the entry back out.
  auto stored = state.vault().store(account_id, credentials::StoredCredential(std::move(exchanged->tokens)));
  if (!stored) {
    emit_failure(*app, "Stockage jetons OAuth2 echoue : " + stored.error().debug());
    return;
  }
  auto account = state.main_db()->insert_account(account_record(attempt.provider, account_id, *email));
  if (!account) {
    (void)state.vault().remove(account_id);
    emit_failure(*app, account.error());
    return;
  }
  // Waits until tokens and row both exist; calling an empty std::function would throw.
  if (options.start_watcher) options.start_watcher(state, app, account->id);
  emit_result(*app, {{"ok", true}, {"account_id", account->id}, {"email", account->email}});
}

void spawn_oauth2_completion_task(MailState state, std::shared_ptr<platform::AppHandle> app,
                                  OAuthSignInAttempt attempt, OAuthSignInOptions options) {
  std::thread([state = std::move(state), app = std::move(app), attempt = std::move(attempt),
               options = std::move(options)]() mutable {
    // An exception escaping a thread's function would terminate the whole process.
    try {
      run_oauth2_completion(state, app, std::move(attempt), options);
    } catch (...) {
      // Anything thrown (a failed allocation included) ends the sign-in with
      // its text; nothing leaves the thread.
      try {
        emit_failure(*app, "Erreur interne callback OAuth2 : " + util::current_exception_text());
      } catch (...) {
      }
    }
  }).detach();
}

}  // namespace mail_v2::commands
