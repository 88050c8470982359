// Unix-domain sockets for tests of the single-instance guard.
#pragma once

#include <string>

namespace pm_test {

// A stream socket bound at `path` (listening when `listening`); -1 on failure.
// The caller closes it.
int bind_unix_socket(const std::string& path, bool listening);

}  // namespace pm_test
