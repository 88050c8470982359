// The application's IPC command handler: mail commands go to the mail dispatcher,
// every other name is not handled.
#pragma once

#include <functional>
#include <memory>

#include "mail_v2/commands/ipc.hpp"

namespace app {

// Answers true when the call is taken (a task will answer it), false when it is not
// handled (the caller then gets the not-found rejection).
using InvokeHandler =
    std::function<bool(const std::shared_ptr<mail_v2::commands::Services>&, mail_v2::commands::Invocation&&)>;

InvokeHandler construire_invoke_handler();

// The not-found rejection for a call that no handler took, as a JSON string.
std::string rejet_commande_inconnue(const std::string& name);

}  // namespace app
