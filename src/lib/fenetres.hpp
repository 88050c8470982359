// Windows as the shell's logic sees them, apart from any toolkit: labels, the
// user agent, the link script, the list of open windows, the active window,
// the zoom steps and the menu handler. The desktop layer implements Fenetre on
// GTK/WebKit and keeps its windows in a ListeFenetres; the tests implement
// Fenetre and HoteShell with fakes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/profil.hpp"
#include "util/poison_mutex.hpp"

namespace app {

// The local origin's scheme and host, from which the embedded pages are served.
inline constexpr std::string_view SCHEMA_LOCAL = "pellmora-app";
inline constexpr std::string_view HOTE_LOCAL = "localhost";

// The address of a page of the embedded assets: "pellmora-app://localhost/" and
// the path ("mail-v2.html" gives "pellmora-app://localhost/mail-v2.html").
std::string url_entree_locale(std::string_view entree);

// A JavaScript string literal between double quotes: quotes, backslashes, '<'
// and control characters escaped.
std::string litteral_js(std::string_view s);

// Window settings fixed for every window.
inline constexpr int LARGEUR_FENETRE = 1280;
inline constexpr int HAUTEUR_FENETRE = 820;
inline constexpr int LARGEUR_MIN_FENETRE = 960;
inline constexpr int HAUTEUR_MIN_FENETRE = 640;
inline constexpr std::string_view LIBELLE_PRINCIPAL = "main";
inline constexpr std::string_view PREFIXE_LIBELLE = "fenetre-";
inline constexpr std::string_view AGENT_BASE =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.0 Safari/605.1.15";

// The base text, a space, "PellmoraDesktop/", the version, " (", the code, ")".
std::string agent_utilisateur(const ProfilApplication& profil);

// The script every page of a window runs before its own: it hands system links
// (mailto:, tel:) and outside https links to the new-window handler.
std::string script_liens(const ProfilApplication& profil);

// One web-view window. Every operation may be called on the main thread only.
class Fenetre {
 public:
  virtual ~Fenetre() = default;
  virtual std::string libelle() const = 0;
  // A query that fails answers false.
  virtual bool a_le_focus() const = 0;
  virtual void executer_script(const std::string& script) = 0;
  virtual void recharger() = 0;
  virtual void imprimer() = 0;
  virtual void naviguer(const std::string& url) = 0;
  virtual void regler_facteur_zoom(double facteur) = 0;
};
using FenetrePtr = std::shared_ptr<Fenetre>;

// The application as the menu handler sees it.
class HoteShell {
 public:
  virtual ~HoteShell() = default;
  // The open windows, in the toolkit's own order.
  virtual std::vector<FenetrePtr> fenetres() = 0;
  virtual bool libelle_existe(const std::string& libelle) = 0;
  // Starts a thread of its own that creates the window `libelle`; does not wait.
  virtual void lancer_nouvelle_fenetre(const std::string& libelle) = 0;
  // Opens a remote space in a window (remote mode only).
  virtual void ouvrir_espace(Fenetre& fenetre, const Espace& espace) = 0;
};

// The open windows, which it owns, and what the menu handler may ask of them.
// The order is the toolkit's: the most recently focused window first, a new
// window before the others. The toolkit layer adds each window it creates,
// brings a window first when it receives the focus and removes it when it is
// destroyed; opening a window or a space is handed to the `Ouvertures` it was
// given. Its list may be read from any thread.
class ListeFenetres final : public HoteShell {
 public:
  struct Ouvertures {
    std::function<void(const std::string& libelle)> nouvelle_fenetre;
    std::function<void(Fenetre& fenetre, const Espace& espace)> espace;
  };

  explicit ListeFenetres(Ouvertures ouvertures) : ouvertures_(std::move(ouvertures)) {}
  ListeFenetres(const ListeFenetres&) = delete;
  ListeFenetres& operator=(const ListeFenetres&) = delete;

  void ajouter(FenetrePtr fenetre);
  void mettre_en_tete(const Fenetre& fenetre);
  void retirer(const Fenetre& fenetre);
  // The window bearing the label; none when no open window does.
  FenetrePtr fenetre(std::string_view libelle);

  // HoteShell
  std::vector<FenetrePtr> fenetres() override;
  bool libelle_existe(const std::string& libelle) override;
  void lancer_nouvelle_fenetre(const std::string& libelle) override;
  void ouvrir_espace(Fenetre& fenetre, const Espace& espace) override;

 private:
  Ouvertures ouvertures_;
  std::mutex mu_;
  std::vector<FenetrePtr> fenetres_;
};

// The process-wide window counter; starts at 2 and only grows.
extern std::atomic<std::uint32_t> COMPTEUR_FENETRES;

// "fenetre-" and the next number of `compteur` that no open window bears.
std::string prochain_libelle_fenetre(HoteShell& hote,
                                     std::atomic<std::uint32_t>& compteur = COMPTEUR_FENETRES);

// The first focused window; else "main"; else the first window; else none.
FenetrePtr fenetre_active(HoteShell& hote);

// Zoom percent per window label; a label without an entry counts as 100.
using NiveauxZoom = util::PoisonMutex<std::map<std::string, std::uint32_t>>;

enum class PasZoom { Plus, Moins, Normal };

inline constexpr std::uint32_t ZOOM_MIN = 50;
inline constexpr std::uint32_t ZOOM_MAX = 300;

// The new percent: +10 or -10 (saturating), held within 50 and 300; or 100.
std::uint32_t calculer_zoom(std::uint32_t courant, PasZoom pas);

// Records the window's new percent and applies it (percent / 100). Skipped
// when the map's lock is poisoned.
void regler_zoom_fenetre(Fenetre& fenetre, NiveauxZoom& niveaux, PasZoom pas);

// The menu handler: receives the chosen item's id on the main thread.
class GestionnaireMenu {
 public:
  explicit GestionnaireMenu(const ProfilApplication& profil) : profil_(profil) {}
  void operator()(HoteShell& hote, std::string_view id);
  NiveauxZoom& niveaux() { return niveaux_; }

 private:
  const ProfilApplication& profil_;
  NiveauxZoom niveaux_;
};

}  // namespace app
