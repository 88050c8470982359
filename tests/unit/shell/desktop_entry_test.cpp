/*
 * Checks the desktop entry in two places: as it stands in the source tree, and as cmake --install
 * leaves it under a temporary prefix. Both tests look for exact lines in the text and then run
 * desktop-file-validate, where any output fails the test as surely as a non-zero exit. The install
 * test then lets xdg-mime choose and report the entry, in an environment that points into the
 * temporary folder.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

const std::string kEntree = std::string(PM_SOURCE_DIR) + "/config/desktop/ch.pellmora.mail.desktop";

TEST(EntreeBureau, ValidAndClaimsBothSchemes) {
  std::ifstream in(kEntree);
  ASSERT_TRUE(in) << kEntree;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string t = ss.str();
  // The newlines on both sides make this match a whole line, so an added argument or a longer key
  // ending in "Exec" does not pass.
  EXPECT_NE(t.find("\nExec=pellmora-mail %u\n"), std::string::npos);
  EXPECT_NE(t.find("\nMimeType=x-scheme-handler/mailto;x-scheme-handler/pellmora-mail;\n"), std::string::npos);

  // popen captures standard output alone, so standard error is joined to it. The quotes keep a
  // path with blanks in one piece.
  std::string cmd = "desktop-file-validate '" + kEntree + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string sortie;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) sortie += buf;
  int st = ::pclose(p);
  EXPECT_EQ(st, 0) << sortie;
  EXPECT_EQ(sortie, "");  // neither errors nor hints
}

// cmake --install into a fresh prefix puts the program, a valid desktop entry
// that starts it by its full path, and the icons in place; once chosen as the
// mailto: handler, xdg-mime names it.
pm_test::ProcessResult lancer(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  // EXPECT rather than ASSERT, because an ASSERT can only return from a void function. A failed
  // run is recorded here and the caller gets a default result.
  auto r = pm_test::run_process(argv, "", std::chrono::seconds(120), env);
  EXPECT_TRUE(r) << argv[0] << ": " << r.error();
  return r ? *r : pm_test::ProcessResult{};
}

TEST(EntreeBureau, InstallPutsTheProgramEntryAndIconsInPlace) {
  pm_test::TempDir dir;
  const std::string prefixe = dir.path() + "/prefix";
  auto inst = lancer({"cmake", "--install", PM_BINARY_DIR, "--prefix", prefixe});
  ASSERT_EQ(inst.exit_code, 0) << inst.out << inst.err;

  namespace fs = std::filesystem;
  const std::string programme = prefixe + "/bin/pellmora-mail";
  EXPECT_TRUE(fs::exists(programme));
  EXPECT_NE(fs::status(programme).permissions() & fs::perms::owner_exec, fs::perms::none);
  for (const char* taille : {"32x32", "128x128", "256x256", "512x512"})
    EXPECT_TRUE(fs::exists(prefixe + "/share/icons/hicolor/" + taille + "/apps/ch.pellmora.mail.png")) << taille;

  const std::string entree = prefixe + "/share/applications/ch.pellmora.mail.desktop";
  std::ifstream in(entree);
  ASSERT_TRUE(in) << entree;
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("\nExec=" + programme + " %u\n"), std::string::npos) << ss.str();
  auto valide = lancer({"desktop-file-validate", entree});
  EXPECT_EQ(valide.exit_code, 0) << valide.out << valide.err;
  EXPECT_EQ(valide.out + valide.err, "");
  // update-desktop-database ran over the installed entry.
  EXPECT_TRUE(fs::exists(prefixe + "/share/applications/mimeinfo.cache"));

  // The user's choice of mailto: handler, as a desktop's settings would make it.
  std::vector<std::string> env = {"XDG_CURRENT_DESKTOP=", "HOME=" + dir.path(), "XDG_DATA_HOME=" + prefixe + "/share",
                                  "XDG_CONFIG_HOME=" + dir.path() + "/config", "XDG_DATA_DIRS=/usr/share"};
  // XDG_DATA_HOME lets xdg-mime find the installed entry, and XDG_CONFIG_HOME keeps the choice out
  // of the real user's settings. Both calls need the same environment, or the query would read
  // another place.
  auto choix = lancer({"xdg-mime", "default", "ch.pellmora.mail.desktop", "x-scheme-handler/mailto"}, env);
  ASSERT_EQ(choix.exit_code, 0) << choix.out << choix.err;
  auto question = lancer({"xdg-mime", "query", "default", "x-scheme-handler/mailto"}, env);
  ASSERT_EQ(question.exit_code, 0) << question.err;
  EXPECT_EQ(question.out, "ch.pellmora.mail.desktop\n");
}

}  // namespace
