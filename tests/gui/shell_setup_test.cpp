// Failures of the setup step end the process before or instead of the window.
// Death tests fork this process before it opens the display (the default style).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "lib/shell_gtk.hpp"
#include "support/temp_dir.hpp"

namespace {

// Runs the setup step with `o` in this process; marks in `marque` each web view made.
[[noreturn]] void preparer(app::OptionsShell o, const std::string& marque) {
  setenv("NO_AT_BRIDGE", "1", 1);
  o.configurer_vue = [marque](WebKitWebView*, const std::string&) { std::fclose(std::fopen(marque.c_str(), "w")); };
  auto s = app::ShellGtk::creer(std::move(o));
  if (!s) std::exit(3);
  (*s)->demarrer_sans_boucle();
  std::exit(0);
}

TEST(ShellSetupDeathTest, EngineFailureEndsTheProcessBeforeAnyWindow) {
  pm_test::TempDir dir;
  std::string marque = dir.file("fenetre");
  app::OptionsShell o;
  o.demarrer_moteur = [](app::ShellGtk&) -> util::Result<void, std::string> {
    return util::err(std::string("Base illisible."));
  };
  EXPECT_EXIT(preparer(o, marque), ::testing::ExitedWithCode(1), "Failed to setup app: Base illisible\\.");
  EXPECT_FALSE(std::filesystem::exists(marque));
}

TEST(ShellSetupDeathTest, MainWindowFailureGivesTheGeneralMessage) {
  pm_test::TempDir dir;
  std::string marque = dir.file("fenetre");
  // A remote-mode profile whose start page cannot be made: the window "main" fails.
  static const app::ProfilApplication distant{"autre", "Produit Distant", "ch.pellmora.autre", "web-distant", "", {}, {}};
  app::OptionsShell o;
  o.profil = &distant;
  EXPECT_EXIT(preparer(o, marque), ::testing::ExitedWithCode(1),
              "Produit Distant n'a pas pu démarrer\\.\n\nDétail : ");
  EXPECT_FALSE(std::filesystem::exists(marque));
}

TEST(ShellSetupDeathTest, SetupSucceedsWithOneWindow) {
  pm_test::TempDir dir;
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  std::string marque = dir.file("fenetre");
  app::OptionsShell o;
  o.demarrer_moteur = [](app::ShellGtk&) -> util::Result<void, std::string> { return util::ok_void; };
  EXPECT_EXIT(preparer(o, marque), ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(std::filesystem::exists(marque));
}

}  // namespace
