/*
 * Builds the menu bar as plain data from the profile and translates accelerators from the shell's
 * notation into GTK's. barre_menus assembles the menus with small item factories;
 * accelerateurs_linux then finds an item's GTK keys, sending shell items through accelerateur_gtk
 * and looking system items up by role. index_espace reads back the ids that barre_menus gives the
 * space items, so the "espace_" prefix and the zero-based numbering must stay the same in both.
 * Nothing here keeps state or calls the toolkit.
 */
#include "lib/menu.hpp"

#include <limits>

namespace app {

namespace {

// A shell item is known by its id alone, so its role stays Aucun.
ElementMenu shell(std::string id, std::string libelle, std::string accel) {
  return ElementMenu{GenreElement::Shell, std::move(id), std::move(libelle), std::move(accel),
                     RoleSysteme::Aucun};
}

// The accelerator is left empty: on Linux the keys of a system item come from its role, in
// accelerateurs_linux.
ElementMenu systeme(RoleSysteme role, std::string id, std::string libelle) {
  return ElementMenu{GenreElement::Systeme, std::move(id), std::move(libelle), {}, role};
}

// Relies on ElementMenu's default genre being Separateur; changing that default would change every
// separator.
ElementMenu separateur() { return ElementMenu{}; }

}  // namespace

std::vector<SousMenu> barre_menus(const ProfilApplication& profil) {
  const std::string nom(profil.nom);
  std::vector<SousMenu> barre;

  barre.push_back({nom,
                   {
                       systeme(RoleSysteme::APropos, "a_propos", "À propos de " + nom),
                       separateur(),
                       systeme(RoleSysteme::Services, "services", "Services"),
                       separateur(),
                       systeme(RoleSysteme::Masquer, "masquer", "Masquer " + nom),
                       systeme(RoleSysteme::MasquerAutres, "masquer_autres", "Masquer les autres"),
                       systeme(RoleSysteme::ToutAfficher, "tout_afficher", "Tout afficher"),
                       separateur(),
                       systeme(RoleSysteme::Quitter, "quitter", "Quitter " + nom),
                   }});

  barre.push_back({"Fichier",
                   {
                       shell("fenetre_nouvelle", "Nouvelle fenêtre", "CmdOrCtrl+N"),
                       shell("nav_accueil", "Accueil de " + nom, "CmdOrCtrl+Shift+H"),
                       separateur(),
                       shell("nav_imprimer", "Imprimer…", "CmdOrCtrl+P"),
                   }});

  barre.push_back({"Édition",
                   {
                       systeme(RoleSysteme::Annuler, "annuler", "Annuler"),
                       systeme(RoleSysteme::Retablir, "retablir", "Rétablir"),
                       separateur(),
                       systeme(RoleSysteme::Couper, "couper", "Couper"),
                       systeme(RoleSysteme::Copier, "copier", "Copier"),
                       systeme(RoleSysteme::Coller, "coller", "Coller"),
                       systeme(RoleSysteme::ToutSelectionner, "tout_selectionner",
                               "Tout sélectionner"),
                   }});

  barre.push_back({"Affichage",
                   {
                       shell("nav_precedent", "Page précédente", "CmdOrCtrl+BracketLeft"),
                       shell("nav_suivant", "Page suivante", "CmdOrCtrl+BracketRight"),
                       shell("nav_recharger", "Recharger la page", "CmdOrCtrl+R"),
                       separateur(),
                       shell("zoom_plus", "Agrandir", "CmdOrCtrl+Equal"),
                       shell("zoom_moins", "Réduire", "CmdOrCtrl+Minus"),
                       shell("zoom_normal", "Taille réelle", "CmdOrCtrl+0"),
                   }});

  if (!profil.liens.empty()) {
    SousMenu aller{"Aller", {}};
    for (std::size_t i = 0; i < profil.liens.size(); ++i) {
      // The id counts from 0 and the key from 1: the first link gets "espace_0" and "CmdOrCtrl+1",
      // the third "espace_2" and "CmdOrCtrl+3". The id is the position in profil.liens, so a
      // reader of the id must use the same list in the same order.
      aller.elements.push_back(shell("espace_" + std::to_string(i), std::string(profil.liens[i].nom),
                                     "CmdOrCtrl+" + std::to_string(i + 1)));
    }
    barre.push_back(std::move(aller));
  }

  barre.push_back({"Fenêtre",
                   {
                       systeme(RoleSysteme::Minimiser, "placer_dans_le_dock", "Placer dans le Dock"),
                       systeme(RoleSysteme::FermerFenetre, "fermer_fenetre", "Fermer la fenêtre"),
                   }});
  return barre;
}

// Aucun is the role of shell items and separators too, so they also answer true here; look at the
// item's genre before asking.
bool role_omis(RoleSysteme role) {
  return role == RoleSysteme::Services || role == RoleSysteme::MasquerAutres || role == RoleSysteme::Aucun;
}

std::vector<std::string> accelerateurs_linux(const ElementMenu& e) {
  std::vector<std::string> out;
  if (e.genre == GenreElement::Shell) {
    // Goes first because the menu shows the first entry. A notation that is not understood adds
    // nothing, and the zoom alternatives below are still added.
    if (auto a = accelerateur_gtk(e.accelerateur)) out.push_back(*a);
    // The item is declared with the Equal key, so the "+" character and the keypad need entries of
    // their own: the result is "<Primary>equal", "<Primary>plus", "<Primary>KP_Add".
    if (e.id == "zoom_plus") {
      out.push_back("<Primary>plus");
      out.push_back("<Primary>KP_Add");
    } else if (e.id == "zoom_moins") {
      out.push_back("<Primary>KP_Subtract");
    }
    return out;
  }
  // Separators have no keys and answer an empty list.
  if (e.genre != GenreElement::Systeme) return out;
  switch (e.role) {
    case RoleSysteme::Quitter: out.push_back("<Primary>q"); break;
    case RoleSysteme::FermerFenetre: out.push_back("<Primary>w"); break;
    case RoleSysteme::Minimiser: out.push_back("<Primary>m"); break;
    case RoleSysteme::Annuler: out.push_back("<Primary>z"); break;
    case RoleSysteme::Retablir: out.push_back("<Primary><Shift>z"); break;
    case RoleSysteme::Couper: out.push_back("<Primary>x"); break;
    case RoleSysteme::Copier: out.push_back("<Primary>c"); break;
    case RoleSysteme::Coller: out.push_back("<Primary>v"); break;
    case RoleSysteme::ToutSelectionner: out.push_back("<Primary>a"); break;
    // Roles without a usual key, such as APropos or Masquer, also answer an empty list.
    default: break;
  }
  return out;
}

// Cuts the text at each "+" and reads the parts from left to right, gathering modifiers in the
// order written until a key is found. "Alt+Shift+5" adds "<Alt>", then "<Shift>", then takes "5"
// as the key and gives "<Alt><Shift>5".
std::optional<std::string> accelerateur_gtk(std::string_view accel) {
  std::string mods;
  std::string touche;
  while (!accel.empty()) {
    auto plus = accel.find('+');
    // A final "+" alone would be the key itself; the shell never uses it.
    std::string_view part = accel.substr(0, plus);
    accel = plus == std::string_view::npos ? std::string_view{} : accel.substr(plus + 1);
    // The key must be the last part: "H+Shift" is refused here when "Shift" is reached.
    if (!touche.empty()) return std::nullopt;  // something after the key
    if (part == "CmdOrCtrl" || part == "CommandOrControl") {
      mods += "<Primary>";
    } else if (part == "Shift") {
      mods += "<Shift>";
    } else if (part == "Alt") {
      mods += "<Alt>";
    } else if (part == "Ctrl" || part == "Control") {
      mods += "<Control>";
    } else if (part.size() == 1 && ((part[0] >= 'A' && part[0] <= 'Z') ||
                                    (part[0] >= 'a' && part[0] <= 'z'))) {
      // Setting bit 0x20 lowers an ASCII letter ('H' 0x48 becomes 'h' 0x68), so Shift is expressed
      // by its modifier alone and not by the letter's case.
      touche = static_cast<char>(part[0] | 0x20);
    } else if (part.size() == 1 && part[0] >= '0' && part[0] <= '9') {
      touche = std::string(part);
    } else if (part == "BracketLeft") {
      touche = "bracketleft";
    } else if (part == "BracketRight") {
      touche = "bracketright";
    } else if (part == "Equal") {
      touche = "equal";
    } else if (part == "Minus") {
      touche = "minus";
    } else if (part == "Plus") {
      touche = "plus";
    } else {
      // Part names are case-sensitive, and a number of two digits or an empty part ends here as
      // well.
      return std::nullopt;
    }
    if (plus == std::string_view::npos) break;
  }
  // Modifiers alone, or an empty text, do not make an accelerator.
  if (touche.empty()) return std::nullopt;
  return mods + touche;
}

std::optional<std::size_t> index_espace(std::string_view id) {
  constexpr std::string_view prefixe = "espace_";
  if (id.substr(0, prefixe.size()) != prefixe) return std::nullopt;
  std::string_view reste = id.substr(prefixe.size());
  // One "+" is dropped: "espace_+2" gives 2. "espace_+" is refused by the next line and
  // "espace_++2" by the digit check.
  if (!reste.empty() && reste[0] == '+') reste.remove_prefix(1);
  if (reste.empty()) return std::nullopt;
  std::size_t v = 0;
  constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
  for (char c : reste) {
    if (c < '0' || c > '9') return std::nullopt;
    std::size_t d = static_cast<std::size_t>(c - '0');
    // Tested before the multiplication, since unsigned overflow would wrap silently to a small,
    // valid-looking index. With a 64-bit size, 1844674407370955161 may still take a final 5 but
    // not a 6.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // Not compared with the number of links: the caller must check the range before indexing the
  // profile.
  return v;
}

}  // namespace app
