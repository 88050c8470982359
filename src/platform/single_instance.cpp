#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace platform {

namespace {

constexpr std::string_view kMagic("PMSI1\0", 6);
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr int kAckTimeoutMs = 10000;
constexpr int kReadTimeoutMs = 5000;

std::string errno_text(const char* what, int e) { return std::string(what) + ": " + std::strerror(e); }

bool make_address(const std::string& path, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.data(), path.size());
  return true;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side, within the size limit and the timeout.
bool read_all(int fd, std::string& out, int timeout_ms) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxMessage) return false;
  }
}

}  // namespace

std::string single_instance_socket_path(std::string_view bundle_id) {
  std::string id(bundle_id);
  for (char& c : id)
    if (c == '.' || c == '-') c = '_';
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  if (rt && *rt == '/') return std::string(rt) + "/" + id + "_si.sock";
  return "/tmp/" + id + "_" + std::to_string(::getuid()) + "_si.sock";
}

std::string encode_hand_over(const std::vector<std::string>& args, const std::string& cwd) {
  std::string m(kMagic);
  m += cwd;
  m.push_back('\0');
  for (const auto& a : args) {
    m += a;
    m.push_back('\0');
  }
  return m;
}

bool decode_hand_over(std::string_view t, std::vector<std::string>& args, std::string& cwd) {
  if (!t.starts_with(kMagic) || t.size() == kMagic.size() || t.back() != '\0') return false;
  t.remove_prefix(kMagic.size());
  std::vector<std::string> parts;
  while (!t.empty()) {
    auto z = t.find('\0');
    parts.emplace_back(t.substr(0, z));
    t.remove_prefix(z + 1);
  }
  cwd = std::move(parts.front());
  args.assign(std::make_move_iterator(parts.begin() + 1), std::make_move_iterator(parts.end()));
  return true;
}

namespace {

// Opens the lock file, creating it private; only a regular file of our own user.
util::Result<int, std::string> open_lock_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return util::err(errno_text("open single-instance lock", errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    ::close(fd);
    return util::err("single-instance lock file not owned by the user: " + path);
  }
  return fd;
}

enum class HandOver { taken, nobody_listens, refused };

// Hands the launch to the process listening on the socket (only a socket of our
// own user is ever connected to).
HandOver hand_over(const std::string& path, const sockaddr_un& addr, const std::string& message) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return HandOver::nobody_listens;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) return HandOver::refused;
  int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c < 0) return HandOver::refused;
  if (::connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    ::close(c);
    return e == ECONNREFUSED || e == ENOENT ? HandOver::nobody_listens : HandOver::refused;
  }
  bool ok = write_all(c, message);
  ::shutdown(c, SHUT_WR);
  std::string ack;
  ok = ok && read_all(c, ack, kAckTimeoutMs) && ack == "ok";
  ::close(c);
  return ok ? HandOver::taken : HandOver::refused;
}

}  // namespace

std::string single_instance_lock_path(const std::string& socket_path) { return socket_path + ".lock"; }

util::Result<UnixSingleInstance::Acquired, std::string> UnixSingleInstance::acquire(
    const std::string& path, const std::vector<std::string>& args, const std::string& cwd, SecondLaunch cb,
    std::chrono::milliseconds wait) {
  sockaddr_un addr;
  if (!make_address(path, addr)) return util::err("single-instance socket path too long: " + path);
  auto lock = open_lock_file(single_instance_lock_path(path));
  if (!lock) return util::err(std::move(lock).error());
  const int lock_fd = *lock;
  auto fail = [lock_fd](std::string why) {
    ::close(lock_fd);
    return util::Result<Acquired, std::string>(util::err(std::move(why)));
  };

  // Whoever holds the lock is the running instance, or is becoming it and will
  // listen in a moment; when it goes away, the lock is free for us.
  const std::string message = encode_hand_over(args, cwd);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(errno_text("flock", errno));
    const HandOver h = hand_over(path, addr, message);
    if (h == HandOver::taken || h == HandOver::refused || std::chrono::steady_clock::now() >= deadline) {
      ::close(lock_fd);
      return Acquired{h == HandOver::taken ? Role::secondary : Role::hand_over_failed, nullptr};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // The lock is ours: a socket still there was left by an earlier run that ended
  // without removing it.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid())
      return fail("single-instance socket not owned by the user: " + path);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno_text("unlink", errno));
  } else if (errno != ENOENT) {
    return fail(errno_text("lstat", errno));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_text("socket", errno));
  mode_t old = ::umask(0177);
  const int b = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int be = errno;
  ::umask(old);
  if (b != 0) {
    ::close(fd);
    return fail(errno_text("bind", be));
  }
  if (::listen(fd, 16) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return fail(errno_text("listen", e));
  }
  std::shared_ptr<UnixSingleInstance> g(new UnixSingleInstance(path, fd, lock_fd, std::move(cb)));
  return Acquired{Role::primary, std::move(g)};
}

UnixSingleInstance::UnixSingleInstance(std::string path, int fd, int lock_fd, SecondLaunch cb)
    : path_(std::move(path)), fd_(fd), lock_fd_(lock_fd), cb_(std::move(cb)) {
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) inode_ = st.st_ino;
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { listen_loop(); });
}

UnixSingleInstance::~UnixSingleInstance() { stop(); }

void UnixSingleInstance::stop() {
  if (stopped_.exchange(true)) return;
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  for (int& w : wake_)
    if (w >= 0) ::close(w), w = -1;
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
  // Released last, once the socket is gone: a later launch that takes it next
  // finds nothing of ours.
  ::close(lock_fd_);
  lock_fd_ = -1;
}

void UnixSingleInstance::listen_loop() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(p, wake_[0] >= 0 ? 2 : 1, -1);
    if (stopped_) return;
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (!(p[0].revents & POLLIN)) {
      if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
      continue;
    }
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(c);  // only our own user may hand a launch over
      continue;
    }
    // What one hand-over throws (the callback's failure, a failed allocation)
    // ends that hand-over unanswered, not the listener or the process.
    try {
      std::string msg;
      std::vector<std::string> args;
      std::string cwd;
      if (read_all(c, msg, kReadTimeoutMs) && decode_hand_over(msg, args, cwd)) {
        if (cb_) cb_(args, cwd);
        (void)write_all(c, "ok");
      }
    } catch (...) {
    }
    ::close(c);
  }
}

}  // namespace platform
