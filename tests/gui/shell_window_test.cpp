// The real window on GTK and WebKitGTK under Xvfb: title, size, user agent,
// menu accelerators, zoom, the link script and window geometry.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "lib/facilites.hpp"
#include "lib/menu.hpp"
#include "lib/shell_gtk.hpp"
#include "platform/window_state_file.hpp"
#include "gui_support/main_loop.hpp"
#include "support/temp_dir.hpp"

namespace {

using pm_test::attendre;
using pm_test::clic;
using pm_test::evaluer;
using pm_test::pomper;

// The page served for mail-v2.html: one link that covers the whole view.
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>page de test</title>
<style>html,body{margin:0;height:100%} a{position:fixed;inset:0;display:block;background:#dfe8f5;font:32px sans-serif}</style>
</head><body><a id="lien" href="mailto:anne@mail.localhost?subject=Bonjour">écrire à Anne</a></body></html>)";

class ShellWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    registre_ = std::make_shared<platform::FacilityRegistry>();
    app::FacilitesFournies f;
    chemin_geometrie_ = dir_.path() + "/ch.pellmora.mail/.window-state.json";
    f.geometrie = std::make_shared<platform::WindowStateFile>(chemin_geometrie_);
    app::enregistrer_facilites(*registre_, f);

    app::OptionsShell o;
    o.facilites = registre_;
    o.resolveur = [this](std::string_view url) {
      requetes_.emplace_back(url);
      app::ReponsePage r;
      if (url == "pellmora-app://localhost/mail-v2.html") {
        r.statut = 200;
        r.type = "text/html";
        r.corps.assign(kPage, kPage + std::strlen(kPage));
      } else if (url == "pellmora-app://localhost/autre.html") {
        static const std::string autre = "<!doctype html><title>autre</title><p>autre page</p>";
        r.statut = 200;
        r.type = "text/html";
        r.corps.assign(autre.begin(), autre.end());
      }
      return r;
    };
    o.nouvelle_fenetre_demandee = [this](const std::string& libelle, const std::string& url) {
      demandes_.push_back(libelle + " " + url);
    };
    auto s = app::ShellGtk::creer(std::move(o));
    ASSERT_TRUE(s) << s.error();
    shell_ = std::move(*s);
    shell_->demarrer_sans_boucle();
    principale_ = shell_->fenetre("main");
    ASSERT_TRUE(principale_);
    ASSERT_TRUE(charge(principale_->vue()));
  }

  // Whether the view shows the loaded start page.
  static bool charge(WebKitWebView* v) {
    return attendre([&] {
      return !webkit_web_view_is_loading(v) &&
             evaluer(v, "location.href + ' ' + document.readyState") ==
                 "pellmora-app://localhost/mail-v2.html complete";
    });
  }

  // A key press and release delivered to the window as the display server
  // would deliver them: through GTK's event handling, accelerators first.
  static void touche(GtkWindow* w, guint keyval, GdkModifierType mods) {
    GdkDisplay* d = gdk_display_get_default();
    GdkKeymapKey* cles = nullptr;
    gint n = 0;
    ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(d), keyval, &cles, &n));
    for (GdkEventType t : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
      GdkEvent* ev = gdk_event_new(t);
      ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(w))));
      ev->key.send_event = TRUE;
      ev->key.time = GDK_CURRENT_TIME;
      ev->key.keyval = keyval;
      ev->key.state = mods;
      ev->key.hardware_keycode = static_cast<guint16>(cles[0].keycode);
      ev->key.group = static_cast<guint8>(cles[0].group);
      gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(d)));
      gtk_main_do_event(ev);
      gdk_event_free(ev);
    }
    g_free(cles);
  }

  void TearDown() override {
    principale_.reset();
    shell_.reset();
  }

  pm_test::TempDir dir_;
  std::string chemin_geometrie_;
  std::shared_ptr<platform::FacilityRegistry> registre_;
  std::unique_ptr<app::ShellGtk> shell_;
  std::shared_ptr<app::FenetreGtk> principale_;
  std::vector<std::string> requetes_;
  std::vector<std::string> demandes_;
};

TEST_F(ShellWindow, TitleSizeUserAgentAndScreenshot) {
  GtkWindow* w = principale_->fenetre();
  EXPECT_STREQ(gtk_window_get_title(w), "Pellmora Mail");
  ASSERT_TRUE(attendre([&] { return gtk_widget_get_mapped(GTK_WIDGET(w)); }));
  // The page gets 1280 x 820; the menu bar inside the window comes on top.
  auto page = [&] {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(principale_->vue()), &a);
    return std::pair<int, int>(a.width, a.height);
  };
  ASSERT_TRUE(attendre([&] { return page().first > 1; }));
  EXPECT_EQ(page(), (std::pair<int, int>(1280, 820)));
  int lw = 0, lh = 0;
  gtk_window_get_size(w, &lw, &lh);
  EXPECT_EQ(lw, 1280);
  EXPECT_GT(lh, 820);
  const int hauteur_fenetre = lh;

  EXPECT_STREQ(webkit_web_view_get_uri(principale_->vue()), "pellmora-app://localhost/mail-v2.html");
  EXPECT_EQ(evaluer(principale_->vue(), "document.title"), "page de test");
  std::string ua = evaluer(principale_->vue(), "navigator.userAgent");
  const std::string fin = " PellmoraDesktop/2.0.1 (mail)";
  ASSERT_GE(ua.size(), fin.size());
  EXPECT_EQ(ua.substr(ua.size() - fin.size()), fin) << ua;
  EXPECT_EQ(ua, app::agent_utilisateur(app::profil_mail()));
  // The local origin is a secure context.
  EXPECT_EQ(evaluer(principale_->vue(), "String(window.isSecureContext)"), "true");

  // The page cannot be made smaller than 960 x 640.
  gtk_window_resize(w, 500, 300);
  pomper(300);
  EXPECT_EQ(page(), (std::pair<int, int>(960, 640)));
  gtk_window_resize(w, 1280, hauteur_fenetre);
  ASSERT_TRUE(attendre([&] { return page() == std::pair<int, int>(1280, 820); }));

  // Screenshot of the window as a test artefact: the window with its menu bar,
  // and the page as the web view rendered it, drawn over the view's place.
  std::string dossier = std::string(PM_BINARY_DIR) + "/test-artefacts";
  std::filesystem::create_directories(dossier);
  std::string png = dossier + "/shell-main-window.png";
  std::filesystem::remove(png);
  cairo_surface_t* capture = pm_test::capturer(principale_->vue());
  ASSERT_NE(capture, nullptr);
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  int largeur = gdk_window_get_width(gw), hauteur = gdk_window_get_height(gw);
  GdkPixbuf* fond = gdk_pixbuf_get_from_window(gw, 0, 0, largeur, hauteur);
  ASSERT_NE(fond, nullptr);
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, largeur, hauteur);
  cairo_t* cr = cairo_create(image);
  gdk_cairo_set_source_pixbuf(cr, fond, 0, 0);
  cairo_paint(cr);
  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET(principale_->vue()), &a);
  cairo_set_source_surface(cr, capture, a.x, a.y);
  cairo_paint(cr);
  cairo_destroy(cr);
  EXPECT_EQ(cairo_surface_write_to_png(image, png.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(image);
  cairo_surface_destroy(capture);
  g_object_unref(fond);
  EXPECT_GT(std::filesystem::file_size(png), 1000u);
}

// Accelerated compositing held a GL context, tiles and layer buffers in the
// web process that grew with every message opened and slowed every frame on a
// software GL; the window's view paints without it.
TEST_F(ShellWindow, TheViewPaintsWithoutAcceleratedCompositing) {
  WebKitSettings* s = webkit_web_view_get_settings(principale_->vue());
  EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(s), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

// What the web process painted reaches the window on the display (read back
// from the display server, not from the view's own snapshot): the page's link
// covers the view with its background.
TEST_F(ShellWindow, TheWindowShowsWhatTheWebProcessPainted) {
  GtkWindow* w = principale_->fenetre();
  GtkWidget* vue = GTK_WIDGET(principale_->vue());
  gtk_widget_show_all(GTK_WIDGET(w));
  gtk_window_present(w);
  auto pixel = [&] {
    GtkAllocation a;
    gtk_widget_get_allocation(vue, &a);
    GdkPixbuf* p = gdk_pixbuf_get_from_window(gtk_widget_get_window(GTK_WIDGET(w)), a.x + a.width / 2,
                                              a.y + a.height / 2, 1, 1);
    if (!p) return std::string("none");
    const guchar* o = gdk_pixbuf_read_pixels(p);
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%02x%02x%02x", o[0], o[1], o[2]);
    g_object_unref(p);
    return std::string(hex);
  };
  EXPECT_TRUE(attendre([&] { return pixel() == "#dfe8f5"; })) << pixel();
}

// The environments of this process's web processes (its children named so).
std::vector<std::vector<std::string>> environnements_web() {
  std::vector<std::vector<std::string>> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream status(e.path() / "status");
    std::string ligne, nom;
    long parent = -1;
    while (std::getline(status, ligne)) {
      if (ligne.rfind("Name:", 0) == 0) std::istringstream(ligne.substr(5)) >> nom;
      if (ligne.rfind("PPid:", 0) == 0) parent = std::stol(ligne.substr(5));
    }
    if (parent != getpid() || nom.rfind("WebKitWebProces", 0) != 0) continue;
    std::ifstream env(e.path() / "environ", std::ios::binary);
    std::vector<std::string> vars;
    for (std::string v; std::getline(env, v, '\0');) vars.push_back(v);
    out.push_back(vars);
  }
  return out;
}

// The web process runs its scripts without the optimising compilers, whose
// code and working memory grew it with every message opened at first.
TEST_F(ShellWindow, TheWebProcessStartsWithoutTheOptimisingScriptCompilers) {
  const auto envs = environnements_web();
  ASSERT_FALSE(envs.empty());
  for (const auto& vars : envs)
    EXPECT_NE(std::find(vars.begin(), vars.end(), "JSC_useDFGJIT=false"), vars.end());
}

// The web process's script collector sweeps its whole heap from a 4 MB floor
// instead of 32 MB, so the garbage of the lists drawn and dropped (and the
// element trees behind it) does not pile up to the larger floor first.
TEST_F(ShellWindow, TheWebProcessSweepsItsScriptHeapFromASmallFloor) {
  const auto envs = environnements_web();
  ASSERT_FALSE(envs.empty());
  for (const auto& vars : envs)
    EXPECT_NE(std::find(vars.begin(), vars.end(), "JSC_largeHeapSize=4194304"), vars.end());
}

// Every collection of the web process's script collector sweeps the whole
// heap, so the garbage of a list drawn and dropped a second later is not kept
// among the old objects until a whole sweep.
TEST_F(ShellWindow, TheWebProcessSweepsItsWholeScriptHeapAtEachCollection) {
  const auto envs = environnements_web();
  ASSERT_FALSE(envs.empty());
  for (const auto& vars : envs)
    EXPECT_NE(std::find(vars.begin(), vars.end(), "JSC_useGenerationalGC=false"), vars.end());
}

// A value the user put in the environment is kept, for each variable the
// shell sets.
TEST(EnvironnementWeb, KeepsAValueAlreadySet) {
  struct Variable {
    const char* nom;
    const char* defaut;
  };
  for (const Variable& var : {Variable{"JSC_useDFGJIT", "false"}, Variable{"JSC_largeHeapSize", "4194304"},
                              Variable{"JSC_useGenerationalGC", "false"}}) {
    const char* avant = std::getenv(var.nom);
    const std::string sauve = avant ? avant : "";
    struct Cas {
      const char* donne;  // nullptr: not set
      const char* attendu;
    };
    for (const Cas& c : {Cas{nullptr, var.defaut}, Cas{"true", "true"}, Cas{"", ""}}) {
      if (c.donne) setenv(var.nom, c.donne, 1); else unsetenv(var.nom);
      app::preparer_environnement_web();
      const char* v = std::getenv(var.nom);
      ASSERT_NE(v, nullptr) << var.nom << " " << (c.donne ? c.donne : "(not set)");
      EXPECT_STREQ(v, c.attendu) << var.nom << " " << (c.donne ? c.donne : "(not set)");
    }
    if (avant) setenv(var.nom, sauve.c_str(), 1); else unsetenv(var.nom);
  }
}

TEST_F(ShellWindow, OnlyTheHostLocalhostOfTheLocalSchemeIsServed) {
  evaluer(principale_->vue(),
          "window.__r = 'attente'; fetch('pellmora-app://autre/mail-v2.html')"
          ".then(r => { window.__r = 'servi ' + r.status; }, () => { window.__r = 'refuse'; }); 0");
  ASSERT_TRUE(attendre([&] { return evaluer(principale_->vue(), "window.__r") != "attente"; }));
  EXPECT_EQ(evaluer(principale_->vue(), "window.__r"), "refuse");
  evaluer(principale_->vue(),
          "window.__r = 'attente'; fetch('pellmora-app://localhost/absent.js')"
          ".then(r => { window.__r = 'servi ' + r.status; }, () => { window.__r = 'refuse'; }); 0");
  ASSERT_TRUE(attendre([&] { return evaluer(principale_->vue(), "window.__r") != "attente"; }));
  EXPECT_EQ(evaluer(principale_->vue(), "window.__r"), "servi 404");
  for (const auto& q : requetes_) EXPECT_EQ(q.rfind("pellmora-app://localhost/", 0), 0u) << q;
}

TEST_F(ShellWindow, CtrlNOpensASecondWindow) {
  touche(principale_->fenetre(), GDK_KEY_n, GDK_CONTROL_MASK);
  ASSERT_TRUE(attendre([&] { return shell_->fenetres_gtk().size() == 2; }));
  auto seconde = shell_->fenetre("fenetre-2");
  ASSERT_TRUE(seconde);
  EXPECT_STREQ(gtk_window_get_title(seconde->fenetre()), "Pellmora Mail");
  ASSERT_TRUE(charge(seconde->vue()));
  EXPECT_STREQ(webkit_web_view_get_uri(seconde->vue()), "pellmora-app://localhost/mail-v2.html");
  // The menu item does the same: the next window is numbered 3.
  shell_->menu("fenetre_nouvelle");
  ASSERT_TRUE(attendre([&] { return shell_->fenetre("fenetre-3") != nullptr; }));
}

TEST_F(ShellWindow, ZoomKeysChangeTheZoomOfTheActiveWindow) {
  WebKitWebView* v = principale_->vue();
  GtkWindow* w = principale_->fenetre();
  EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(v), 1.0);
  touche(w, GDK_KEY_equal, GDK_CONTROL_MASK);
  ASSERT_TRUE(attendre([&] { return webkit_web_view_get_zoom_level(v) > 1.05; }));
  EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(v), 1.1);
  touche(w, GDK_KEY_minus, GDK_CONTROL_MASK);
  touche(w, GDK_KEY_minus, GDK_CONTROL_MASK);
  ASSERT_TRUE(attendre([&] { return webkit_web_view_get_zoom_level(v) < 0.95; }));
  EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(v), 0.9);
  touche(w, GDK_KEY_0, GDK_CONTROL_MASK);
  ASSERT_TRUE(attendre([&] { return webkit_web_view_get_zoom_level(v) == 1.0; }));
  EXPECT_EQ(shell_->gestionnaire_menu().niveaux().lock()->at("main"), 100u);
}

TEST_F(ShellWindow, LinkScriptHandsAMailtoClickToTheNewWindowHandler) {
  clic(GTK_WIDGET(principale_->vue()));
  ASSERT_TRUE(attendre([&] { return !demandes_.empty(); }));
  EXPECT_EQ(demandes_[0], "main mailto:anne@mail.localhost?subject=Bonjour");
  pomper(300);
  // The window stays where it is and no window was opened.
  EXPECT_STREQ(webkit_web_view_get_uri(principale_->vue()), "pellmora-app://localhost/mail-v2.html");
  EXPECT_EQ(shell_->fenetres_gtk().size(), 1u);
}

TEST_F(ShellWindow, NavigationItemsActOnTheActiveWindow) {
  WebKitWebView* v = principale_->vue();
  auto adresse = [&] { return std::string(webkit_web_view_get_uri(v) ? webkit_web_view_get_uri(v) : ""); };
  auto titre = [&] { return evaluer(v, "document.readyState === 'complete' ? document.title : ''"); };
  principale_->naviguer("pellmora-app://localhost/autre.html");
  ASSERT_TRUE(attendre([&] { return titre() == "autre"; }));
  shell_->menu("nav_precedent");
  ASSERT_TRUE(attendre([&] { return titre() == "page de test"; }));
  shell_->menu("nav_suivant");
  ASSERT_TRUE(attendre([&] { return titre() == "autre"; }));
  shell_->menu("nav_accueil");
  ASSERT_TRUE(attendre([&] { return titre() == "page de test"; }));
  EXPECT_EQ(adresse(), "pellmora-app://localhost/mail-v2.html");
  evaluer(v, "window.__marque = 1; 0");
  shell_->menu("nav_recharger");
  ASSERT_TRUE(attendre([&] { return evaluer(v, "String(window.__marque)") == "undefined" && titre() == "page de test"; }));
  // "Fermer la fenêtre" closes the active window.
  g_action_group_activate_action(G_ACTION_GROUP(shell_->application()), "systeme",
                                 g_variant_new_string("fermer_fenetre"));
  ASSERT_TRUE(attendre([&] { return shell_->fenetres_gtk().empty(); }));
  // With no window, the navigation and zoom items do nothing.
  shell_->menu("zoom_plus");
  shell_->menu("nav_recharger");
  EXPECT_TRUE(shell_->gestionnaire_menu().niveaux().lock()->empty());
}

// A detailed action name in GIO's canonical form ("app.menu('x')" and
// "app.menu::x" are the same action).
std::string nom_action(const char* detaille) {
  if (!detaille) return "";
  gchar* nom = nullptr;
  GVariant* cible = nullptr;
  if (!g_action_parse_detailed_name(detaille, &nom, &cible, nullptr)) return detaille;
  gchar* t = g_action_print_detailed_name(nom, cible);
  std::string r = t;
  g_free(t);
  g_free(nom);
  if (cible) g_variant_unref(cible);
  return r;
}

TEST_F(ShellWindow, MenuBarAsInstalled) {
  GMenuModel* barre = gtk_application_get_menubar(shell_->application());
  ASSERT_NE(barre, nullptr);
  std::vector<std::string> titres;
  for (int i = 0; i < g_menu_model_get_n_items(barre); ++i) {
    gchar* t = nullptr;
    g_menu_model_get_item_attribute(barre, i, G_MENU_ATTRIBUTE_LABEL, "s", &t);
    titres.emplace_back(t ? t : "");
    g_free(t);
  }
  EXPECT_EQ(titres, (std::vector<std::string>{"Pellmora Mail", "Fichier", "Édition", "Affichage", "Fenêtre"}));
  GActionGroup* g = G_ACTION_GROUP(shell_->application());
  EXPECT_TRUE(g_action_group_get_action_enabled(g, "menu"));
  EXPECT_TRUE(g_action_group_get_action_enabled(g, "systeme"));

  // Every key of the installed menu and the action it runs.
  const std::pair<const char*, const char*> touches[] = {
      {"<Primary>q", "app.systeme::quitter"},       {"<Primary>w", "app.systeme::fermer_fenetre"},
      {"<Primary>m", "app.systeme::placer_dans_le_dock"},
      {"<Primary>z", "app.systeme::annuler"},       {"<Primary><Shift>z", "app.systeme::retablir"},
      {"<Primary>x", "app.systeme::couper"},        {"<Primary>c", "app.systeme::copier"},
      {"<Primary>v", "app.systeme::coller"},        {"<Primary>a", "app.systeme::tout_selectionner"},
      {"<Primary>n", "app.menu::fenetre_nouvelle"}, {"<Primary><Shift>h", "app.menu::nav_accueil"},
      {"<Primary>p", "app.menu::nav_imprimer"},     {"<Primary>bracketleft", "app.menu::nav_precedent"},
      {"<Primary>bracketright", "app.menu::nav_suivant"}, {"<Primary>r", "app.menu::nav_recharger"},
      {"<Primary>equal", "app.menu::zoom_plus"},    {"<Primary>plus", "app.menu::zoom_plus"},
      {"<Primary>KP_Add", "app.menu::zoom_plus"},   {"<Primary>minus", "app.menu::zoom_moins"},
      {"<Primary>KP_Subtract", "app.menu::zoom_moins"}, {"<Primary>0", "app.menu::zoom_normal"},
  };
  for (const auto& [accel, action] : touches) {
    gchar** actions = gtk_application_get_actions_for_accel(shell_->application(), accel);
    ASSERT_NE(actions, nullptr) << accel;
    EXPECT_EQ(nom_action(actions[0]), nom_action(action)) << accel;
    if (actions[0]) {
      EXPECT_EQ(actions[1], nullptr) << accel;
    }
    g_strfreev(actions);
  }

  // Services and "hide others" mean nothing here: they are not in the menu.
  GMenuModel* application = g_menu_model_get_item_link(barre, 0, G_MENU_LINK_SUBMENU);
  std::vector<std::string> libelles;
  for (int i = 0; i < g_menu_model_get_n_items(application); ++i) {
    GMenuModel* section = g_menu_model_get_item_link(application, i, G_MENU_LINK_SECTION);
    for (int j = 0; section && j < g_menu_model_get_n_items(section); ++j) {
      gchar* t = nullptr;
      g_menu_model_get_item_attribute(section, j, G_MENU_ATTRIBUTE_LABEL, "s", &t);
      libelles.emplace_back(t ? t : "");
      g_free(t);
    }
    if (section) g_object_unref(section);
  }
  g_object_unref(application);
  EXPECT_EQ(libelles, (std::vector<std::string>{"À propos de Pellmora Mail", "Masquer Pellmora Mail",
                                                "Tout afficher", "Quitter Pellmora Mail"}));
}

TEST_F(ShellWindow, EditingKeysActOnTheFocusedWebView) {
  WebKitWebView* v = principale_->vue();
  GtkWindow* w = principale_->fenetre();
  evaluer(v, "const c = document.createElement('input'); c.id = 'champ'; c.value = 'bonjour';"
             "document.body.prepend(c); c.focus(); 'ok'");
  auto valeur = [&] { return evaluer(v, "document.getElementById('champ').value"); };
  auto selection = [&] {
    return evaluer(v, "(() => { const c = document.getElementById('champ');"
                      " return c.selectionStart + '-' + c.selectionEnd; })()");
  };
  gtk_widget_grab_focus(GTK_WIDGET(v));
  touche(w, GDK_KEY_a, GDK_CONTROL_MASK);
  ASSERT_TRUE(attendre([&] { return selection() == "0-7"; })) << selection();
  touche(w, GDK_KEY_x, GDK_CONTROL_MASK);
  ASSERT_TRUE(attendre([&] { return valeur().empty(); })) << valeur();
  touche(w, GDK_KEY_v, GDK_CONTROL_MASK);
  ASSERT_TRUE(attendre([&] { return valeur() == "bonjour"; })) << valeur();
  touche(w, GDK_KEY_v, GDK_CONTROL_MASK);
  ASSERT_TRUE(attendre([&] { return valeur() == "bonjourbonjour"; })) << valeur();
  touche(w, GDK_KEY_z, GDK_CONTROL_MASK);
  ASSERT_TRUE(attendre([&] { return valeur() == "bonjour"; })) << valeur();
  touche(w, GDK_KEY_z, static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
  ASSERT_TRUE(attendre([&] { return valeur() == "bonjourbonjour"; })) << valeur();
  touche(w, GDK_KEY_a, GDK_CONTROL_MASK);
  touche(w, GDK_KEY_c, GDK_CONTROL_MASK);
  evaluer(v, "document.getElementById('champ').value = ''; 'ok'");
  touche(w, GDK_KEY_v, GDK_CONTROL_MASK);
  ASSERT_TRUE(attendre([&] { return valeur() == "bonjourbonjour"; })) << valeur();

  // The keypad zooms too.
  touche(w, GDK_KEY_KP_Add, GDK_CONTROL_MASK);
  ASSERT_TRUE(attendre([&] { return webkit_web_view_get_zoom_level(v) > 1.05; }));
  touche(w, GDK_KEY_KP_Subtract, GDK_CONTROL_MASK);
  ASSERT_TRUE(attendre([&] { return webkit_web_view_get_zoom_level(v) < 1.05; }));

  // Ctrl+W closes the focused window.
  touche(w, GDK_KEY_w, GDK_CONTROL_MASK);
  ASSERT_TRUE(attendre([&] { return shell_->fenetres_gtk().empty(); }));
}

TEST_F(ShellWindow, GeometryIsSavedPerLabelAndRestored) {
  GtkWindow* w = principale_->fenetre();
  ASSERT_TRUE(attendre([&] { return gtk_widget_get_mapped(GTK_WIDGET(w)); }));
  gtk_window_resize(w, 1100, 700);
  gtk_window_move(w, 40, 30);
  ASSERT_TRUE(attendre([&] {
    int lw = 0, lh = 0;
    gtk_window_get_size(w, &lw, &lh);
    return lw == 1100 && lh == 700;
  }));
  pomper(200);
  gtk_window_close(w);
  ASSERT_TRUE(attendre([&] { return shell_->fenetre("main") == nullptr; }));

  platform::WindowStateFile relu(chemin_geometrie_);
  auto g = relu.load("main");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 1100);
  EXPECT_EQ(g->height, 700);
  EXPECT_FALSE(g->maximized);
  EXPECT_FALSE(relu.load("fenetre-2"));

  auto r = shell_->creer_fenetre("main");
  ASSERT_TRUE(r) << r.error();
  GtkWindow* w2 = (*r)->fenetre();
  ASSERT_TRUE(attendre([&] { return gtk_widget_get_mapped(GTK_WIDGET(w2)); }));
  int lw = 0, lh = 0;
  gtk_window_get_size(w2, &lw, &lh);
  EXPECT_EQ(lw, 1100);
  EXPECT_EQ(lh, 700);
  // A label that a window bears already is refused.
  EXPECT_FALSE(shell_->creer_fenetre("main"));
}

}  // namespace
