// The native menu bar as data: menus, items, labels and accelerators, built
// from the profile. The desktop layer turns it into a GMenu; the tests read it
// as it is.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/profil.hpp"

namespace app {

enum class GenreElement { Shell, Systeme, Separateur };

// The platform's predefined items.
enum class RoleSysteme {
  Aucun,
  APropos,
  Services,
  Masquer,
  MasquerAutres,
  ToutAfficher,
  Quitter,
  Annuler,
  Retablir,
  Couper,
  Copier,
  Coller,
  ToutSelectionner,
  Minimiser,
  FermerFenetre,
};

struct ElementMenu {
  GenreElement genre = GenreElement::Separateur;
  // Shell items: the id the menu handler receives ("fenetre_nouvelle", ...).
  // System items: a fixed name of the role ("a_propos", "copier", ...).
  std::string id;
  std::string libelle;
  // In the shell's notation ("CmdOrCtrl+Shift+H"); empty when none.
  std::string accelerateur;
  RoleSysteme role = RoleSysteme::Aucun;
};

struct SousMenu {
  std::string titre;
  std::vector<ElementMenu> elements;
};

// The top-level menus in order: the product name, "Fichier", "Édition",
// "Affichage", "Aller" (only with at least one space), "Fenêtre".
std::vector<SousMenu> barre_menus(const ProfilApplication& profil);

// Whether a system item is left out of the menu as installed on Linux:
// Services and "hide others" have no meaning there. Hiding the program means
// minimising its windows, "show all" brings them back.
bool role_omis(RoleSysteme role);

// Every GTK accelerator of an item on Linux, the first one shown in the menu:
// the shell's own accelerator (with the usual alternatives for zooming: Ctrl++
// and the keypad's + and -), and for system items the desktop's usual keys
// (Ctrl+Q, Ctrl+W, Ctrl+M, Ctrl+Z, Ctrl+Shift+Z, Ctrl+X, Ctrl+C, Ctrl+V, Ctrl+A).
std::vector<std::string> accelerateurs_linux(const ElementMenu& element);

// The GTK accelerator for an accelerator in the shell's notation:
// "CmdOrCtrl+Shift+H" -> "<Primary><Shift>h", "CmdOrCtrl+BracketLeft" ->
// "<Primary>bracketleft". None when a part is not understood.
std::optional<std::string> accelerateur_gtk(std::string_view accelerateur);

// The index of a space item: the id minus its "espace_" prefix, read as an
// unsigned decimal (digits only, optionally after one "+"). None for any other
// id, or a value too large for the index type.
std::optional<std::size_t> index_espace(std::string_view id);

}  // namespace app
