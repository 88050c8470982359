/*
 * Puts a refused account back to work in a fixed order: vault, stored status, event to the pages,
 * watcher, then a fresh read of the row. The vault comes first because its failure must leave the
 * rest untouched, and the watcher comes late so that it starts with the new credential already
 * stored.
 */
#include "mail_v2/engine/account_renewal.hpp"

#include "mail_v2/db/mail_db.hpp"
#include "mail_v2/engine/events.hpp"
#include "platform/app_handle.hpp"

namespace mail_v2::commands {

bool accepts_new_credentials(const db::AccountDto& existing, std::string_view auth_mode) {
  // Once a renewal has set the status to "syncing", this answers false again, so a repeated
  // sign-in no longer passes.
  return existing.sync_status == "reauth_required" && existing.auth_mode == auth_mode;
}

util::Result<db::AccountDto, std::string> renew_account_credentials(const MailState& state,
                                                                    const std::shared_ptr<platform::AppHandle>& app,
                                                                    const db::AccountDto& account,
                                                                    credentials::StoredCredential credential,
                                                                    const RenewedWatcherStarter& start_watcher,
                                                                    std::string_view vault_failure_prefix) {
  auto stored = state.vault().store(account.id, std::move(credential));
  if (!stored) return util::err(std::string(vault_failure_prefix) + stored.error().debug());
  db::MailDb& store = *state.main_db();
  (void)store.set_account_sync_status(account.id, "syncing", std::nullopt, std::nullopt);
  emit_sync_status(*app, account.id, "syncing", std::nullopt, std::nullopt);
  // A newer watcher replaces the one that gave up on the refused credentials.
  if (start_watcher) start_watcher(state, app, account.id);
  auto now = store.get_account(account.id);
  // A failed read is answered as an error even though the new credential is already in the vault.
  if (!now) return util::err(std::move(now).error());
  if (*now) return std::move(**now);
  // Removed meanwhile: the answer still tells what was written.
  db::AccountDto renewed = account;
  // Mirrors on the caller's copy the two fields changed above, status and error.
  renewed.sync_status = "syncing";
  renewed.last_error_fr.reset();
  return renewed;
}

}  // namespace mail_v2::commands
