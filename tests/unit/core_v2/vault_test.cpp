/*
 * Tests the encrypted secret file of LocalVault and the way OsKeyringMasterKey finds or creates
 * the key for it. The vault tests use a fixed key and compare the file with an independent Python
 * implementation, so they need the system python3 with its cryptography package. The key tests put
 * a fake keyring behind the provider; its open, read and store steps can each answer, fail or
 * block, as set in a state shared with the test. The last tests join both halves and open vaults
 * with keys from the keyring or from the fallback file. Several tests switch on process-wide
 * settings and must switch them off before their first assertion.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_v2/os_random.hpp"
#include "core_v2/vault.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"

namespace fs = std::filesystem;
namespace kr = core_v2::keyring;
using core_v2::vault::LocalVault;
using core_v2::vault::MasterKey;
using core_v2::vault::OsKeyringMasterKey;
using core_v2::vault::VaultError;
using Kind = core_v2::vault::VaultError::Kind;

namespace {

const std::string kService = "ch.pellmora.mail";
// FakeKeyring checks that the provider asks for exactly this service and account.
const std::string kAccount = "vault-master-key-v2";

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
void write_file(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Gives 32 consecutive byte values starting at fill, so key_of(1) is 01, 02 up to 20 in hex, and
// different fills give different keys.
MasterKey key_of(std::uint8_t fill) {
  MasterKey k(32);
  for (std::size_t i = 0; i < 32; ++i) k.data()[i] = static_cast<std::uint8_t>(fill + i);
  return k;
}
// The high four bits give the first digit and the low four the second: 0x1f becomes "1f". Python
// reads the key in this form.
std::string hex(const MasterKey& k) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < k.size(); ++i) {
    out += d[k.data()[i] >> 4];
    out += d[k.data()[i] & 15];
  }
  return out;
}
// 32 bytes always encode to 44 characters, the last one being "=" padding.
std::string b64(const MasterKey& k) { return util::base64_encode(k.data(), k.size()); }

// Inode and modification time together tell whether a file was touched: replacing it by a rename
// changes the inode, writing in place changes the time.
struct StatId {
  ino_t ino;
  std::int64_t mtime_ns;
  mode_t mode;
};
StatId stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, st.st_mode & 07777};
}

// Runs python3 (the system one, with the cryptography package) on a script;
// answers its standard output, or fails the test.
std::string run_python(const std::string& script, const std::vector<std::string>& args) {
  pm_test::TempDir tmp("pm-vault-py-");
  std::string script_path = tmp.file("s.py");
  write_file(script_path, script);
  std::string cmd = "/usr/bin/python3 " + script_path;
  // Arguments are wrapped in single quotes for the shell, so none may contain one. The callers
  // pass paths, hex digits and service names.
  for (const auto& a : args) cmd += " '" + a + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  // ASSERT macros work only in functions returning void, hence an EXPECT followed by an explicit
  // return.
  EXPECT_NE(p, nullptr);
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the script and gives its status. A failed assert or a tag that does not
  // verify ends Python with a non-zero status, which makes the test fail here.
  int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << "python failed: " << cmd;
  return out;
}

// Decrypts a vault file independently; prints the plaintext in hex.
const char* kPyDecrypt = R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
path, key_hex, service = sys.argv[1], sys.argv[2], sys.argv[3]
data = open(path, 'rb').read()
magic = b'PMVLT02\x00'
assert data[:8] == magic, data[:8]
nonce, body = data[8:20], data[20:]
plain = ChaCha20Poly1305(bytes.fromhex(key_hex)).decrypt(nonce, body, magic + service.encode())
sys.stdout.write(plain.hex())
)";

// Encrypts a given plaintext (hex) into a vault file independently.
const char* kPyEncrypt = R"(
import os, sys
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
path, key_hex, service, plain_hex = sys.argv[1:5]
magic = b'PMVLT02\x00'
nonce = os.urandom(12)
ct = ChaCha20Poly1305(bytes.fromhex(key_hex)).encrypt(nonce, bytes.fromhex(plain_hex), magic + service.encode())
open(path, 'wb').write(magic + nonce + ct)
)";

std::string to_hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned: as a signed char, 0xC3 would be negative and index before the
  // start of the digit table.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}
// Reverses to_hex two digits at a time: "7b7d" gives "{}". A single digit left at the end is
// ignored.
std::string from_hex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

class VaultTest : public ::testing::Test {
 protected:
  // Members are initialised in this order and destroyed in reverse: the directory must exist
  // before the paths are built from it, and it is removed after the vault is gone.
  pm_test::TempDir tmp{"pm-vault-"};
  fs::path dir = tmp.path();
  fs::path file = dir / "vault.pmvlt";
  // The key is handed over directly, so no keyring takes part in these tests.
  LocalVault vault{kService, file, key_of(1)};

  std::string decrypt_with_python(const fs::path& p, const MasterKey& k, const std::string& service) {
    return from_hex(run_python(kPyDecrypt, {p.string(), hex(k), service}));
  }
};

TEST_F(VaultTest, FileDecryptsIndependentlyToTheSortedCompactJson) {
  ASSERT_TRUE(vault.set_secret("zeta", "dernier"));
  ASSERT_TRUE(vault.set_secret("acct:a1", "{\"kind\":\"password\",\"password\":\"p\\\"w\"}"));
  ASSERT_TRUE(vault.set_secret("Alpha", "ligne\nsuivante\ttab \x01 \x7f \xc3\xa9t\xc3\xa9 / \\"));
  ASSERT_TRUE(vault.set_secret("kesto:cloud_token", ""));

  std::string raw = read_file(file);
  // The layout is 8 bytes of magic, 12 of nonce, the ciphertext and a 16-byte tag, so 36 bytes is
  // the least a valid file can have.
  ASSERT_GE(raw.size(), 36u);
  // The length is given because the magic ends in a NUL byte, where a plain C string would stop
  // after seven characters.
  EXPECT_EQ(raw.substr(0, 8), std::string("PMVLT02\0", 8));
  EXPECT_EQ(stat_of(file).mode, 0600u);

  std::string plain = decrypt_with_python(file, key_of(1), kService);
  EXPECT_EQ(plain,
            "{\"Alpha\":\"ligne\\nsuivante\\ttab \\u0001 \x7f \xc3\xa9t\xc3\xa9 / \\\\\","
            "\"acct:a1\":\"{\\\"kind\\\":\\\"password\\\",\\\"password\\\":\\\"p\\\\\\\"w\\\"}\","
            "\"kesto:cloud_token\":\"\",\"zeta\":\"dernier\"}");
  // The cipher adds no padding, so the size is exactly header, plaintext and tag.
  EXPECT_EQ(raw.size(), 20 + plain.size() + 16);

  // Every entry reads back unchanged.
  auto v = vault.get_secret("Alpha");
  ASSERT_TRUE(v && *v);
  EXPECT_EQ((*v)->expose(), "ligne\nsuivante\ttab \x01 \x7f \xc3\xa9t\xc3\xa9 / \\");
}

TEST_F(VaultTest, ReadsAFileWrittenByAnotherImplementation) {
  // White space, escapes and a surrogate pair, as any JSON writer may produce them.
  std::string plain = "{ \"b\" : \"2\",\n \"a\":\"\\u00e9\\ud83d\\ude00\\/\" }";
  run_python(kPyEncrypt, {file.string(), hex(key_of(1)), kService, to_hex(plain)});
  auto a = vault.get_secret("a");
  ASSERT_TRUE(a && *a) << (a ? "absent" : a.error().display());
  EXPECT_EQ((*a)->expose(), "\xc3\xa9\xf0\x9f\x98\x80/");
  auto b = vault.get_secret("b");
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->expose(), "2");
}

TEST_F(VaultTest, NoFileMeansEmptyAndOnlySetCreatesIt) {
  auto g = vault.get_secret("x");
  // Two layers of answer: the result says that the operation worked, the optional inside says
  // whether the secret exists. A missing file is a success without a value.
  ASSERT_TRUE(g);
  EXPECT_FALSE(*g);
  auto d = vault.delete_secret("x");
  ASSERT_TRUE(d);
  EXPECT_FALSE(*d);
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(vault.set_secret("x", "1"));
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(VaultTest, DeleteRewritesOnlyWhenSomethingWentAndSetAlwaysRewrites) {
  ASSERT_TRUE(vault.set_secret("a", "1"));
  std::string before = read_file(file);
  // Taken before the delete, so that the next checks can prove that no write happened, not even
  // one with equal content.
  StatId st = stat_of(file);

  auto d = vault.delete_secret("absent");
  ASSERT_TRUE(d);
  EXPECT_FALSE(*d);
  EXPECT_EQ(read_file(file), before);
  EXPECT_EQ(stat_of(file).ino, st.ino);
  EXPECT_EQ(stat_of(file).mtime_ns, st.mtime_ns);

  // Same value: rewritten, with a fresh nonce.
  ASSERT_TRUE(vault.set_secret("a", "1"));
  std::string again = read_file(file);
  // Bytes 8 to 19 hold the nonce. ChaCha20-Poly1305 loses its protection when a nonce is used
  // twice under one key, so even an unchanged value needs a new one.
  EXPECT_NE(again.substr(8, 12), before.substr(8, 12));
  // A new inode shows that the file was replaced as a whole rather than overwritten in place.
  EXPECT_NE(stat_of(file).ino, st.ino);

  // Deleting the last entry leaves the encrypted empty object.
  d = vault.delete_secret("a");
  ASSERT_TRUE(d);
  EXPECT_TRUE(*d);
  EXPECT_EQ(decrypt_with_python(file, key_of(1), kService), "{}");
  // 20 bytes of header, 2 for "{}" and 16 for the tag.
  EXPECT_EQ(read_file(file).size(), 38u);
}

TEST_F(VaultTest, KeyNamesAreCheckedBeforeAnyFileAccess) {
  // 160 characters is the longest name accepted; the list below starts with 161.
  const std::string k160(160, 'k');
  ASSERT_TRUE(vault.set_secret(k160, "v"));
  auto g = vault.get_secret(k160);
  ASSERT_TRUE(g && *g);

  // A file that would read as Corrupted: a name refused first never gets there.
  write_file(file, "garbage that is not a vault at all, 40 bytes");
  // The file and then the lock are spoiled one after the other: if the name were checked later,
  // the error would be Corrupted or LockPoisoned instead of InvalidKey.
  StatId st = stat_of(file);
  vault.poison_lock_for_tests();  // nor to the lock
  // Too long, empty, with a space, with a slash, and with a non-ASCII letter.
  for (const std::string& bad : {std::string(161, 'k'), std::string(), std::string("a b"), std::string("a/b"),
                                std::string("a\xc3\xa9")}) {
    auto r1 = vault.get_secret(bad);
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().kind, Kind::InvalidKey);
    EXPECT_EQ(r1.error().display(), "cle de secret invalide : " + bad);
    auto r2 = vault.set_secret(bad, "v");
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().kind, Kind::InvalidKey);
    auto r3 = vault.delete_secret(bad);
    ASSERT_FALSE(r3);
    EXPECT_EQ(r3.error().kind, Kind::InvalidKey);
  }
  EXPECT_EQ(stat_of(file).mtime_ns, st.mtime_ns);
  EXPECT_EQ(stat_of(file).ino, st.ino);
}

TEST_F(VaultTest, TamperedFilesAreCorrupted) {
  ASSERT_TRUE(vault.set_secret("a", "secret"));
  const std::string good = read_file(file);

  // Works on a copy, and XOR with 1 always changes the byte. Index 0 lies in the magic, 10 in the
  // nonce, 21 in the ciphertext and the last one in the tag.
  auto flip = [](std::string s, std::size_t i) {
    s[i] = static_cast<char>(s[i] ^ 1);
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"35 bytes", good.substr(0, 35)},
      {"empty file", ""},
      {"first byte changed", flip(good, 0)},
      {"nonce bit flipped", flip(good, 10)},
      {"ciphertext bit flipped", flip(good, 21)},
      {"tag bit flipped", flip(good, good.size() - 1)},
      {"tag cut", good.substr(0, good.size() - 1)},
  };
  for (const auto& c : cases) {
    write_file(file, c.bytes);
    // Set and delete must fail as well. Both start by reading the vault, and going on from an
    // unreadable one would replace all stored secrets with a nearly empty file.
    for (int op = 0; op < 3; ++op) {
      VaultError e;
      if (op == 0) {
        auto r = vault.get_secret("a");
        ASSERT_FALSE(r) << c.name;
        e = r.error();
      } else if (op == 1) {
        auto r = vault.set_secret("a", "x");
        ASSERT_FALSE(r) << c.name;
        e = r.error();
      } else {
        auto r = vault.delete_secret("a");
        ASSERT_FALSE(r) << c.name;
        e = r.error();
      }
      EXPECT_EQ(e.kind, Kind::Corrupted) << c.name;
      EXPECT_EQ(e.display(), "coffre corrompu ou altere");
    }
    EXPECT_EQ(read_file(file), c.bytes) << c.name << ": a failed operation leaves the file";
  }

  // Another service name, and another key.
  write_file(file, good);
  // The service name is authenticated along with the magic, so the right key under another name
  // does not open the file.
  LocalVault other_service("ch.pellmora.other", file, key_of(1));
  auto r = other_service.get_secret("a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Corrupted);
  LocalVault other_key(kService, file, key_of(2));
  r = other_key.get_secret("a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Corrupted);
}

// The key and the tag are right in each case, so only the check of the JSON can refuse these:
// wrong top-level type, a value that is no string, text after the object, an unclosed object, or
// nothing at all.
TEST_F(VaultTest, AuthenticPlaintextThatIsNotAnObjectOfStringsIsCorrupted) {
  for (const char* plain : {"[]", "{\"a\":1}", "{\"a\":\"1\"} x", "{\"a\":\"1\"", "", "\"a\"", "{\"a\":null}"}) {
    run_python(kPyEncrypt, {file.string(), hex(key_of(1)), kService, to_hex(plain)});
    auto r = vault.get_secret("a");
    ASSERT_FALSE(r) << plain;
    EXPECT_EQ(r.error().kind, Kind::Corrupted) << plain;
  }
}

TEST_F(VaultTest, OnlyAnAbsentFileReadsAsEmpty) {
  // A loop of symbolic links cannot be read: an error, never an empty vault that
  // the next write would put in its place.
  fs::create_symlink(dir / "loop2", file);
  fs::create_symlink(file, dir / "loop2");
  auto g = vault.get_secret("a");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind, Kind::Fs);
  EXPECT_EQ(g.error().display().rfind("erreur fichier : erreur d'entree/sortie : ", 0), 0u) << g.error().display();
  auto s = vault.set_secret("a", "1");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, Kind::Fs);
  // Still a link, so the failed set did not rename a new vault over it.
  EXPECT_TRUE(fs::is_symlink(file));

  // A vault whose folder is a file.
  write_file(dir / "plain", "x");
  LocalVault under_file(kService, dir / "plain" / "vault.pmvlt", key_of(1));
  // A file in the place of the folder is an error too and must not be taken for an absent vault.
  auto u = under_file.get_secret("a");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().kind, Kind::Fs);
}

TEST_F(VaultTest, FailuresLeaveTheFileAsItWas) {
  ASSERT_TRUE(vault.set_secret("a", "1"));
  const std::string before = read_file(file);

  // These bytes are not valid UTF-8 and so cannot be put in a JSON string; the set fails before
  // anything is written.
  auto bad_text = vault.set_secret("b", "\xff\xfe");
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().kind, Kind::Serialization);
  EXPECT_EQ(bad_text.error().display().rfind("erreur de serialisation du coffre : ", 0), 0u);

  // The switch acts on the whole process. It is turned off before the assertions, because a
  // failing ASSERT returns and would leave later tests without random bytes.
  core_v2::set_os_random_failure_for_tests(true);
  // A set needs a new nonce for each write, which makes it depend on the random source.
  auto no_random = vault.set_secret("b", "2");
  core_v2::set_os_random_failure_for_tests(false);
  ASSERT_FALSE(no_random);
  EXPECT_EQ(no_random.error().display(), "erreur cryptographique : generation aleatoire OS indisponible");

  EXPECT_EQ(read_file(file), before);
  auto a = vault.get_secret("a");
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->expose(), "1");
}

TEST_F(VaultTest, PoisonedLockFailsEveryOperation) {
  vault.poison_lock_for_tests();
  auto g = vault.get_secret("a");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind, Kind::LockPoisoned);
  EXPECT_EQ(g.error().display(), "verrou interne du coffre empoisonne");
  EXPECT_FALSE(vault.set_secret("a", "1"));
  EXPECT_FALSE(vault.delete_secret("a"));
  // The refused set created no file either.
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(VaultTest, ConcurrentChangesAreNeverLost) {
  // Each set is a whole read-modify-write under the lock: no update overwrites
  // another thread's.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      // All 40 names differ, so every one must be found at the end. An ASSERT inside the lambda
      // leaves only that thread's function.
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(vault.set_secret("k" + std::to_string(t) + "-" + std::to_string(i), "v"));
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 10; ++i) {
      auto g = vault.get_secret("k" + std::to_string(t) + "-" + std::to_string(i));
      ASSERT_TRUE(g);
      EXPECT_TRUE(*g) << t << "-" << i;
    }
  }
}

TEST(VaultErrorTest, DisplayTexts) {
  EXPECT_EQ(VaultError::crypto("chiffrement AEAD echoue").display(), "erreur cryptographique : chiffrement AEAD echoue");
  EXPECT_EQ(VaultError::serialization("m").display(), "erreur de serialisation du coffre : m");
  // The keychain text is passed on as given, and from_fs puts its own prefix before the complete
  // text of the inner error.
  EXPECT_EQ(VaultError::keychain("d").display(), "erreur trousseau OS : d");
  EXPECT_EQ(VaultError::from_fs(core_v2::fs_safe::FsSafeError::io(2)).display(),
            "erreur fichier : erreur d'entree/sortie : No such file or directory (os error 2)");
}

// ---------------------------------------------------------------------------
// Master key: a fake keyring that answers as told.

struct FakeKeyringState {
  // Fail answers with an error at once. Block waits for release and then fails too, because the
  // fake treats everything but Answer as a failure.
  enum class Mode { Answer, Fail, Block };
  // Guards the released flag, and in FakeItem the stored text and the counters, since a blocked
  // call may still be running when the test goes on.
  std::mutex m;
  std::condition_variable cv;
  // Never set back to false: once released, later calls in Block mode no longer wait.
  bool released = false;

  Mode open = Mode::Answer;
  Mode read = Mode::Answer;
  Mode store = Mode::Answer;
  std::optional<std::string> item;  // the stored text
  int reads = 0;
  // Counts refused stores as well, because it goes up before the mode is checked.
  int stores = 0;

  // Blocks until cancelled or released; as a prompt nobody answers.
  void block() {
    std::unique_lock<std::mutex> lk(m);
    // The predicate covers a release that came before the wait, as well as spurious wake-ups.
    cv.wait(lk, [&] { return released; });
  }
  void release() {
    std::lock_guard<std::mutex> g(m);
    released = true;
    cv.notify_all();
  }
};

// Shares ownership of the state, so a call that is still blocked when the provider gives up on it
// keeps valid memory.
class FakeItem : public kr::KeyringItem {
 public:
  explicit FakeItem(std::shared_ptr<FakeKeyringState> s) : s_(std::move(s)) {}
  kr::KeyringRead read() override {
    using M = FakeKeyringState::Mode;
    kr::KeyringRead out;
    // Blocking comes before the lock: block() takes the same mutex, which is not recursive, so the
    // reverse order would deadlock.
    if (s_->read == M::Block) s_->block();
    std::lock_guard<std::mutex> g(s_->m);
    ++s_->reads;
    if (s_->read != M::Answer) {
      out.error = "trousseau verrouille";
      return out;
    }
    // A missing item has a status of its own. The provider may then create and store a key,
    // whereas a failed read sends it to the fallback file.
    if (!s_->item) {
      out.status = kr::ReadStatus::NoSuchItem;
      return out;
    }
    out.status = kr::ReadStatus::Text;
    out.text = util::SecretString(*s_->item);
    return out;
  }
  util::Result<void, std::string> store(const util::SecretString& text) override {
    using M = FakeKeyringState::Mode;
    if (s_->store == M::Block) s_->block();
    std::lock_guard<std::mutex> g(s_->m);
    ++s_->stores;
    if (s_->store != M::Answer) return util::err(std::string("ecriture refusee"));
    // Kept as plain text so that tests can compare it and also set it directly.
    s_->item = std::string(text.expose());
    return util::ok_void;
  }
  void cancel() noexcept override {}  // ignores cancellation: the bound must hold anyway

 private:
  std::shared_ptr<FakeKeyringState> s_;
};

class FakeKeyring : public kr::Keyring {
 public:
  explicit FakeKeyring(std::shared_ptr<FakeKeyringState> s) : s_(std::move(s)) {}
  util::Result<std::shared_ptr<kr::KeyringItem>, std::string> open_item(std::string_view service,
                                                                       std::string_view account) override {
    // Checked on every open, so a provider that asked for the wrong item would fail each keyring
    // test.
    EXPECT_EQ(service, kService);
    EXPECT_EQ(account, kAccount);
    using M = FakeKeyringState::Mode;
    if (s_->open == M::Block) s_->block();
    if (s_->open != M::Answer) return util::err(std::string("pas de bus de session"));
    return std::shared_ptr<kr::KeyringItem>(std::make_shared<FakeItem>(s_));
  }

 private:
  std::shared_ptr<FakeKeyringState> s_;
};

class MasterKeyTest : public ::testing::Test {
 protected:
  using Mode = FakeKeyringState::Mode;
  pm_test::TempDir tmp{"pm-mkey-"};
  fs::path fallback = fs::path(tmp.path()) / ".vault-master-fallback.key";
  std::shared_ptr<FakeKeyringState> state = std::make_shared<FakeKeyringState>();

  // Wakes calls still blocked in the fake so that they can finish; the shared pointer keeps the
  // state alive for them.
  ~MasterKeyTest() override { state->release(); }

  // The keyring's bound is short where a call of the fake blocks (the test
  // waits it out) and long otherwise, so that a call delayed on a busy machine
  // is not taken for a keyring that does not answer.
  OsKeyringMasterKey provider(bool with_fallback = true) {
    // The modes are read at this moment, so a test has to set them before it calls provider() or
    // get().
    const bool blocks = state->open == Mode::Block || state->read == Mode::Block || state->store == Mode::Block;
    return OsKeyringMasterKey(kService, kAccount, with_fallback ? std::optional<fs::path>(fallback) : std::nullopt,
                              std::make_shared<FakeKeyring>(state),
                              blocks ? std::chrono::milliseconds(200) : std::chrono::milliseconds(10000));
  }
  util::Result<MasterKey, VaultError> get(bool with_fallback = true) {
    // Each call builds a new provider, as a new program start would. A key that comes back the
    // second time was therefore stored in the keyring or the file.
    return provider(with_fallback).get_or_create_master_key();
  }
  std::string fallback_text() { return read_file(fallback); }
};

TEST_F(MasterKeyTest, KeyringUnusableUsesTheFallbackFile) {
  struct Case {
    const char* name;
    Mode open, read;
  };
  for (const Case& c : {Case{"no handle", Mode::Fail, Mode::Answer}, Case{"handle blocks", Mode::Block, Mode::Answer},
                        Case{"read fails", Mode::Answer, Mode::Fail}, Case{"read blocks", Mode::Answer, Mode::Block}}) {
    SCOPED_TRACE(c.name);
    // Each row starts without a fallback file, or it would pick up the key of the row before.
    fs::remove(fallback);
    state->open = c.open;
    state->read = c.read;
    state->item = b64(key_of(9));  // unreachable anyway

    auto first = get();
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_TRUE(fs::exists(fallback));
    EXPECT_EQ(stat_of(fallback).mode, 0600u);
    std::string text = fallback_text();
    // Exactly the base64 text, with no newline added.
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(text, b64(*first));
    // The key in the item cannot be reached, so a new one is made; getting key 9 would mean the
    // fake was read after all.
    EXPECT_NE(*first, key_of(9));

    auto second = get();  // reads the same file
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(fallback_text(), text);
  }
}

TEST_F(MasterKeyTest, ItemTextIsDecodedAndFinal) {
  struct Case {
    std::string text;
    bool ok;
  };
  MasterKey k = key_of(3);
  std::string good = b64(k);
  // 31, 32 and 33 bytes all encode to 44 characters, so the length of the text proves nothing and
  // the decoded size has to be checked.
  const std::uint8_t b31[31] = {}, b33[33] = {};
  // White space around the text is trimmed, but a newline inside it is refused, and so is missing
  // padding.
  std::vector<Case> cases = {
      {good, true},
      {"  " + good + "\n", true},
      {good.substr(0, 43), false},  // 32 bytes without padding
      {util::base64_encode(b31, 31), false},
      {util::base64_encode(b33, 33), false},
      {good.substr(0, 20) + "\n" + good.substr(20), false},
      {"", false},
      {"pas du base64 du tout !!!!!!!!!!!!!!!!!!!!!", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fs::remove(fallback);
    state->item = c.text;
    auto r = get();
    if (c.ok) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, k);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, Kind::Corrupted);
    }
    EXPECT_FALSE(fs::exists(fallback)) << "a readable item never falls back";
    // A damaged item is not overwritten: a new key would make the existing vault unreadable for
    // good.
    EXPECT_EQ(state->stores, 0);
  }
}

TEST_F(MasterKeyTest, NoItemAndNoFallbackFileMakesAKeyAndStoresIt) {
  auto r = get();
  ASSERT_TRUE(r);
  ASSERT_TRUE(state->item);
  EXPECT_EQ(state->item->size(), 44u);
  EXPECT_EQ(*state->item, b64(*r));
  EXPECT_FALSE(fs::exists(fallback));
  auto again = get();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
  // Still one store: the second call found the item and had nothing to write.
  EXPECT_EQ(state->stores, 1);
}

TEST_F(MasterKeyTest, StoreFailingOrBlockingPutsTheSameKeyInTheFallbackFile) {
  for (Mode m : {Mode::Fail, Mode::Block}) {
    fs::remove(fallback);
    // Without an item and without a file the provider has to make a key, which brings it to the
    // store step under test.
    state->item.reset();
    state->store = m;
    auto r = get();
    ASSERT_TRUE(r);
    // The key returned must be the one saved, or the next start could not open what this one
    // wrote.
    EXPECT_EQ(fallback_text(), b64(*r));
    EXPECT_EQ(stat_of(fallback).mode, 0600u);
  }
}

TEST_F(MasterKeyTest, NoItemButAFallbackFileKeepsTheFallbackKey) {
  // The final newline is not part of the key and must be tolerated.
  write_file(fallback, b64(key_of(5)) + "\n");
  auto r = get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, key_of(5));
  ASSERT_TRUE(state->item);  // and the keyring now holds it
  EXPECT_EQ(*state->item, b64(key_of(5)));
  auto again = get();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, key_of(5));

  // A fallback file that does not decode is Corrupted, never replaced.
  state->item.reset();
  // The item was cleared first because a readable item takes precedence, and this file would then
  // not decide the result.
  write_file(fallback, "abc");
  auto bad = get();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Kind::Corrupted);
  EXPECT_EQ(fallback_text(), "abc");
}

TEST_F(MasterKeyTest, WithoutFallbackPathTheKeyringErrorIsReturned) {
  state->open = Mode::Fail;
  auto r = get(false);
  ASSERT_FALSE(r);
  // For a failed open the keyring's own text is passed on. A failed store gives a fixed text
  // instead of the fake's "ecriture refusee".
  EXPECT_EQ(r.error().display(), "erreur trousseau OS : pas de bus de session");

  state->open = Mode::Answer;
  state->store = Mode::Fail;
  r = get(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "erreur trousseau OS : ecriture impossible dans le trousseau OS");
  EXPECT_FALSE(fs::exists(fallback));
}

TEST_F(MasterKeyTest, RandomSourceFailureIsCrypto) {
  core_v2::set_os_random_failure_for_tests(true);
  auto r = get();
  // The first call needed random bytes for a key meant for the keyring; with the keyring failing,
  // the second needs them for the fallback file. Both paths have to report the failure.
  state->open = Mode::Fail;
  auto f = get();
  core_v2::set_os_random_failure_for_tests(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "erreur cryptographique : generation aleatoire OS indisponible");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, Kind::Crypto);
  // Neither place may hold anything after the failure, or a later start would take it for a real
  // key.
  EXPECT_FALSE(fs::exists(fallback));
  EXPECT_FALSE(state->item);
}

TEST_F(MasterKeyTest, StartsWithoutThenWithAKeyringKeepEverySecretReadable) {
  const fs::path dir = tmp.path();
  // Calls provider() anew each time, so every open follows the mode set just before it, like a
  // separate program start.
  auto open = [&] {
    auto p = provider();
    return LocalVault::open_with(kService, dir, p);
  };
  // 1. No keyring: the fallback file.
  state->open = Mode::Fail;
  {
    auto v = open();
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->set_secret("acct:a", "mot de passe"));
  }
  // 2. A keyring without the item: the fallback key goes on, and into the keyring.
  state->open = Mode::Answer;
  {
    auto v = open();
    ASSERT_TRUE(v);
    auto s = v->get_secret("acct:a");
    ASSERT_TRUE(s) << s.error().display();
    ASSERT_TRUE(*s);
    EXPECT_EQ((*s)->expose(), "mot de passe");
    ASSERT_TRUE(v->set_secret("acct:b", "deux"));
  }
  ASSERT_TRUE(state->item);
  // 3. The keyring item from now on; 4. the keyring gone again: the file.
  for (Mode m : {Mode::Answer, Mode::Fail}) {
    // The last round works only because the fallback file stays in place after its key was copied
    // to the keyring, so both hold the same key.
    state->open = m;
    auto v = open();
    ASSERT_TRUE(v);
    for (const char* k : {"acct:a", "acct:b"}) {
      auto s = v->get_secret(k);
      ASSERT_TRUE(s) << s.error().display();
      EXPECT_TRUE(*s) << k;
    }
  }
}

TEST_F(MasterKeyTest, ANewFallbackKeyDoesNotOpenAVaultOfTheKeyringKey) {
  const fs::path dir = tmp.path();
  {
    auto p = provider();
    auto v = LocalVault::open_with(kService, dir, p);
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->set_secret("a", "1"));
  }
  // The keyring took the key, so no copy exists on disk to fall back on.
  EXPECT_FALSE(fs::exists(fallback));
  state->read = Mode::Fail;  // item unreachable: a new fallback key
  auto p = provider();
  auto v = LocalVault::open_with(kService, dir, p);
  // Opening succeeds although the new key does not fit; the mismatch shows only when the first
  // read tries to decrypt.
  ASSERT_TRUE(v);
  auto s = v->get_secret("a");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, Kind::Corrupted);
}

TEST(OpenOsTest, WithoutSessionBusTheVaultUsesTheFallbackFileAndOpeningWritesNoVault) {
  pm_test::TempDir tmp("pm-vault-os-");
  // The bus address names a socket in this empty directory, so no session bus answers, whatever
  // desktop the tests run on.
  pm_test::TempDir nobus("pm-nobus-");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + nobus.file("absent")).c_str(), 1);
  ::unsetenv("DISPLAY");
  // The folder does not exist yet; opening has to create it to place the key file.
  const fs::path dir = fs::path(tmp.path()) / "data";
  auto v = LocalVault::open_os(kService, dir);
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_FALSE(fs::exists(dir / "vault.pmvlt"));
  const fs::path fb = dir / ".vault-master-fallback.key";
  ASSERT_TRUE(fs::exists(fb));
  EXPECT_EQ(stat_of(fb).mode, 0600u);
  EXPECT_EQ(read_file(fb).size(), 44u);
  ASSERT_TRUE(v->set_secret("a", "1"));

  // A second open must find the key saved by the first, or the secret set above would read as
  // Corrupted.
  auto again = LocalVault::open_os(kService, dir);
  ASSERT_TRUE(again);
  auto s = again->get_secret("a");
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->expose(), "1");
}

}  // namespace
