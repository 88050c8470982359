#pragma once
// A fixture for running commands in this process on a real mail state: the
// state opened in a private folder, the command services over a recording
// application handle (its events are the ones the commands emitted).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mail_v2/commands/ipc.hpp"
#include "util/json_record.hpp"
#include "mail_v2/engine/state.hpp"
#include "platform/app_handle.hpp"
#include "temp_dir.hpp"

namespace pm_test {

// What a command answered: resolved or refused, and the answer's JSON text.
struct CommandAnswer {
  bool resolved = false;
  std::string json;
  util::Json value() const { return util::Json::parse(json); }
};

class CommandStateTest : public testing::Test {
 protected:
  // Opens the state in data_dir(); a derived SetUp calls this first and
  // returns when HasFatalFailure().
  void SetUp() override;

  std::filesystem::path data_dir() const { return std::filesystem::path(tmp_.path()) / "data"; }
  mail_v2::db::MailDb& db() { return *state_->main_db(); }
  // The names of the events emitted so far, in order.
  std::vector<std::string> event_names() const;

  TempDir tmp_;
  std::shared_ptr<platform::RecordingAppHandle> app_;
  std::shared_ptr<mail_v2::commands::Services> services_;
  std::optional<mail_v2::commands::MailState> state_;
};

}  // namespace pm_test
