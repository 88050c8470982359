/*
 * Keeps the list of open windows and carries out menu commands on them. A menu id either asks the
 * host for a new window or acts on the active one, which is found by focus, then by label, then by
 * list order. Zoom levels live in a shared map keyed by window label, while the window list has
 * its own mutex and hands out copies. The rest builds the local address, the user agent and the
 * script that sorts link clicks.
 */
#include "lib/fenetres.hpp"

#include <algorithm>
#include <cstdio>

#include "lib/menu.hpp"

namespace app {

std::atomic<std::uint32_t> COMPTEUR_FENETRES{2};

// The slash is added here, so an entry with a leading one would give two.
std::string url_entree_locale(std::string_view entree) {
  std::string u(SCHEMA_LOCAL);
  u += "://";
  u += HOTE_LOCAL;
  u += '/';
  u += entree;
  return u;
}

std::string agent_utilisateur(const ProfilApplication& profil) {
  std::string ua(AGENT_BASE);
  ua += " PellmoraDesktop/";
  ua += VERSION_PROGRAMME;
  ua += " (";
  ua += profil.code;
  ua += ')';
  return ua;
}

std::string litteral_js(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so UTF-8 bytes from 0x80 up do not compare as negative and pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      // Keeps a "</script>" inside the text from closing an inline script element.
      case '<': out += "\\u003c"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string script_liens(const ProfilApplication& profil) {
  std::string hotes;
  for (std::size_t i = 0; i < profil.hotes.size(); ++i) {
    if (i) hotes += ',';
    hotes += litteral_js(profil.hotes[i]);
  }
  std::string s;
  s += "(function () {\n";
  s += "  'use strict';\n";
  s += "  var hotes = [" + hotes + "];\n";
  s += R"JS(  document.addEventListener('click', function (ev) {
    if (ev.defaultPrevented || ev.button !== 0) return;
    var cible = ev.target;
    if (!cible || typeof cible.closest !== 'function') return;
    var lien = cible.closest('a[href]');
    if (!lien) return;
    var fenetre = lien.getAttribute('target');
    if (fenetre && fenetre !== '_self' && fenetre !== '_top' && fenetre !== '_parent') return;
    var url;
    try {
      url = new URL(lien.getAttribute('href'), window.location.href);
    } catch (e) {
      return;
    }
    var systeme = url.protocol === 'mailto:' || url.protocol === 'tel:';
    if (!systeme && (url.protocol !== 'https:' || hotes.indexOf(url.hostname) !== -1)) return;
    ev.preventDefault();
    window.open(url.href, '_blank', 'noopener');
  }, false);
})();
)JS";
  return s;
}

void ListeFenetres::ajouter(FenetrePtr fenetre) {
  std::lock_guard<std::mutex> g(mu_);
  fenetres_.insert(fenetres_.begin(), std::move(fenetre));
}

void ListeFenetres::mettre_en_tete(const Fenetre& fenetre) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = std::find_if(fenetres_.begin(), fenetres_.end(), [&](const FenetrePtr& f) { return f.get() == &fenetre; });
  // Moves one window to the front and keeps the order of the others: moving C in A, B, C gives C,
  // A, B.
  if (it != fenetres_.end()) std::rotate(fenetres_.begin(), it, it + 1);
}

void ListeFenetres::retirer(const Fenetre& fenetre) {
  // Locals are destroyed in reverse order, so this must stay declared before the guard for the
  // mutex to be free when the reference goes.
  FenetrePtr partie;  // let go outside the lock
  std::lock_guard<std::mutex> g(mu_);
  auto it = std::find_if(fenetres_.begin(), fenetres_.end(), [&](const FenetrePtr& f) { return f.get() == &fenetre; });
  if (it == fenetres_.end()) return;
  partie = std::move(*it);
  fenetres_.erase(it);
}

// Searches a copy of the list, so the mutex is not held while labels are read.
FenetrePtr ListeFenetres::fenetre(std::string_view libelle) {
  for (auto& f : fenetres())
    if (f->libelle() == libelle) return f;
  return nullptr;
}

std::vector<FenetrePtr> ListeFenetres::fenetres() {
  std::lock_guard<std::mutex> g(mu_);
  return fenetres_;
}

bool ListeFenetres::libelle_existe(const std::string& libelle) { return fenetre(libelle) != nullptr; }

void ListeFenetres::lancer_nouvelle_fenetre(const std::string& libelle) {
  if (ouvertures_.nouvelle_fenetre) ouvertures_.nouvelle_fenetre(libelle);
}

void ListeFenetres::ouvrir_espace(Fenetre& fenetre, const Espace& espace) {
  if (ouvertures_.espace) ouvertures_.espace(fenetre, espace);
}

std::string prochain_libelle_fenetre(HoteShell& hote, std::atomic<std::uint32_t>& compteur) {
  for (;;) {
    // The atomic increment gives concurrent callers different numbers; a number whose label is
    // already in use is skipped and not retried.
    std::uint32_t n = compteur.fetch_add(1, std::memory_order_relaxed);
    std::string libelle = std::string(PREFIXE_LIBELLE) + std::to_string(n);
    if (!hote.libelle_existe(libelle)) return libelle;
  }
}

FenetrePtr fenetre_active(HoteShell& hote) {
  auto liste = hote.fenetres();
  for (auto& f : liste) {
    if (f && f->a_le_focus()) return f;
  }
  for (auto& f : liste) {
    if (f && f->libelle() == LIBELLE_PRINCIPAL) return f;
  }
  for (auto& f : liste) {
    if (f) return f;
  }
  return nullptr;
}

std::uint32_t calculer_zoom(std::uint32_t courant, PasZoom pas) {
  std::uint32_t v;
  switch (pas) {
    case PasZoom::Plus:
      // Saturates before the limits apply. Without the matching test below, 5 minus 10 would wrap
      // to a huge value and end at ZOOM_MAX instead of ZOOM_MIN.
      v = courant > UINT32_MAX - 10 ? UINT32_MAX : courant + 10;
      break;
    case PasZoom::Moins:
      v = courant < 10 ? 0 : courant - 10;
      break;
    case PasZoom::Normal:
    default:
      return 100;
  }
  if (v < ZOOM_MIN) v = ZOOM_MIN;
  if (v > ZOOM_MAX) v = ZOOM_MAX;
  return v;
}

void regler_zoom_fenetre(Fenetre& fenetre, NiveauxZoom& niveaux, PasZoom pas) {
  const std::string libelle = fenetre.libelle();
  std::uint32_t nouveau;
  {
    // The lock covers reading and storing the level as one step, and is released before the window
    // is called. A poisoned lock leaves both map and window unchanged.
    auto g = niveaux.lock();
    if (g.poisoned()) return;
    auto it = g->find(libelle);
    // A window with no stored level counts as 100, so a first Plus gives 110 and a factor of 1.1,
    // if the limits allow it.
    std::uint32_t courant = it == g->end() ? 100 : it->second;
    nouveau = calculer_zoom(courant, pas);
    (*g)[libelle] = nouveau;
  }
  fenetre.regler_facteur_zoom(pas == PasZoom::Normal ? 1.0 : nouveau / 100.0);
}

void GestionnaireMenu::operator()(HoteShell& hote, std::string_view id) {
  // Handled before the active window is looked up, so it works even when no window is open.
  if (id == "fenetre_nouvelle") {
    hote.lancer_nouvelle_fenetre(prochain_libelle_fenetre(hote));
    return;
  }
  FenetrePtr active = fenetre_active(hote);
  if (!active) return;
  if (id.substr(0, 7) == "espace_") {
    auto i = index_espace(id);
    // An id that yields no index, or one past the profile's links, does nothing.
    if (i && *i < profil_.liens.size()) hote.ouvrir_espace(*active, profil_.liens[*i]);
    return;
  }
  if (id == "zoom_plus") {
    regler_zoom_fenetre(*active, niveaux_, PasZoom::Plus);
  } else if (id == "zoom_moins") {
    regler_zoom_fenetre(*active, niveaux_, PasZoom::Moins);
  } else if (id == "zoom_normal") {
    regler_zoom_fenetre(*active, niveaux_, PasZoom::Normal);
  } else if (id == "nav_precedent") {
    active->executer_script("window.history.back()");
  } else if (id == "nav_suivant") {
    active->executer_script("window.history.forward()");
  } else if (id == "nav_recharger") {
    active->recharger();
  } else if (id == "nav_imprimer") {
    active->imprimer();
  } else if (id == "nav_accueil") {
    // Home is the local entry page in local mode and otherwise the first link; with no links,
    // nothing happens.
    if (est_mode_local(profil_)) {
      active->naviguer(url_entree_locale(profil_.entree));
    } else if (!profil_.liens.empty()) {
      hote.ouvrir_espace(*active, profil_.liens[0]);
    }
  }
}

}  // namespace app
