// The vault's master key against a real Secret Service: GNOME Keyring on a
// private session bus, read back with secret-tool.
//
// Each test runs itself again inside `dbus-run-session` after unlocking a fresh
// keyring whose files live in a private temporary folder (HOME and XDG_*), and,
// where a keyring prompt would really wait for a user, under `xvfb-run`.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core_v2/vault.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using core_v2::vault::LocalVault;
using core_v2::vault::OsKeyringMasterKey;
using Kind = core_v2::vault::VaultError::Kind;

namespace {

const std::string kService = "ch.pellmora.mail";

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Output of a shell command; the exit status in *rc.
std::string capture(const std::string& cmd, int* rc = nullptr) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  if (rc != nullptr) *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

std::string keyring_lookup(const std::string& service) {
  return capture("secret-tool lookup service " + shell_quote(service) + " account vault-master-key-v2 2>/dev/null");
}

bool in_keyring_session() { return std::getenv("PM_KEYRING_SESSION") != nullptr; }
fs::path session_dir() { return std::getenv("PM_KEYRING_TMP"); }

// Runs the current test again in a child process inside a private session bus
// with an unlocked keyring; the test passes when the child does.
void rerun_in_keyring_session(bool with_display) {
  pm_test::TempDir tmp("pm-keyring-");
  for (const char* sub : {"home", "run", "data", "config", "cache"}) fs::create_directories(tmp.file(sub));
  fs::permissions(tmp.file("run"), fs::perms::owner_all, fs::perm_options::replace);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("PM_KEYRING_SESSION", "1", 1);
    ::setenv("PM_KEYRING_TMP", tmp.path().c_str(), 1);
    ::setenv("HOME", tmp.file("home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", tmp.file("run").c_str(), 1);
    ::setenv("XDG_DATA_HOME", tmp.file("data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", tmp.file("config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", tmp.file("cache").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    ::setenv("NO_AT_BRIDGE", "1", 1);
    const char* script =
        "printf pw | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null && exec \"$0\" \"$@\"";
    std::vector<const char*> argv;
    if (with_display) {
      argv.push_back("xvfb-run");
      argv.push_back("-a");
    }
    for (const char* a : {"dbus-run-session", "--", "sh", "-c", script}) argv.push_back(a);
    argv.push_back(self.c_str());
    argv.push_back(filter.c_str());
    argv.push_back(nullptr);
    ::execvp(argv[0], const_cast<char* const*>(argv.data()));
    std::perror("execvp");
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the test failed inside the keyring session (see its output above)";
}

#define RUN_IN_KEYRING_SESSION(display)      \
  if (!in_keyring_session()) {               \
    rerun_in_keyring_session(display);       \
    return;                                  \
  }

TEST(SecretService, NewKeyGoesToTheKeyringAndOpensTheVaultAgain) {
  RUN_IN_KEYRING_SESSION(false);
  const fs::path dir = session_dir() / "app";
  {
    auto v = LocalVault::open_os(kService, dir);
    ASSERT_TRUE(v) << v.error().display();
    ASSERT_TRUE(v->set_secret("acct:a", "mot de passe"));
  }
  EXPECT_FALSE(fs::exists(dir / ".vault-master-fallback.key"));
  const std::string text = keyring_lookup(kService);
  ASSERT_EQ(text.size(), 44u) << text;

  // The key in the keyring is the one the file is encrypted with.
  auto key = OsKeyringMasterKey::decode_key_b64(text);
  ASSERT_TRUE(key);
  LocalVault direct(kService, dir / "vault.pmvlt", std::move(*key));
  auto s = direct.get_secret("acct:a");
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->expose(), "mot de passe");

  auto again = LocalVault::open_os(kService, dir);
  ASSERT_TRUE(again);
  s = again->get_secret("acct:a");
  ASSERT_TRUE(s && *s);
  EXPECT_EQ(keyring_lookup(kService), text);
}

TEST(SecretService, AnItemWrittenBySecretToolIsUsed) {
  RUN_IN_KEYRING_SESSION(false);
  const std::string text = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  int rc = -1;
  capture("printf %s " + shell_quote(text) + " | secret-tool store --label=cle service " + shell_quote(kService) +
              " account vault-master-key-v2",
          &rc);
  ASSERT_EQ(rc, 0);
  const fs::path dir = session_dir() / "app";
  auto v = LocalVault::open_os(kService, dir);
  ASSERT_TRUE(v) << v.error().display();
  ASSERT_TRUE(v->set_secret("k", "v"));
  auto key = OsKeyringMasterKey::decode_key_b64(text);
  ASSERT_TRUE(key);
  LocalVault direct(kService, dir / "vault.pmvlt", std::move(*key));
  auto s = direct.get_secret("k");
  ASSERT_TRUE(s && *s);
  EXPECT_FALSE(fs::exists(dir / ".vault-master-fallback.key"));
}

TEST(SecretService, AStartWithoutTheBusThenWithItKeepsEverySecret) {
  RUN_IN_KEYRING_SESSION(false);
  const fs::path dir = session_dir() / "app";
  const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (session_dir() / "no-bus").string()).c_str(), 1);
  {
    auto v = LocalVault::open_os(kService, dir);
    ASSERT_TRUE(v) << v.error().display();
    ASSERT_TRUE(v->set_secret("acct:a", "un"));
  }
  const std::string fallback = read_file(dir / ".vault-master-fallback.key");
  ASSERT_EQ(fallback.size(), 44u);
  EXPECT_EQ(keyring_lookup(kService), "");

  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  for (int start = 0; start < 2; ++start) {
    auto v = LocalVault::open_os(kService, dir);
    ASSERT_TRUE(v) << v.error().display();
    auto s = v->get_secret("acct:a");
    ASSERT_TRUE(s) << s.error().display();
    ASSERT_TRUE(*s);
    EXPECT_EQ((*s)->expose(), "un");
  }
  // The fallback key now also lives in the keyring.
  EXPECT_EQ(keyring_lookup(kService), fallback);
}

TEST(SecretService, ALockedKeyringFallsBackWithoutAPrompt) {
  RUN_IN_KEYRING_SESSION(true);
  const fs::path dir = session_dir() / "app";
  {
    auto v = LocalVault::open_os(kService, dir);
    ASSERT_TRUE(v) << v.error().display();
    ASSERT_TRUE(v->set_secret("a", "1"));
  }
  int rc = -1;
  capture(
      "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
      "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" >/dev/null",
      &rc);
  ASSERT_EQ(rc, 0);

  // The item is locked: reading it would need a prompt, so the fallback file is
  // used, and its new key does not open the vault written under the keyring's.
  {
    auto v = LocalVault::open_os(kService, dir);
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_TRUE(fs::exists(dir / ".vault-master-fallback.key"));
    auto s = v->get_secret("a");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, Kind::Corrupted);
  }

  // No item for another service, and the default collection is locked: storing
  // would need an unlock prompt (which would wait on this display for a user who
  // never comes), so the new key goes to the fallback file instead.
  const fs::path other = session_dir() / "other";
  auto v = LocalVault::open_os("ch.pellmora.autre", other);
  ASSERT_TRUE(v) << v.error().display();
  const std::string fb = read_file(other / ".vault-master-fallback.key");
  ASSERT_EQ(fb.size(), 44u);
  ASSERT_TRUE(v->set_secret("b", "2"));
  auto again = LocalVault::open_os("ch.pellmora.autre", other);
  ASSERT_TRUE(again);
  auto s = again->get_secret("b");
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_TRUE(*s);
}

}  // namespace
