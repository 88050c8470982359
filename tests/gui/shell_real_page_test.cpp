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
#include "support/temp_dir.hpp"

namespace {

bool attendre(const std::function<bool()>& pred, int secondes = 30) {
  auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(secondes);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > fin) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string evaluer(WebKitWebView* vue, const std::string& js) {
  struct Etat {
    bool fini = false;
    std::string valeur;
  } etat;
  webkit_web_view_evaluate_javascript(
      vue, js.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer d) {
        auto* e = static_cast<Etat*>(d);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (v) {
          gchar* s = jsc_value_to_string(v);
          e->valeur = s ? s : "";
          g_free(s);
          g_object_unref(v);
        } else {
          e->valeur = std::string("ERROR: ") + (err ? err->message : "?");
          if (err) g_error_free(err);
        }
        e->fini = true;
      },
      &etat);
  EXPECT_TRUE(attendre([&] { return etat.fini; }));
  return etat.valeur;
}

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
  o.resolveur = [contexte](std::string_view url) {
    auto r = contexte->resolve(url);
    app::ReponsePage p;
    p.statut = r.status;
    p.type = r.content_type;
    for (auto& h : r.headers)
      if (h.name != "Content-Type") p.entetes.emplace_back(h.name, h.value);
    p.corps = r.body;
    return p;
  };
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
  struct Capture {
    bool fini = false;
    cairo_surface_t* surface = nullptr;
  } cap;
  webkit_web_view_get_snapshot(
      v, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer d) {
        auto* c = static_cast<Capture*>(d);
        c->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        c->fini = true;
      },
      &cap);
  ASSERT_TRUE(attendre([&] { return cap.fini; }));
  ASSERT_NE(cap.surface, nullptr);
  EXPECT_EQ(cairo_surface_write_to_png(cap.surface, (dossier + "/shell-mail-page.png").c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(cap.surface);
  f.reset();
  shell.reset();
}

}  // namespace
