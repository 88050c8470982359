// Adding a password account and removing an account.
//
// Adding checks the address, the password and both transport securities first
// (in that order: the first fault answers), and only then leaves demo mode, so
// a mistyped form never throws the demo away. The password travels from the
// request into a wiped buffer and from there into the vault; the account row
// never holds it.
#include <mutex>

#include "mail_v2/commands/args.hpp"
#include "mail_v2/engine/account_renewal.hpp"
#include "mail_v2/engine/blob_sweep.hpp"
#include "mail_v2/engine/demo_mode.hpp"
#include "mail_v2/engine/events.hpp"
#include "mail_v2/engine/oauth_signin.hpp"
#include "mail_v2/commands/registry_parts.hpp"
#include "mail_v2/engine/state.hpp"
#include "mail_v2/discovery/presets.hpp"
#include "mail_v2/net/account_settings.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace mail_v2::commands {

namespace {

constexpr const char* kInvalidAddress = "Adresse e-mail invalide.";
constexpr const char* kPasswordRequired = "Mot de passe requis.";
constexpr const char* kInvalidImapSecurity = "Mode de chiffrement IMAP invalide.";
constexpr const char* kInvalidSmtpSecurity = "Mode de chiffrement SMTP invalide.";
constexpr const char* kDefaultBadgeColor = "#123A63";

struct AddAccountArgs {
  std::string email;
  std::optional<std::string> display_name, provider_id, auth_mode, username;
  credentials::SecretString password;
  std::string imap_host;
  std::uint16_t imap_port = 0;
  std::string imap_security;
  std::string smtp_host;
  std::uint16_t smtp_port = 0;
  std::string smtp_security;
  std::optional<std::string> badge_color;
};

// The given text when it holds something other than white space, else the fallback.
std::string or_if_blank(const std::optional<std::string>& given, const std::string& fallback) {
  return given && !util::is_blank(*given) ? *given : fallback;
}

Outcome mail_add_account(CommandCall& c) {
  AddAccountArgs a;
  c.args.req("email", a.email);
  c.args.opt("display_name", a.display_name);
  c.args.opt("provider_id", a.provider_id);
  c.args.opt("auth_mode", a.auth_mode);
  c.args.opt("username", a.username);
  c.args.req_secret("password", a.password);
  c.args.req("imap_host", a.imap_host);
  c.args.req("imap_port", a.imap_port);
  c.args.req("imap_security", a.imap_security);
  c.args.req("smtp_host", a.smtp_host);
  c.args.req("smtp_port", a.smtp_port);
  c.args.req("smtp_security", a.smtp_security);
  c.args.opt("badge_color", a.badge_color);
  if (!c.args.ok()) return Outcome::refused(c.args.error());
  const MailState& state = *c.state;

  const std::string_view trimmed = util::trim(a.email);
  const std::string email = util::ascii_lower(trimmed);
  if (trimmed.empty() || email.find('@') == std::string::npos)
    return Outcome::failed(MailErrorDto::validation(kInvalidAddress));
  if (a.password.bytes().empty()) return Outcome::failed(MailErrorDto::validation(kPasswordRequired));
  const auto imap_security = net::transport_security_from_db_str(a.imap_security);
  if (!imap_security) return Outcome::failed(MailErrorDto::validation(kInvalidImapSecurity));
  const auto smtp_security = net::transport_security_from_db_str(a.smtp_security);
  if (!smtp_security) return Outcome::failed(MailErrorDto::validation(kInvalidSmtpSecurity));

  // From here on demo mode is off, whatever happens next.
  leave_demo_mode(state);
  db::MailDb& store = *state.main_db();

  auto existing = store.get_account_by_email(email);
  if (!existing) return Outcome::failed(MailErrorDto::internal(std::move(existing).error()));
  if (*existing) {
    // The wizard sends a password here only once the connection test passed
    // with it: an account whose login was refused takes it in place of the old
    // one and keeps everything else (its settings, mail, drafts and rules).
    if (!accepts_new_credentials(**existing, a.auth_mode.value_or("password")))
      return Outcome::failed(MailErrorDto::validation(std::string(kAccountAlreadyConfigured)));
    auto renewed = renew_account_credentials(state, c.services.app_ptr(), **existing,
                                             credentials::PasswordCredential{std::move(a.password)},
                                             account_watcher_starter(), "Stockage coffre echoue : ");
    if (!renewed) return Outcome::failed(MailErrorDto::internal(std::move(renewed).error()));
    return resolved(*renewed);
  }

  db::NewAccountRecord r;
  r.id = util::uuid_v4();
  r.email = email;
  r.display_name = or_if_blank(a.display_name, email);
  r.provider_id = a.provider_id.value_or("imap");
  r.auth_mode = a.auth_mode.value_or("password");
  r.username = or_if_blank(a.username, email);
  r.imap_host = std::string(util::trim(a.imap_host));
  r.imap_port = a.imap_port;
  r.imap_security = std::string(net::to_db_str(*imap_security));
  r.smtp_host = std::string(util::trim(a.smtp_host));
  r.smtp_port = a.smtp_port;
  r.smtp_security = std::string(net::to_db_str(*smtp_security));
  r.badge_color = a.badge_color.value_or(kDefaultBadgeColor);
  r.auto_save_sent_by_server = autodiscover::server_files_sent_copy(r.provider_id, a.imap_host);
  r.sync_status = "syncing";

  auto stored = state.vault().store(r.id, credentials::PasswordCredential{std::move(a.password)});
  if (!stored) return Outcome::failed(MailErrorDto::internal("Stockage coffre echoue : " + stored.error().debug()));
  auto account = store.insert_account(r);
  if (!account) {
    (void)state.vault().remove(r.id);
    return Outcome::failed(MailErrorDto::internal(std::move(account).error()));
  }
  if (auto start = account_watcher_starter()) start(state, c.services.app_ptr(), account->id);
  return resolved(*account);
}

Outcome mail_remove_account(CommandCall& c) {
  std::string account_id;
  std::optional<bool> delete_local_cache;  // decoded for its type only: local data always goes
  c.args.req("account_id", account_id);
  c.args.opt("delete_local_cache", delete_local_cache);
  if (!c.args.ok()) return Outcome::refused(c.args.error());
  const MailState& state = *c.state;

  state.stop_idle_for_account(account_id);
  const auto store = state.active_db();
  {
    // A token refresh under way for the account holds this lock from its
    // request to its vault write: the removal waits for it, then deletes what
    // it wrote; a refresh that takes the lock later finds the account gone and
    // writes nothing.
    const auto refresh_lock = state.oauth_lock_for(account_id);
    std::lock_guard<std::mutex> held(*refresh_lock);
    // An absent credential, an id the vault refuses and a vault failure all let
    // the removal go on: the account must be removable in every case.
    if (!state.is_demo_mode()) (void)state.vault().remove(account_id);
    auto removed = store->remove_account(account_id);
    if (!removed) return Outcome::failed(MailErrorDto::internal(std::move(removed).error()));
  }
  // The account's raw messages and attachments leave the disk with it.
  spawn_blob_sweep(state);
  emit_folder_counts(c.services.app(), *store);
  return ok_response();
}

}  // namespace

void register_account_commands(Registry& r) {
  r.add("mail_add_account", {mail_add_account});
  r.add("mail_remove_account", {mail_remove_account});
}

}  // namespace mail_v2::commands
