// What the mail engine and the commands ask of the desktop application: sending
// events to the pages, bringing the main window forward, the launcher badge,
// notifications, the tray and ending the process. The shell implements it over
// its windows and desktop facilities; the IPC host and tests have their own
// implementations.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/tray.hpp"
#include "util/result.hpp"

namespace platform {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends a named event with a JSON payload (as text) to every window.
  virtual util::Result<void, std::string> emit(const std::string& event, const std::string& payload_json) = 0;
  // Shows, un-minimises and focuses the window "main"; nothing when there is none.
  virtual void focus_main_window() = 0;
  // The unread total on the badge of the window "main"'s launcher icon (0 or
  // below: no badge); nothing without a window "main" or a desktop that shows
  // badges.
  virtual void set_badge(std::int64_t unread) { (void)unread; }
  // A desktop notification with a title and a body; silent where none shows.
  virtual void notify(const std::string& title, const std::string& body) {
    (void)title;
    (void)body;
  }
  // The desktop's tray; none where there is none.
  virtual TrayBackend* tray() { return nullptr; }
  // Ends the process at once with `status` while other threads may still run:
  // standard streams are flushed, no static destructor or exit handler runs.
  virtual void exit_process(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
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
  void set_badge(std::int64_t unread) override {
    std::lock_guard<std::mutex> g(mu_);
    badge_ = unread;
  }
  void notify(const std::string& title, const std::string& body) override {
    std::lock_guard<std::mutex> g(mu_);
    notifications_.emplace_back(title, body);
  }
  TrayBackend* tray() override { return &tray_; }
  void exit_process(int status) override {
    std::lock_guard<std::mutex> g(mu_);
    exits_.push_back(status);
  }
  RecordingTray& recording_tray() { return tray_; }
  std::vector<std::pair<std::string, std::string>> notifications() const {
    std::lock_guard<std::mutex> g(mu_);
    return notifications_;
  }
  std::vector<int> exits() const {
    std::lock_guard<std::mutex> g(mu_);
    return exits_;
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
  std::vector<std::pair<std::string, std::string>> notifications_;
  std::vector<int> exits_;
  RecordingTray tray_;
};

}  // namespace platform
