// The status-bar (tray) icon of the desktop, as the engine asks for it: made
// once under an id with its menu, tooltip text and icon, its tooltip changed
// later. The desktop layer implements it on its indicator library; tests use
// RecordingTray.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace platform {

// One line of the tray's menu: an item with its id and label, or a separator.
struct TrayMenuItem {
  std::string id;     // empty for a separator
  std::string label;
  bool enabled = true;
  bool separator = false;

  static TrayMenuItem item(std::string id, std::string label, bool enabled = true) {
    return {std::move(id), std::move(label), enabled, false};
  }
  static TrayMenuItem line() { return {"", "", false, true}; }
  bool operator==(const TrayMenuItem&) const = default;
};

// What happened on the icon itself (not in its menu).
struct TrayIconEvent {
  enum class Kind { press, release, double_click, enter, leave };
  enum class Button { left, middle, right, none };
  Kind kind = Kind::release;
  Button button = Button::left;
};

struct TrayDescription {
  std::string id;
  std::vector<TrayMenuItem> items;
  std::string tooltip;
  // The application's default window icon, when it has one.
  bool default_icon = true;
  // Whether a left click opens the menu (otherwise a secondary click does).
  bool menu_on_left_click = false;
  // Called on the main thread with the id of the chosen item.
  std::function<void(const std::string& item_id)> on_menu;
  // Called on the main thread for events on the icon, where the desktop reports them.
  std::function<void(const TrayIconEvent&)> on_icon_event;
};

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual bool exists(const std::string& id) = 0;
  // Makes the tray; the error is the toolkit's text.
  virtual util::Result<void, std::string> create(TrayDescription tray) = 0;
  virtual util::Result<void, std::string> set_tooltip(const std::string& id, const std::string& text) = 0;
};

// A tray that keeps what it was given; its callbacks are called by tests.
class RecordingTray : public TrayBackend {
 public:
  bool exists(const std::string& id) override {
    std::lock_guard<std::mutex> g(mu_);
    return described_ && described_->id == id;
  }
  util::Result<void, std::string> create(TrayDescription tray) override {
    std::lock_guard<std::mutex> g(mu_);
    ++created_;
    if (!fail_create_.empty()) return util::err(fail_create_);
    described_ = std::move(tray);
    tooltip_ = described_->tooltip;
    return util::ok_void;
  }
  util::Result<void, std::string> set_tooltip(const std::string& id, const std::string& text) override {
    std::lock_guard<std::mutex> g(mu_);
    if (!described_ || described_->id != id) return util::err(std::string("no tray " + id));
    tooltip_ = text;
    return util::ok_void;
  }

  // Makes the next creations fail with this text (empty: succeed).
  void fail_creation(std::string text) {
    std::lock_guard<std::mutex> g(mu_);
    fail_create_ = std::move(text);
  }
  // The tray as made (none before), its current tooltip, how often create was asked.
  std::optional<TrayDescription> description() const {
    std::lock_guard<std::mutex> g(mu_);
    return described_;
  }
  std::string tooltip() const {
    std::lock_guard<std::mutex> g(mu_);
    return tooltip_;
  }
  int created() const {
    std::lock_guard<std::mutex> g(mu_);
    return created_;
  }
  // A choice in the menu / an event on the icon, as the desktop would report it.
  void choose(const std::string& item_id) {
    std::function<void(const std::string&)> f;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (described_) f = described_->on_menu;
    }
    if (f) f(item_id);
  }
  void icon_event(const TrayIconEvent& e) {
    std::function<void(const TrayIconEvent&)> f;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (described_) f = described_->on_icon_event;
    }
    if (f) f(e);
  }

 private:
  mutable std::mutex mu_;
  std::optional<TrayDescription> described_;
  std::string tooltip_;
  std::string fail_create_;
  int created_ = 0;
};

}  // namespace platform
