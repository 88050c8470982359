// The desktop facilities the application registers at start-up, one small
// interface per facility. Implementations on GTK/GIO live in the desktop layer
// (src/lib); this layer stays free of any toolkit so the engine and the tests
// can use the interfaces with fakes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace platform {

// The facilities, in the order the application registers them.
enum class FacilityKind {
  single_instance,
  window_state,
  opener,
  dialogs,
  notifications,
  deep_link,
  updater,
  process,
};

// Stable short name of a facility kind ("single-instance", "window-state", ...).
std::string_view facility_name(FacilityKind kind);

class Facility {
 public:
  virtual ~Facility() = default;
  virtual FacilityKind kind() const = 0;
};

// Opens URLs and files with their default application, never through a shell.
class SystemOpener : public Facility {
 public:
  FacilityKind kind() const override { return FacilityKind::opener; }
  virtual util::Result<void, std::string> open_uri(const std::string& uri) = 0;
  // Shows a file in the file manager (or opens its folder when no file manager answers).
  virtual util::Result<void, std::string> reveal(const std::string& path) = 0;
};

// A filter of a file dialog: display name and glob patterns ("*.pdf").
struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;
};

// One entry chosen in a file dialog: its local path, or none when the entry is
// not a local file (a remote location the file chooser offers), and its URI.
struct ChosenEntry {
  std::optional<std::string> path;
  std::string uri;
};

// What a dialog answers: the entries chosen, empty when the user cancelled; or
// the text of a dialog that could not be shown or ended abnormally.
using DialogAnswer = util::Result<std::vector<ChosenEntry>, std::string>;

// Native file dialogs, without parent window or start folder. Every call blocks
// its caller until the user answers (call it from a worker thread: the dialog
// itself runs on the main thread).
class NativeDialogs : public Facility {
 public:
  FacilityKind kind() const override { return FacilityKind::dialogs; }
  // Existing files only; several when `multiple`.
  virtual DialogAnswer pick_files(const std::string& title, const std::vector<FileFilter>& filters,
                                  bool multiple) = 0;
  // One folder.
  virtual DialogAnswer pick_folder(const std::string& title) = 0;
  // One path to write, with the name proposed; asks before replacing a file.
  virtual DialogAnswer pick_save_path(const std::string& title, const std::string& suggested_name) = 0;
};

// Desktop notifications; silent when nothing can show them.
class Notifications : public Facility {
 public:
  FacilityKind kind() const override { return FacilityKind::notifications; }
  virtual void notify(const std::string& title, const std::string& body) = 0;
};

// Links the program was started with, and links that arrive while it runs.
class DeepLinks : public Facility {
 public:
  using Listener = std::function<void(const std::vector<std::string>& urls)>;
  FacilityKind kind() const override { return FacilityKind::deep_link; }
  virtual std::vector<std::string> launch_urls() const = 0;
  virtual void on_open_urls(Listener listener) = 0;
};

// The single-instance guard: the first process holds it, later launches hand
// their arguments over to it.
class SingleInstance : public Facility {
 public:
  FacilityKind kind() const override { return FacilityKind::single_instance; }
};

// Per-window geometry kept across runs: size, position and maximised state only.
struct WindowGeometry {
  int width = 0;
  int height = 0;
  std::optional<int> x;
  std::optional<int> y;
  bool maximized = false;
};

class WindowStateStore : public Facility {
 public:
  FacilityKind kind() const override { return FacilityKind::window_state; }
  virtual std::optional<WindowGeometry> load(const std::string& label) = 0;
  virtual void save(const std::string& label, const WindowGeometry& geometry) = 0;
};

// A facility that is registered and does nothing: the self-updater (no code
// path starts an update check) and process control.
class InertFacility : public Facility {
 public:
  explicit InertFacility(FacilityKind k) : kind_(k) {}
  FacilityKind kind() const override { return kind_; }

 private:
  FacilityKind kind_;
};

// The facilities of one application, in registration order.
class FacilityRegistry {
 public:
  // Registers a facility; a kind registered twice keeps the first entry and
  // answers false.
  bool add(std::shared_ptr<Facility> facility);
  const std::vector<std::shared_ptr<Facility>>& all() const { return items_; }
  std::vector<FacilityKind> order() const;

  template <class T>
  std::shared_ptr<T> get() const {
    for (const auto& f : items_) {
      if (auto p = std::dynamic_pointer_cast<T>(f)) return p;
    }
    return nullptr;
  }

 private:
  std::vector<std::shared_ptr<Facility>> items_;
};

}  // namespace platform
