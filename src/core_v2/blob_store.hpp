// Content-addressed store of raw messages and attachment contents: each content
// is one file named by the SHA-256 of its bytes, <root>/<first 2 hex>/<64 hex>,
// mode 0600, written once (identical contents are stored once).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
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

// Blobs and the rows naming them are written in that order: a blob is on disk
// before its row commits. A writer holds a WritePin from its first blob to the
// commit of the rows naming them; the sweep of blobs no row names runs under
// exclude_writers(), so it never sees a blob whose row is about to come. Pins
// of different writers do not wait for each other.
class WritePin {
 public:
  WritePin();

 private:
  std::shared_lock<std::shared_mutex> lock_;
};
std::unique_lock<std::shared_mutex> exclude_writers();

class BlobStore {
 public:
  // When written contents are made durable: each by its own fsync before put()
  // answers, or all at once by flush() (a batch that a database commit follows).
  enum class Durability { each_write, on_flush };

  // The root must exist before use (the caller creates it).
  explicit BlobStore(std::filesystem::path root, Durability durability = Durability::each_write);

  // Stores the bytes unless a blob with their digest is already there (its
  // content is not compared). With Durability::on_flush, a file found there is
  // kept only when its bytes hash to its name (read once per store): a crash
  // before a flush may have left it short, or with blocks never written.
  // Deferred writes create the file under its own name, with no temporary file
  // (nothing names it before the flush, and a cut file is written again), and
  // make each fan-out folder once per store.
  util::Result<BlobMeta, fs_safe::FsSafeError> put(std::span<const std::uint8_t> bytes) const;
  util::Result<BlobMeta, fs_safe::FsSafeError> put(std::string_view bytes) const;
  // The stored bytes, unchecked against the digest; none when no such blob.
  // The digest may be in upper case or surrounded by white space.
  util::Result<std::optional<std::vector<std::uint8_t>>, fs_safe::FsSafeError> get(std::string_view sha256_hex) const;
  // The path of a blob: InvalidSha256 (with the input as passed) unless the
  // trimmed, lower-cased input is 64 hexadecimal digits; Io when the root is missing.
  util::Result<std::filesystem::path, fs_safe::FsSafeError> path_for(std::string_view sha256_hex) const;

  // Makes every blob written so far durable (syncfs of the root's file system);
  // needed only with Durability::on_flush.
  util::Result<void, fs_safe::FsSafeError> flush() const;

  // Removes the hidden temporary files ("." ... ".tmp") that writes cut short by
  // a crash or a power cut left in the blob folders; those of this process are
  // kept (a write may be under way). Run at start. Answers how many went.
  std::size_t remove_stray_temporaries() const;

  const std::filesystem::path& root() const noexcept { return root_; }

 private:
  struct Deferred;  // what deferred writes remember: the canonical root, the folders made, the blobs known whole
  util::Result<BlobMeta, fs_safe::FsSafeError> put_deferred(std::span<const std::uint8_t> bytes, BlobMeta meta) const;

  std::filesystem::path root_;
  Durability durability_ = Durability::each_write;
  std::shared_ptr<Deferred> deferred_;
};

}  // namespace core_v2::blob_store
