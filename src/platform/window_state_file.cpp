#include "platform/window_state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace platform {

namespace {

bool absolute(const char* p) { return p != nullptr && p[0] == '/'; }

// Sizes and positions outside this range are not a window of this program.
constexpr int kLimit = 100000;

std::optional<int> read_int(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  auto v = it->get<long long>();
  if (v < -kLimit || v > kLimit) return std::nullopt;
  return static_cast<int>(v);
}

bool make_dirs(const std::string& dir) {
  if (dir.empty()) return false;
  std::string cur;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    cur = dir.substr(0, pos);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Writes `data` next to `path` under a hidden temporary name, flushes it and
// moves it over `path` in one step.
bool write_atomically(const std::string& path, const std::string& data) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!make_dirs(dir)) return false;
  std::string tmp = dir + "/." + base + "." + std::to_string(::getpid()) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::string config_dir(std::string_view bundle_id) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (absolute(xdg)) return std::string(xdg) + "/" + std::string(bundle_id);
  const char* home = std::getenv("HOME");
  if (absolute(home)) return std::string(home) + "/.config/" + std::string(bundle_id);
  return {};
}

std::string data_dir(std::string_view bundle_id) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (absolute(xdg)) return std::string(xdg) + "/" + std::string(bundle_id);
  const char* home = std::getenv("HOME");
  if (absolute(home)) return std::string(home) + "/.local/share/" + std::string(bundle_id);
  return {};
}

WindowStateFile::WindowStateFile(std::string path) : path_(std::move(path)) {}

void WindowStateFile::read_locked() {
  if (read_) return;
  read_ = true;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = nlohmann::json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return;  // unreadable file: start afresh
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it.value().is_object()) continue;
    auto w = read_int(it.value(), "width");
    auto h = read_int(it.value(), "height");
    if (!w || !h || *w <= 0 || *h <= 0) continue;
    WindowGeometry g;
    g.width = *w;
    g.height = *h;
    g.x = read_int(it.value(), "x");
    g.y = read_int(it.value(), "y");
    if (!g.x || !g.y) g.x.reset(), g.y.reset();
    auto m = it.value().find("maximized");
    g.maximized = m != it.value().end() && m->is_boolean() && m->get<bool>();
    entries_[it.key()] = g;
  }
}

std::optional<WindowGeometry> WindowStateFile::load(const std::string& label) {
  std::lock_guard<std::mutex> lk(mu_);
  read_locked();
  auto it = entries_.find(label);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void WindowStateFile::save(const std::string& label, const WindowGeometry& geometry) {
  std::lock_guard<std::mutex> lk(mu_);
  read_locked();
  entries_[label] = geometry;
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [k, g] : entries_) {
    nlohmann::json e = {{"width", g.width}, {"height", g.height}, {"maximized", g.maximized}};
    if (g.x && g.y) {
      e["x"] = *g.x;
      e["y"] = *g.y;
    }
    doc[k] = std::move(e);
  }
  (void)write_atomically(path_, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace platform
