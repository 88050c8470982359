/*
 * Takes a command call by name, runs it on a thread pool and answers it once its arguments and the
 * mail state are at hand. The registry maps names to entries, and Services shares the state and
 * the desktop facilities between threads under one mutex. While a state is expected, calls that
 * need it are held in a queue, which is released when the state arrives or is given up. Each call
 * then runs in run_in_frame, which turns its outcome into one JSON answer.
 */
#include <atomic>
#include <exception>
#include <utility>

#include "mail_v2/commands/args.hpp"
#include "mail_v2/engine/state.hpp"
#include "util/runtime.hpp"
#include "util/task_failure.hpp"

namespace mail_v2::commands {

// The only names Registry::add accepts. The size must follow the list: a surplus name does not
// compile, and a missing one leaves an empty name at the end.
const std::array<std::string_view, 49> COMMAND_NAMES = {
    "mail_list_accounts",       "mail_oauth_status",          "mail_open_provider_help",
    "mail_autodiscover",        "mail_test_connection",       "mail_add_account",
    "mail_start_oauth2_flow",   "mail_remove_account",        "mail_enter_demo_mode",
    "mail_exit_demo_mode",      "mail_get_settings",          "mail_update_settings",
    "mail_list_folders",        "mail_create_folder",         "mail_empty_folder",
    "mail_sync_now",            "mail_list_messages",         "mail_search_messages",
    "mail_get_message_detail",  "mail_get_thread",            "mail_load_remote_images",
    "mail_mark_read",           "mail_toggle_star",           "mail_archive_messages",
    "mail_delete_messages",     "mail_move_messages",         "mail_mark_spam",
    "mail_send_to_kesto",       "mail_get_kesto_config",      "mail_pick_kesto_folder",
    "mail_set_kesto_config",    "mail_pick_attachment_files", "mail_save_attachment",
    "mail_save_all_attachments", "mail_save_draft",           "mail_queue_send",
    "mail_cancel_outbox",       "mail_list_outbox",           "mail_retry_outbox",
    "mail_search_contacts",     "mail_list_contacts",         "mail_save_contact",
    "mail_delete_contact",      "mail_list_signatures",       "mail_save_signature",
    "mail_delete_signature",    "mail_list_rules",            "mail_save_rule",
    "mail_delete_rule",
};

// Stores the state and empties the queue under one lock, so no call can slip in between and stay
// queued. The held calls run after the lock is released, because one that came back to Services
// would block on the same mutex.
void Services::manage(const MailState& state) {
  auto copy = std::make_shared<const MailState>(state);
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard<std::mutex> g(mu_);
    state_ = std::move(copy);
    expected_ = false;
    waiting.swap(waiting_);
  }
  for (auto& run : waiting) run();
}

// Must be followed by manage or state_not_coming, or the held calls are never started. Does
// nothing once a state is present.
void Services::expect_state() {
  std::lock_guard<std::mutex> g(mu_);
  if (!state_) expected_ = true;
}

// Releases the held calls without a state; run_in_frame then answers them with its "not managed"
// error.
void Services::state_not_coming() {
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard<std::mutex> g(mu_);
    expected_ = false;
    waiting.swap(waiting_);
  }
  for (auto& run : waiting) run();
}

// True means the call was queued and will be started later; false means the caller must start it
// itself.
bool Services::run_when_state(std::function<void()> run) {
  std::lock_guard<std::mutex> g(mu_);
  if (!expected_ || state_) return false;
  waiting_.push_back(std::move(run));
  return true;
}

// Returns a copy, so a running command keeps its own MailState even if manage replaces the shared
// one.
std::optional<MailState> Services::state() const {
  std::lock_guard<std::mutex> g(mu_);
  if (!state_) return std::nullopt;
  return *state_;
}

void Services::set_desktop(std::shared_ptr<platform::NativeDialogs> dialogs,
                           std::shared_ptr<platform::SystemOpener> opener) {
  std::lock_guard<std::mutex> g(mu_);
  dialogs_ = std::move(dialogs);
  opener_ = std::move(opener);
}

std::shared_ptr<platform::NativeDialogs> Services::dialogs() const {
  std::lock_guard<std::mutex> g(mu_);
  return dialogs_;
}

std::shared_ptr<platform::SystemOpener> Services::opener() const {
  std::lock_guard<std::mutex> g(mu_);
  return opener_;
}

// The key is the table's own view, not the caller's, whose text may not live as long. Adding a
// name twice replaces the entry.
void Registry::add(std::string_view name, CommandEntry entry) {
  for (auto n : COMMAND_NAMES) {
    if (n == name) {
      map_[n] = std::move(entry);
      return;
    }
  }
}

const CommandEntry* Registry::find(std::string_view name) const {
  auto it = map_.find(name);
  return it == map_.end() ? nullptr : &it->second;
}

// Numbers start at 1, which leaves 0 to mean "not numbered yet" in run_in_frame. Relaxed order is
// enough, as the counter guards no other data.
std::uint64_t next_arrival() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

void run_in_frame(const CommandEntry& entry, const Services& services, Invocation& call) {
  if (call.arrival == 0) call.arrival = next_arrival();
  auto answer = [&](bool ok, const std::string& json) {
    if (call.respond) call.respond(ok, json);
  };
  std::optional<MailState> state;
  if (entry.needs_state) {
    state = services.state();
    if (!state) {
      answer(false, util::dump_json(util::Json("state `MailState` is not managed for command `" + call.name + "`")));
      return;
    }
  }
  // A raw body is not parsed as JSON; the reader then gets a null document and the body itself.
  std::optional<util::Json> parsed;
  if (!call.raw_body) {
    auto p = util::parse_json_strict(call.args_json);
    if (!p) {
      answer(false, util::dump_json(util::Json("invalid args for command `" + call.name + "`: " + p.error())));
      return;
    }
    parsed = std::move(*p);
  }
  ArgReader args(parsed ? &*parsed : nullptr, call.raw_body, call.name, &call.args_json);
  CommandCall cc{services, state, args, call.name, call.page, call.arrival};
  Outcome out = Outcome::refused("");
  try {
    out = entry.fn(cc);
  } catch (...) {
    // A command that throws anything (a failed allocation included) still
    // answers, so its caller never waits for ever.
    out = Outcome::failed(MailErrorDto::internal(util::current_exception_text()));
  }
  // Argument errors win over whatever the command returned or threw, so the caller learns of the
  // bad argument first.
  if (!args.ok()) {
    answer(false, util::dump_json(util::Json(args.error())));
    return;
  }
  // Resolved text is already JSON and goes out as it is; a refusal is plain text and must be made
  // a JSON string.
  switch (out.kind) {
    case Outcome::Kind::Resolved: answer(true, out.text); break;
    case Outcome::Kind::Failed: answer(false, out.error.to_json_text()); break;
    case Outcome::Kind::Refused: answer(false, util::dump_json(util::Json(out.text))); break;
  }
}

// False means the name is not registered, and the call has not been moved from, so the caller can
// still use it. The tasks keep a bare pointer to the entry, so the registry must outlive them.
bool invoke_handler_mail(const Registry& registry, const std::shared_ptr<Services>& services, Invocation&& call) {
  const CommandEntry* entry = registry.find(call.name);
  if (entry == nullptr) return false;
  auto& pool = entry->pool == Pool::Long ? util::long_pool() : util::command_pool();
  // Numbered here, before the pool decides when its task starts.
  call.arrival = next_arrival();
  // Shared because start is copied into a std::function, which needs a copyable closure, and may
  // run long after this function returns.
  auto shared = std::make_shared<Invocation>(std::move(call));
  auto start = [&pool, entry, services, shared] {
    pool.submit([entry, services, shared] { run_in_frame(*entry, *services, *shared); });
  };
  // A call made while the store is still being opened waits for it: answering
  // that there is no state would tell the page there is no account.
  if (entry->needs_state && services->run_when_state(start)) return true;
  start();
  return true;
}

}  // namespace mail_v2::commands
