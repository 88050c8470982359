/*
 * Starts a child with posix_spawnp, its three standard streams tied to pipes, and serves those
 * pipes from a single poll loop. The loop feeds the input, gathers both outputs and checks for the
 * child's exit and the time limit. It ends when both outputs reach end of file, when the limit
 * passes, or when an exited child's pipes fall quiet. After that the child is reaped, if the loop
 * has not done so already, and its status becomes the exit code.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <map>

extern char** environ;

namespace pm_test {
namespace {

// Owns both ends of a pipe; -1 marks a closed end, so closing twice is harmless and early returns
// leak nothing.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() { close_both(); }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  void close_both() { close_end(0); close_end(1); }
};

}  // namespace

util::Result<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                                     const std::string& input,
                                                     std::chrono::milliseconds limit,
                                                     const std::vector<std::string>& env) {
  if (argv.empty()) return util::err(std::string("empty command"));
  Pipe in, out, err;
  // O_CLOEXEC keeps our ends out of the child; the copies that dup2 makes on 0, 1 and 2 do not
  // carry the flag.
  if (::pipe2(in.fd, O_CLOEXEC) != 0 || ::pipe2(out.fd, O_CLOEXEC) != 0 ||
      ::pipe2(err.fd, O_CLOEXEC) != 0)
    return util::err(std::string("pipe: ") + std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);

  // Environment: the current one with `env` entries replacing or adding keys.
  std::map<std::string, std::string> vars;
  // Keeps keys in first-seen order while vars holds the latest full entry. With A=1 and B=2
  // inherited and A=3 passed in, the child gets A=3, B=2.
  std::vector<std::string> order;
  auto put = [&](const std::string& kv) {
    auto eq = kv.find('=');
    std::string key = kv.substr(0, eq);
    if (!vars.count(key)) order.push_back(key);
    vars[key] = kv;
  };
  for (char** e = environ; e && *e; ++e) put(*e);
  for (const auto& kv : env) put(kv);
  std::vector<char*> envp;
  // These pointers go into the strings held by vars, which must not change until the spawn.
  for (const auto& k : order) envp.push_back(vars[k].data());
  envp.push_back(nullptr);

  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, cargs[0], &actions, nullptr, cargs.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not used here.
  if (rc != 0) return util::err("cannot start " + argv[0] + ": " + std::strerror(rc));
  // While we held the write ends of out and err, their end of file would never come.
  in.close_end(0);
  out.close_end(1);
  err.close_end(1);

  ProcessResult result;
  size_t written = 0;
  // With nothing to send, closing at once gives the child end of file on its input.
  if (input.empty()) in.close_end(1);
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  bool exited = false;
  int status = 0;
  ::signal(SIGPIPE, SIG_IGN);
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out.fd[0] >= 0) { idx_out = n; fds[n++] = {out.fd[0], POLLIN, 0}; }
    if (err.fd[0] >= 0) { idx_err = n; fds[n++] = {err.fd[0], POLLIN, 0}; }
    if (in.fd[1] >= 0) { idx_in = n; fds[n++] = {in.fd[1], POLLOUT, 0}; }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) { timed_out = true; break; }
    // Once the program has exited, a daemon it left behind may still hold the
    // pipes open: read what is there, then stop waiting for end of file.
    if (!exited) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) exited = true;
    }
    // Wakes at least every 50 ms to look for the exit and the deadline; with 30 ms left it waits
    // 30. After the exit, 100 ms without any event ends the loop.
    int wait_ms = exited ? 100 : static_cast<int>(std::min<long long>(left.count(), 50));
    int p = ::poll(fds, n, wait_ms);
    if (p < 0 && errno == EINTR) continue;
    if (p < 0) break;
    if (p == 0) {
      if (exited) break;
      continue;
    }
    char buf[65536];
    auto drain = [&](int idx, Pipe& pipe, std::string& into) {
      // POLLHUP counts too: buffered data can remain after the writer has gone, and only a read of
      // 0 bytes shows the end.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = ::read(pipe.fd[0], buf, sizeof buf);
      if (r > 0) into.append(buf, static_cast<size_t>(r));
      else if (r == 0 || errno != EINTR) pipe.close_end(0);
    };
    drain(idx_out, out, result.out);
    drain(idx_err, err, result.err);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in.fd[1], input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // With SIGPIPE ignored, a child that closed its input shows up here as a failed write; its
      // output is still collected.
      if (w < 0 && errno != EINTR) in.close_end(1);
      // Closing after the last byte lets a child that reads to end of file finish.
      if (written == input.size()) in.close_end(1);
    }
  }
  in.close_end(1);
  // Once `exited` is set the child has been reaped and its pid may belong to another process, so
  // it must be neither killed nor waited for.
  if (!exited) {
    if (timed_out) ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (timed_out)
    return util::err(argv[0] + " did not finish within " + std::to_string(limit.count()) +
                     " ms; stderr: " + result.err);
  // A child killed by SIGSEGV (11) gives 139.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.exit_code = 128 + WTERMSIG(status);
  return result;
}

}  // namespace pm_test
