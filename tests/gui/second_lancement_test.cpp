// A second launch of the real program hands its mailto: link to the running
// instance and exits; the running instance hands the link to the mail engine
// once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "lib/liens_profonds.hpp"
#include "platform/app_handle.hpp"
#include "platform/deep_links.hpp"
#include "platform/single_instance.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

extern char** environ;

namespace {

// Waits up to 30 s for the process to end; kills it when it does not.
bool attendre_sortie(pid_t pid, int& status) {
  for (int i = 0; i < 600; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return false;
}

std::size_t ouvertures(const platform::RecordingAppHandle& h) {
  std::size_t n = 0;
  for (const auto& [ev, payload] : h.events()) n += ev == "mail:mailto-open";
  return n;
}

TEST(SecondLancement, MailtoArgumentReachesTheRunningInstanceOnce) {
  pm_test::TempDir rt;
  setenv("XDG_RUNTIME_DIR", rt.path().c_str(), 1);
  auto app = std::make_shared<platform::RecordingAppHandle>();
  auto liens = std::make_shared<platform::ArgumentDeepLinks>(std::vector<std::string>{});
  app::brancher_liens_profonds(*liens, app);
  int relances = 0;
  auto garde = platform::UnixSingleInstance::acquire(
      platform::single_instance_socket_path("ch.pellmora.mail"), {}, "/",
      [&](const std::vector<std::string>& args, const std::string&) {
        ++relances;
        liens->deliver(args);
      });
  ASSERT_TRUE(garde) << garde.error();
  ASSERT_EQ(garde->role, platform::UnixSingleInstance::Role::primary);

  // The later launch gets no display: it must be done before it needs one.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v(*e);
    if (v.rfind("DISPLAY=", 0) == 0 || v.rfind("WAYLAND_DISPLAY=", 0) == 0) continue;
    env.push_back(v);
  }
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string exe = std::string(PM_BINARY_DIR) + "/pellmora-mail";
  std::string lien = "MAILTO:anne@example.org?subject=Salut";
  char* argv[] = {exe.data(), lien.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  const bool fini = attendre_sortie(pid, status);
  ASSERT_TRUE(fini) << "the second launch did not exit";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(relances, 1);
  EXPECT_EQ(ouvertures(*app), 1u);
  EXPECT_EQ(app->focus_count(), 1);
  ASSERT_FALSE(app->events().empty());
  EXPECT_NE(app->events()[0].second.find("anne@example.org"), std::string::npos);
  EXPECT_NE(app->events()[0].second.find("Salut"), std::string::npos);
}

// When the process holding the guard does not take the hand-over, the later
// launch ends, silently, instead of running as a second instance beside it.
TEST(SecondLancement, AFailedHandOverEndsTheLaterLaunchSilently) {
  pm_test::TempDir rt;
  setenv("XDG_RUNTIME_DIR", rt.path().c_str(), 1);
  const std::string path = platform::single_instance_socket_path("ch.pellmora.mail");
  int lock = ::open(platform::single_instance_lock_path(path).c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  int fd = pm_test::bind_unix_socket(path, true);
  ASSERT_GE(fd, 0);
  std::thread refuse([fd] {  // closes the connection without taking the launch
    int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) ::close(c);
  });

  const std::string err = rt.path() + "/stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string exe = std::string(PM_BINARY_DIR) + "/pellmora-mail";
  std::string lien = "mailto:anne@example.org";
  char* argv[] = {exe.data(), lien.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  const bool fini = attendre_sortie(pid, status);
  refuse.join();
  ::close(fd);
  ::close(lock);
  ASSERT_TRUE(fini) << "the later launch kept running";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(err);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, "");
}

TEST(SecondLancement, LaunchLinksGoInOrderAndTheOwnSchemeIsIgnored) {
  auto app = std::make_shared<platform::RecordingAppHandle>();
  platform::ArgumentDeepLinks liens({"mailto:a@example.org", "pellmora-mail://ouvrir", "mailto:b@example.org"});
  app::brancher_liens_profonds(liens, app);
  auto ev = app->events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_NE(ev[0].second.find("a@example.org"), std::string::npos);
  EXPECT_NE(ev[1].second.find("b@example.org"), std::string::npos);
  // While running: a batch with something that is no URL is ignored whole.
  liens.deliver({"pas une adresse", "mailto:c@example.org"});
  liens.deliver({"pellmora-mail://ouvrir"});
  EXPECT_EQ(app->events().size(), 2u);
}

}  // namespace
