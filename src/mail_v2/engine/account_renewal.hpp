// New credentials for an account the server or the provider refused: the only
// case in which signing in again to an address that already has an account
// does not answer "already configured". The account keeps its id, its mail,
// drafts, rules and outbox; only its vault entry and its status change.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core_v2/credentials.hpp"
#include "mail_v2/db/records.hpp"
#include "mail_v2/engine/state.hpp"
#include "util/result.hpp"

namespace platform {
class AppHandle;
}

namespace mail_v2::commands {

inline constexpr std::string_view kAccountAlreadyConfigured = "Ce compte e-mail est deja configure dans Pellmora Mail.";

// An existing account takes new credentials only while it waits for them
// ("reauth_required") and only through the same way of signing in.
bool accepts_new_credentials(const db::AccountDto& existing, std::string_view auth_mode);

// Stores the credential under the account's id, sets the account back to
// "syncing" with its error cleared (last synchronisation time kept), tells the
// pages, restarts its IDLE watcher through `start_watcher` (when given) and
// answers the account as stored now. A vault failure changes nothing and
// answers `vault_failure_prefix` followed by the debug form of the vault's error.
using RenewedWatcherStarter =
    std::function<void(const MailState& state, const std::shared_ptr<platform::AppHandle>& app, const std::string&)>;
util::Result<db::AccountDto, std::string> renew_account_credentials(const MailState& state,
                                                                    const std::shared_ptr<platform::AppHandle>& app,
                                                                    const db::AccountDto& account,
                                                                    credentials::StoredCredential credential,
                                                                    const RenewedWatcherStarter& start_watcher,
                                                                    std::string_view vault_failure_prefix);

}  // namespace mail_v2::commands
