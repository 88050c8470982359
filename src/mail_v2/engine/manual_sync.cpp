#include "mail_v2/engine/manual_sync.hpp"

#include <algorithm>

#include "mail_v2/engine/credential_resolution.hpp"
#include "mail_v2/engine/events.hpp"
#include "mail_v2/engine/tray.hpp"
#include "mail_v2/db/mail_db.hpp"
#include "mail_v2/imap/connect.hpp"
#include "mail_v2/imap/folders.hpp"
#include "mail_v2/imap/session.hpp"
#include "mail_v2/net/account_settings.hpp"
#include "util/clock.hpp"
#include "util/json_record.hpp"

namespace mail_v2::commands {

void write_record(util::RecordWriter& w, const SyncNowResultDto& v) {
  w.field("ok", v.ok).field("synced_at", v.synced_at).field("new_count", v.new_count);
}

namespace {

constexpr const char* kInvalidImapSecurity = "Securite IMAP invalide";

// Ends an account's run with a failure the pages can show: the status, the
// text unchanged, the last synchronisation time kept.
std::string fail_account(platform::AppHandle& app, db::MailDb& store, const db::AccountDto& account,
                         const std::string& status, std::string text) {
  (void)store.set_account_sync_status(account.id, status, text, std::nullopt);
  emit_sync_status(app, account.id, status, text, std::nullopt);
  return text;
}

bool is_synced_special_use(std::string_view special_use) {
  return std::find(std::begin(kSyncedSpecialUses), std::end(kSyncedSpecialUses), special_use) !=
         std::end(kSyncedSpecialUses);
}

struct Context {
  platform::AppHandle& app;
  const MailState& state;
  const ManualSyncHooks& hooks;
};

// New messages, and the failure of what could not be brought in.
struct Outcome {
  std::uint64_t count = 0;
  std::optional<std::string> error;
};

Outcome sync_one_folder(const Context& cx, imap::Session& session, const db::AccountDto& account,
                        const db::FolderDto& folder) {
  // What the run throws is counted on the folder's cursor and ends the
  // account's run, its session with it: the session may be inside a response.
  auto r = sync_folder_locked(cx.state, session, account, folder, cx.hooks.sync_folder);
  // The other folders still run; the failure is the account's outcome.
  if (!r) return {0, folder_failure_text(folder, r.error())};
  const std::uint64_t n = r->latest_message_ids.size();
  if (n > 0 && folder.special_use == "inbox" && !r->initial_sync) {
    (void)cx.app.emit("mail:new-messages", new_messages_payload(account.id, folder.id, r->latest_message_ids));
    notify_new_messages(cx.app, static_cast<std::int64_t>(n), r->latest_sender, r->latest_subject);
  }
  return {n, std::nullopt};
}

util::Result<Outcome, std::string> sync_account(const Context& cx, const db::AccountDto& account,
                                                      const std::optional<std::string>& folder_id) {
  db::MailDb& store = *cx.state.main_db();
  (void)store.set_account_sync_status(account.id, "syncing", std::nullopt, std::nullopt);
  emit_sync_status(cx.app, account.id, "syncing", std::nullopt, std::nullopt);

  auto auth = cx.state.resolve_auth_for_account(cx.app, account);
  if (!auth) {
    // A refused refresh has already written "reauth_required" and told the pages.
    if (auth.error().wrote_reauth_required) return util::err(std::move(auth).error().text);
    return util::err(fail_account(cx.app, store, account, "offline", std::move(auth).error().text));
  }
  const net::ImapAuth imap_auth = std::move(auth->imap);
  auth->smtp = {};  // only the IMAP credentials are used here

  const auto security = net::transport_security_from_db_str(account.imap_security);
  if (!security) return util::err(fail_account(cx.app, store, account, "offline", kInvalidImapSecurity));

  imap::ConnectOptions options;
  options.limits = cx.state.inner().net_limits;
  auto session = imap::connect_and_authenticate(account.imap_host, account.imap_port, *security, imap_auth, options);
  if (!session) {
    // The kind decides, not the words: only a refused login or token asks the
    // user to sign in again; a refused connection or STARTTLS, or a time-out,
    // is the network's doing.
    return util::err(fail_account(cx.app, store, account,
                                  session.error().refused_credentials() ? "reauth_required" : "offline",
                                  std::move(session).error().text));
  }

  auto folders = imap::sync_folders_from_session(*session, store, account.id);
  if (!folders) return util::err(fail_account(cx.app, store, account, "offline", std::move(folders).error()));

  Outcome outcome;
  for (const db::FolderDto& folder : *folders) {
    const bool wanted = folder_id ? folder.id == *folder_id : is_synced_special_use(folder.special_use);
    if (!wanted) continue;
    Outcome one = sync_one_folder(cx, *session, account, folder);
    outcome.count += one.count;
    if (one.error && !outcome.error) outcome.error = std::move(one.error);
  }
  imap::timeout_logout(std::move(*session));

  auto settings = store.get_settings();
  const std::uint32_t window = settings ? settings->sync_window_days : db::AppSettingsDto::defaults().sync_window_days;
  (void)store.prune_rolling_cache(cx.hooks.now(), window);

  if (outcome.error) {
    // Connected, but a folder could not be brought in: the account says so
    // (its last synchronisation time stays that of its last complete run).
    (void)fail_account(cx.app, store, account, "error", *outcome.error);
  } else {
    const std::int64_t done_at = cx.hooks.now();
    (void)store.set_account_sync_status(account.id, "connected", std::nullopt, done_at);
    emit_sync_status(cx.app, account.id, "connected", std::nullopt, done_at);
  }
  emit_folder_counts(cx.app, store);
  return outcome;
}

}  // namespace

util::Result<SyncNowResultDto, MailErrorDto> mail_sync_now(platform::AppHandle& app, const MailState& state,
                                                           const std::optional<std::string>& account_id,
                                                           const std::optional<std::string>& folder_id,
                                                           const ManualSyncHooks& given) {
  ManualSyncHooks hooks = given;
  if (!hooks.now) hooks.now = [] { return util::now_unix(); };
  state.inner().outbox_notify->notify();
  if (state.is_demo_mode()) return SyncNowResultDto{true, hooks.now(), 0};

  db::MailDb& store = *state.main_db();
  std::vector<db::AccountDto> accounts;
  if (account_id) {
    auto one = store.get_account(*account_id);
    if (!one) return util::err(MailErrorDto::internal(std::move(one).error()));
    if (*one) accounts.push_back(std::move(**one));
  } else {
    auto all = store.list_accounts();
    if (!all) return util::err(MailErrorDto::internal(std::move(all).error()));
    accounts = std::move(*all);
  }

  const Context cx{app, state, hooks};
  std::uint64_t total = 0;
  std::optional<std::string> kept_error;
  for (const db::AccountDto& account : accounts) {
    if (!account.is_enabled) continue;
    util::Result<Outcome, std::string> r = util::err(std::string());
    try {
      r = sync_account(cx, account, folder_id);
    } catch (...) {
      // Whatever was thrown (a failed allocation included) is this account's
      // failure: it shows as "offline" with the text, the others go on.
      try {
        r = util::err(fail_account(app, store, account, "offline", internal_sync_error_text()));
      } catch (...) {
        r = util::err(std::string("Erreur interne de synchronisation"));
      }
    }
    if (!r) {
      kept_error = std::move(r).error();
      continue;
    }
    total += r->count;
    if (r->error) kept_error = std::move(r->error);
  }
  if (kept_error && total == 0) return util::err(MailErrorDto::network(std::move(*kept_error)));
  return SyncNowResultDto{true, hooks.now(), total};
}

}  // namespace mail_v2::commands
