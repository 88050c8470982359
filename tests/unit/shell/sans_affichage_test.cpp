// The program started where no display can be opened: the general start-up
// message on standard error and exit code 1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

TEST(DemarrageSansAffichage, GeneralMessageAndExitCodeOne) {
  pm_test::TempDir dir;
  std::string exe = std::string(PM_BINARY_DIR) + "/pellmora-mail";
  ASSERT_EQ(::access(exe.c_str(), X_OK), 0) << exe;
  std::string err = dir.file("stderr");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v(*e);
    // Without the display variables the child finds no display. The two XDG variables are dropped
    // because they are set again below, and with duplicates it would be unclear which value the
    // child reads.
    if (v.rfind("DISPLAY=", 0) == 0 || v.rfind("WAYLAND_DISPLAY=", 0) == 0 || v.rfind("XDG_CONFIG_HOME=", 0) == 0 ||
        v.rfind("XDG_RUNTIME_DIR=", 0) == 0)
      continue;
    env.push_back(v);
  }
  env.push_back("XDG_CONFIG_HOME=" + dir.path());
  // A private runtime folder: no running instance takes this launch over.
  env.push_back("XDG_RUNTIME_DIR=" + dir.path());
  // These pointers lead into the strings of env, so env must not change from here until the spawn.
  // posix_spawn needs the closing null.
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Opened in the child as descriptor 2, so its message lands in the file read below.
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {exe.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit code has a meaning only after a normal exit; a child killed by a signal stops the
  // test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);

  std::ifstream in(err);
  std::stringstream ss;
  ss << in.rdbuf();
  // Only the beginning is compared, since the detail depends on the machine.
  const std::string debut = "Pellmora Mail n'a pas pu démarrer.\n\nDétail : ";
  EXPECT_EQ(ss.str().substr(0, debut.size()), debut) << ss.str();
  EXPECT_EQ(ss.str().back(), '\n');
}
