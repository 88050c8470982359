// Safe file operations: atomic writes, file-name cleaning, names that do not
// overwrite, confinement of a relative path inside a base directory, SHA-256.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "util/result.hpp"

namespace core_v2::fs_safe {

struct FsSafeError {
  enum class Kind { Io, Traversal, InvalidSha256, InvalidFilename };
  Kind kind = Kind::Io;
  // Io: the I/O error's text ("No such file or directory (os error 2)").
  // Traversal: the relative path as passed, or "chemin vide".
  // InvalidSha256 / InvalidFilename: the offending input.
  std::string detail;
  // Io from a system call: its errno (0 otherwise).
  int os_error = 0;

  static FsSafeError io(int errnum);
  static FsSafeError io(const std::error_code& ec);
  static FsSafeError traversal(std::string detail) { return {Kind::Traversal, std::move(detail), 0}; }
  static FsSafeError invalid_sha256(std::string input) { return {Kind::InvalidSha256, std::move(input), 0}; }
  static FsSafeError invalid_filename(std::string name) { return {Kind::InvalidFilename, std::move(name), 0}; }

  // The French display text, e.g. "traversee de repertoire interdite : ../x".
  std::string display() const;
};

std::string to_string(const FsSafeError& e);

// Writes every byte to the open descriptor, again after an interruption:
// 0, or the errno of the write that failed.
int write_fully(int fd, std::span<const std::uint8_t> bytes);

// Writes `bytes` to `path` through a hidden temporary file in the same directory
// (created exclusively, written, synced), then renames it over `path`: a reader
// sees the old content or the new one, never a mix. Missing parent directories are
// created. `private_mode`: the file is created 0600 and `path` is set to 0600 after
// the rename; otherwise it is created 0666 before the process mask. On failure no
// temporary file is left and `path` is unchanged. An existing `path` is replaced.
// With `sync` the directory is synced after the rename (and the one above it
// when the write created the directory), so the new name survives a power cut.
// `sync` false leaves the content's durability to the caller (syncfs, ...): a
// crash may then leave the file short, never mixed.
util::Result<void, FsSafeError> atomic_write(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                             bool private_mode, bool sync = true);
util::Result<void, FsSafeError> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                             bool private_mode, bool sync = true);

// Same as atomic_write, but the final step never replaces anything already at
// `path` (renameat2 RENAME_NOREPLACE, or link + unlink where the file system lacks
// it): when `path` exists the answer is Io with EEXIST ("File exists (os error 17)")
// and nothing changes.
util::Result<void, FsSafeError> atomic_write_new(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                                 bool private_mode);
util::Result<void, FsSafeError> atomic_write_new(const std::filesystem::path& path, std::string_view bytes,
                                                 bool private_mode);

// Writes a new file in `dir` under the cleaned `name`, taking the first of
// "name.ext", "name (1).ext", "name (2).ext", ... that is free at the moment of
// publishing; never overwrites, even when another writer races for the same name.
// Answers the path written.
util::Result<std::filesystem::path, FsSafeError> write_without_overwrite(const std::filesystem::path& dir,
                                                                         std::string_view name,
                                                                         std::span<const std::uint8_t> bytes,
                                                                         bool private_mode);

// Cleans a file name from a message or a user: control characters and
// "*/:<>?\| become "_", White_Space is trimmed, leading dots and trailing dots and
// spaces are removed, reserved device names get a leading "_", the result is at
// most 180 characters and 200 bytes. Never empty ("telechargement").
std::string sanitize_filename(std::string_view name);

// The first of dir/safe, dir/"stem (1).ext", ... at which nothing exists, where
// safe is sanitize_filename(name). Only tests names; creates nothing.
std::filesystem::path nom_sans_ecrasement(const std::filesystem::path& dir, std::string_view name);

// Joins a relative path to `base`, refusing anything that leaves the base: an
// absolute path, "..", and symbolic links (existing, or in an existing ancestor)
// that point outside. Answers the canonical path when the target exists, else the
// canonical base joined with the path's names.
util::Result<std::filesystem::path, FsSafeError> resolve_inside_base(const std::filesystem::path& base,
                                                                     const std::filesystem::path& relative);

using Sha256Digest = std::array<std::uint8_t, 32>;
Sha256Digest sha256_bytes(std::span<const std::uint8_t> bytes);
Sha256Digest sha256_bytes(std::string_view bytes);
// Lower-case hexadecimal, two digits per byte, high nibble first.
std::string bytes_to_hex(std::span<const std::uint8_t> bytes);

}  // namespace core_v2::fs_safe
