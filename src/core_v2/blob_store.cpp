#include "core_v2/blob_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

WritePin::WritePin() : lock_(writers()) {}

std::unique_lock<std::shared_mutex> exclude_writers() { return std::unique_lock<std::shared_mutex>(writers()); }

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
  auto path = path_for(meta.sha256_hex);
  if (!path) return util::err(std::move(path).error());
  const bool present = durability_ == Durability::each_write ? has_entry(*path) : has_file_of_size(*path, bytes.size());
  if (!present) {
    auto w = fs_safe::atomic_write(*path, bytes, true, durability_ == Durability::each_write);
    if (!w) return util::err(std::move(w).error());
  }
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
