/*
 * Opens a real mail state in the fixture's private folder, hands it to command services built over
 * a recording application handle, and lists the recorded events by name.
 */
#include "command_state.hpp"

namespace pm_test {

void CommandStateTest::SetUp() {
  auto st = mail_v2::commands::MailState::open_in_dir(data_dir());
  ASSERT_TRUE(st.ok()) << st.error();
  app_ = std::make_shared<platform::RecordingAppHandle>();
  services_ = std::make_shared<mail_v2::commands::Services>(app_);
  services_->manage(*st);
  state_.emplace(*st);
}

std::vector<std::string> CommandStateTest::event_names() const {
  std::vector<std::string> names;
  for (auto& [name, payload] : app_->events()) names.push_back(name);
  return names;
}

}  // namespace pm_test
