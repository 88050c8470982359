// Leaving demo mode as a side effect of adding an account: the demo store is
// taken out of the state's slot and its files deleted, without an event, so the
// new account shows on the main store.
#pragma once

#include "mail_v2/engine/state.hpp"

namespace mail_v2::commands {

// Does nothing outside demo mode; deletion failures are ignored.
void leave_demo_mode(const MailState& state);

}  // namespace mail_v2::commands
