// The single-instance guard on a Unix-domain socket. The first process listens;
// a later launch connects, hands over its arguments and working directory, and
// exits. The socket lives in the user's runtime folder, is checked to belong to
// the user before anything connects to it, and every peer is checked to run as
// the same user.
#pragma once

#include <atomic>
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

class UnixSingleInstance : public SingleInstance {
 public:
  // Runs on the guard's listening thread with a later launch's arguments
  // (without the program name) and working directory.
  using SecondLaunch = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

  enum class Role { primary, secondary };

  struct Acquired {
    Role role = Role::primary;
    std::shared_ptr<UnixSingleInstance> guard;  // set for the primary only
  };

  // Becomes the first instance (listening, with `on_second_launch`), or hands
  // `args` and `cwd` to the running one and answers secondary. Errors: a socket
  // owned by someone else or not a socket, or a system call failing.
  static util::Result<Acquired, std::string> acquire(const std::string& socket_path,
                                                     const std::vector<std::string>& args, const std::string& cwd,
                                                     SecondLaunch on_second_launch);

  ~UnixSingleInstance() override;
  UnixSingleInstance(const UnixSingleInstance&) = delete;
  UnixSingleInstance& operator=(const UnixSingleInstance&) = delete;

  const std::string& path() const { return path_; }
  // Stops listening and removes the socket (when it is still ours).
  void stop();

 private:
  UnixSingleInstance(std::string path, int fd, SecondLaunch cb);
  void listen_loop();

  std::string path_;
  int fd_;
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
