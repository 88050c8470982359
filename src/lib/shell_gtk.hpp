// The desktop application on GTK 3 and WebKitGTK: the application object with
// its facilities, the setup step, the menu bar and its handler, and the
// web-view windows. Every GTK/WebKit call runs on the main thread; calls from
// other threads hop there and wait.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/fenetres.hpp"
#include "lib/profil.hpp"
#include "lib/router.hpp"
#include "platform/facilities.hpp"
#include "util/result.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace mail_v2::commands {
class Services;
}

namespace app {

// One answer of the local origin, as the page server gives it.
struct ReponsePage {
  int statut = 404;
  std::string type;  // Content-Type; empty when none
  std::vector<std::pair<std::string, std::string>> entetes;
  std::vector<std::uint8_t> corps;
};

// Answers a request of the local origin (the whole URL).
using ResolveurPages = std::function<ReponsePage(std::string_view url)>;

struct AppContext;

// The pages of the compiled-in context, as the shell serves them.
ResolveurPages resolveur_du_contexte(std::shared_ptr<const AppContext> contexte);

class ShellGtk;

// Un-minimises a window and gives it the keyboard focus. On X11 the request
// carries the display server's current time: a window manager that prevents
// focus stealing would take an older time for a stale request and leave the
// window behind the one that has the focus.
void mettre_au_premier_plan(GtkWindow* fenetre);

struct OptionsShell {
  const ProfilApplication* profil = &profil_mail();
  // Serves the pages of the local origin; without one, every request gets 404.
  ResolveurPages resolveur;
  // The facilities, already registered in their order.
  std::shared_ptr<platform::FacilityRegistry> facilites;
  // The application's only IPC command handler.
  InvokeHandler routeur;
  // Starts the mail back end and registers its state (the setup step's first
  // step, for the mail profile). Not set while the engine cannot be started.
  std::function<util::Result<void, std::string>(ShellGtk&)> demarrer_moteur;
  // Later setup work once the window "main" exists (deep links, ...).
  std::function<void(ShellGtk&)> apres_fenetre_principale;
  // Decides a navigation of a window, of its top-level page or of one of its
  // frames alike: true lets it go on. `geste` tells whether a user action
  // started it (a click on a link). Without one, navigations go on.
  std::function<bool(const std::string& libelle, const std::string& url, bool geste)> decider_navigation;
  // Receives every request of a page to open a window; the window itself is
  // always refused.
  std::function<void(const std::string& libelle, const std::string& url)> nouvelle_fenetre_demandee;
  // Called for each new web view before its page loads (IPC bridge, downloads).
  std::function<void(WebKitWebView* vue, const std::string& libelle)> configurer_vue;
  // The default window icon, RGBA rows without padding (none when empty).
  int icone_largeur = 0;
  int icone_hauteur = 0;
  std::span<const std::uint8_t> icone_rgba;
  // Start page in remote mode, from the first space's address.
  std::function<std::string(std::string_view url_espace)> page_depart_distante;
};

// A window of the shell on GTK.
class FenetreGtk final : public Fenetre, public std::enable_shared_from_this<FenetreGtk> {
 public:
  FenetreGtk(std::string libelle, GtkWindow* fenetre, WebKitWebView* vue)
      : libelle_(std::move(libelle)), fenetre_(fenetre), vue_(vue) {}
  std::string libelle() const override { return libelle_; }
  bool a_le_focus() const override;
  void executer_script(const std::string& script) override;
  void recharger() override;
  void imprimer() override;
  void naviguer(const std::string& url) override;
  void regler_facteur_zoom(double facteur) override;

  // None once the window is destroyed.
  GtkWindow* fenetre() const { return fenetre_; }
  WebKitWebView* vue() const { return vue_; }
  void oublier() { fenetre_ = nullptr, vue_ = nullptr; }

 private:
  std::string libelle_;
  GtkWindow* fenetre_;
  WebKitWebView* vue_;
};

// Sets in this process's environment, for the web processes launched after it,
// what their script engine is to run with, leaving any value already set.
// ShellGtk::creer calls it before it makes the web context.
void preparer_environnement_web();

// The application: its windows are kept in a ListeFenetres, which the menu
// handler works on.
class ShellGtk final {
 public:
  // Opens the display and builds the application object. The error is the
  // toolkit's text (no display, ...).
  static util::Result<std::unique_ptr<ShellGtk>, std::string> creer(OptionsShell options);
  ~ShellGtk();
  ShellGtk(const ShellGtk&) = delete;
  ShellGtk& operator=(const ShellGtk&) = delete;

  // Runs the event loop; the setup step runs when it first reports ready.
  // Answers the loop's exit status.
  int executer();
  // Registers the application and runs the setup step without entering the
  // loop: the caller iterates the main context itself (tests).
  void demarrer_sans_boucle();

  // Creates a window; from any thread (the work is done on the main thread).
  util::Result<std::shared_ptr<FenetreGtk>, std::string> creer_fenetre(const std::string& libelle);
  std::shared_ptr<FenetreGtk> fenetre(const std::string& libelle);
  std::vector<std::shared_ptr<FenetreGtk>> fenetres_gtk();
  // The open windows.
  ListeFenetres& liste() { return liste_; }

  // The menu handler's entry: the chosen item's id.
  void menu(std::string_view id);
  GestionnaireMenu& gestionnaire_menu() { return *gestionnaire_; }

  const ProfilApplication& profil() const { return *options_.profil; }
  const OptionsShell& options() const { return options_; }
  const platform::FacilityRegistry& facilites() const { return *options_.facilites; }
  const InvokeHandler& routeur() const { return options_.routeur; }
  const std::shared_ptr<mail_v2::commands::Services>& services() const { return services_; }
  GtkApplication* application() const { return app_; }
  // Events to the pages, once the page bridge provides delivery.
  void definir_emetteur(std::function<util::Result<void, std::string>(const std::string& event,
                                                                      const std::string& payload)>
                            emetteur);

  struct Interne;

 private:
  explicit ShellGtk(OptionsShell options);
  void etape_preparation();
  // `montrer` false: the window and its page are made and the page starts
  // loading, but the window stays hidden until shown.
  util::Result<std::shared_ptr<FenetreGtk>, std::string> creer_fenetre_ici(const std::string& libelle,
                                                                           bool montrer = true);
  // Starts a thread of its own that creates the window `libelle`; does not wait.
  void lancer_nouvelle_fenetre(const std::string& libelle);
  // Remote spaces open through the remote start page of their address.
  void ouvrir_espace(Fenetre& fenetre, const Espace& espace);

  OptionsShell options_;
  ListeFenetres liste_;
  GtkApplication* app_ = nullptr;
  std::unique_ptr<GestionnaireMenu> gestionnaire_;
  std::shared_ptr<mail_v2::commands::Services> services_;
  std::unique_ptr<Interne> interne_;
  bool prepare_ = false;
};

}  // namespace app
