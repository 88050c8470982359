/*
 * Opens the mail engine for a test host and answers the host's test lines. Opening starts the
 * engine with a filter on which accounts may be watched, registers the state, then installs
 * scripted dialogs and a recording opener. The test lines work on those same two objects through
 * Services: they queue dialog answers, make the opener fail, or read back what was shown, opened
 * or revealed. Other lines look at the state itself.
 */
#include "mail_v2/commands/host_state.hpp"

#include "mail_v2/engine/startup.hpp"
#include "mail_v2/engine/state.hpp"
#include "mail_v2/net/transport.hpp"
#include "platform/scripted_facilities.hpp"
#include "util/json_record.hpp"

namespace mail_v2::commands {

// Case and one final dot are ignored, so "LOCALHOST." counts as local.
bool is_loopback_host(std::string_view host) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
  };
  std::string h = lower(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  // The size test asks for something before the suffix: ".localhost" alone has exactly 10
  // characters and does not match.
  if (h == "localhost" || (h.size() > 10 && h.compare(h.size() - 10, 10, ".localhost") == 0)) return true;
  if (h == "::1" || h == "[::1]") return true;
  // The literal check keeps out host names that merely begin like an address, such as
  // "127.example.com".
  return net::is_ip_literal(h) && h.rfind("127.", 0) == 0;
}

std::optional<std::string> open_state_for_host(Services& services, const std::string& data_dir, bool watchers) {
  // The engine's start-up as the application runs it, except that an account
  // whose server is not on this machine is never watched: no test reaches out.
  // Without watchers, only the commands synchronise, so a test sees exactly
  // what a manual synchronisation does.
  EngineStartOptions options;
  // watchers is captured by value because the engine may call this after the function has
  // returned.
  options.may_watch = [watchers](const db::AccountDto& account) {
    return watchers && is_loopback_host(account.imap_host);
  };
  auto state = init_mail_state(services.app_ptr(), data_dir, options);
  // On failure nothing is registered: Services keeps the state and desktop objects it had.
  if (!state) return state.error();
  services.manage(*state);
  services.set_desktop(std::make_shared<platform::ScriptedDialogs>(), std::make_shared<platform::RecordingOpener>());
  return std::nullopt;
}

namespace {

// {"entries":[path | {"uri":…}, …]} chosen; {"fail":text} a dialog that ends
// abnormally; neither: the user cancels.
platform::DialogAnswer scripted_answer(const util::Json& line) {
  // A "fail" text wins over any "entries" on the same line.
  if (line.contains("fail") && line["fail"].is_string()) return util::err(line["fail"].get<std::string>());
  std::vector<platform::ChosenEntry> entries;
  if (line.contains("entries") && line["entries"].is_array()) {
    // Elements of any other shape are skipped, so a list holding only such elements ends up as a
    // cancelled dialog.
    for (const auto& e : line["entries"]) {
      if (e.is_string()) {
        auto local = platform::ScriptedDialogs::local({e.get<std::string>()});
        entries.push_back(local.front());
      } else if (e.is_object() && e.contains("uri") && e["uri"].is_string()) {
        entries.push_back({std::nullopt, e["uri"].get<std::string>()});
      }
    }
  }
  return entries;
}

}  // namespace

// An empty optional means the line was not understood, while commands with nothing to report
// answer the text "null".
std::optional<std::string> host_test_line(Services& services, const util::Json& line) {
  std::string what = line["test"].is_string() ? line["test"].get<std::string>() : "";
  // The casts give null when the desktop objects are not set or are of another kind; the lines
  // that need them then fall through to the final "unknown" answer.
  auto dialogs = std::dynamic_pointer_cast<platform::ScriptedDialogs>(services.dialogs());
  auto opener = std::dynamic_pointer_cast<platform::RecordingOpener>(services.opener());
  if (what == "dialog_answer" && dialogs) {
    dialogs->queue(scripted_answer(line));
    return std::string("null");
  }
  if (what == "dialogs_shown" && dialogs) {
    util::Json out = util::Json::array();
    for (const auto& d : dialogs->shown()) {
      out.push_back({{"kind", d.kind},
                     {"title", d.title},
                     {"proposed_name", d.proposed_name ? util::Json(*d.proposed_name) : util::Json(nullptr)}});
    }
    return util::dump_json(out);
  }
  if (what == "path_picked" && line.contains("path") && line["path"].is_string()) {
    auto state = services.state();
    // Without a state no path counts as picked, and the answer is "false".
    return std::string(state && state->is_path_picked(line["path"].get<std::string>()) ? "true" : "false");
  }
  if (what == "opener_fail" && opener) {
    // A line without an error text passes an empty optional to the opener.
    opener->fail_with(line.contains("error") && line["error"].is_string()
                          ? std::optional<std::string>(line["error"].get<std::string>())
                          : std::nullopt);
    return std::string("null");
  }
  if (what == "idle_watchers") {
    // The accounts whose IDLE watcher runs, with how many.
    auto state = services.state();
    util::Json out = util::Json::object();
    if (state) {
      auto g = state->inner().idle_stops.lock();
      // A poisoned lock is not read, which leaves the object empty, as does a missing state.
      // Accounts with no running watcher are left out rather than listed with 0.
      if (!g.poisoned())
        for (const auto& [id, stop] : *g)
          if (int n = state->running_idle_watchers(id); n > 0) out[id] = n;
    }
    return util::dump_json(out);
  }
  if (what == "opened_urls" && opener) return util::dump_json(util::Json(opener->opened()));
  if (what == "revealed_paths" && opener) return util::dump_json(util::Json(opener->revealed()));
  return std::nullopt;
}

}  // namespace mail_v2::commands
