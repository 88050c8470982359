#include "mail_v2/commands/host_state.hpp"

#include "mail_v2/commands/state.hpp"
#include "util/json_record.hpp"

namespace mail_v2::commands {

std::optional<std::string> open_state_for_host(Services& services, const std::string& data_dir) {
  auto state = MailState::open_in_dir(data_dir);
  if (!state) return state.error();
  services.manage(*state);
  return std::nullopt;
}

std::optional<std::string> host_test_line(Services&, const util::Json&) { return std::nullopt; }

}  // namespace mail_v2::commands
