// Content-addressed store of raw messages and attachment contents: each content
// is one file named by the SHA-256 of its bytes, <root>/<first 2 hex>/<64 hex>,
// mode 0600, written once (identical contents are stored once).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core_v2/fs_safe.hpp"
#include "util/result.hpp"

namespace core_v2::blob_store {

struct BlobMeta {
  std::string sha256_hex;   // 64 lower-case hexadecimal digits
  std::string relpath;      // "<2 hex>/<64 hex>", relative to the root
  std::uint64_t size_bytes = 0;
  bool operator==(const BlobMeta&) const = default;
};

class BlobStore {
 public:
  // The root must exist before use (the caller creates it).
  explicit BlobStore(std::filesystem::path root) : root_(std::move(root)) {}

  // Stores the bytes unless a blob with their digest is already there (its
  // content is not compared).
  util::Result<BlobMeta, fs_safe::FsSafeError> put(std::span<const std::uint8_t> bytes) const;
  util::Result<BlobMeta, fs_safe::FsSafeError> put(std::string_view bytes) const;
  // The stored bytes, unchecked against the digest; none when no such blob.
  // The digest may be in upper case or surrounded by white space.
  util::Result<std::optional<std::vector<std::uint8_t>>, fs_safe::FsSafeError> get(std::string_view sha256_hex) const;
  // The path of a blob: InvalidSha256 (with the input as passed) unless the
  // trimmed, lower-cased input is 64 hexadecimal digits; Io when the root is missing.
  util::Result<std::filesystem::path, fs_safe::FsSafeError> path_for(std::string_view sha256_hex) const;

  const std::filesystem::path& root() const noexcept { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace core_v2::blob_store
