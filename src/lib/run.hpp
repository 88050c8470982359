// The program's start-up sequence.
#pragma once

namespace app {

// Prepares the process, registers the facilities in order, builds the
// compiled-in context and runs the event loop. Answers the exit status; on the
// start-up failures it writes the French message and answers 1.
int run(int argc, char** argv);

}  // namespace app
