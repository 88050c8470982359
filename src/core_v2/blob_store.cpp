#include "core_v2/blob_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_set>

#include "util/utf8.hpp"

namespace core_v2::blob_store {
namespace {

using fs_safe::FsSafeError;

bool is_lower_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool has_entry(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool has_file_of_size(const std::filesystem::path& p, std::size_t size) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
}

std::shared_mutex& writers() {
  static std::shared_mutex m;
  return m;
}

int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

}  // namespace

WritePin::WritePin() : lock_(writers()) {}

std::unique_lock<std::shared_mutex> exclude_writers() { return std::unique_lock<std::shared_mutex>(writers()); }

struct BlobStore::Deferred {
  ~Deferred() {
    if (root_fd >= 0) ::close(root_fd);
    for (int fd : old_root_fds) ::close(fd);
  }
  std::mutex mutex;  // guards `root`, `root_fd`, `old_root_fds` and `whole`
  std::filesystem::path root;  // canonical; empty until the first write
  // The root folder, opened with the first write: folders and files are made
  // relative to it, so that each creation looks up two names, not the whole path.
  int root_fd = -1;
  // Root folders opened before, which the tree's removal made stale: closed
  // with the store only, as other writers may still be using them.
  std::vector<int> old_root_fds;
  std::array<std::atomic<bool>, 256> folders{};  // fan-out folders known to be real folders here
  // Digests whose file this store wrote, or read back whole: found again, they
  // need no second look.
  std::unordered_set<std::string> whole;
};

namespace {

// Whether the file at `path` holds exactly the bytes of `sha256_hex`: a file of
// the right size may still be one a power cut left with blocks never written.
bool holds_digest(const std::filesystem::path& path, std::string_view sha256_hex) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<std::uint8_t> bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  return fs_safe::bytes_to_hex(fs_safe::sha256_bytes(bytes)) == sha256_hex;
}

}  // namespace

BlobStore::BlobStore(std::filesystem::path root, Durability durability)
    : root_(std::move(root)),
      durability_(durability),
      deferred_(durability == Durability::on_flush ? std::make_shared<Deferred>() : nullptr) {}

util::Result<std::filesystem::path, FsSafeError> BlobStore::path_for(std::string_view sha256_hex) const {
  std::string_view trimmed = util::is_valid_utf8(sha256_hex) ? util::trim(sha256_hex) : sha256_hex;
  std::string hex = util::ascii_lower(trimmed);
  if (hex.size() != 64 || !is_lower_hex(hex)) return util::err(FsSafeError::invalid_sha256(std::string(sha256_hex)));
  std::filesystem::path rel = std::filesystem::path(hex.substr(0, 2)) / hex;
  return fs_safe::resolve_inside_base(root_, rel);
}

util::Result<BlobMeta, FsSafeError> BlobStore::put(std::span<const std::uint8_t> bytes) const {
  BlobMeta meta;
  meta.sha256_hex = fs_safe::bytes_to_hex(fs_safe::sha256_bytes(bytes));
  meta.relpath = meta.sha256_hex.substr(0, 2) + "/" + meta.sha256_hex;
  meta.size_bytes = bytes.size();
  if (deferred_) return put_deferred(bytes, std::move(meta));
  auto path = path_for(meta.sha256_hex);
  if (!path) return util::err(std::move(path).error());
  if (!has_entry(*path)) {
    auto w = fs_safe::atomic_write(*path, bytes, true, true);
    if (!w) return util::err(std::move(w).error());
  }
  return meta;
}

// A deferred write: the blob's folder made (or checked to be a real folder, not a
// link) once for this store, then the file created under its final name, never
// through a link, and written. No temporary file is needed: until the flush no
// row names the blob, and a file a crash cut short is never taken for the
// blob. A name already there is the blob when this store wrote it, or when its
// bytes hash to the name; otherwise (a write cut short, blocks a power cut
// lost, another writer's under way) it is replaced through a temporary file,
// so that no reader sees it shrink.
util::Result<BlobMeta, FsSafeError> BlobStore::put_deferred(std::span<const std::uint8_t> bytes, BlobMeta meta) const {
  Deferred& d = *deferred_;
  std::filesystem::path root;
  int root_fd = -1;
  {
    std::lock_guard lock(d.mutex);
    if (d.root.empty()) {
      std::error_code ec;
      d.root = std::filesystem::canonical(root_, ec);
      if (ec) {
        d.root.clear();
        return util::err(FsSafeError::io(ec));
      }
      d.root_fd = ::open(d.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (d.root_fd < 0) {
        const int e = errno;
        d.root.clear();
        return util::err(FsSafeError::io(e));
      }
    }
    root = d.root;
    root_fd = d.root_fd;
  }
  const std::string_view hex = meta.sha256_hex;
  // meta.relpath is "<2 hex>/<64 hex>": the folder is its first two characters.
  const std::string folder_name(hex.substr(0, 2));
  std::atomic<bool>& known = d.folders[static_cast<std::size_t>(hex_value(hex[0]) * 16 + hex_value(hex[1]))];
  auto make_folder = [&]() -> util::Result<void, FsSafeError> {
    if (::mkdirat(root_fd, folder_name.c_str(), 0777) != 0 && errno != EEXIST) return util::err(FsSafeError::io(errno));
    struct stat st {};
    if (::fstatat(root_fd, folder_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return util::err(FsSafeError::io(errno));
    if (!S_ISDIR(st.st_mode)) return util::err(FsSafeError::traversal(meta.relpath));
    known.store(true, std::memory_order_release);
    return util::ok_void;
  };
  if (!known.load(std::memory_order_acquire)) {
    if (auto made = make_folder(); !made) return util::err(std::move(made).error());
  }
  const std::filesystem::path path = root / meta.relpath;
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(root_fd, meta.relpath.c_str(), kCreate, 0600);
  if (fd < 0 && errno == ENOENT) {
    // The folder went since this store made it (removed by hand, or the
    // whole tree): the root is opened again by its path and the folder made again.
    {
      std::lock_guard lock(d.mutex);
      if (d.root_fd == root_fd) {
        const int reopened = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (reopened < 0) return util::err(FsSafeError::io(errno));
        d.old_root_fds.push_back(d.root_fd);
        d.root_fd = reopened;
      }
      root_fd = d.root_fd;
    }
    if (auto made = make_folder(); !made) return util::err(std::move(made).error());
    fd = ::openat(root_fd, meta.relpath.c_str(), kCreate, 0600);
  }
  if (fd < 0) {
    if (errno != EEXIST) return util::err(FsSafeError::io(errno));
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return util::err(FsSafeError::traversal(meta.relpath));
    if (has_file_of_size(path, bytes.size())) {
      {
        std::lock_guard lock(d.mutex);
        if (d.whole.count(meta.sha256_hex) != 0) return meta;
      }
      // Found from before this store: whole only when its bytes are the digest's.
      if (holds_digest(path, meta.sha256_hex)) {
        std::lock_guard lock(d.mutex);
        d.whole.insert(meta.sha256_hex);
        return meta;
      }
    }
    auto w = fs_safe::atomic_write(path, bytes, true, false);
    if (!w) return util::err(std::move(w).error());
    std::lock_guard lock(d.mutex);
    d.whole.insert(meta.sha256_hex);
    return meta;
  }
  // On failure the name goes only while it is still this file: another writer
  // of the same bytes may have put its complete copy there meanwhile.
  struct stat mine {};
  if (::fstat(fd, &mine) != 0) mine.st_mode = 0;  // unknown: the mode is set below
  auto remove_own = [&] {
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && now.st_ino == mine.st_ino && now.st_dev == mine.st_dev)
      ::unlink(path.c_str());
  };
  auto fail = [&](int e) {
    ::close(fd);
    remove_own();
    return util::err(FsSafeError::io(e));
  };
  if (const int e = fs_safe::write_fully(fd, bytes); e != 0) return fail(e);
  // The mode asked for at creation is narrowed by the process's mask; blobs are
  // exactly 0600 whatever the mask. The file's mode, read with its identity
  // above, is changed only when the mask took a bit of it (the usual masks take
  // none, and a change of mode is one more write of the inode per blob).
  if ((mine.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int e = errno;
    remove_own();
    return util::err(FsSafeError::io(e));
  }
  std::lock_guard lock(d.mutex);
  d.whole.insert(meta.sha256_hex);
  return meta;
}

util::Result<void, FsSafeError> BlobStore::flush() const {
  const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return util::err(FsSafeError::io(errno));
  const int r = ::syncfs(fd);
  const int e = errno;
  ::close(fd);
  if (r != 0) return util::err(FsSafeError::io(e));
  return util::ok_void;
}

std::size_t BlobStore::remove_stray_temporaries() const {
  // Temporary names: "." + target name + "." + pid + "." + counter + ".tmp".
  const std::string own = "." + std::to_string(::getpid()) + ".";
  std::size_t removed = 0;
  auto sweep = [&](const std::filesystem::path& dir) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() < 6 || name.front() != '.' || !name.ends_with(".tmp")) continue;
      if (name.find(own) != std::string::npos) continue;
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec)) continue;
      if (::unlink(it->path().c_str()) == 0) ++removed;
    }
  };
  sweep(root_);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    const std::string name = it->path().filename().string();
    if (name.size() == 2 && is_lower_hex(name) && it->is_directory(type_ec)) sweep(it->path());
  }
  return removed;
}

util::Result<BlobMeta, FsSafeError> BlobStore::put(std::string_view bytes) const {
  return put(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

util::Result<std::optional<std::vector<std::uint8_t>>, FsSafeError> BlobStore::get(std::string_view sha256_hex) const {
  auto path = path_for(sha256_hex);
  if (!path) return util::err(std::move(path).error());
  if (!has_entry(*path)) return std::optional<std::vector<std::uint8_t>>();
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::err(FsSafeError::io(errno));
  std::vector<std::uint8_t> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return util::err(FsSafeError::io(e));
    }
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  ::close(fd);
  return std::optional<std::vector<std::uint8_t>>(std::move(out));
}

}  // namespace core_v2::blob_store
