// Runs a program for a test and collects what it printed (no shell involved:
// arguments are passed as they are).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace pm_test {

struct ProcessResult {
  int exit_code = -1;  // exit status, or 128 + signal number when killed
  std::string out;
  std::string err;
};

// Runs argv[0] (searched in PATH) with `input` on its standard input. A program
// still running after `limit` is killed (SIGKILL) and reported as an error, as
// is a program that cannot be started. `env` entries ("KEY=VALUE") are added
// to the current environment.
util::Result<ProcessResult, std::string> run_process(
    const std::vector<std::string>& argv, const std::string& input = {},
    std::chrono::milliseconds limit = std::chrono::seconds(60),
    const std::vector<std::string>& env = {});

}  // namespace pm_test
