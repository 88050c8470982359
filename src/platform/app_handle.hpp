// What the mail engine and the commands ask of the desktop application: sending
// events to the pages and bringing the main window forward. The shell implements
// it over its windows; the IPC host and tests have their own implementations.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace platform {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends a named event with a JSON payload (as text) to every window.
  virtual util::Result<void, std::string> emit(const std::string& event, const std::string& payload_json) = 0;
  // Shows, un-minimises and focuses the window "main"; nothing when there is none.
  virtual void focus_main_window() = 0;
  // Shows the unread total on the application badge and in the tray's tooltip
  // (0 clears the badge). Desktops without a badge ignore it.
  virtual void update_unread_badge(std::int64_t unread) { (void)unread; }
};

// An application handle that records what it was asked (tests and tools).
class RecordingAppHandle : public AppHandle {
 public:
  util::Result<void, std::string> emit(const std::string& event, const std::string& payload_json) override {
    std::lock_guard<std::mutex> g(mu_);
    if (!fail_emit_.empty()) return util::err(fail_emit_);
    events_.emplace_back(event, payload_json);
    return util::ok_void;
  }
  void focus_main_window() override {
    std::lock_guard<std::mutex> g(mu_);
    ++focus_count_;
  }
  void update_unread_badge(std::int64_t unread) override {
    std::lock_guard<std::mutex> g(mu_);
    badge_ = unread;
  }
  std::int64_t badge() const {
    std::lock_guard<std::mutex> g(mu_);
    return badge_;
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }
  int focus_count() const {
    std::lock_guard<std::mutex> g(mu_);
    return focus_count_;
  }
  // Makes every later emission fail with this text (empty: succeed again).
  void fail_emissions(std::string text) {
    std::lock_guard<std::mutex> g(mu_);
    fail_emit_ = std::move(text);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
  int focus_count_ = 0;
  std::int64_t badge_ = -1;
  std::string fail_emit_;
};

}  // namespace platform
