// Failures of the setup step end the process before or instead of the window.
// Death tests fork this process before it opens the display (the default style).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "lib/shell_gtk.hpp"
#include "support/temp_dir.hpp"

namespace {

// Set once the setup step has made a web view.
std::atomic<bool> vue_faite{false};

// Runs the setup step with `o` in this process; marks in `marque` each web view
// shown on the screen (its page may start loading, hidden, before the back end
// is ready).
[[noreturn]] void preparer(app::OptionsShell o, const std::string& marque) {
  setenv("NO_AT_BRIDGE", "1", 1);
  static std::string chemin;
  chemin = marque;
  o.configurer_vue = [](WebKitWebView* vue, const std::string&) {
    vue_faite = true;
    g_signal_connect(vue, "map", G_CALLBACK(+[](GtkWidget*, gpointer) { std::fclose(std::fopen(chemin.c_str(), "w")); }),
                     nullptr);
  };
  auto s = app::ShellGtk::creer(std::move(o));
  if (!s) std::exit(3);
  (*s)->demarrer_sans_boucle();
  std::exit(0);
}

TEST(ShellSetupDeathTest, EngineFailureEndsTheProcessBeforeAnyWindow) {
  // The back end fails at once, or only once the window's page is loading.
  for (bool apres_la_vue : {false, true}) {
    SCOPED_TRACE(apres_la_vue ? "failure after the web view was made" : "failure at once");
    pm_test::TempDir dir;
    std::string marque = dir.file("fenetre");
    app::OptionsShell o;
    o.demarrer_moteur = [apres_la_vue](app::ShellGtk&) -> util::Result<void, std::string> {
      const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (apres_la_vue && !vue_faite && std::chrono::steady_clock::now() < fin)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (apres_la_vue && !vue_faite) return util::err(std::string("the web view was never made"));
      return util::err(std::string("Base illisible."));
    };
    EXPECT_EXIT(preparer(o, marque), ::testing::ExitedWithCode(1), "Failed to setup app: Base illisible\\.");
    EXPECT_FALSE(std::filesystem::exists(marque));
  }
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
