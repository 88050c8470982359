#include "core_v2/fs_safe.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "util/utf8.hpp"

namespace core_v2::fs_safe {

namespace fs = std::filesystem;

namespace {

// Numbers the temporary files of this process.
std::atomic<std::uint64_t> TMP_COUNTER{1};

// Longest prefix of the target's name used in a temporary name. With the dot,
// process id, counter and ".tmp" around it the whole name stays well under the
// 255-byte limit of Linux file systems.
constexpr std::size_t kTempPrefixBytes = 200;
// Longest file name sanitize_filename answers, in bytes: leaves room for " (n)".
constexpr std::size_t kMaxNameBytes = 200;
constexpr std::size_t kMaxNameScalars = 180;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

FsSafeError FsSafeError::io(int errnum) {
  return {Kind::Io, std::generic_category().message(errnum) + " (os error " + std::to_string(errnum) + ")", errnum};
}

FsSafeError FsSafeError::io(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) return io(ec.value());
  return {Kind::Io, ec.message(), 0};
}

std::string FsSafeError::display() const {
  switch (kind) {
    case Kind::Io: return "erreur d'entree/sortie : " + detail;
    case Kind::Traversal: return "traversee de repertoire interdite : " + detail;
    case Kind::InvalidSha256: return "empreinte SHA-256 invalide : " + detail;
    case Kind::InvalidFilename: return "nom de fichier invalide : " + detail;
  }
  return detail;
}

std::string to_string(const FsSafeError& e) { return e.display(); }

// ---------------------------------------------------------------------------
// Atomic writes

int write_fully(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(w);
  }
  return 0;
}

namespace {

fs::path parent_of(const fs::path& target) {
  fs::path parent = target.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

fs::path parent_of_dir(const fs::path& dir) {
  const fs::path parent = dir.lexically_normal().parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

struct TempFile {
  fs::path dir;   // parent directory ("." when the target has none)
  fs::path path;  // the temporary file, complete and synced
  bool made_dir = false;  // the parent directory was created for this write
};

// Syncs a directory, so the names created, renamed or removed in it survive a
// power cut (the file's own fsync does not cover its name). 0 or the errno.
int sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int r = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  return r == 0 ? 0 : e;
}

// After the rename: the directory holding the new name, and the one above it
// when the write created the directory.
util::Result<void, FsSafeError> sync_published(const TempFile& t) {
  if (const int e = sync_dir(t.dir); e != 0) return util::err(FsSafeError::io(e));
  if (t.made_dir) {
    if (const int e = sync_dir(parent_of_dir(t.dir)); e != 0) return util::err(FsSafeError::io(e));
  }
  return util::ok_void;
}


// Creates the parent directory when needed and writes the bytes to a fresh hidden
// temporary file next to `target`. On failure nothing is left behind.
util::Result<TempFile, FsSafeError> write_temp(const fs::path& target, std::span<const std::uint8_t> bytes,
                                               bool private_mode, bool sync = true) {
  TempFile t;
  t.dir = parent_of(target);
  if (!target.parent_path().empty()) {
    std::error_code ec;
    t.made_dir = fs::create_directories(t.dir, ec);
    if (ec) return util::err(FsSafeError::io(ec));
  }

  std::string base = target.filename().string();
  if (base.empty() || !util::is_valid_utf8(base)) base = "fichier";
  base = std::string(util::cut_at_boundary(base, kTempPrefixBytes));
  const std::uint64_t n = TMP_COUNTER.fetch_add(1);
  t.path = t.dir / ("." + base + "." + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp");

  const int fd = ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, private_mode ? 0600 : 0666);
  if (fd < 0) return util::err(FsSafeError::io(errno));

  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(t.path.c_str());
    return util::err(FsSafeError::io(e));
  };
  if (const int e = write_fully(fd, bytes); e != 0) return fail(e);
  if (sync && ::fsync(fd) != 0) return fail(errno);
  if (private_mode && ::fchmod(fd, 0600) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(t.path.c_str());
    return util::err(FsSafeError::io(e));
  }
  return t;
}

// Moves the temporary file to `target` without ever replacing an existing entry.
// Answers 0 or the errno (EEXIST when something is there).
int publish_no_replace(const fs::path& tmp, const fs::path& target) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int e = errno;
  if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return e;
  // The file system lacks RENAME_NOREPLACE: a hard link fails when the name exists.
  if (::link(tmp.c_str(), target.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return 0;
  }
  e = errno;
  if (e != EPERM && e != EOPNOTSUPP && e != ENOSYS) return e;
  // No hard links either: claim the name with an exclusive create, then move the
  // content over the placeholder this call owns.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    e = errno;
    ::unlink(target.c_str());
    return e;
  }
  return 0;
}

util::Result<void, FsSafeError> finish_private(const fs::path& target, bool private_mode) {
  if (private_mode && ::chmod(target.c_str(), 0600) != 0) return util::err(FsSafeError::io(errno));
  return util::ok_void;
}

}  // namespace

util::Result<void, FsSafeError> atomic_write(const fs::path& path, std::span<const std::uint8_t> bytes,
                                             bool private_mode, bool sync) {
  auto t = write_temp(path, bytes, private_mode, sync);
  if (!t) return util::err(std::move(t).error());
  if (::rename(t->path.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(t->path.c_str());
    return util::err(FsSafeError::io(e));
  }
  if (auto f = finish_private(path, private_mode); !f) return f;
  if (sync) return sync_published(*t);
  return util::ok_void;
}

util::Result<void, FsSafeError> atomic_write(const fs::path& path, std::string_view bytes, bool private_mode,
                                             bool sync) {
  return atomic_write(path, as_bytes(bytes), private_mode, sync);
}

util::Result<void, FsSafeError> atomic_write_new(const fs::path& path, std::span<const std::uint8_t> bytes,
                                                 bool private_mode) {
  auto t = write_temp(path, bytes, private_mode);
  if (!t) return util::err(std::move(t).error());
  if (const int e = publish_no_replace(t->path, path); e != 0) {
    ::unlink(t->path.c_str());
    return util::err(FsSafeError::io(e));
  }
  if (auto f = finish_private(path, private_mode); !f) return f;
  return sync_published(*t);
}

util::Result<void, FsSafeError> atomic_write_new(const fs::path& path, std::string_view bytes, bool private_mode) {
  return atomic_write_new(path, as_bytes(bytes), private_mode);
}

// ---------------------------------------------------------------------------
// File names

namespace {

bool is_reserved_stem(const std::string& upper) {
  static constexpr const char* kNames[] = {"CON", "PRN", "AUX", "NUL"};
  for (const char* n : kNames)
    if (upper == n) return true;
  if (upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0))
    return upper[3] >= '1' && upper[3] <= '9';
  return false;
}

// Splits a cleaned name at its last dot when that dot is neither first nor last.
std::pair<std::string, std::string> split_extension(const std::string& safe) {
  const auto dot = safe.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == safe.size()) return {safe, ""};
  return {safe.substr(0, dot), safe.substr(dot)};
}

std::string numbered(const std::string& stem, const std::string& ext, std::uint32_t n) {
  return stem + " (" + std::to_string(n) + ")" + ext;
}

}  // namespace

std::string sanitize_filename(std::string_view name) {
  const std::u32string decoded = util::decode_utf8(util::to_valid_utf8(name)).value_or(std::u32string());
  std::u32string s;
  s.reserve(decoded.size());
  for (char32_t c : decoded) {
    const bool bad = c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U'"' || c == U'*' || c == U'/' ||
                     c == U':' || c == U'<' || c == U'>' || c == U'?' || c == U'\\' || c == U'|';
    s.push_back(bad ? U'_' : c);
  }
  std::size_t b = 0, e = s.size();
  while (b < e && util::is_unicode_whitespace(s[b])) ++b;
  while (e > b && util::is_unicode_whitespace(s[e - 1])) --e;
  while (b < e && s[b] == U'.') ++b;
  while (e > b && (s[e - 1] == U'.' || s[e - 1] == U' ')) --e;
  if (b == e) return "telechargement";
  const std::string text = util::encode_utf8(std::u32string_view(s).substr(b, e - b));

  const std::string stem = util::ascii_upper(text.substr(0, text.find('.')));
  if (is_reserved_stem(stem)) return std::string(util::cut_at_boundary("_" + text, kMaxNameBytes));

  return std::string(util::cut_at_boundary(util::take_scalars(text, kMaxNameScalars), kMaxNameBytes));
}

fs::path nom_sans_ecrasement(const fs::path& dir, std::string_view name) {
  const std::string safe = sanitize_filename(name);
  const auto [stem, ext] = split_extension(safe);
  fs::path candidate = dir / safe;
  for (std::uint32_t n = 1;; ++n) {
    std::error_code ec;
    if (!fs::exists(candidate, ec)) return candidate;
    candidate = dir / numbered(stem, ext, n);
    if (n == UINT32_MAX) return candidate;
  }
}

util::Result<fs::path, FsSafeError> write_without_overwrite(const fs::path& dir, std::string_view name,
                                                            std::span<const std::uint8_t> bytes, bool private_mode) {
  const std::string safe = sanitize_filename(name);
  const auto [stem, ext] = split_extension(safe);
  auto t = write_temp(dir / safe, bytes, private_mode);
  if (!t) return util::err(std::move(t).error());
  for (std::uint32_t n = 0;; ++n) {
    const fs::path candidate = dir / (n == 0 ? safe : numbered(stem, ext, n));
    std::error_code ec;
    if (fs::exists(fs::symlink_status(candidate, ec)) && n != UINT32_MAX) continue;
    const int e = publish_no_replace(t->path, candidate);
    if (e == 0) {
      auto fin = finish_private(candidate, private_mode);
      if (!fin) return util::err(std::move(fin).error());
      return candidate;
    }
    if (e != EEXIST || n == UINT32_MAX) {
      ::unlink(t->path.c_str());
      return util::err(FsSafeError::io(e));
    }
  }
}

// ---------------------------------------------------------------------------
// Confinement

namespace {

bool is_inside(const fs::path& p, const fs::path& base) {
  auto pi = p.begin();
  for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
    if (bi->empty() && std::next(bi) == base.end()) break;  // trailing separator of the base
    if (pi == p.end() || *pi != *bi) return false;
  }
  return true;
}

bool is_missing(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

}  // namespace

util::Result<fs::path, FsSafeError> resolve_inside_base(const fs::path& base, const fs::path& relative) {
  const std::string as_passed = relative.string();
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory())
    return util::err(FsSafeError::traversal(as_passed));
  std::vector<fs::path> names;
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.has_root_name() || part.has_root_directory())
      return util::err(FsSafeError::traversal(as_passed));
    names.push_back(part);
  }
  if (names.empty()) return util::err(FsSafeError::traversal("chemin vide"));

  std::error_code ec;
  const fs::path canon_base = fs::canonical(base, ec);
  if (ec) return util::err(FsSafeError::io(ec));

  fs::path target = canon_base;
  for (const auto& n : names) target /= n;

  // Walk the names one at a time so that a symbolic link anywhere on the way
  // (also one whose target is missing) is checked against the base before the
  // caller can write through it.
  fs::path cur = canon_base;
  for (const auto& n : names) {
    const fs::path next = cur / n;
    const auto st = fs::symlink_status(next, ec);
    if (ec && !is_missing(ec)) return util::err(FsSafeError::io(ec));
    if (!fs::exists(st)) break;  // nothing further exists below this point
    if (!fs::is_symlink(st)) {
      cur = next;
      continue;
    }
    fs::path resolved = fs::canonical(next, ec);
    if (ec) {
      // A link to something missing: judge where it points.
      const fs::path link = fs::read_symlink(next, ec);
      if (ec) return util::err(FsSafeError::io(ec));
      resolved = fs::weakly_canonical(link.is_absolute() ? link : cur / link, ec);
      if (ec) return util::err(FsSafeError::io(ec));
    }
    if (!is_inside(resolved, canon_base)) return util::err(FsSafeError::traversal(as_passed));
    cur = resolved;
  }

  if (fs::exists(target, ec)) {
    const fs::path canon = fs::canonical(target, ec);
    if (ec) return util::err(FsSafeError::io(ec));
    if (!is_inside(canon, canon_base)) return util::err(FsSafeError::traversal(as_passed));
    return canon;
  }
  return target;
}

// ---------------------------------------------------------------------------
// Digests

Sha256Digest sha256_bytes(std::span<const std::uint8_t> bytes) {
  // Fetched once: EVP_sha256() makes every digest look the implementation up
  // again under a lock that the synchronisation's parse threads all take.
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, fetched != nullptr ? fetched : EVP_sha256(), nullptr);
  return out;
}

Sha256Digest sha256_bytes(std::string_view bytes) { return sha256_bytes(as_bytes(bytes)); }

std::string bytes_to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0x0F]);
  }
  return out;
}

}  // namespace core_v2::fs_safe
