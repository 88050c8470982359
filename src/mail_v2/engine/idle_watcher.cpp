#include "mail_v2/engine/idle_watcher.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "mail_v2/engine/credential_resolution.hpp"
#include "mail_v2/engine/events.hpp"
#include "mail_v2/engine/folder_sync.hpp"
#include "mail_v2/engine/tray.hpp"
#include "mail_v2/imap/connect.hpp"
#include "mail_v2/imap/folders.hpp"
#include "mail_v2/imap/idle.hpp"
#include "mail_v2/imap/session.hpp"
#include "mail_v2/net/account_settings.hpp"

namespace mail_v2::commands {

namespace {

using Millis = std::chrono::milliseconds;

std::int64_t system_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Counts the watcher among the running ones for as long as it lives.
class RunningMark {
 public:
  RunningMark(MailState state, std::string account_id) : state_(std::move(state)), id_(std::move(account_id)) {
    auto& r = state_.inner().running_watchers;
    std::lock_guard<std::mutex> g(r.mu);
    ++r.by_account[id_];
  }
  ~RunningMark() {
    auto& r = state_.inner().running_watchers;
    {
      std::lock_guard<std::mutex> g(r.mu);
      if (--r.by_account[id_] <= 0) r.by_account.erase(id_);
    }
    r.changed.notify_all();
  }
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;

 private:
  MailState state_;
  std::string id_;
};

class Watcher {
 public:
  Watcher(MailState state, std::shared_ptr<platform::AppHandle> app, std::string account_id,
          std::shared_ptr<const util::StopSignal> stop, IdleWatcherHooks hooks)
      : state_(std::move(state)),
        app_(std::move(app)),
        account_id_(std::move(account_id)),
        stop_(std::move(stop)),
        hooks_(std::move(hooks)),
        limits_(state_.inner().net_limits),
        backoff_(limits_.backoff_first) {
    if (!hooks_.now) hooks_.now = system_now;
  }

  void run() {
    for (;;) {
      bool again = false;
      try {
        again = turn();
      } catch (...) {
        // Whatever a turn throws (a failed allocation included) ends that
        // turn's session, which its unwinding closes; the account shows as
        // "offline" with the text and the watcher goes on after its back-off.
        again = after_exception();
      }
      if (!again) return;
    }
  }

 private:
  enum class Next { Turn, End };

  // Waits the current back-off unless a stop comes first; answers whether a
  // new turn follows.
  bool backoff_wait() {
    if (hooks_.on_backoff) hooks_.on_backoff(backoff_);
    if (stop_->wait_for(backoff_)) return false;
    backoff_ = std::min<Millis>(backoff_ * 2, limits_.backoff_max);
    return true;
  }

  // While demo mode is on, the pages, badge and tray show the demo store: the
  // main store's counts and news would overwrite them with figures and ids the
  // pages cannot find. Leaving demo mode counts the main store again.
  bool counting() const { return !state_.is_demo_mode(); }

  void set_status(const std::string& status, const std::optional<std::string>& error,
                  std::optional<std::int64_t> at) {
    (void)state_.main_db()->set_account_sync_status(account_id_, status, error, at);
    emit_sync_status(*app_, account_id_, status, error, at);
  }

  bool after_exception() noexcept {
    try {
      set_status("offline", internal_sync_error_text(), std::nullopt);
    } catch (...) {
    }
    try {
      return backoff_wait();
    } catch (...) {
      // Not even the wait could run: the watcher ends rather than spin.
      return false;
    }
  }

  // One turn; false when the watcher ends.
  bool turn() {
    if (stop_->stopped()) return false;
    const std::shared_ptr<db::MailDb> store = state_.main_db();
    auto found = store->get_account(account_id_);
    if (!found || !*found || !(*found)->is_enabled) return false;
    const db::AccountDto account = **found;
    // A login the server or the provider refused is not tried again until the
    // credentials change (new ones start a new watcher): repeated refused
    // logins lock the account out at many providers.
    if (account.sync_status == "reauth_required") return false;

    auto auth = state_.resolve_auth_for_account(*app_, account);
    if (!auth) {
      if (auth.error().wrote_reauth_required) return false;
      return backoff_wait();
    }
    auto security = net::transport_security_from_db_str(account.imap_security);
    if (!security) return false;

    imap::ConnectOptions options;
    options.limits = limits_;
    auto connected = imap::connect_and_authenticate(account.imap_host, account.imap_port, *security, auth->imap, options);
    if (!connected) {
      if (connected.error().refused_credentials()) {
        set_status("reauth_required", connected.error().text, std::nullopt);
        return false;
      }
      set_status("offline", connected.error().text, std::nullopt);
      return backoff_wait();
    }
    imap::Session session = std::move(connected).value();
    set_status("connected", std::nullopt, hooks_.now());
    inbox_failed_ = false;

    (void)imap::sync_folders_from_session(session, *store, account.id);
    auto inbox_found = store->get_folder_by_special_use(account.id, "inbox");
    if (!inbox_found || !*inbox_found) {
      imap::timeout_logout(std::move(session));
      return false;
    }
    const db::FolderDto inbox = **inbox_found;

    // Catch-up: what arrived while nobody idled is stored without any event.
    auto caught = sync_inbox(session, account, inbox);
    if (!caught) {
      imap::Command select("SELECT");
      select.mailbox(inbox.remote_name);
      if (auto s = session.run(select, net::Deadline::in(limits_.select_inbox)); !s) {
        imap::timeout_logout(std::move(session));
        return backoff_wait();
      }
    }
    if (counting()) emit_folder_counts(*app_, *store);

    // Mail the server announced while a synchronisation ran (after its search)
    // is announced only then: idling first would wait for the next change.
    bool more_pending = caught && caught->more_pending;
    for (;;) {
      if (stop_->stopped()) {
        imap::timeout_logout(std::move(session));
        return false;
      }
      if (!more_pending) {
        auto news = imap::run_idle_cycle(session, *stop_);
        if (!news) {
          // A server that signs in but refuses IDLE keeps the growing wait; one
          // that idled and then failed is retried after the first wait.
          if (news.error().started) backoff_ = limits_.backoff_first;
          return backoff_wait();
        }
        backoff_ = limits_.backoff_first;
        if (stop_->stopped()) {
          imap::timeout_logout(std::move(session));
          return false;
        }
        if (!*news) continue;
      }
      auto report = sync_inbox(session, account, inbox);
      more_pending = report && report->more_pending;
      if (!report) continue;
      if (!counting()) continue;
      if (!report->latest_message_ids.empty() && !report->initial_sync) {
        (void)app_->emit("mail:new-messages", new_messages_payload(account.id, inbox.id, report->latest_message_ids));
        notify_new_messages(*app_, static_cast<std::int64_t>(report->latest_message_ids.size()),
                            report->latest_sender, report->latest_subject);
      }
      emit_folder_counts(*app_, *store);
    }
  }

  util::Result<InboxSyncReport, std::string> sync_inbox(imap::Session& session, const db::AccountDto& account,
                                                        const db::FolderDto& inbox) {
    auto r = sync_folder_locked(state_, session, account, inbox, hooks_.sync_inbox);
    // The session stays, but the account shows the failure until a run of the
    // inbox works again.
    if (!r) {
      set_status("error", folder_failure_text(inbox, r.error()), std::nullopt);
      inbox_failed_ = true;
    } else if (inbox_failed_) {
      set_status("connected", std::nullopt, hooks_.now());
      inbox_failed_ = false;
    }
    return r;
  }

  MailState state_;
  std::shared_ptr<platform::AppHandle> app_;
  std::string account_id_;
  std::shared_ptr<const util::StopSignal> stop_;
  IdleWatcherHooks hooks_;
  const net::NetLimits limits_;
  Millis backoff_;
  bool inbox_failed_ = false;  // the account shows the inbox's last failure
};

}  // namespace

void spawn_idle_watcher(const MailState& state, const std::shared_ptr<platform::AppHandle>& app,
                        const std::string& account_id, IdleWatcherHooks hooks) {
  auto stop = std::make_shared<StopSignal>();
  std::shared_ptr<StopSignal> older;
  {
    auto g = state.inner().idle_stops.lock();
    if (g.poisoned()) {
      // Not registered, so nothing could ever stop it: it ends at its first check.
      stop->send();
    } else {
      auto& slot = (*g)[account_id];
      older = std::move(slot);
      slot = stop;
    }
  }
  if (older) older->send();
  // Counted as running from now, so a caller that spawns and then waits for
  // the watchers of the account sees this one.
  auto mark = std::make_shared<RunningMark>(state, account_id);
  std::thread([state, app, account_id, stop = std::shared_ptr<const util::StopSignal>(stop), hooks = std::move(hooks),
               mark = std::move(mark)]() mutable {
    try {
      Watcher(state, app, account_id, stop, std::move(hooks)).run();
    } catch (...) {
      // Only the watcher's own set-up can get here; it ends without taking the process down.
    }
    mark.reset();
  }).detach();
}

}  // namespace mail_v2::commands
