// The mail engine's start-up: the state opened in the data folder, the folder
// counters recounted, the tray, the outbox worker, one IDLE watcher per
// enabled account, and a few seconds later the sweep of the blobs no row
// names. Only a failure to open the state stops it, before anything else was
// started.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "mail_v2/engine/blob_sweep.hpp"
#include "mail_v2/engine/idle_watcher.hpp"
#include "mail_v2/engine/state.hpp"
#include "platform/app_handle.hpp"
#include "util/result.hpp"

namespace mail_v2::commands {

struct EngineStartOptions {
  // Whether an account's IDLE watcher may run, at start and when a sign-in
  // adds the account (test hosts keep them to loopback servers). Empty: every
  // enabled account is watched.
  std::function<bool(const db::AccountDto&)> may_watch;
  IdleWatcherHooks watcher_hooks;
  // How long the sweep of the blobs no row names waits before it reads the
  // store (see kStartupSweepDelay).
  std::chrono::milliseconds sweep_delay = kStartupSweepDelay;
};

// `data_dir` is the application's private data folder (empty when none could
// be found: start-up is refused). Also installs the starter the sign-in task
// uses for the watcher of an account it adds.
util::Result<MailState, std::string> init_mail_state(const std::shared_ptr<platform::AppHandle>& app,
                                                     const std::string& data_dir, EngineStartOptions options = {});

}  // namespace mail_v2::commands
