#include "mail_v2/commands/host_state.hpp"

#include "mail_v2/commands/outbox_worker.hpp"
#include "mail_v2/commands/state.hpp"
#include "mail_v2/commands/tray.hpp"
#include "platform/scripted_facilities.hpp"
#include "util/json_record.hpp"

namespace mail_v2::commands {

std::optional<std::string> open_state_for_host(Services& services, const std::string& data_dir) {
  auto state = MailState::open_in_dir(data_dir);
  if (!state) return state.error();
  services.manage(*state);
  services.set_desktop(std::make_shared<platform::ScriptedDialogs>(), std::make_shared<platform::RecordingOpener>());
  // As the application does at start: the tray with the unread total.
  (void)setup_tray_at_start(services.app(), *state->main_db());
  spawn_outbox_worker(services.app_ptr(), *state);
  return std::nullopt;
}

namespace {

// {"entries":[path | {"uri":…}, …]} chosen; {"fail":text} a dialog that ends
// abnormally; neither: the user cancels.
platform::DialogAnswer scripted_answer(const util::Json& line) {
  if (line.contains("fail") && line["fail"].is_string()) return util::err(line["fail"].get<std::string>());
  std::vector<platform::ChosenEntry> entries;
  if (line.contains("entries") && line["entries"].is_array()) {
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

std::optional<std::string> host_test_line(Services& services, const util::Json& line) {
  std::string what = line["test"].is_string() ? line["test"].get<std::string>() : "";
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
    return std::string(state && state->is_path_picked(line["path"].get<std::string>()) ? "true" : "false");
  }
  if (what == "opener_fail" && opener) {
    opener->fail_with(line.contains("error") && line["error"].is_string()
                          ? std::optional<std::string>(line["error"].get<std::string>())
                          : std::nullopt);
    return std::string("null");
  }
  if (what == "opened_urls" && opener) return util::dump_json(util::Json(opener->opened()));
  if (what == "revealed_paths" && opener) return util::dump_json(util::Json(opener->revealed()));
  return std::nullopt;
}

}  // namespace mail_v2::commands
