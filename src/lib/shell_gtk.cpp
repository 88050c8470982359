#include "lib/shell_gtk.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "lib/demarrage.hpp"
#include "lib/fil_principal.hpp"
#include "lib/menu.hpp"
#include "lib/tray_appindicator.hpp"
#include "mail_v2/commands/ipc.hpp"
#include "platform/app_handle.hpp"
#include "platform/launcher_badge.hpp"
#include "util/task_failure.hpp"

namespace app {

namespace {

// A window of the list as its GTK signals see it: the list goes first when the
// window receives the focus, and lets the window go when it is destroyed.
struct PlaceDansListe {
  ListeFenetres* liste;
  FenetreGtk* fenetre;
};

gboolean sur_focus(GtkWidget*, GdkEventFocus*, gpointer d) {
  auto* p = static_cast<PlaceDansListe*>(d);
  if (p->fenetre) p->liste->mettre_en_tete(*p->fenetre);
  return FALSE;
}

void sur_destruction(GtkWidget*, gpointer d) {
  auto* p = static_cast<PlaceDansListe*>(d);
  FenetreGtk* f = std::exchange(p->fenetre, nullptr);
  if (!f) return;
  f->oublier();
  p->liste->retirer(*f);  // may be the window's last owner: `f` is not used after
}

// The application handle the engine and the commands see.
class PoigneeShell final : public platform::AppHandle {
 public:
  using Emetteur = std::function<util::Result<void, std::string>(const std::string&, const std::string&)>;

  explicit PoigneeShell(ShellGtk* shell) : shell_(shell) {}

  util::Result<void, std::string> emit(const std::string& event, const std::string& payload) override {
    Emetteur e;
    {
      std::lock_guard<std::mutex> lk(mu_);
      e = emetteur_;
    }
    if (!e) return util::err(std::string("Aucune page ne peut recevoir l'evenement " + event + "."));
    return e(event, payload);
  }

  void focus_main_window() override {
    ShellGtk* s = shell_;
    sur_principal([s] {
      auto f = s->fenetre(std::string(LIBELLE_PRINCIPAL));
      if (!f || !f->fenetre()) return;
      gtk_widget_show(GTK_WIDGET(f->fenetre()));
      mettre_au_premier_plan(f->fenetre());
    });
  }

  // The launcher badge goes out while the window "main" exists; the work is
  // posted to the main thread without waiting (a failure is dropped anyway).
  void set_badge(std::int64_t unread) override {
    ShellGtk* s = shell_;
    poster_sur_principal([s, unread] {
      if (!s->fenetre(std::string(LIBELLE_PRINCIPAL))) return;
      (void)platform::send_launcher_badge(platform::launcher_app_uri(std::string(s->profil().identifiant) + ".desktop"), unread);
    });
  }

  void notify(const std::string& title, const std::string& body) override {
    if (auto n = shell_->facilites().get<platform::Notifications>()) n->notify(title, body);
  }

  platform::TrayBackend* tray() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (!tray_) {
      // The icon file goes to a private folder of the user's runtime directory.
      const char* runtime = g_get_user_runtime_dir();
      std::string dossier = std::string(runtime != nullptr ? runtime : "") + "/";
      dossier += shell_->profil().identifiant;
      tray_ = std::make_unique<TrayAppIndicator>(dossier + "/tray");
    }
    return tray_.get();
  }

  void definir(Emetteur e) {
    std::lock_guard<std::mutex> lk(mu_);
    emetteur_ = std::move(e);
  }

 private:
  ShellGtk* shell_;
  std::mutex mu_;
  Emetteur emetteur_;
  std::unique_ptr<TrayAppIndicator> tray_;
};

}  // namespace

struct ShellGtk::Interne {
  WebKitWebContext* contexte = nullptr;
  std::shared_ptr<PoigneeShell> poignee;
  std::shared_ptr<platform::WindowStateStore> geometrie;
};

void mettre_au_premier_plan(GtkWindow* w) {
  gtk_window_deiconify(w);
  guint32 instant = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  if (gw && GDK_IS_X11_WINDOW(gw)) instant = gdk_x11_get_server_time(gw);
#endif
  gtk_window_present_with_time(w, instant);
}

// ---------------------------------------------------------------------------
// FenetreGtk

bool FenetreGtk::a_le_focus() const {
  if (!fenetre_) return false;
  return gtk_window_is_active(fenetre_) || gtk_window_has_toplevel_focus(fenetre_);
}

void FenetreGtk::executer_script(const std::string& script) {
  if (!vue_) return;
  webkit_web_view_evaluate_javascript(vue_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void FenetreGtk::recharger() {
  if (vue_) webkit_web_view_reload(vue_);
}

void FenetreGtk::imprimer() {
  if (!vue_ || !fenetre_) return;
  WebKitPrintOperation* op = webkit_print_operation_new(vue_);
  webkit_print_operation_run_dialog(op, fenetre_);
  g_object_unref(op);
}

void FenetreGtk::naviguer(const std::string& url) {
  if (vue_) webkit_web_view_load_uri(vue_, url.c_str());
}

void FenetreGtk::regler_facteur_zoom(double facteur) {
  if (vue_) webkit_web_view_set_zoom_level(vue_, facteur);
}

// ---------------------------------------------------------------------------
// Geometry of a window, followed while it lives and saved when it closes.

namespace {

struct SuiviGeometrie {
  std::shared_ptr<platform::WindowStateStore> store;
  std::string libelle;
  platform::WindowGeometry g;
  bool connue = false;
};

gboolean sur_configure(GtkWidget* w, GdkEventConfigure*, gpointer d) {
  auto* s = static_cast<SuiviGeometrie*>(d);
  if (s->g.maximized) return FALSE;  // keep the size to restore after un-maximising
  int lw = 0, lh = 0, x = 0, y = 0;
  gtk_window_get_size(GTK_WINDOW(w), &lw, &lh);
  gtk_window_get_position(GTK_WINDOW(w), &x, &y);
  s->g.width = lw;
  s->g.height = lh;
  s->g.x = x;
  s->g.y = y;
  s->connue = true;
  return FALSE;
}

gboolean sur_etat(GtkWidget*, GdkEventWindowState* ev, gpointer d) {
  auto* s = static_cast<SuiviGeometrie*>(d);
  s->g.maximized = (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

void enregistrer_geometrie(SuiviGeometrie* s) {
  if (s->store && s->connue) s->store->save(s->libelle, s->g);
}

gboolean sur_fermeture(GtkWidget*, GdkEvent*, gpointer d) {
  enregistrer_geometrie(static_cast<SuiviGeometrie*>(d));
  return FALSE;  // the window closes
}

// ---------------------------------------------------------------------------
// Web view handlers.

struct DonneesVue {
  ShellGtk* shell;
  std::string libelle;
};

void demande_nouvelle_fenetre(DonneesVue* d, WebKitNavigationAction* action, const OptionsShell& o) {
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  if (o.nouvelle_fenetre_demandee) o.nouvelle_fenetre_demandee(d->libelle, uri ? uri : "");
}

}  // namespace

// ---------------------------------------------------------------------------
// ShellGtk

namespace {

void servir_page(WebKitURISchemeRequest* requete, gpointer d) {
  auto* options = static_cast<const OptionsShell*>(d);
  const char* uri = webkit_uri_scheme_request_get_uri(requete);
  GUri* u = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  bool hote_local = u && g_uri_get_host(u) && std::string_view(g_uri_get_host(u)) == HOTE_LOCAL;
  if (u) g_uri_unref(u);
  if (!hote_local) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(requete, e);
    g_error_free(e);
    return;
  }
  ReponsePage r;
  if (options->resolveur) r = options->resolveur(uri);
  GBytes* octets = g_bytes_new(r.corps.data(), r.corps.size());
  GInputStream* flux = g_memory_input_stream_new_from_bytes(octets);
  WebKitURISchemeResponse* rep = webkit_uri_scheme_response_new(flux, static_cast<gint64>(r.corps.size()));
  webkit_uri_scheme_response_set_status(rep, static_cast<guint>(r.statut), nullptr);
  if (!r.type.empty()) webkit_uri_scheme_response_set_content_type(rep, r.type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [nom, valeur] : r.entetes) soup_message_headers_append(h, nom.c_str(), valeur.c_str());
  webkit_uri_scheme_response_set_http_headers(rep, h);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(requete, rep);
  g_object_unref(rep);
  g_object_unref(flux);
  g_bytes_unref(octets);
}

gboolean sur_decision(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer d) {
  auto* dv = static_cast<DonneesVue*>(d);
  const OptionsShell& o = dv->shell->options();
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    demande_nouvelle_fenetre(dv, webkit_navigation_policy_decision_get_navigation_action(nav), o);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    if (!o.decider_navigation) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = req ? webkit_uri_request_get_uri(req) : "";
    const bool geste = webkit_navigation_action_is_user_gesture(action);
    if (o.decider_navigation(dv->libelle, uri ? uri : "", geste)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  return FALSE;
}

GtkWidget* sur_creation(WebKitWebView*, WebKitNavigationAction* action, gpointer d) {
  auto* dv = static_cast<DonneesVue*>(d);
  demande_nouvelle_fenetre(dv, action, dv->shell->options());
  return nullptr;  // no page ever opens a window of its own
}

void sur_action_menu(GSimpleAction*, GVariant* param, gpointer d) {
  static_cast<ShellGtk*>(d)->menu(g_variant_get_string(param, nullptr));
}

void sur_action_systeme(GSimpleAction*, GVariant* param, gpointer d) {
  auto* shell = static_cast<ShellGtk*>(d);
  std::string_view id = g_variant_get_string(param, nullptr);
  if (id == "quitter") {
    g_application_quit(G_APPLICATION(shell->application()));
    return;
  }
  if (id == "a_propos") {
    GtkWidget* dlg = gtk_about_dialog_new();
    std::string nom(shell->profil().nom);
    gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dlg), nom.c_str());
    auto f = fenetre_active(shell->liste());
    if (auto* fg = dynamic_cast<FenetreGtk*>(f.get()); fg && fg->fenetre())
      gtk_window_set_transient_for(GTK_WINDOW(dlg), fg->fenetre());
    g_signal_connect(dlg, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dlg);
    return;
  }
  if (id == "masquer" || id == "tout_afficher") {
    // Hiding the program minimises all its windows; "show all" brings them back.
    const bool masquer = id == "masquer";
    for (const auto& f : shell->fenetres_gtk()) {
      if (!f->fenetre()) continue;
      if (masquer) {
        gtk_window_iconify(f->fenetre());
      } else {
        gtk_window_deiconify(f->fenetre());
        gtk_window_present(f->fenetre());
      }
    }
    return;
  }
  auto f = fenetre_active(shell->liste());
  auto* fg = dynamic_cast<FenetreGtk*>(f.get());
  if (!fg || !fg->fenetre() || !fg->vue()) return;
  const char* commande = nullptr;
  if (id == "annuler") commande = WEBKIT_EDITING_COMMAND_UNDO;
  else if (id == "retablir") commande = WEBKIT_EDITING_COMMAND_REDO;
  else if (id == "couper") commande = WEBKIT_EDITING_COMMAND_CUT;
  else if (id == "copier") commande = WEBKIT_EDITING_COMMAND_COPY;
  else if (id == "coller") commande = WEBKIT_EDITING_COMMAND_PASTE;
  else if (id == "tout_selectionner") commande = WEBKIT_EDITING_COMMAND_SELECT_ALL;
  if (commande) {
    webkit_web_view_execute_editing_command(fg->vue(), commande);
  } else if (id == "placer_dans_le_dock") {
    gtk_window_iconify(fg->fenetre());
  } else if (id == "fermer_fenetre") {
    gtk_window_close(fg->fenetre());
  }
}

// Builds the GMenu of the menu bar and binds the shell's accelerators.
util::Result<void, std::string> installer_menus(GtkApplication* app, const ProfilApplication& profil) {
  GMenu* barre = g_menu_new();
  for (const SousMenu& sm : barre_menus(profil)) {
    GMenu* menu = g_menu_new();
    GMenu* section = g_menu_new();
    auto fermer_section = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
      g_object_unref(section);
      section = g_menu_new();
    };
    for (const ElementMenu& e : sm.elements) {
      if (e.genre == GenreElement::Separateur) {
        fermer_section();
        continue;
      }
      if (e.genre == GenreElement::Systeme && role_omis(e.role)) continue;
      std::string action = (e.genre == GenreElement::Shell ? "app.menu::" : "app.systeme::") + e.id;
      GMenuItem* item = g_menu_item_new(e.libelle.c_str(), action.c_str());
      g_menu_append_item(section, item);
      g_object_unref(item);
      std::vector<std::string> accels = accelerateurs_linux(e);
      if (!accels.empty()) {
        std::vector<const char*> v;
        for (const auto& a : accels) v.push_back(a.c_str());
        v.push_back(nullptr);
        gtk_application_set_accels_for_action(app, action.c_str(), v.data());
      }
    }
    fermer_section();
    g_object_unref(section);
    g_menu_append_submenu(barre, sm.titre.c_str(), G_MENU_MODEL(menu));
    g_object_unref(menu);
  }
  gtk_application_set_menubar(app, G_MENU_MODEL(barre));
  g_object_unref(barre);
  if (!gtk_application_get_menubar(app)) return util::err(std::string("menu bar not installed"));
  return util::ok_void;
}

// The height of what a window of the application shows above its page (the
// menu bar, unless the desktop shell draws the menus itself), measured on a
// throwaway window: the menu bar of an application window exists only once
// the window is realised, and a realised window no longer takes its default size.
int hauteur_barre_menus(GtkApplication* app) {
  GtkWidget* essai = gtk_application_window_new(app);
  GtkWidget* contenu = gtk_label_new(nullptr);
  gtk_widget_set_size_request(contenu, 1, 1);
  gtk_container_add(GTK_CONTAINER(essai), contenu);
  gtk_widget_show(contenu);
  gtk_widget_realize(essai);
  int fenetre = 0, naturelle = 0, page = 0;
  gtk_widget_get_preferred_height(essai, &fenetre, &naturelle);
  gtk_widget_get_preferred_height(contenu, &page, &naturelle);
  gtk_widget_destroy(essai);
  return std::max(0, fenetre - page);
}

void sur_activation(GApplication*, gpointer d) {
  static_cast<ShellGtk*>(d)->demarrer_sans_boucle();
}

void sur_arret(GApplication* a, gpointer) {
  // Save the geometry of the windows still open when the application quits.
  for (GList* l = gtk_application_get_windows(GTK_APPLICATION(a)); l; l = l->next) {
    if (auto* s = static_cast<SuiviGeometrie*>(g_object_get_data(G_OBJECT(l->data), "pm-geometrie")))
      enregistrer_geometrie(s);
  }
}

}  // namespace

ShellGtk::ShellGtk(OptionsShell options)
    : options_(std::move(options)),
      liste_({[this](const std::string& libelle) { lancer_nouvelle_fenetre(libelle); },
              [this](Fenetre& fenetre, const Espace& espace) { ouvrir_espace(fenetre, espace); }}),
      interne_(std::make_unique<Interne>()) {}

ShellGtk::~ShellGtk() {
  if (app_) {
    GList* l = g_list_copy(gtk_application_get_windows(app_));
    for (GList* i = l; i; i = i->next) gtk_widget_destroy(GTK_WIDGET(i->data));
    g_list_free(l);
    g_object_unref(app_);
  }
  if (interne_->contexte) g_object_unref(interne_->contexte);
}

void preparer_environnement_web() {
  // The script engine of the web process without its optimising compilers
  // (DFG, and FTL above it): the pages' scripts run in its baseline compiler.
  // They are handlers run once per action of the user (a click, a key, an
  // answer of the back end), so the optimising tiers only reached them over the
  // first dozens of opened messages, and the compilers' code and working memory
  // and the code they made stayed in the web process: it starts 3 MiB smaller
  // without them, and opening fifty messages grew it by 7.9 MiB (median of 13
  // runs) instead of 12.4 (9 runs), with clicks, search answers and start-ups
  // no slower. Only the processes launched after this see it; a value already
  // in the environment (the user's) is kept.
  g_setenv("JSC_useDFGJIT", "false", FALSE);
  // The script engine's collector sweeps its whole heap once the heap has
  // doubled since the last full sweep, but never before it reaches a floor,
  // 32 MB by default for a page's heap. The pages' live script data is 2-8 MB,
  // and the garbage it counts toward that floor (answers parsed, rows drawn
  // and dropped, the sanitiser's documents) holds much more native memory
  // than it counts: element trees, text and the documents behind them, freed
  // only when the full sweep drops their wrappers. Over ten walks through
  // every list and search that garbage grew the process by 75 MB, walk after
  // walk; with a 4 MB floor, which leaves the doubling rule to pace the sweeps
  // as for a small heap, it stays where the first walk left it.
  g_setenv("JSC_largeHeapSize", "4194304", FALSE);
  // Every collection of the web process sweeps the whole heap, not only the
  // objects made since the last one. A list's answer, the rows drawn from it
  // and the message open live for a second or so, long enough to outlast a
  // collection of the young objects, which moved them among the old ones; the
  // old ones were swept only once they had grown to three or four times the
  // live data, so the process swung by 15-25 MiB between two whole sweeps,
  // with the native memory held by that garbage. The live data is a few MB, so
  // a whole sweep costs little more than a young one.
  g_setenv("JSC_useGenerationalGC", "false", FALSE);
}

util::Result<std::unique_ptr<ShellGtk>, std::string> ShellGtk::creer(OptionsShell options) {
  // The web processes are launched by the context with the shell's
  // environment. It is changed here, before GTK starts threads of its own that
  // could read it meanwhile.
  preparer_environnement_web();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* d = gdk_get_display_arg_name();
    if (!d) d = std::getenv("DISPLAY");
    return util::err(std::string("cannot open display: ") + (d ? d : ""));
  }
  marquer_fil_principal();
  if (!options.profil) options.profil = &profil_mail();
  if (!options.facilites) options.facilites = std::make_shared<platform::FacilityRegistry>();
  std::unique_ptr<ShellGtk> s(new ShellGtk(std::move(options)));
  s->interne_->geometrie = s->options_.facilites->get<platform::WindowStateStore>();
  s->interne_->poignee = std::make_shared<PoigneeShell>(s.get());
  s->services_ = std::make_shared<mail_v2::commands::Services>(s->interne_->poignee);
  s->services_->set_desktop(s->options_.facilites->get<platform::NativeDialogs>(),
                            s->options_.facilites->get<platform::SystemOpener>());
  s->gestionnaire_ = std::make_unique<GestionnaireMenu>(*s->options_.profil);

  std::string id(s->options_.profil->identifiant);
  s->app_ = gtk_application_new(id.c_str(), G_APPLICATION_NON_UNIQUE);
  if (!s->app_) return util::err(std::string("application not created"));

  GSimpleAction* a_menu = g_simple_action_new("menu", G_VARIANT_TYPE_STRING);
  g_signal_connect(a_menu, "activate", G_CALLBACK(sur_action_menu), s.get());
  g_action_map_add_action(G_ACTION_MAP(s->app_), G_ACTION(a_menu));
  g_object_unref(a_menu);
  GSimpleAction* a_sys = g_simple_action_new("systeme", G_VARIANT_TYPE_STRING);
  g_signal_connect(a_sys, "activate", G_CALLBACK(sur_action_systeme), s.get());
  g_action_map_add_action(G_ACTION_MAP(s->app_), G_ACTION(a_sys));
  g_object_unref(a_sys);

  g_signal_connect(s->app_, "activate", G_CALLBACK(sur_activation), s.get());
  g_signal_connect(s->app_, "shutdown", G_CALLBACK(sur_arret), nullptr);

  const auto& o = s->options_;
  if (o.icone_largeur > 0 && o.icone_hauteur > 0 &&
      o.icone_rgba.size() == static_cast<std::size_t>(o.icone_largeur) * o.icone_hauteur * 4) {
    GdkPixbuf* icone = gdk_pixbuf_new_from_data(o.icone_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, o.icone_largeur,
                                                o.icone_hauteur, o.icone_largeur * 4, nullptr, nullptr);
    gtk_window_set_default_icon(icone);
    g_object_unref(icone);
  }

  // One ephemeral web context for every window: nothing of the pages is kept on disk.
  s->interne_->contexte = webkit_web_context_new_ephemeral();
  std::string schema(SCHEMA_LOCAL);
  webkit_web_context_register_uri_scheme(s->interne_->contexte, schema.c_str(), servir_page, &s->options_, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(s->interne_->contexte);
  webkit_security_manager_register_uri_scheme_as_secure(sm, schema.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, schema.c_str());
  return s;
}

int ShellGtk::executer() {
  char nom[] = "pellmora-mail";
  char* argv[] = {nom, nullptr};
  return g_application_run(G_APPLICATION(app_), 1, argv);
}

void ShellGtk::demarrer_sans_boucle() {
  if (prepare_) return;
  prepare_ = true;
  if (!g_application_get_is_registered(G_APPLICATION(app_))) {
    GError* e = nullptr;
    if (!g_application_register(G_APPLICATION(app_), nullptr, &e)) {
      std::string t = e ? e->message : "registration failed";
      if (e) g_error_free(e);
      std::fprintf(stderr, "Failed to setup app: %s\n", t.c_str());
      std::exit(CODE_SORTIE_DEMARRAGE);
    }
  }
  etape_preparation();
}

void ShellGtk::etape_preparation() {
  const ProfilApplication& profil = *options_.profil;
  auto echec = [](const std::string& texte) {
    std::fprintf(stderr, "Failed to setup app: %s\n", texte.c_str());
    std::fflush(stderr);
    std::exit(CODE_SORTIE_DEMARRAGE);
  };
  // 1. The mail back end, opened on a thread of its own: meanwhile the menu
  // bar is built and the window "main" made hidden, so the web process starts
  // and the page loads while the store opens. The page's calls that need the
  // store wait for it; the window shows only once the back end is ready, and a
  // back end that fails ends the process before any window is open.
  struct Moteur {
    bool fini = false;
    util::Result<void, std::string> resultat = util::ok_void;
  };
  std::shared_ptr<Moteur> moteur;
  if (profil.code == CODE_MAIL && options_.demarrer_moteur) {
    moteur = std::make_shared<Moteur>();
    services_->expect_state();
    try {
      std::thread([this, moteur] {
        util::Result<void, std::string> r = util::err(std::string("start-up of the mail back end interrupted"));
        util::run_logging_failure("demarrage du moteur", [&] { r = options_.demarrer_moteur(*this); });
        poster_sur_principal([moteur, r] {
          moteur->resultat = r;
          moteur->fini = true;
        });
      }).detach();
    } catch (...) {
      std::fputs("failed to spawn thread\n", stderr);
      std::abort();
    }
  }
  // 2. The menu bar.
  if (auto r = installer_menus(app_, profil); !r) {
    while (moteur && !moteur->fini) g_main_context_iteration(nullptr, TRUE);
    echec(r.error());
  }
  // 3. The menu handler and its zoom map were made with the shell.
  // 4. The window "main", hidden until the back end is ready.
  auto principale = creer_fenetre_ici(std::string(LIBELLE_PRINCIPAL), moteur == nullptr);
  while (moteur && !moteur->fini) g_main_context_iteration(nullptr, TRUE);
  if (moteur && !moteur->resultat) {
    services_->state_not_coming();
    echec(moteur->resultat.error());
  }
  if (!principale) {
    signaler_erreur_demarrage(profil, principale.error());
    std::exit(CODE_SORTIE_DEMARRAGE);
  }
  if (moteur && (*principale)->fenetre()) {
    gtk_widget_show_all(GTK_WIDGET((*principale)->fenetre()));
    gtk_window_present((*principale)->fenetre());
  }
  // 5. Deep links and what else needs the window "main".
  if (profil.code == CODE_MAIL && options_.apres_fenetre_principale) options_.apres_fenetre_principale(*this);
}

util::Result<std::shared_ptr<FenetreGtk>, std::string> ShellGtk::creer_fenetre(const std::string& libelle) {
  return sur_principal([this, libelle] { return creer_fenetre_ici(libelle); });
}

util::Result<std::shared_ptr<FenetreGtk>, std::string> ShellGtk::creer_fenetre_ici(const std::string& libelle,
                                                                                   bool montrer) {
  const ProfilApplication& profil = *options_.profil;
  std::string depart;
  if (est_mode_local(profil)) {
    depart = url_entree_locale(profil.entree);
  } else {
    if (!options_.page_depart_distante) return util::err(std::string("remote start page unavailable"));
    depart = options_.page_depart_distante(profil.liens.empty() ? std::string_view{} : profil.liens[0].url);
  }
  if (liste_.libelle_existe(libelle)) return util::err("a window with the label `" + libelle + "` already exists");

  GtkWidget* w = gtk_application_window_new(app_);
  GtkWindow* win = GTK_WINDOW(w);
  std::string titre(profil.nom);
  gtk_window_set_title(win, titre.c_str());

  WebKitSettings* reglages = webkit_settings_new();
  std::string ua = agent_utilisateur(profil);
  webkit_settings_set_user_agent(reglages, ua.c_str());
  // The pages are flat documents (a list, text, a frame without script): no
  // video, canvas or 3-D effect that a GPU would carry. Accelerated compositing
  // keeps a GL context with its tiles and layer buffers in the web process,
  // which with a software GL (no GPU, a virtual display) is slower than
  // painting directly, and which doubled the web process's memory and let it
  // grow with every message opened in the reader. Drawn without it, the
  // process starts at about half the size and stays nearly flat.
  webkit_settings_set_hardware_acceleration_policy(reglages, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  WebKitUserContentManager* contenu = webkit_user_content_manager_new();
  std::string script = script_liens(profil);
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(contenu, us);
  webkit_user_script_unref(us);
  auto* vue = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", interne_->contexte, "settings",
                                           reglages, "user-content-manager", contenu, nullptr));
  g_object_unref(reglages);
  g_object_unref(contenu);

  auto* dv = new DonneesVue{this, libelle};
  g_object_set_data_full(G_OBJECT(vue), "pm-vue", dv, [](gpointer p) { delete static_cast<DonneesVue*>(p); });
  g_signal_connect(vue, "decide-policy", G_CALLBACK(sur_decision), dv);
  g_signal_connect(vue, "create", G_CALLBACK(sur_creation), dv);
  gtk_widget_set_size_request(GTK_WIDGET(vue), LARGEUR_MIN_FENETRE, HAUTEUR_MIN_FENETRE);
  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(vue));
  if (options_.configurer_vue) options_.configurer_vue(vue, libelle);
  // The page starts loading (its web process starting) before the rest of the
  // window is set up: nothing of it is drawn before the window is shown.
  webkit_web_view_load_uri(vue, depart.c_str());
  // The sizes are the page's: the menu bar sits inside the window here, so the
  // window itself is taller by the bar's height.
  const int barre = hauteur_barre_menus(app_);
  gtk_window_set_default_size(win, LARGEUR_FENETRE, HAUTEUR_FENETRE + barre);

  auto fenetre = std::make_shared<FenetreGtk>(libelle, win, vue);
  liste_.ajouter(fenetre);
  auto* place = new PlaceDansListe{&liste_, fenetre.get()};
  g_object_set_data_full(G_OBJECT(w), "pm-liste", place, [](gpointer p) { delete static_cast<PlaceDansListe*>(p); });
  g_signal_connect(w, "focus-in-event", G_CALLBACK(sur_focus), place);
  g_signal_connect(w, "destroy", G_CALLBACK(sur_destruction), place);

  // Saved geometry for this label, applied before the window is shown.
  auto* suivi = new SuiviGeometrie{interne_->geometrie, libelle, {}, false};
  g_object_set_data_full(G_OBJECT(w), "pm-geometrie", suivi,
                         [](gpointer p) { delete static_cast<SuiviGeometrie*>(p); });
  if (interne_->geometrie) {
    if (auto g = interne_->geometrie->load(libelle)) {
      gtk_window_set_default_size(win, std::max(g->width, LARGEUR_MIN_FENETRE),
                                  std::max(g->height, HAUTEUR_MIN_FENETRE + barre));
      if (g->x && g->y) gtk_window_move(win, *g->x, *g->y);
      if (g->maximized) gtk_window_maximize(win);
      suivi->g = *g;
      suivi->connue = true;
    }
  }
  g_signal_connect(w, "configure-event", G_CALLBACK(sur_configure), suivi);
  g_signal_connect(w, "window-state-event", G_CALLBACK(sur_etat), suivi);
  g_signal_connect(w, "delete-event", G_CALLBACK(sur_fermeture), suivi);

  if (montrer) {
    gtk_widget_show_all(w);
    gtk_window_present(win);
  }
  return fenetre;
}

std::shared_ptr<FenetreGtk> ShellGtk::fenetre(const std::string& libelle) {
  // Every window of the list is one the shell made.
  return std::static_pointer_cast<FenetreGtk>(liste_.fenetre(libelle));
}

std::vector<std::shared_ptr<FenetreGtk>> ShellGtk::fenetres_gtk() {
  std::vector<std::shared_ptr<FenetreGtk>> out;
  for (auto& f : liste_.fenetres()) out.push_back(std::static_pointer_cast<FenetreGtk>(f));
  return out;
}

void ShellGtk::lancer_nouvelle_fenetre(const std::string& libelle) {
  try {
    std::thread([this, libelle] {
      util::run_logging_failure("nouvelle fenetre", [&] {
        auto r = creer_fenetre(libelle);
        if (!r) {
          std::string m = message_erreur_demarrage(*options_.profil, r.error());
          std::fprintf(stderr, "%s\n", m.c_str());
          std::fflush(stderr);
        }
      });
    }).detach();
  } catch (...) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

void ShellGtk::ouvrir_espace(Fenetre& fenetre, const Espace& espace) {
  if (options_.page_depart_distante) fenetre.naviguer(options_.page_depart_distante(espace.url));
}

void ShellGtk::menu(std::string_view id) { (*gestionnaire_)(liste_, id); }

void ShellGtk::definir_emetteur(
    std::function<util::Result<void, std::string>(const std::string&, const std::string&)> emetteur) {
  interne_->poignee->definir(std::move(emetteur));
}

}  // namespace app
