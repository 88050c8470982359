#include "mail_v2/engine/startup.hpp"

#include "mail_v2/engine/blob_sweep.hpp"
#include "mail_v2/engine/oauth_signin.hpp"
#include "mail_v2/engine/outbox_worker.hpp"
#include "mail_v2/engine/tray.hpp"

namespace mail_v2::commands {

util::Result<MailState, std::string> init_mail_state(const std::shared_ptr<platform::AppHandle>& app,
                                                     const std::string& data_dir, EngineStartOptions options) {
  if (data_dir.empty()) return util::err(std::string("Dossier de donnees introuvable (XDG_DATA_HOME et HOME absents)."));
  auto opened = MailState::open_in_dir(data_dir);
  if (!opened) return util::err(std::move(opened).error());
  MailState state = std::move(opened).value();

  // The recount (a failure counts as 0) and the tray; the program goes on without a tray.
  (void)setup_tray_at_start(*app, *state.main_db());

  // Items an interrupted run left "sending" become "failed" before the first pass.
  spawn_outbox_worker(app, state);
  // Blobs that rows stopped naming in an earlier run (a crash between a
  // deletion and its sweep), once the first window has had the cores.
  spawn_blob_sweep(state, options.sweep_delay);

  auto starter = [may_watch = options.may_watch, hooks = options.watcher_hooks](
                     const MailState& s, const std::shared_ptr<platform::AppHandle>& a, const std::string& account_id) {
    if (may_watch) {
      auto account = s.main_db()->get_account(account_id);
      if (!account || !*account || !may_watch(**account)) return;
    }
    spawn_idle_watcher(s, a, account_id, hooks);
  };
  set_account_watcher_starter(starter);

  if (auto accounts = state.main_db()->list_accounts()) {
    for (const auto& account : *accounts) {
      if (!account.is_enabled) continue;
      if (options.may_watch && !options.may_watch(account)) continue;
      spawn_idle_watcher(state, app, account.id, options.watcher_hooks);
    }
  }
  return state;
}

}  // namespace mail_v2::commands
