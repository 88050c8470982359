// The shared state of the mail engine: one handle, cheap to copy, shared by every
// command, worker and detached task.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "util/poison_mutex.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace mail_v2::commands {

// A watch channel of one boolean: the stop signal of one IDLE watcher.
struct StopSignal {
  std::atomic<bool> stop{false};
  util::Notifier wake;
  void send() {
    stop = true;
    wake.notify();
  }
};

struct MailStateInner {
  std::filesystem::path data_dir;
  std::shared_ptr<util::Notifier> outbox_notify = std::make_shared<util::Notifier>();
  util::PoisonMutex<std::map<std::string, std::shared_ptr<StopSignal>>> idle_stops;
  util::PoisonMutex<std::map<std::string, std::shared_ptr<std::mutex>>> oauth_locks;
  util::PoisonMutex<std::set<std::filesystem::path>> picked_paths;
};

class MailState {
 public:
  explicit MailState(std::shared_ptr<MailStateInner> inner) : inner_(std::move(inner)) {}
  MailStateInner& inner() const { return *inner_; }
  const std::filesystem::path& data_dir() const { return inner_->data_dir; }

  bool is_path_picked(const std::filesystem::path& p) const;
  void allow_picked_path(std::filesystem::path p) const;
  std::shared_ptr<std::mutex> oauth_lock_for(const std::string& account_id) const;
  void stop_idle_for_account(const std::string& account_id) const;

 private:
  std::shared_ptr<MailStateInner> inner_;
};

}  // namespace mail_v2::commands
