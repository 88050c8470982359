/*
 * Pins down the menu bar that barre_menus builds from a profile, as plain data and without a
 * toolkit. Items come in kinds: separators, shell items with an id and an accelerator to convert
 * with accelerateur_gtk, and system items, which role_omis filters and accelerateurs_linux gives
 * keys. A profile with spaces gets one more menu, whose ids index_espace turns back into
 * positions.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/menu.hpp"

namespace {

using app::GenreElement;
using app::RoleSysteme;

// Separators are written as "---" so that their places are compared along with the labels.
std::vector<std::string> libelles(const app::SousMenu& m) {
  std::vector<std::string> out;
  for (const auto& e : m.elements) out.push_back(e.genre == GenreElement::Separateur ? "---" : e.libelle);
  return out;
}

TEST(Menu, TopLevelOrderForMail) {
  auto barre = app::barre_menus(app::profil_mail());
  std::vector<std::string> titres;
  for (const auto& m : barre) titres.push_back(m.titre);
  EXPECT_EQ(titres, (std::vector<std::string>{"Pellmora Mail", "Fichier", "Édition", "Affichage", "Fenêtre"}));
}

TEST(Menu, LabelsInOrder) {
  auto barre = app::barre_menus(app::profil_mail());
  // The fixed indices rely on the order of titles checked in the test above, so a menu inserted in
  // front shifts all of these comparisons.
  EXPECT_EQ(libelles(barre[0]),
            (std::vector<std::string>{"À propos de Pellmora Mail", "---", "Services", "---",
                                      "Masquer Pellmora Mail", "Masquer les autres", "Tout afficher", "---",
                                      "Quitter Pellmora Mail"}));
  EXPECT_EQ(libelles(barre[1]), (std::vector<std::string>{"Nouvelle fenêtre", "Accueil de Pellmora Mail", "---",
                                                          "Imprimer\u2026"}));
  EXPECT_EQ(libelles(barre[2]), (std::vector<std::string>{"Annuler", "Rétablir", "---", "Couper", "Copier",
                                                          "Coller", "Tout sélectionner"}));
  EXPECT_EQ(libelles(barre[3]),
            (std::vector<std::string>{"Page précédente", "Page suivante", "Recharger la page", "---", "Agrandir",
                                      "Réduire", "Taille réelle"}));
  EXPECT_EQ(libelles(barre[4]), (std::vector<std::string>{"Placer dans le Dock", "Fermer la fenêtre"}));
}

TEST(Menu, ShellItemsIdsAndAccelerators) {
  struct Attendu {
    const char* id;
    const char* accel;
    const char* gtk;
  };
  const Attendu attendus[] = {
      {"fenetre_nouvelle", "CmdOrCtrl+N", "<Primary>n"},
      {"nav_accueil", "CmdOrCtrl+Shift+H", "<Primary><Shift>h"},
      {"nav_imprimer", "CmdOrCtrl+P", "<Primary>p"},
      {"nav_precedent", "CmdOrCtrl+BracketLeft", "<Primary>bracketleft"},
      {"nav_suivant", "CmdOrCtrl+BracketRight", "<Primary>bracketright"},
      {"nav_recharger", "CmdOrCtrl+R", "<Primary>r"},
      {"zoom_plus", "CmdOrCtrl+Equal", "<Primary>equal"},
      {"zoom_moins", "CmdOrCtrl+Minus", "<Primary>minus"},
      {"zoom_normal", "CmdOrCtrl+0", "<Primary>0"},
  };
  // Items are copied out because the menu bar is a temporary that lasts only as long as the loop
  // over it.
  std::vector<app::ElementMenu> shell;
  for (const auto& m : app::barre_menus(app::profil_mail()))
    for (const auto& e : m.elements)
      if (e.genre == GenreElement::Shell) shell.push_back(e);
  // ASSERT, since the loop below indexes both arrays by the same counter and would read past the
  // shorter one.
  ASSERT_EQ(shell.size(), std::size(attendus));
  for (size_t i = 0; i < shell.size(); ++i) {
    EXPECT_EQ(shell[i].id, attendus[i].id);
    EXPECT_EQ(shell[i].accelerateur, attendus[i].accel);
    // A refused conversion turns into "?" and fails as an ordinary mismatch, with no access to an
    // empty optional.
    EXPECT_EQ(app::accelerateur_gtk(shell[i].accelerateur).value_or("?"), attendus[i].gtk);
  }
}

TEST(Menu, SystemItemsWithoutLinuxMeaningAreLeftOutTheOthersHaveTheDesktopKeys) {
  std::vector<std::string> omis;
  std::vector<std::pair<std::string, std::vector<std::string>>> touches;
  for (const auto& m : app::barre_menus(app::profil_mail()))
    for (const auto& e : m.elements) {
      if (e.genre != GenreElement::Systeme) continue;
      // An omitted role is never asked for keys, so each system item lands in exactly one of the
      // two lists.
      if (app::role_omis(e.role)) omis.push_back(e.libelle);
      else touches.emplace_back(e.libelle, app::accelerateurs_linux(e));
    }
  EXPECT_EQ(omis, (std::vector<std::string>{"Services", "Masquer les autres"}));
  using V = std::vector<std::string>;
  // An empty V is an item that is kept but has no key, which differs from one left out of the
  // menu.
  EXPECT_EQ(touches, (std::vector<std::pair<std::string, V>>{
                         {"À propos de Pellmora Mail", V{}},
                         {"Masquer Pellmora Mail", V{}},
                         {"Tout afficher", V{}},
                         {"Quitter Pellmora Mail", V{"<Primary>q"}},
                         {"Annuler", V{"<Primary>z"}},
                         {"Rétablir", V{"<Primary><Shift>z"}},
                         {"Couper", V{"<Primary>x"}},
                         {"Copier", V{"<Primary>c"}},
                         {"Coller", V{"<Primary>v"}},
                         {"Tout sélectionner", V{"<Primary>a"}},
                         {"Placer dans le Dock", V{"<Primary>m"}},
                         {"Fermer la fenêtre", V{"<Primary>w"}},
                     }));
}

TEST(Menu, SpacesMenuForProfileWithSpaces) {
  static constexpr app::Espace espaces[] = {{"Tableau", "https://a.localhost/"}, {"Rapports", "https://b.localhost/"}};
  app::ProfilApplication p = app::profil_mail();
  p.mode = "web-distant";
  p.liens = espaces;
  auto barre = app::barre_menus(p);
  // One more than the five menus of the mail profile: "Aller" goes in at index 4 and pushes
  // "Fenêtre" to the end.
  ASSERT_EQ(barre.size(), 6u);
  EXPECT_EQ(barre[4].titre, "Aller");
  ASSERT_EQ(barre[4].elements.size(), 2u);
  // Ids count from 0 but keys from 1, so the second space is espace_1 with the key 2.
  EXPECT_EQ(barre[4].elements[1].id, "espace_1");
  EXPECT_EQ(barre[4].elements[1].libelle, "Rapports");
  EXPECT_EQ(barre[4].elements[1].accelerateur, "CmdOrCtrl+2");
  EXPECT_EQ(barre[5].titre, "Fenêtre");
}

TEST(Menu, AcceleratorConversionRefusesUnknownParts) {
  // Each input breaks one rule: a number of two digits, an unknown key name, a modifier without a
  // key, nothing at all, and two keys. A single digit such as 9 passes.
  EXPECT_FALSE(app::accelerateur_gtk("CmdOrCtrl+10"));
  EXPECT_FALSE(app::accelerateur_gtk("CmdOrCtrl+Space"));
  EXPECT_FALSE(app::accelerateur_gtk("CmdOrCtrl"));
  EXPECT_FALSE(app::accelerateur_gtk(""));
  EXPECT_FALSE(app::accelerateur_gtk("CmdOrCtrl+N+M"));
  EXPECT_EQ(app::accelerateur_gtk("CmdOrCtrl+9").value_or(""), "<Primary>9");
}

TEST(Menu, SpaceIndexParsing) {
  struct Case {
    const char* id;
    std::optional<size_t> index;
  };
  // After the prefix comes at most one plus sign and then ASCII digits up to the end. Leading
  // zeros are allowed, so "0007" is 7. The largest 64-bit value still fits, and one more gives no
  // index instead of wrapping to 0, which would open the first space. A minus sign, a trailing
  // blank or a digit from another script also gives none.
  const Case cases[] = {
      {"espace_0", 0},
      {"espace_+1", 1},
      {"espace_0007", 7},
      {"espace_18446744073709551615", SIZE_MAX},
      {"espace_18446744073709551616", std::nullopt},
      {"espace_", std::nullopt},
      {"espace_+", std::nullopt},
      {"espace_-1", std::nullopt},
      {"espace_a", std::nullopt},
      {"espace_++1", std::nullopt},
      {"espace_1 ", std::nullopt},
      {"espace_\xd9\xa1", std::nullopt},  // Arabic-Indic digit one
      {"zoom_plus", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(app::index_espace(c.id), c.index) << c.id;
}

}  // namespace
