#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

util::Result<UnixSingleInstance::Acquired, std::string> UnixSingleInstance::acquire(
    const std::string& path, const std::vector<std::string>& args, const std::string& cwd, SecondLaunch cb) {
  sockaddr_un addr;
  if (!make_address(path, addr)) return util::err("single-instance socket path too long: " + path);
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      // Only a socket of our own user is ever connected to or replaced.
      if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid())
        return util::err("single-instance socket not owned by the user: " + path);
      int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (c < 0) return util::err(errno_text("socket", errno));
      if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        bool ok = write_all(c, encode_hand_over(args, cwd));
        ::shutdown(c, SHUT_WR);
        std::string ack;
        ok = ok && read_all(c, ack, kAckTimeoutMs) && ack == "ok";
        ::close(c);
        if (!ok) return util::err(std::string("the running instance did not take the hand-over"));
        return Acquired{Role::secondary, nullptr};
      }
      int e = errno;
      ::close(c);
      if (e != ECONNREFUSED) return util::err(errno_text("connect", e));
      // Nobody listens: a stale socket of an earlier run.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return util::err(errno_text("unlink", errno));
    } else if (errno != ENOENT) {
      return util::err(errno_text("lstat", errno));
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return util::err(errno_text("socket", errno));
    mode_t old = ::umask(0177);
    int b = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int be = errno;
    ::umask(old);
    if (b != 0) {
      ::close(fd);
      if (be == EADDRINUSE) continue;  // another first launch won the race: hand over to it
      return util::err(errno_text("bind", be));
    }
    if (::listen(fd, 16) != 0) {
      int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return util::err(errno_text("listen", e));
    }
    std::shared_ptr<UnixSingleInstance> g(new UnixSingleInstance(path, fd, std::move(cb)));
    return Acquired{Role::primary, std::move(g)};
  }
  return util::err(std::string("single-instance socket keeps changing: ") + path);
}

UnixSingleInstance::UnixSingleInstance(std::string path, int fd, SecondLaunch cb)
    : path_(std::move(path)), fd_(fd), cb_(std::move(cb)) {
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
    std::string msg;
    std::vector<std::string> args;
    std::string cwd;
    if (read_all(c, msg, kReadTimeoutMs) && decode_hand_over(msg, args, cwd)) {
      if (cb_) cb_(args, cwd);
      (void)write_all(c, "ok");
    }
    ::close(c);
  }
}

}  // namespace platform
