// The program's start-up sequence.
#pragma once

#include <string>

#include "util/result.hpp"

namespace app {

class ShellGtk;

// The setup step's start of the mail engine: started in the application's data
// folder (tray, outbox worker, one IDLE watcher per enabled account) and
// registered with the shell, where the commands find it. Answers the text that
// stops the start.
util::Result<void, std::string> demarrer_moteur_mail(ShellGtk& shell);

// Prepares the process, registers the facilities in order, builds the
// compiled-in context and runs the event loop. Answers the exit status; on the
// start-up failures it writes the French message and answers 1.
int run(int argc, char** argv);

}  // namespace app
