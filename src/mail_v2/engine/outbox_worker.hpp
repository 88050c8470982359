// The outbox worker: the one long-lived thread that submits queued messages.
//
// It wakes when the outbox notifier fires or after one second, takes the demo
// flag and the active store once per pass, and drains every due item: claim,
// submit over SMTP, file a copy in the Sent folder, record the outcome and tell
// the pages. In demo mode it completes items without any network. Each wake-up
// also starts the runs of the kept server operations that are due
// (propagation.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mail_v2/engine/credential_resolution.hpp"
#include "mail_v2/engine/state.hpp"
#include "mail_v2/net/account_settings.hpp"
#include "platform/app_handle.hpp"
#include "util/result.hpp"

namespace mail_v2::commands {

// What the worker takes from outside the store; tests replace parts of it.
struct OutboxWorkerHooks {
  // Unix seconds.
  std::function<std::int64_t()> now;
  // The account's credentials, or the French text of why there are none.
  std::function<util::Result<AccountAuth, std::string>(const db::AccountDto&)> resolve_auth;
  // Appends the sent message, seen, to the account's folder of that remote name.
  std::function<util::Result<void, std::string>(const db::AccountDto&, const net::ImapAuth&, const std::string& folder,
                                                std::string_view raw)>
      append_sent;
};

// Delay before the next attempt, by the attempts an item had before this failure:
// 15, 60, 300, 900 s, then 1,800 s.
std::int64_t outbox_retry_delay_secs(std::int64_t attempts_before) noexcept;

// The worker's memory between items.
struct OutboxWorkerMemory {
  std::uint32_t last_demo_uid = 0;  // demo Sent copies never reuse a UID
};

// One pass over the due items of the active store (what the thread runs after
// each wake-up). Hooks left empty get the engine's defaults.
void run_outbox_pass(platform::AppHandle& app, const MailState& state, const OutboxWorkerHooks& hooks,
                     OutboxWorkerMemory& memory);

// The hooks the engine uses: the system clock, credential resolution (tokens
// refreshed when they expire; a refused refresh tells the pages through `app`),
// the IMAP Sent copy. `app` must outlive the hooks.
OutboxWorkerHooks default_outbox_hooks(const MailState& state, platform::AppHandle& app);

// After a successful submission: the draft it came from (unless edited since),
// the recipients as contacts, the Sent copy (`imap` null: not filed), "sent",
// and the events.
void complete_accepted(platform::AppHandle& app, db::MailDb& store, const OutboxWorkerHooks& hooks,
                       const db::OutboxItemDto& item, const db::AccountDto& account, const net::ImapAuth* imap,
                       std::string_view raw);

// Completes the main store's items the server accepted before a run ended
// (what the worker thread does first).
void complete_accepted_outbox_sends(platform::AppHandle& app, const MailState& state, const OutboxWorkerHooks& hooks);

// Starts the worker thread. First, before returning, items an interrupted run
// left "sending" become "failed" (the user decides whether to send again); call
// it once per process, never while a worker runs. The thread
// runs for the life of the process, or until `stop` is sent.
void spawn_outbox_worker(std::shared_ptr<platform::AppHandle> app, MailState state, OutboxWorkerHooks hooks = {},
                         std::shared_ptr<util::StopSignal> stop = nullptr);

}  // namespace mail_v2::commands
