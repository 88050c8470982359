// Window geometry kept in one JSON file of the application's configuration
// folder, one entry per window label:
//   {"main":{"width":1280,"height":820,"x":10,"y":20,"maximized":false}, ...}
// Only size, position and the maximised state are kept.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/facilities.hpp"

namespace platform {

// The configuration folder of the application: $XDG_CONFIG_HOME/<bundle id>,
// else $HOME/.config/<bundle id>; empty when neither variable gives an
// absolute path.
std::string config_dir(std::string_view bundle_id);

// The data folder of the application: $XDG_DATA_HOME/<bundle id>, else
// $HOME/.local/share/<bundle id>; empty when neither variable gives an absolute
// path (never a shared temporary folder).
std::string data_dir(std::string_view bundle_id);

// File name of the geometry file inside the configuration folder.
inline constexpr std::string_view kWindowStateFile = ".window-state.json";

class WindowStateFile : public WindowStateStore {
 public:
  // `path` is the whole file path; the file is read once, lazily.
  explicit WindowStateFile(std::string path);

  std::optional<WindowGeometry> load(const std::string& label) override;
  // Records the label's geometry and rewrites the file (created 0600 with its
  // folder 0700 when missing). A write failure is dropped: geometry is a
  // comfort, never a reason to fail.
  void save(const std::string& label, const WindowGeometry& geometry) override;

  const std::string& path() const { return path_; }

 private:
  void read_locked();
  std::string path_;
  std::mutex mu_;
  bool read_ = false;
  std::map<std::string, WindowGeometry> entries_;
};

}  // namespace platform
