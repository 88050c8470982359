// The window with the real compiled-in context: the start page and its scripts
// come from the embedded assets through the local scheme, under their policy.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "lib/app_context.hpp"
#include "lib/shell_gtk.hpp"
#include "gui_support/main_loop.hpp"
#include "support/temp_dir.hpp"

namespace {

using pm_test::attendre;
using pm_test::evaluer;
using pm_test::pomper;

TEST(ShellRealPage, MailPageAndItsScriptsLoadFromTheEmbeddedAssets) {
  pm_test::TempDir dir;
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  auto ctx = app::build_context_on_own_thread();
  ASSERT_TRUE(ctx) << ctx.error();
  std::shared_ptr<const app::AppContext> contexte = *ctx;
  EXPECT_EQ(contexte->identifier, app::profil_mail().identifiant);
  EXPECT_EQ(contexte->product_name, app::profil_mail().nom);

  app::OptionsShell o;
  o.resolveur = app::resolveur_du_contexte(contexte);
  auto s = app::ShellGtk::creer(std::move(o));
  ASSERT_TRUE(s) << s.error();
  auto shell = std::move(*s);
  shell->demarrer_sans_boucle();
  auto f = shell->fenetre("main");
  ASSERT_TRUE(f);
  WebKitWebView* v = f->vue();
  ASSERT_TRUE(attendre([&] {
    return !webkit_web_view_is_loading(v) && evaluer(v, "document.readyState") == "complete" &&
           evaluer(v, "location.href") == "pellmora-app://localhost/mail-v2.html";
  }));
  EXPECT_EQ(evaluer(v, "document.title"), "Pellmora Mail");
  // The sanitiser script came through the scheme and ran under the page's policy.
  EXPECT_EQ(evaluer(v, "typeof DOMPurify"), "function");

  std::string dossier = std::string(PM_BINARY_DIR) + "/test-artefacts";
  std::filesystem::create_directories(dossier);
  cairo_surface_t* capture = pm_test::capturer(v);
  ASSERT_NE(capture, nullptr);
  EXPECT_EQ(cairo_surface_write_to_png(capture, (dossier + "/shell-mail-page.png").c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(capture);
  f.reset();
  shell.reset();
}

}  // namespace
