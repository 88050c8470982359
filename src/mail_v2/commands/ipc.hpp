// The IPC frame of the mail commands: how a call from a page is named, how its
// JSON arguments are decoded, how it is answered, and the table of command names.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mail_v2/engine/error_dto.hpp"
#include "platform/app_handle.hpp"
#include "platform/facilities.hpp"

namespace mail_v2::commands {

class MailState;

// One call from a page, as the desktop layer hands it over.
struct Invocation {
  std::string name;
  std::string args_json = "{}";  // the arguments object as JSON text
  bool raw_body = false;         // the arguments arrived as a raw byte body
  // Answers the call exactly once: resolved (true) or rejected (false), with a
  // JSON value as text.
  std::function<void(bool resolved, const std::string& json)> respond;
  // The page that made the call (one text per page for the life of the
  // process); empty when the caller does not say.
  std::string page = {};
  // Order of arrival among all calls, set by the dispatcher (0: not yet).
  std::uint64_t arrival = 0;
};

// The next number of the order in which calls arrive (never 0).
std::uint64_t next_arrival();

// What the application provides to every command: its handle and its managed state.
class Services {
 public:
  explicit Services(std::shared_ptr<platform::AppHandle> app) : app_(std::move(app)) {}
  platform::AppHandle& app() const { return *app_; }
  std::shared_ptr<platform::AppHandle> app_ptr() const { return app_; }
  // The mail state registered by the setup step; none before then.
  // Runs the calls kept by `run_when_state` (in their order of arrival).
  void manage(const MailState& state);
  std::optional<MailState> state() const;
  // The state is being opened (the setup step opens the store while the page
  // loads): until `manage` or `state_not_coming`, `run_when_state` keeps the
  // calls that need it instead of letting them answer that there is none.
  void expect_state();
  // The state will not come after all: the calls kept run now (and answer
  // that no state is managed).
  void state_not_coming();
  // Keeps `run` for when the state is registered and answers true while one
  // is expected and not there yet; answers false (and does not run it)
  // otherwise.
  bool run_when_state(std::function<void()> run);
  // The desktop's native dialogs and system opener, registered with the
  // application's facilities; none in a process without them.
  void set_desktop(std::shared_ptr<platform::NativeDialogs> dialogs, std::shared_ptr<platform::SystemOpener> opener);
  std::shared_ptr<platform::NativeDialogs> dialogs() const;
  std::shared_ptr<platform::SystemOpener> opener() const;

 private:
  std::shared_ptr<platform::AppHandle> app_;
  mutable std::mutex mu_;
  std::shared_ptr<const MailState> state_;
  bool expected_ = false;
  std::vector<std::function<void()>> waiting_;
  std::shared_ptr<platform::NativeDialogs> dialogs_;
  std::shared_ptr<platform::SystemOpener> opener_;
};

// The outcome of a command: a result as JSON text, a MailErrorDto, or a refusal
// of the frame (a text sent to the page as a JSON string).
struct Outcome {
  enum class Kind { Resolved, Failed, Refused };
  Kind kind;
  std::string text;  // JSON for Resolved; the refusal text for Refused
  MailErrorDto error;

  static Outcome resolved(std::string json) { return {Kind::Resolved, std::move(json), {}}; }
  static Outcome failed(MailErrorDto e) { return {Kind::Failed, {}, std::move(e)}; }
  static Outcome refused(std::string text) { return {Kind::Refused, std::move(text), {}}; }
};

class ArgReader;

// What a command body receives.
struct CommandCall {
  const Services& services;
  const std::optional<MailState>& state;  // set for every command that needs it
  ArgReader& args;
  std::string_view name;
  std::string_view page = {};  // Invocation::page
  std::uint64_t arrival = 0;   // Invocation::arrival
};

using CommandFn = std::function<Outcome(CommandCall&)>;

enum class Pool { Commands, Long };

struct CommandEntry {
  CommandFn fn;
  bool needs_state = true;
  Pool pool = Pool::Commands;
};

// The 49 command names, in table order.
extern const std::array<std::string_view, 49> COMMAND_NAMES;

// The commands that are built, by name. Only names of COMMAND_NAMES are accepted.
class Registry {
 public:
  void add(std::string_view name, CommandEntry entry);
  const CommandEntry* find(std::string_view name) const;

 private:
  std::unordered_map<std::string_view, CommandEntry> map_;
};

// The registry of every built mail command.
const Registry& mail_registry();

// The mail dispatcher: for a name of a built command, starts its task and answers
// true; any other call is dropped and answered false.
bool invoke_handler_mail(const Registry& registry, const std::shared_ptr<Services>& services, Invocation&& call);

// Runs one call in the command frame on the calling thread (the dispatcher runs it
// on a pool). Exposed for tests and tools.
void run_in_frame(const CommandEntry& entry, const Services& services, Invocation& call);

}  // namespace mail_v2::commands
