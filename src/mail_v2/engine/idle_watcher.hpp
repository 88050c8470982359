// IDLE watchers: one thread per enabled account that keeps a session open on
// the account's inbox, idles, and when the server reports news synchronises
// the inbox, emits "mail:new-messages" and shows a notification.
//
// A turn: account read (gone or disabled: the watcher ends), credentials,
// connection (status "offline" with the error, or "connected"), folder list,
// inbox catch-up without event, then IDLE cycles on the same session; a
// synchronisation during which the server announced more mail runs again
// before the next IDLE, since the server does not announce that mail twice.
// After a failure it waits 2, 4, 8, ... 60 s (the state's NetLimits), a wait a
// stop request ends at once. Stops come from a newer watcher of the same account or
// from MailState::stop_idle_for_account.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mail_v2/engine/folder_sync.hpp"
#include "mail_v2/engine/state.hpp"
#include "platform/app_handle.hpp"
#include "util/result.hpp"

namespace mail_v2::imap {
class Session;
}

namespace mail_v2::commands {

struct IdleWatcherHooks {
  // Synchronises the inbox on the session, leaving it selected. Empty: the
  // engine's incremental synchronisation. Called with the folder's lock held.
  InboxSync sync_inbox;
  // Told the length of each back-off wait before it begins (tests).
  std::function<void(std::chrono::milliseconds)> on_backoff;
  // Unix seconds; empty: the system clock.
  std::function<std::int64_t()> now;
};

// Registers a new stop signal for the account (an older watcher of it is told
// to stop) and starts the watcher's thread, detached. With the registry's lock
// poisoned the older watcher is left alone and the new one ends at once.
void spawn_idle_watcher(const MailState& state, const std::shared_ptr<platform::AppHandle>& app,
                        const std::string& account_id, IdleWatcherHooks hooks = {});

}  // namespace mail_v2::commands
