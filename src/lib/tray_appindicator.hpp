// The tray on libayatana-appindicator3 (StatusNotifierItem; without a watcher on
// the bus the library falls back to a plain status icon). An indicator has no
// hover tooltip and reports no clicks on the icon: the tooltip text becomes the
// indicator's title, any click opens the menu, and a middle click activates the
// first menu item (the "secondary activate" target). Every call may come from
// any thread; the work is done on the main thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/tray.hpp"

typedef struct _AppIndicator AppIndicator;

namespace app {

class TrayAppIndicator final : public platform::TrayBackend {
 public:
  // `icon_dir`: a private folder where the default window icon is written as a
  // PNG for the indicator (it takes icon files, not images).
  explicit TrayAppIndicator(std::string icon_dir);
  ~TrayAppIndicator() override;
  bool exists(const std::string& id) override;
  util::Result<void, std::string> create(platform::TrayDescription tray) override;
  util::Result<void, std::string> set_tooltip(const std::string& id, const std::string& text) override;
  // The indicator once made (tests read its title and menu); main thread only.
  AppIndicator* indicator();

  struct Interne;

 private:
  std::string icon_dir_;
  std::mutex mu_;
  std::unique_ptr<Interne> interne_;  // set once the indicator exists
};

}  // namespace app
