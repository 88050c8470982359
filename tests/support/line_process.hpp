// A child process spoken to in lines over its standard input and output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pm_test {

class LineProcess {
 public:
  // Starts argv[0] with the arguments; stderr is inherited.
  explicit LineProcess(const std::vector<std::string>& argv);
  ~LineProcess();
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  bool send(const std::string& line);
  // The next output line, none on end of output or when the wait runs out.
  std::optional<std::string> read_line(std::chrono::milliseconds wait = std::chrono::seconds(20));
  // Closes standard input and waits for the exit status (-1 when killed).
  int finish();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
};

}  // namespace pm_test
