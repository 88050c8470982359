// Dialogs answered from a script and a system opener that records what it is
// given: the desktop facilities of the test-only IPC host and of tests.
#pragma once

#include <deque>
#include <mutex>

#include "platform/facilities.hpp"

namespace platform {

// One dialog shown: "files", "folder" or "save", its title and the proposed name.
struct ShownDialog {
  std::string kind;
  std::string title;
  std::optional<std::string> proposed_name;
};

// Answers each dialog with the next queued answer; an empty queue answers as a
// user who cancels. Every dialog asked is recorded.
class ScriptedDialogs : public NativeDialogs {
 public:
  DialogAnswer pick_files(const std::string& title, const std::vector<FileFilter>& filters, bool multiple) override;
  DialogAnswer pick_folder(const std::string& title) override;
  DialogAnswer pick_save_path(const std::string& title, const std::string& suggested_name) override;

  void queue(DialogAnswer answer);
  // Local paths as chosen entries (file:// URIs).
  static std::vector<ChosenEntry> local(const std::vector<std::string>& paths);
  std::vector<ShownDialog> shown() const;

 private:
  DialogAnswer next(ShownDialog d);
  mutable std::mutex mu_;
  std::deque<DialogAnswer> answers_;
  std::vector<ShownDialog> shown_;
};

// Records every URI opened and every path revealed; succeeds unless told to fail.
class RecordingOpener : public SystemOpener {
 public:
  util::Result<void, std::string> open_uri(const std::string& uri) override;
  util::Result<void, std::string> reveal(const std::string& path) override;
  // Makes later calls fail with the text; none: succeed again.
  void fail_with(std::optional<std::string> text);
  std::vector<std::string> opened() const;
  std::vector<std::string> revealed() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> fail_;
  std::vector<std::string> opened_, revealed_;
};

}  // namespace platform
