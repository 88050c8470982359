// The single-instance guard on a Unix-domain socket. The first process listens;
// a later launch connects, hands over its arguments and working directory, and
// exits. The socket lives in the user's runtime folder, is checked to belong to
// the user before anything connects to it, and every peer is checked to run as
// the same user.
//
// Who is first is decided by an exclusive lock (flock) on a lock file beside the
// socket, taken before anything else and held for the life of the process: of
// any number of simultaneous launches exactly one gets it, and only the holder
// may replace a socket left behind by a crash.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/facilities.hpp"
#include "util/result.hpp"

namespace platform {

// $XDG_RUNTIME_DIR/<id>_si.sock, or /tmp/<id>_<uid>_si.sock without a runtime
// folder; <id> is the bundle identifier with "." and "-" made "_".
std::string single_instance_socket_path(std::string_view bundle_id);
// The lock file beside the socket: its path followed by ".lock".
std::string single_instance_lock_path(const std::string& socket_path);

class UnixSingleInstance : public SingleInstance {
 public:
  // Runs on the guard's listening thread with a later launch's arguments
  // (without the program name) and working directory.
  using SecondLaunch = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

  // secondary: the running instance took the hand-over; hand_over_failed: another
  // process holds the lock but did not take it. In both cases this process must
  // not run as a second instance.
  enum class Role { primary, secondary, hand_over_failed };

  struct Acquired {
    Role role = Role::primary;
    std::shared_ptr<UnixSingleInstance> guard;  // set for the primary only
  };

  // Becomes the first instance (lock held, listening, with `on_second_launch`),
  // or hands `args` and `cwd` to the lock holder, waiting up to `wait` for it to
  // listen. Errors (the lock file or socket owned by someone else or of another
  // kind, a system call failing) leave the caller without a guard.
  static util::Result<Acquired, std::string> acquire(const std::string& socket_path,
                                                     const std::vector<std::string>& args, const std::string& cwd,
                                                     SecondLaunch on_second_launch,
                                                     std::chrono::milliseconds wait = std::chrono::seconds(5));

  ~UnixSingleInstance() override;
  UnixSingleInstance(const UnixSingleInstance&) = delete;
  UnixSingleInstance& operator=(const UnixSingleInstance&) = delete;

  const std::string& path() const { return path_; }
  // Stops listening and removes the socket (when it is still ours).
  void stop();

 private:
  UnixSingleInstance(std::string path, int fd, int lock_fd, SecondLaunch cb);
  void listen_loop();

  std::string path_;
  int fd_;
  int lock_fd_;
  int wake_[2] = {-1, -1};
  unsigned long long inode_ = 0;
  SecondLaunch cb_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
};

// The hand-over message: arguments and working directory (exposed for tests).
std::string encode_hand_over(const std::vector<std::string>& args, const std::string& cwd);
bool decode_hand_over(std::string_view text, std::vector<std::string>& args, std::string& cwd);

}  // namespace platform
