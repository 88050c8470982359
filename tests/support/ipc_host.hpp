// A session with the test-only IPC host (tools/ipc_host): one call at a time,
// its answer matched by id, the events seen before it kept in order.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "line_process.hpp"
#include "util/json_record.hpp"

namespace mail_v2::commands {
class Services;
}

namespace pm_test {

// Runs one command through the router's frame in this process (no host), for
// tests that change the state directly: (resolved, answer as JSON).
std::pair<bool, util::Json> run_command(const mail_v2::commands::Services& services, const std::string& name,
                                        const util::Json& args = util::Json::object());

struct HostEvent {
  std::string name;
  util::Json payload;
};

class IpcHostSession {
 public:
  // Starts the host on the data folder (created by the host when missing), with
  // further host options, and under a wrapper program when one is given (for
  // example {"unshare", "-rn", ...}).
  explicit IpcHostSession(const std::string& data_dir, const std::vector<std::string>& options = {},
                          const std::vector<std::string>& wrapper = {});
  // Sends one command and waits for its answer line: {"id","ok","value"|"error"}.
  util::Json call(const std::string& cmd, const util::Json& args = util::Json::object());
  // The value of a resolved call; a failed call fails the test and answers null.
  util::Json value(const std::string& cmd, const util::Json& args = util::Json::object());
  // The error of a failed call (an object for a command failure, a string for a
  // refusal); a resolved call fails the test and answers null.
  util::Json error(const std::string& cmd, const util::Json& args = util::Json::object());
  // Sends a test line ({"test":...} plus the given keys) and answers its value.
  util::Json test_line(util::Json line);
  // Events emitted since the last call to take_events.
  std::vector<HostEvent> take_events();
  // Takes events, asking the host for a test line every 50 ms so that events of
  // its background work (watchers, workers) are read, until `done` holds for
  // all those taken or `limit` passes; answers them all.
  std::vector<HostEvent> events_until(const std::function<bool(const std::vector<HostEvent>&)>& done,
                                      std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Sends a line as written (several calls at once) and collects answers for the
  // given ids, in any order.
  std::vector<util::Json> call_many(const std::vector<util::Json>& requests);
  // Closes the input and answers the host's exit status.
  int finish() { return proc_.finish(); }

  static std::string host_path();

 private:
  util::Json wait_for(const util::Json& id);
  LineProcess proc_;
  int next_id_ = 1;
  std::vector<HostEvent> events_;
  std::vector<util::Json> early_;  // answers read while waiting for another id
};

}  // namespace pm_test
