/*
 * Runs a child program with pipes as its standard input and output and exchanges lines with it.
 * Output collects in buf_ until a newline is there, and what follows stays for the next read_line.
 * finish closes the input and waits without a limit, so the child must exit when its input ends;
 * the destructor kills a child that was not waited for.
 */
#include "line_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pm_test {

LineProcess::LineProcess(const std::vector<std::string>& argv) {
  int to_child[2], from_child[2];
  // O_CLOEXEC closes the original pipe ends at exec, while the copies dup2 makes on 0 and 1 stay
  // open.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(127);
  }
  close(to_child[0]);
  // If the parent kept this write end, out_ would not reach end of file when the child exits.
  close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
  // This holds for the whole process: writing to a child that is gone then makes send answer
  // false.
  signal(SIGPIPE, SIG_IGN);
}

LineProcess::~LineProcess() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool LineProcess::send(const std::string& line) {
  std::string data = line + "\n";
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = write(in_, p, left);
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> LineProcess::read_line(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{out_, POLLIN, 0};
    // After a timeout or an interrupted poll, the deadline check above decides.
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

int LineProcess::finish() {
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
  int status = 0;
  if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) {
    // Keeps the destructor from signalling a process id that may be in use again.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return -1;
}

}  // namespace pm_test
