// Creating a folder and emptying a trash or junk folder. Unlike the message
// actions, both do their IMAP work inside the command, before the store
// changes, so they run on the long pool. In demo mode no server is contacted.
#include "mail_v2/commands/args.hpp"
#include "mail_v2/engine/blob_sweep.hpp"
#include "mail_v2/engine/propagation.hpp"
#include "mail_v2/engine/credential_resolution.hpp"
#include "mail_v2/engine/events.hpp"
#include "mail_v2/commands/folder_names.hpp"
#include "mail_v2/commands/registry_parts.hpp"
#include "mail_v2/engine/state.hpp"
#include "mail_v2/imap/operations.hpp"

namespace mail_v2::commands {

namespace {

imap::ConnectOptions connect_options(const MailState& state) {
  imap::ConnectOptions options;
  options.limits = state.inner().net_limits;
  return options;
}

Outcome mail_create_folder(CommandCall& c) {
  std::string account_id, name;
  std::optional<std::string> parent_remote;
  c.args.req("account_id", account_id);
  c.args.req("name", name);
  c.args.opt("parent_remote", parent_remote);
  if (!c.args.ok()) return Outcome::refused(c.args.error());

  const std::string clean = clean_folder_name(name);
  if (clean.empty()) return Outcome::failed(MailErrorDto::validation("Le nom du dossier est vide."));
  const std::string remote = remote_folder_name(clean, parent_remote);

  auto store = c.state->active_db();
  if (store == c.state->main_db()) {
    auto account = store->get_account(account_id);
    if (!account) return Outcome::failed(MailErrorDto::internal(std::move(account).error()));
    if (*account) {
      auto auth = c.state->resolve_auth_for_account(c.services.app(), **account);
      if (!auth) return Outcome::failed(MailErrorDto::network(std::move(auth).error().text));
      auto created = imap::imap_create_remote_folder(**account, auth->imap, remote, connect_options(*c.state));
      if (!created) return Outcome::failed(MailErrorDto::network(std::move(created).error()));
    }
  }
  auto folder = store->upsert_folder(account_id, remote, clean, "/", "custom", "[]");
  if (!folder) return Outcome::failed(MailErrorDto::internal(std::move(folder).error()));
  emit_folder_counts(c.services.app(), *store);
  return resolved(*folder);
}

Outcome mail_empty_folder(CommandCall& c) {
  std::string folder_id;
  c.args.req("folder_id", folder_id);
  if (!c.args.ok()) return Outcome::refused(c.args.error());

  auto store = c.state->active_db();
  auto folder = store->get_folder(folder_id);
  if (!folder) return Outcome::failed(MailErrorDto::internal(std::move(folder).error()));
  if (!*folder) return Outcome::failed(MailErrorDto::validation("Dossier introuvable."));
  if ((*folder)->special_use != "trash" && (*folder)->special_use != "junk")
    return Outcome::failed(
        MailErrorDto::validation("Seuls les dossiers Corbeille et Indesirables peuvent etre vides."));

  const bool on_main_store = store == c.state->main_db();
  std::optional<std::vector<std::uint32_t>> emptied;  // the UIDs the server was emptied of
  if (on_main_store) {
    auto account = store->get_account((*folder)->account_id);
    if (!account) return Outcome::failed(MailErrorDto::internal(std::move(account).error()));
    // The server is emptied first, of the messages the folder shows here and
    // nothing else; whatever it answers, the local folder is emptied next.
    if (*account) {
      auto shown = store->folder_server_uids(folder_id);
      if (!shown) return Outcome::failed(MailErrorDto::internal(std::move(shown).error()));
      if (auto auth = c.state->resolve_auth_for_account(c.services.app(), **account))
        if (imap::imap_empty_remote_folder(**account, auth->imap, (*folder)->remote_name, *shown,
                                           connect_options(*c.state)))
          emptied = std::move(*shown);
    } else {
      emptied.emplace();  // no account: nothing to repeat anywhere
    }
  }
  // Messages the server was not emptied of (their way into the folder still
  // waiting, or the server out of reach) are deleted there later, after what
  // is kept for them already.
  const db::ServerOpRequest request{"delete", "", "", "", false};
  auto deleted = store->empty_folder(folder_id, on_main_store ? &request : nullptr, emptied ? &*emptied : nullptr);
  if (!deleted) return Outcome::failed(MailErrorDto::internal(std::move(deleted).error()));
  emit_folder_counts(c.services.app(), *store);
  if (on_main_store) spawn_server_ops(c.services.app_ptr(), *c.state, {(*folder)->account_id});
  spawn_blob_sweep(*c.state);
  return Outcome::resolved("{\"deleted_count\":" + std::to_string(*deleted) + "}");
}

}  // namespace

void register_folder_commands(Registry& r) {
  r.add("mail_create_folder", {mail_create_folder, true, Pool::Long});
  r.add("mail_empty_folder", {mail_empty_folder, true, Pool::Long});
}

}  // namespace mail_v2::commands
