/*
 * Runs mail commands either inside this process, through the registry, or in a child host that
 * exchanges one JSON object per line. Requests to the host get a fresh integer id, and wait_for
 * sorts what comes back: the wanted answer is returned, answers to other ids are parked in early_,
 * and events are queued in events_. Events are read only while an answer is awaited, so a test
 * must make some call before new ones show up.
 */
#include "ipc_host.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "mail_v2/commands/ipc.hpp"

namespace pm_test {

std::pair<bool, util::Json> run_command(const mail_v2::commands::Services& services, const std::string& name,
                                        const util::Json& args) {
  const mail_v2::commands::CommandEntry* e = mail_v2::commands::mail_registry().find(name);
  // The answer callback writes into this local by reference, so it must run before the function
  // returns. Until it does, the pair reads as failed with a null answer.
  std::pair<bool, util::Json> out{false, util::Json()};
  if (e == nullptr) {
    ADD_FAILURE() << "no command " << name;
    return out;
  }
  mail_v2::commands::Invocation inv{name, args.dump(), false,
                                    [&](bool ok, const std::string& j) { out = {ok, util::Json::parse(j)}; }};
  mail_v2::commands::run_in_frame(*e, services, inv);
  return out;
}

std::string IpcHostSession::host_path() { return std::string(PM_BINARY_DIR) + "/tools/ipc_host/pellmora-ipc-host"; }

namespace {

// LineProcess runs the first element, so the wrapper has to come before the host path. With an
// empty wrapper the host itself is first.
std::vector<std::string> host_argv(const std::string& data_dir, const std::vector<std::string>& options,
                                   const std::vector<std::string>& wrapper) {
  std::vector<std::string> argv = wrapper;
  argv.push_back(IpcHostSession::host_path());
  argv.push_back("--data-dir");
  argv.push_back(data_dir);
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

}  // namespace

IpcHostSession::IpcHostSession(const std::string& data_dir, const std::vector<std::string>& options,
                               const std::vector<std::string>& wrapper)
    : proc_(host_argv(data_dir, options, wrapper)) {}

util::Json IpcHostSession::wait_for(const util::Json& id) {
  // An earlier wait may already have read this answer. If ids 4 and 5 are open and 5 is answered
  // first, waiting for 4 parks 5, and the next wait finds it here without reading.
  for (auto it = early_.begin(); it != early_.end(); ++it) {
    if ((*it)["id"] == id) {
      util::Json j = std::move(*it);
      early_.erase(it);
      return j;
    }
  }
  for (;;) {
    // The default wait of 20 seconds applies to each line, so an arriving event starts it again.
    auto line = proc_.read_line();
    if (!line) {
      ADD_FAILURE() << "the IPC host gave no answer for id " << id.dump();
      return util::Json();
    }
    auto j = util::Json::parse(*line);
    if (j.contains("event")) {
      events_.push_back({j["event"].get<std::string>(), j["payload"]});
      continue;
    }
    if (j.contains("id") && j["id"] == id) return j;
    early_.push_back(std::move(j));
  }
}

util::Json IpcHostSession::call(const std::string& cmd, const util::Json& args) {
  util::Json req = {{"id", next_id_++}, {"cmd", cmd}, {"args", args}};
  EXPECT_TRUE(proc_.send(req.dump()));
  return wait_for(req["id"]);
}

util::Json IpcHostSession::value(const std::string& cmd, const util::Json& args) {
  util::Json a = call(cmd, args);
  if (a.value("ok", false)) return a["value"];
  ADD_FAILURE() << cmd << " " << args.dump() << " -> " << a.dump();
  return util::Json();
}

util::Json IpcHostSession::error(const std::string& cmd, const util::Json& args) {
  util::Json a = call(cmd, args);
  // An answer that lacks "ok" passes neither here nor in value().
  if (a.contains("ok") && a["ok"] == false) return a["error"];
  ADD_FAILURE() << cmd << " " << args.dump() << " resolved: " << a.dump();
  return util::Json();
}

util::Json IpcHostSession::test_line(util::Json line) {
  line["id"] = next_id_++;
  EXPECT_TRUE(proc_.send(line.dump()));
  util::Json a = wait_for(line["id"]);
  EXPECT_EQ(a.value("ok", false), true) << line.dump() << " -> " << a.dump();
  return a.contains("value") ? a["value"] : util::Json();
}

std::vector<util::Json> IpcHostSession::call_many(const std::vector<util::Json>& requests) {
  std::vector<util::Json> ids;
  // Each request is copied because the id is written into it. All are sent before the first answer
  // is read, so the host can have several open at once.
  for (auto req : requests) {
    req["id"] = next_id_++;
    ids.push_back(req["id"]);
    EXPECT_TRUE(proc_.send(req.dump()));
  }
  std::vector<util::Json> out;
  for (const auto& id : ids) out.push_back(wait_for(id));
  return out;
}

std::vector<HostEvent> IpcHostSession::take_events() {
  std::vector<HostEvent> out;
  out.swap(events_);
  return out;
}

std::vector<HostEvent> IpcHostSession::events_until(const std::function<bool(const std::vector<HostEvent>&)>& done,
                                                    std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::vector<HostEvent> all = take_events();
  while (!done(all) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The answer comes behind the events the host wrote before it, so wait_for queues those on the
    // way. The limit is checked only between rounds.
    test_line({{"test", "badge"}});
    for (auto& e : take_events()) all.push_back(std::move(e));
  }
  return all;
}

}  // namespace pm_test
