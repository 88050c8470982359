// Test-only host of the mail back end: opens the mail state in a data folder and
// speaks JSON lines on stdin/stdout through the real IPC router. See README.md.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/router.hpp"
#include "mail_v2/commands/host_state.hpp"
#include "mail_v2/engine/service_endpoints.hpp"
#include "util/json_record.hpp"

namespace {

std::mutex out_mu;

void write_line(const std::string& line) {
  std::lock_guard<std::mutex> g(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Events go to the same stream as the answers.
class StreamAppHandle : public platform::AppHandle {
 public:
  util::Result<void, std::string> emit(const std::string& event, const std::string& payload_json) override {
    write_line("{\"event\":" + util::dump_json(util::Json(event)) + ",\"payload\":" + payload_json + "}");
    return util::ok_void;
  }
  void focus_main_window() override { ++focus_count; }
  void set_badge(std::int64_t unread) override { badge = unread; }
  void notify(const std::string& title, const std::string& body) override {
    std::lock_guard<std::mutex> g(mu);
    notifications.push_back({{"title", title}, {"body", body}});
  }
  platform::TrayBackend* tray() override { return &recording_tray; }
  // The tray's "quit" ends the host at once, as it ends the application.
  std::atomic<int> focus_count{0};
  std::atomic<std::int64_t> badge{-1};
  std::mutex mu;
  util::Json notifications = util::Json::array();
  platform::RecordingTray recording_tray;

  // The tray as made: null before, else its id, tooltip and menu.
  util::Json tray_json() {
    auto tray = recording_tray.description();
    if (!tray) return nullptr;
    util::Json items = util::Json::array();
    for (const auto& i : tray->items) {
      items.push_back({{"id", i.id}, {"label", i.label}, {"enabled", i.enabled}, {"separator", i.separator}});
    }
    return {{"id", tray->id}, {"tooltip", recording_tray.tooltip()}, {"items", items}};
  }
};

// Index just past the JSON value starting at `i` (a string, an array or object
// with everything inside, or a bare word or number), or npos when the text ends
// first. Reads nothing recursively and checks nothing inside the value.
std::size_t skip_value(std::string_view t, std::size_t i) {
  if (i >= t.size()) return std::string_view::npos;
  std::size_t depth = 0;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '"') {
      for (++i; i < t.size() && t[i] != '"'; ++i)
        if (t[i] == '\\') ++i;
      if (i >= t.size()) return std::string_view::npos;
      if (depth == 0) return i + 1;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}' || c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (depth == 0) return i;
      if (c == ']' || c == '}') {
        if (--depth == 0) return i + 1;
      }
    }
  }
  return depth == 0 ? i : std::string_view::npos;
}

// The `id` of a request line that cannot be read whole (bad UTF-8, a repeated
// key, a number out of range, ... elsewhere in it), as JSON text: the value of
// the one top-level member "id", when that value can be read by itself. None when
// there is no such member, when there are two, or when the line breaks off
// before it.
std::optional<std::string> recover_id(std::string_view t) {
  auto ws = [&](std::size_t& i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
  };
  std::size_t i = 0;
  ws(i);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  ++i;
  std::optional<std::string_view> id;
  for (;;) {
    ws(i);
    if (i >= t.size() || t[i] != '"') break;
    const std::size_t key_end = skip_value(t, i);
    if (key_end == std::string_view::npos) break;
    auto key = util::parse_json_strict(t.substr(i, key_end - i));
    i = key_end;
    ws(i);
    if (i >= t.size() || t[i] != ':') break;
    ++i;
    ws(i);
    const std::size_t value_end = skip_value(t, i);
    if (value_end == std::string_view::npos || value_end == i) break;
    if (key && key->is_string() && key->get<std::string>() == "id") {
      if (id) return std::nullopt;  // two ids: neither is the line's
      id = t.substr(i, value_end - i);
    }
    i = value_end;
    ws(i);
    if (i >= t.size() || t[i] != ',') break;
    ++i;
  }
  if (!id) return std::nullopt;
  auto value = util::parse_json_strict(*id);
  if (!value) return std::nullopt;
  return util::dump_json(*value);
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_dir;
  std::string endpoints_file;
  bool watchers = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--data-dir" && i + 1 < argc) data_dir = argv[++i];
    else if (a == "--test-endpoints" && i + 1 < argc) endpoints_file = argv[++i];
    else if (a == "--no-watchers") watchers = false;
  }
  if (data_dir.empty()) {
    std::fprintf(stderr, "usage: %s --data-dir DIR [--test-endpoints FILE] [--no-watchers]\n", argv[0]);
    return 2;
  }
  if (!endpoints_file.empty()) {
    std::ifstream in(endpoints_file);
    std::stringstream text;
    text << in.rdbuf();
    auto endpoints = mail_v2::commands::parse_service_endpoints(text.str());
    if (!in || !endpoints) {
      std::fprintf(stderr, "--test-endpoints %s: %s\n", endpoints_file.c_str(),
                   endpoints ? "unreadable" : endpoints.error().c_str());
      return 2;
    }
    mail_v2::commands::set_service_endpoints(std::move(*endpoints));
  }
  auto app = std::make_shared<StreamAppHandle>();
  auto services = std::make_shared<mail_v2::commands::Services>(app);
  if (auto err = mail_v2::commands::open_state_for_host(*services, data_dir, watchers)) {
    std::fprintf(stderr, "%s\n", err->c_str());
    return 1;
  }
  auto router = app::construire_invoke_handler();

  std::mutex mu;
  std::condition_variable cv;
  int pending = 0;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    // Every line is answered, so that no caller waits for ever on its id.
    auto parsed = util::parse_json_strict(line);
    if (!parsed || !parsed->is_object()) {
      const std::string why = parsed ? "not a JSON object" : parsed.error();
      write_line("{\"id\":" + recover_id(line).value_or("null") + ",\"ok\":false,\"error\":" +
                 util::dump_json(util::Json("ligne illisible : " + why)) + "}");
      continue;
    }
    const util::Json& req = *parsed;
    std::string id = req.contains("id") ? util::dump_json(req["id"]) : "null";
    if (req.contains("test")) {
      std::string what = req["test"].is_string() ? req["test"].get<std::string>() : "";
      if (what == "focus_count") {
        write_line("{\"id\":" + id + ",\"ok\":true,\"value\":" + std::to_string(app->focus_count.load()) + "}");
      } else if (what == "emit" && req.contains("event") && req["event"].is_string()) {
        // An event as the engine sends it, for page tests.
        std::string payload = req.contains("payload") ? util::dump_json(req["payload"]) : "null";
        auto r = app->emit(req["event"].get<std::string>(), payload);
        write_line("{\"id\":" + id + (r ? ",\"ok\":true,\"value\":null}" : ",\"ok\":false,\"error\":\"emit\"}"));
      } else if (what == "badge") {
        write_line("{\"id\":" + id + ",\"ok\":true,\"value\":" + std::to_string(app->badge.load()) + "}");
      } else if (what == "notifications") {
        std::string list;
        {
          std::lock_guard<std::mutex> g(app->mu);
          list = util::dump_json(app->notifications);
        }
        write_line("{\"id\":" + id + ",\"ok\":true,\"value\":" + list + "}");
      } else if (what == "tray") {
        write_line("{\"id\":" + id + ",\"ok\":true,\"value\":" + util::dump_json(app->tray_json()) + "}");
      } else if (what == "tray_menu" && req.contains("item") && req["item"].is_string()) {
        // A choice in the tray's menu, on this thread as on the main thread.
        app->recording_tray.choose(req["item"].get<std::string>());
        write_line("{\"id\":" + id + ",\"ok\":true,\"value\":null}");
      } else if (auto r = mail_v2::commands::host_test_line(*services, req)) {
        write_line("{\"id\":" + id + ",\"ok\":true,\"value\":" + *r + "}");
      } else {
        write_line("{\"id\":" + id + ",\"ok\":false,\"error\":" + util::dump_json(util::Json("test inconnu")) + "}");
      }
      continue;
    }
    if (!req.contains("cmd") || !req["cmd"].is_string()) {
      write_line("{\"id\":" + id + ",\"ok\":false,\"error\":" + util::dump_json(util::Json("cmd manquant")) + "}");
      continue;
    }
    std::string name = req["cmd"].get<std::string>();
    std::string args = req.contains("args") ? util::dump_json(req["args"]) : "{}";
    {
      std::lock_guard<std::mutex> g(mu);
      ++pending;
    }
    mail_v2::commands::Invocation inv{name, args, false, [&, id](bool ok, const std::string& json) {
                                        write_line("{\"id\":" + id + ",\"ok\":" + (ok ? "true" : "false") +
                                                   (ok ? ",\"value\":" : ",\"error\":") + json + "}");
                                        std::lock_guard<std::mutex> g(mu);
                                        --pending;
                                        cv.notify_all();
                                      },
                                      // The host stands for one page.
                                      "ipc-host"};
    if (!router(services, std::move(inv))) {
      write_line("{\"id\":" + id + ",\"ok\":false,\"error\":" + app::rejet_commande_inconnue(name) + "}");
      std::lock_guard<std::mutex> g(mu);
      --pending;
    }
  }
  // End of input: wait for the calls still running, then leave.
  std::unique_lock<std::mutex> lk(mu);
  cv.wait(lk, [&] { return pending == 0; });
  return 0;
}
