#include "platform/scripted_facilities.hpp"

namespace platform {

DialogAnswer ScriptedDialogs::next(ShownDialog d) {
  std::lock_guard<std::mutex> g(mu_);
  shown_.push_back(std::move(d));
  if (answers_.empty()) return std::vector<ChosenEntry>{};
  DialogAnswer a = std::move(answers_.front());
  answers_.pop_front();
  return a;
}

DialogAnswer ScriptedDialogs::pick_files(const std::string& title, const std::vector<FileFilter>&, bool) {
  return next({"files", title, std::nullopt});
}

DialogAnswer ScriptedDialogs::pick_folder(const std::string& title) { return next({"folder", title, std::nullopt}); }

DialogAnswer ScriptedDialogs::pick_save_path(const std::string& title, const std::string& suggested_name) {
  return next({"save", title, suggested_name});
}

void ScriptedDialogs::queue(DialogAnswer answer) {
  std::lock_guard<std::mutex> g(mu_);
  answers_.push_back(std::move(answer));
}

std::vector<ChosenEntry> ScriptedDialogs::local(const std::vector<std::string>& paths) {
  std::vector<ChosenEntry> out;
  for (const auto& p : paths) out.push_back({p, "file://" + p});
  return out;
}

std::vector<ShownDialog> ScriptedDialogs::shown() const {
  std::lock_guard<std::mutex> g(mu_);
  return shown_;
}

util::Result<void, std::string> RecordingOpener::open_uri(const std::string& uri) {
  std::lock_guard<std::mutex> g(mu_);
  opened_.push_back(uri);
  if (fail_) return util::err(*fail_);
  return util::ok_void;
}

util::Result<void, std::string> RecordingOpener::reveal(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  revealed_.push_back(path);
  if (fail_) return util::err(*fail_);
  return util::ok_void;
}

void RecordingOpener::fail_with(std::optional<std::string> text) {
  std::lock_guard<std::mutex> g(mu_);
  fail_ = std::move(text);
}

std::vector<std::string> RecordingOpener::opened() const {
  std::lock_guard<std::mutex> g(mu_);
  return opened_;
}

std::vector<std::string> RecordingOpener::revealed() const {
  std::lock_guard<std::mutex> g(mu_);
  return revealed_;
}

}  // namespace platform
