// The encrypted secret vault: a map from short key names to texts, kept in one
// file, "vault.pmvlt", encrypted with ChaCha20-Poly1305 under a 32-byte master key
// that lives in the keyring (or, when the keyring cannot be used, in a private
// fallback key file next to the vault).
//
// File layout: the 8 magic bytes "PMVLT02\0", a 12-byte nonce drawn afresh for
// every write, then the AEAD output (ciphertext and 16-byte tag) of the compact
// JSON object of all entries in ascending byte order of the keys. The associated
// data is the magic followed by the service name, so a file only opens under the
// same key and the same service.
//
// Nothing is cached: every operation reads and decrypts the whole file under the
// vault's lock; every change re-encrypts and atomically replaces it. Every copy of
// a secret made here is wiped before its memory is released.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core_v2/fs_safe.hpp"
#include "core_v2/keyring.hpp"
#include "util/poison_mutex.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"

namespace core_v2::vault {

inline constexpr std::string_view kVaultFileName = "vault.pmvlt";
inline constexpr std::string_view kFallbackKeyFileName = ".vault-master-fallback.key";
inline constexpr std::string_view kMasterKeyAccount = "vault-master-key-v2";
inline constexpr std::size_t kMaxKeyLength = 160;
// Default bound on each keyring call before the keyring counts as unusable.
inline constexpr std::chrono::milliseconds kKeyringTimeout{4000};

struct VaultError {
  enum class Kind { InvalidKey, Crypto, Corrupted, Serialization, Keychain, Fs, LockPoisoned };
  Kind kind = Kind::Corrupted;
  // InvalidKey: the rejected key name; Crypto, Serialization, Keychain: the detail.
  std::string detail;
  // Fs only.
  fs_safe::FsSafeError fs;

  static VaultError invalid_key(std::string_view key) { return {Kind::InvalidKey, std::string(key), {}}; }
  static VaultError crypto(std::string detail) { return {Kind::Crypto, std::move(detail), {}}; }
  static VaultError corrupted() { return {Kind::Corrupted, {}, {}}; }
  static VaultError serialization(std::string detail) { return {Kind::Serialization, std::move(detail), {}}; }
  static VaultError keychain(std::string detail) { return {Kind::Keychain, std::move(detail), {}}; }
  static VaultError from_fs(fs_safe::FsSafeError e) { return {Kind::Fs, {}, std::move(e)}; }
  static VaultError lock_poisoned() { return {Kind::LockPoisoned, {}, {}}; }

  // The French display text, e.g. "coffre corrompu ou altere".
  std::string display() const;
};

// Detail texts of Crypto.
inline constexpr std::string_view kRandomUnavailable = "generation aleatoire OS indisponible";
inline constexpr std::string_view kAeadFailed = "chiffrement AEAD echoue";
// Keychain detail when a new key could not be stored and there is no fallback file.
inline constexpr std::string_view kKeychainWriteFailed = "ecriture impossible dans le trousseau OS";

using MasterKey = util::SecretBytes;  // always 32 bytes

class MasterKeyProvider {
 public:
  virtual ~MasterKeyProvider() = default;
  virtual util::Result<MasterKey, VaultError> get_or_create_master_key() = 0;
};

// The master key from the keyring item (service, "vault-master-key-v2"), holding
// the key in standard Base64 (44 characters). The keyring answer decides:
//   - no handle (no session bus, no Secret Service), any read failure (locked,
//     refused, not text), or no answer within the time bound: the fallback file;
//   - text: decoded; a malformed text is Corrupted (final, no fallback);
//   - no such item: the fallback file's key when that file exists (a start
//     without a keyring followed by one with it keeps the same key; the key is
//     also stored in the keyring); otherwise a fresh key, stored in the keyring,
//     and when that store fails, written to the fallback file instead.
// Without a fallback path the cases that need it fail with Keychain.
class OsKeyringMasterKey final : public MasterKeyProvider {
 public:
  OsKeyringMasterKey(std::string service, std::string account, std::optional<std::filesystem::path> fallback,
                     std::shared_ptr<keyring::Keyring> keyring,
                     std::chrono::milliseconds timeout = kKeyringTimeout);

  util::Result<MasterKey, VaultError> get_or_create_master_key() override;

  // Trims surrounding white space, decodes canonical standard Base64 and
  // requires exactly 32 bytes; anything else is Corrupted.
  static util::Result<MasterKey, VaultError> decode_key_b64(std::string_view text);
  // Reads the key from `path` when it exists, else draws a fresh one and writes it
  // there privately (0600, atomic).
  static util::Result<MasterKey, VaultError> load_or_create_fallback(const std::filesystem::path& path);

 private:
  util::Result<MasterKey, VaultError> from_fallback(std::string keyring_error, bool store_failed);

  std::string service_;
  std::string account_;
  std::optional<std::filesystem::path> fallback_;
  std::shared_ptr<keyring::Keyring> keyring_;
  std::chrono::milliseconds timeout_;
};

class LocalVault {
 public:
  // The vault of `dir` with the master key of the Secret Service (bounded wait)
  // or `<dir>/.vault-master-fallback.key`. Does not touch the vault file.
  static util::Result<LocalVault, VaultError> open_os(std::string service, const std::filesystem::path& dir);
  // Same, with the master key from `provider` (tests, other keyrings).
  static util::Result<LocalVault, VaultError> open_with(std::string service, const std::filesystem::path& dir,
                                                        MasterKeyProvider& provider);

  LocalVault(std::string service, std::filesystem::path path, MasterKey master_key);
  LocalVault(LocalVault&&) noexcept = default;
  LocalVault& operator=(LocalVault&&) noexcept = default;

  util::Result<std::optional<util::SecretString>, VaultError> get_secret(std::string_view key) const;
  // Inserts or replaces; always rewrites the file with a fresh nonce.
  util::Result<void, VaultError> set_secret(std::string_view key, std::string_view value) const;
  // Whether an entry was removed; the file is rewritten only then.
  util::Result<bool, VaultError> delete_secret(std::string_view key) const;

  // Typed records stored as JSON texts. T provides, found by argument-dependent
  // lookup: write_secret_json(util::zstring& out, const T&) -> std::optional<std::string>
  // (an error message, or none once the compact JSON is appended) and
  // read_secret_json(std::string_view json, T&) -> std::optional<std::string>.
  // An absent key gives none; a value that does not decode or encode is
  // Serialization. The JSON texts made here are wiped.
  template <class T>
  util::Result<std::optional<T>, VaultError> get_json(std::string_view key) const;
  template <class T>
  util::Result<void, VaultError> set_json(std::string_view key, const T& record) const;

  const std::string& service() const noexcept { return service_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  // Associated data of the cipher: the magic followed by the service name.
  std::string aad() const;

  // Test hook: marks the lock poisoned, as after a holder that ended abnormally.
  void poison_lock_for_tests() const;

 private:
  struct Unit {};
  std::string service_;
  std::filesystem::path path_;
  MasterKey master_key_;
  std::unique_ptr<util::PoisonMutex<Unit>> lock_;
};

// True when the key name is 1 to 160 bytes of A-Z a-z 0-9 - . : @ _.
bool is_valid_key_name(std::string_view key) noexcept;

template <class T>
util::Result<std::optional<T>, VaultError> LocalVault::get_json(std::string_view key) const {
  auto text = get_secret(key);
  if (!text) return util::err(std::move(text).error());
  if (!*text) return std::optional<T>();
  T record{};
  if (auto e = read_secret_json((*text)->expose(), record)) return util::err(VaultError::serialization(*e));
  return std::optional<T>(std::move(record));
}

template <class T>
util::Result<void, VaultError> LocalVault::set_json(std::string_view key, const T& record) const {
  util::SecretString text;
  if (auto e = write_secret_json(text.buffer(), record)) return util::err(VaultError::serialization(*e));
  return set_secret(key, text.expose());
}

}  // namespace core_v2::vault
