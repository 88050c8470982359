/*
 * Keeps named secrets in one authenticated, encrypted file and obtains the key that opens it.
 * OsKeyringMasterKey asks the keyring through run_bounded, so a silent keyring cannot block the
 * caller for good, and turns to a key file when the keyring gives no usable answer. LocalVault
 * holds the resulting key; its operations check the name, take the lock, then build a short-lived
 * VaultCore that decrypts the file into a map and, for changes, encrypts the map back. Failures
 * travel up as VaultError values.
 */
#include "core_v2/vault.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core_v2/os_random.hpp"
#include "core_v2/secret_json.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace core_v2::vault {
namespace {

namespace fs = std::filesystem;
using fs_safe::FsSafeError;

// Serves twice: as the file's first bytes and as the start of the associated data. Changing it
// makes existing vaults answer Corrupted.
constexpr std::uint8_t kMagic[8] = {'P', 'M', 'V', 'L', 'T', '0', '2', 0};
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr std::size_t kHeaderLen = sizeof kMagic + kNonceLen;
constexpr std::size_t kMinFileLen = kHeaderLen + kTagLen;  // 36
constexpr std::size_t kKeyLen = 32;

using SecretMap = std::map<std::string, util::SecretString>;

// Keep it a local and do not copy it, since a copy would free the same context twice. Allocation
// can fail, so the cipher chains test ctx for null first.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }  // cleanses the key schedule
};

// Reads a whole file into a buffer that is wiped when released. Answers the
// error number on failure.
template <class Buf>
int read_whole_file(const fs::path& path, Buf& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  // The size is only a hint that spares regrowth; the loop below reads to end of file whatever
  // fstat said.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      // Saved at once, because the cleanup calls that follow may change errno.
      int e = errno;
      util::secure_zero(chunk, sizeof chunk);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  // The stack chunk may still hold bytes of the key file, which the caller's buffer cannot wipe.
  util::secure_zero(chunk, sizeof chunk);
  ::close(fd);
  return 0;
}

// 0 when something is at `path`, else the error number of stat().
int stat_errno(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

// Runs fn on a helper thread and waits at most `timeout` for its answer. On time
// out, on_timeout is called (it asks the call to give up), the thread is left to
// end on its own and the answer is none. Whatever fn needs must be owned by fn.
template <class R>
std::optional<R> run_bounded(std::chrono::milliseconds timeout, std::function<R()> fn,
                             const std::function<void()>& on_timeout) {
  // Owned jointly by the caller and the worker, so a worker finishing after the time out still
  // writes to live memory.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::optional<R> result;
  };
  auto shared = std::make_shared<Shared>();
  std::thread worker;
  try {
    // fn must not let an exception escape: on this thread it would end the process. It runs before
    // the mutex is taken, leaving the waiter free to time out.
    worker = std::thread([shared, fn = std::move(fn)]() mutable {
      R r = fn();
      std::lock_guard<std::mutex> g(shared->m);
      shared->result.emplace(std::move(r));
      shared->cv.notify_all();
    });
  } catch (const std::system_error&) {
    // The caller sees the same answer as for a time out, but on_timeout is not called because
    // nothing was started.
    return std::nullopt;  // no thread, no keyring
  }
  std::unique_lock<std::mutex> lk(shared->m);
  // The predicate covers an answer stored before the wait began as well as spurious wake-ups.
  if (shared->cv.wait_for(lk, timeout, [&] { return shared->result.has_value(); })) {
    std::optional<R> out = std::move(shared->result);
    shared->result.reset();
    lk.unlock();
    // fn has already returned and published its result, so this join waits only for the thread to
    // end.
    worker.join();
    return out;
  }
  // Released before on_timeout so that a worker finishing now can store its result and exit. That
  // result is dropped, though an effect of fn, such as a stored key, may still take place.
  lk.unlock();
  on_timeout();
  worker.detach();
  return std::nullopt;
}

util::Result<MasterKey, VaultError> random_key() {
  MasterKey key(kKeyLen);
  if (!fill_os_random(key.data(), key.size())) return util::err(VaultError::crypto(std::string(kRandomUnavailable)));
  return key;
}

util::SecretString key_to_b64(const MasterKey& key) {
  std::string text = util::base64_encode(key.data(), key.size());
  util::SecretString out(text);
  // The plain string is a second copy of the key that its own destructor would leave in memory.
  util::secure_zero(text.data(), text.capacity());
  return out;
}

util::Result<void, VaultError> write_fallback(const fs::path& path, const util::SecretString& text) {
  auto w = fs_safe::atomic_write(path, text.expose(), true);
  if (!w) return util::err(VaultError::from_fs(std::move(w).error()));
  return util::ok_void;
}

std::string timeout_text() { return "le trousseau ne repond pas"; }

}  // namespace

// ---------------------------------------------------------------------------
// VaultError

std::string VaultError::display() const {
  // There is no default case, so compilers that check enum switches can point out a newly added
  // kind; the final return covers values outside the enum.
  switch (kind) {
    case Kind::InvalidKey: return "cle de secret invalide : " + detail;
    case Kind::Crypto: return "erreur cryptographique : " + detail;
    case Kind::Corrupted: return "coffre corrompu ou altere";
    case Kind::Serialization: return "erreur de serialisation du coffre : " + detail;
    case Kind::Keychain: return "erreur trousseau OS : " + detail;
    case Kind::Fs: return "erreur fichier : " + fs.display();
    case Kind::LockPoisoned: return "verrou interne du coffre empoisonne";
  }
  return {};
}

// Bytes above 0x7F match none of the ranges, so names are pure ASCII. write_map_locked relies on
// this when it ignores append_string's answer for keys.
bool is_valid_key_name(std::string_view key) noexcept {
  if (key.empty() || key.size() > kMaxKeyLength) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == ':' || c == '@' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Master key

OsKeyringMasterKey::OsKeyringMasterKey(std::string service, std::string account,
                                       std::optional<std::filesystem::path> fallback,
                                       std::shared_ptr<keyring::Keyring> keyring, std::chrono::milliseconds timeout)
    : service_(std::move(service)),
      account_(std::move(account)),
      fallback_(std::move(fallback)),
      keyring_(std::move(keyring)),
      timeout_(timeout) {}

util::Result<MasterKey, VaultError> OsKeyringMasterKey::decode_key_b64(std::string_view text) {
  // Lets a key followed by a line break decode. Text that is not valid UTF-8 goes to the decoder
  // untrimmed.
  std::string_view trimmed = util::is_valid_utf8(text) ? util::trim(text) : text;
  auto bytes = util::base64_decode(trimmed);
  if (!bytes) return util::err(VaultError::corrupted());
  MasterKey key(bytes->data(), bytes->size());
  // Wiped before the length test so that both exits leave no copy behind.
  util::secure_zero(bytes->data(), bytes->capacity());
  if (key.size() != kKeyLen) return util::err(VaultError::corrupted());
  return key;
}

util::Result<MasterKey, VaultError> OsKeyringMasterKey::load_or_create_fallback(const std::filesystem::path& path) {
  int st = stat_errno(path);
  if (st == 0) {
    // An existing file is never overwritten here: if it is empty or malformed the answer is
    // Corrupted, and a failed read is reported as Fs.
    util::SecretString text;
    if (int e = read_whole_file(path, text.buffer()))
      return util::err(VaultError::from_fs(FsSafeError::io(e)));
    return decode_key_b64(text.expose());
  }
  // Only an absent file is replaced by a new key: any other answer (no
  // permission, not a directory) could hide the key that opens the vault.
  if (st != ENOENT) return util::err(VaultError::from_fs(FsSafeError::io(st)));
  auto key = random_key();
  if (!key) return key;
  util::SecretString text = key_to_b64(*key);
  // The key is handed out only once it is on disk; otherwise a vault could be encrypted under a
  // key that is lost at exit.
  if (auto w = write_fallback(path, text); !w) return util::err(std::move(w).error());
  return key;
}

// keyring_error matters only without a fallback path; with one, the file's outcome replaces it.
util::Result<MasterKey, VaultError> OsKeyringMasterKey::from_fallback(std::string keyring_error, bool store_failed) {
  if (!fallback_) {
    return util::err(VaultError::keychain(store_failed ? std::string(kKeychainWriteFailed) : std::move(keyring_error)));
  }
  return load_or_create_fallback(*fallback_);
}

// Makes up to three bounded calls in turn: open, read, store. With the default of 4000 ms each, a
// caller may wait about 12 seconds.
util::Result<MasterKey, VaultError> OsKeyringMasterKey::get_or_create_master_key() {
  using keyring::KeyringItem;
  using keyring::KeyringRead;
  using keyring::ReadStatus;
  using OpenResult = util::Result<std::shared_ptr<KeyringItem>, std::string>;
  using StoreResult = util::Result<void, std::string>;

  // The lambdas capture this copy, not `this`, because a detached worker may outlive the provider.
  std::shared_ptr<keyring::Keyring> kr = keyring_;
  if (!kr) return from_fallback("aucun trousseau", false);

  // 1. The handle.
  auto opened = run_bounded<OpenResult>(
      timeout_, [kr, s = service_, a = account_]() { return kr->open_item(s, a); }, [kr] { kr->cancel_open(); });
  // Two layers are checked: the outer one is empty on a time out or when no thread could start,
  // the inner one carries the keyring's own error.
  if (!opened) return from_fallback(timeout_text(), false);
  if (!*opened) return from_fallback(std::move(*opened).error(), false);
  std::shared_ptr<KeyringItem> item = std::move(**opened);

  // Stores a text in the item within the time bound; the error text otherwise.
  auto store = [&](const util::SecretString& text) -> StoreResult {
    // The worker owns its copy of the text, since after a time out the caller's may be gone while
    // the store is still running.
    auto r = run_bounded<StoreResult>(
        timeout_, [item, copy = text]() { return item->store(copy); }, [item] { item->cancel(); });
    if (!r) return util::err(timeout_text());
    return std::move(*r);
  };

  // 2. The read.
  auto read = run_bounded<KeyringRead>(timeout_, [item]() { return item->read(); }, [item] { item->cancel(); });
  if (!read) return from_fallback(timeout_text(), false);

  switch (read->status) {
    case ReadStatus::Text:
      // Final: a malformed key is Corrupted, never replaced by the fallback.
      return decode_key_b64(read->text.expose());

    case ReadStatus::Failed:
      // A failed read does not prove the item absent, so no new key is stored over it.
      return from_fallback(std::move(read->error), false);

    case ReadStatus::NoSuchItem: {
      // A key already in the fallback file opens the vault written under it:
      // keep it, and put it in the keyring for later starts.
      if (fallback_ && stat_errno(*fallback_) != ENOENT) {
        // Also reached when the file cannot be examined; the call then answers that error instead
        // of a second key being drawn.
        auto key = load_or_create_fallback(*fallback_);
        if (!key) return key;
        util::SecretString text = key_to_b64(*key);
        (void)store(text);  // the file still holds the key when this fails
        return key;
      }
      auto key = random_key();
      if (!key) return key;
      util::SecretString text = key_to_b64(*key);
      auto stored = store(text);
      // Once the keyring has confirmed the store, no key file is written.
      if (stored) return key;
      if (!fallback_) return util::err(VaultError::keychain(std::string(kKeychainWriteFailed)));
      // The store may still land after its time bound: the fallback file gets the
      // same key, so either place opens the vault.
      if (auto w = write_fallback(*fallback_, text); !w) return util::err(std::move(w).error());
      return key;
    }
  }
  // Reached only by a status outside the three enumerators.
  return from_fallback("reponse inconnue du trousseau", false);
}

// ---------------------------------------------------------------------------
// LocalVault

namespace {

// Borrows the associated data, path and key by reference and takes no lock itself. The caller must
// hold the vault lock and keep all three alive for as long as this object is used.
class VaultCore {
 public:
  VaultCore(const std::string& aad, const fs::path& path, const MasterKey& key) : aad_(aad), path_(path), key_(key) {}

  util::Result<SecretMap, VaultError> read_map_locked() const {
    SecretMap map;
    int st = stat_errno(path_);
    // An absent file counts as an empty map, which is how the first set_secret creates the vault.
    // Other stat errors stop here, so an unreachable vault is not mistaken for an empty one.
    if (st == ENOENT) return map;  // no vault yet
    if (st != 0) return util::err(VaultError::from_fs(FsSafeError::io(st)));

    std::vector<std::uint8_t> file;
    if (int e = read_whole_file(path_, file)) return util::err(VaultError::from_fs(FsSafeError::io(e)));
    // The length is tested first, so memcmp stays in bounds and the subtraction for ct_len cannot
    // wrap below zero.
    if (file.size() < kMinFileLen || std::memcmp(file.data(), kMagic, sizeof kMagic) != 0)
      return util::err(VaultError::corrupted());

    const std::uint8_t* nonce = file.data() + sizeof kMagic;
    const std::uint8_t* ct = file.data() + kHeaderLen;
    // For a 100-byte file this is 100 - 20 - 16 = 64, with the tag starting at offset 84.
    const std::size_t ct_len = file.size() - kHeaderLen - kTagLen;
    const std::uint8_t* tag = ct + ct_len;

    util::SecretString plain;
    plain.buffer().resize(ct_len + 1);  // never an empty buffer for OpenSSL
    CipherCtx c;
    int len = 0, fin = 0;
    // The order matters: cipher, nonce length, key and nonce, associated data (null output),
    // ciphertext, expected tag, final check. Final compares the tag, so plain must not be used
    // before it succeeds. The second update overwrites len, leaving the plaintext length alone.
    bool ok = c.ctx != nullptr &&
              EVP_DecryptInit_ex(c.ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) == 1 &&
              EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key_.data(), nonce) == 1 &&
              EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad_.data()),
                                static_cast<int>(aad_.size())) == 1 &&
              EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.buffer().data()), &len, ct,
                                static_cast<int>(ct_len)) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLen),
                                  const_cast<std::uint8_t*>(tag)) == 1 &&
              EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.buffer().data()) + len, &fin) == 1;
    // A wrong key, another service name, altered bytes and a failure inside OpenSSL all give the
    // same answer.
    if (!ok) return util::err(VaultError::corrupted());
    // Drops the spare byte so that the parser sees exactly the decrypted text.
    plain.buffer().resize(static_cast<std::size_t>(len + fin));

    auto members = secret_json::parse_object(plain.expose());
    if (!members) return util::err(VaultError::corrupted());
    for (auto& m : *members) {
      // One entry of another kind rejects the whole vault rather than being skipped, since a later
      // write would silently lose it.
      if (m.kind != secret_json::ValueKind::String) return util::err(VaultError::corrupted());
      // If a name is repeated, the last one written wins.
      map.insert_or_assign(std::move(m.key), std::move(m.value));
    }
    return map;
  }

  // Builds the complete text before encrypting, for example {"a":"1","b":"2"}. A value that is not
  // valid UTF-8 ends the call with the file untouched, and the error names the key but not the
  // value.
  util::Result<void, VaultError> write_map_locked(const SecretMap& map) const {
    util::SecretString json;
    util::zstring& out = json.buffer();
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : map) {
      if (!first) out.push_back(',');
      first = false;
      secret_json::append_string(out, k);  // key names are ASCII
      out.push_back(':');
      if (!secret_json::append_string(out, v.expose()))
        return util::err(VaultError::serialization("invalid UTF-8 in the value of `" + k + "`"));
    }
    out.push_back('}');
    return encrypt_and_write(json);
  }

 private:
  util::Result<void, VaultError> encrypt_and_write(const util::SecretString& json) const {
    // Allocated at its final size, so the pointers into it stay valid: 64 bytes of JSON make a
    // 100-byte file.
    std::vector<std::uint8_t> file(kHeaderLen + json.size() + kTagLen);
    std::memcpy(file.data(), kMagic, sizeof kMagic);
    std::uint8_t* nonce = file.data() + sizeof kMagic;
    // Drawn straight into its place in the file, where decryption finds it. Reusing a nonce under
    // the same key would break the cipher's confidentiality and its tag.
    if (!fill_os_random(nonce, kNonceLen)) return util::err(VaultError::crypto(std::string(kRandomUnavailable)));

    CipherCtx c;
    int len = 0, fin = 0;
    std::uint8_t* ct = file.data() + kHeaderLen;
    // Mirrors the decryption chain, except that the tag can be fetched only after Final. The
    // length comparison confirms that the ciphertext ends exactly where the tag is written.
    bool ok = c.ctx != nullptr &&
              EVP_EncryptInit_ex(c.ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) == 1 &&
              EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key_.data(), nonce) == 1 &&
              EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad_.data()),
                                static_cast<int>(aad_.size())) == 1 &&
              EVP_EncryptUpdate(c.ctx, ct, &len, reinterpret_cast<const unsigned char*>(json.expose().data()),
                                static_cast<int>(json.size())) == 1 &&
              EVP_EncryptFinal_ex(c.ctx, ct + len, &fin) == 1 &&
              static_cast<std::size_t>(len + fin) == json.size() &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLen), ct + json.size()) == 1;
    // Nothing has reached the disk yet, so the previous vault is still in place.
    if (!ok) return util::err(VaultError::crypto(std::string(kAeadFailed)));

    auto w = fs_safe::atomic_write(path_, std::span<const std::uint8_t>(file.data(), file.size()), true);
    if (!w) return util::err(VaultError::from_fs(std::move(w).error()));
    return util::ok_void;
  }

  const std::string& aad_;
  const fs::path& path_;
  const MasterKey& key_;
};

}  // namespace

// The mutex sits behind a pointer so that the vault can be moved. A moved-from vault has no lock
// and must not be used for secrets.
LocalVault::LocalVault(std::string service, std::filesystem::path path, MasterKey master_key)
    : service_(std::move(service)),
      path_(std::move(path)),
      master_key_(std::move(master_key)),
      lock_(std::make_unique<util::PoisonMutex<Unit>>()) {}

// The provider is needed only during this call. A key that does not fit the file goes unnoticed
// here and shows as Corrupted at the first operation.
util::Result<LocalVault, VaultError> LocalVault::open_with(std::string service, const std::filesystem::path& dir,
                                                           MasterKeyProvider& provider) {
  auto key = provider.get_or_create_master_key();
  if (!key) return util::err(std::move(key).error());
  return LocalVault(std::move(service), dir / kVaultFileName, std::move(*key));
}

util::Result<LocalVault, VaultError> LocalVault::open_os(std::string service, const std::filesystem::path& dir) {
  // Takes a copy of service, which is still needed for the move below. The fallback path is always
  // supplied, so an unusable keyring leads to the key file.
  OsKeyringMasterKey provider(service, std::string(kMasterKeyAccount), dir / kFallbackKeyFileName,
                              keyring::make_secret_service_keyring());
  return open_with(std::move(service), dir, provider);
}

std::string LocalVault::aad() const {
  // The explicit length keeps the magic's final zero byte, which a C-string constructor would
  // drop. A service named "mail" gives 12 bytes.
  std::string out(reinterpret_cast<const char*>(kMagic), sizeof kMagic);
  out += service_;
  return out;
}

void LocalVault::poison_lock_for_tests() const {
  try {
    auto g = lock_->lock();
    // Thrown while g is still held, so the guard is released by unwinding, which marks the lock as
    // poisoned.
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
}

util::Result<std::optional<util::SecretString>, VaultError> LocalVault::get_secret(std::string_view key) const {
  if (!is_valid_key_name(key)) return util::err(VaultError::invalid_key(key));
  // Held until return, so the file read cannot overlap another operation on this object.
  auto g = lock_->lock();
  if (g.poisoned()) return util::err(VaultError::lock_poisoned());
  // Needs a named variable: VaultCore keeps a reference, and a temporary would be gone before the
  // read.
  const std::string aad_text = aad();
  VaultCore core(aad_text, path_, master_key_);
  auto map = core.read_map_locked();
  if (!map) return util::err(std::move(map).error());
  auto it = map->find(std::string(key));
  // An unknown name is a success holding no value, distinct from an error.
  if (it == map->end()) return std::optional<util::SecretString>();
  return std::optional<util::SecretString>(std::move(it->second));
}

util::Result<void, VaultError> LocalVault::set_secret(std::string_view key, std::string_view value) const {
  if (!is_valid_key_name(key)) return util::err(VaultError::invalid_key(key));
  // One hold of the lock spans read, change and write; releasing it in between could lose another
  // thread's update.
  auto g = lock_->lock();
  if (g.poisoned()) return util::err(VaultError::lock_poisoned());
  const std::string aad_text = aad();
  VaultCore core(aad_text, path_, master_key_);
  auto map = core.read_map_locked();
  // Stops before the write, so a vault that cannot be opened is not replaced by one holding just
  // the new entry.
  if (!map) return util::err(std::move(map).error());
  (*map)[std::string(key)] = util::SecretString(value);  // the replaced value is wiped
  return core.write_map_locked(*map);
}

// Removing the last entry keeps the file, now holding the encrypted text {} in 38 bytes.
util::Result<bool, VaultError> LocalVault::delete_secret(std::string_view key) const {
  if (!is_valid_key_name(key)) return util::err(VaultError::invalid_key(key));
  auto g = lock_->lock();
  if (g.poisoned()) return util::err(VaultError::lock_poisoned());
  const std::string aad_text = aad();
  VaultCore core(aad_text, path_, master_key_);
  auto map = core.read_map_locked();
  if (!map) return util::err(std::move(map).error());
  auto it = map->find(std::string(key));
  if (it == map->end()) return false;
  map->erase(it);  // the removed value is wiped
  auto w = core.write_map_locked(*map);
  // The entry is gone from the map only; the caller gets the write error, not true.
  if (!w) return util::err(std::move(w).error());
  return true;
}

}  // namespace core_v2::vault
