// The command palette in the real mail window on the demo store: Ctrl+K and
// Meta+K reach the page as key chords, a message found by the back end's
// search opens in the reader from a view that does not list it, and the
// focus goes back to where it was.
#include <gtest/gtest.h>

#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "gui_support/main_loop.hpp"
#include "gui_support/parcours.hpp"
#include "gui_support/pilote.hpp"

namespace {

using pm_test::evaluer;

class PaletteFenetre : public pm_test::ParcoursTest {
 protected:
  bool ouverte() { return visible("#pm-palette-input"); }
  std::string focus() { return evaluer(principale_, "document.activeElement ? document.activeElement.id : ''"); }
};

TEST_F(PaletteFenetre, ChordsOpenItAndAFoundMessageOpensFromAnotherView) {
  ASSERT_TRUE(attendre_vrai("document.body.dataset.mode === 'onboarding'"));
  ASSERT_TRUE(clic("#btn-enter-demo"));
  ASSERT_TRUE(attendre_vrai("document.querySelectorAll('#message-list .message-row').length > 0"));

  // The drafts view, chosen from the palette, does not list the invoice.
  ASSERT_TRUE(clic("#list-title"));
  pm_test::touche(principale_, "<Control>k");
  ASSERT_TRUE(attendre_visible("#pm-palette-input"));
  EXPECT_EQ(focus(), "pm-palette-input");
  EXPECT_EQ(texte("#pm-palette-title"), "Palette Pellmora Mail");
  pm_test::taper(principale_, "brouillons");
  ASSERT_TRUE(attendre_texte("#pm-palette-opt-0 .pm-palette-option-label", "Brouillons"));
  pm_test::touche(principale_, "Return");
  ASSERT_TRUE(attendre_texte("#list-title", "Brouillons"));
  EXPECT_FALSE(ouverte());

  ASSERT_TRUE(clic("#list-title"));
  pm_test::touche(principale_, "<Control>k");
  ASSERT_TRUE(attendre_visible("#pm-palette-input"));
  pm_test::taper(principale_, "fournitures bois");
  ASSERT_TRUE(attendre_texte("#pm-palette-opt-0 .pm-palette-option-label", "Facture QR fournitures bois CHF 1'240.00"));
  EXPECT_EQ(texte("#pm-palette-opt-0 .pm-palette-badge"), "Message");
  capture("palette-message-trouve");
  pm_test::touche(principale_, "Return");
  EXPECT_TRUE(attendre_texte("#reader-subject", "Facture QR fournitures bois CHF 1'240.00"));
  EXPECT_EQ(texte("#list-title"), "Brouillons");
  EXPECT_FALSE(ouverte());

  // Meta+K toggles as Ctrl+K does; Ctrl+Alt+K does nothing; the focus comes back.
  ASSERT_TRUE(clic("#btn-palette"));
  ASSERT_TRUE(attendre_visible("#pm-palette-input"));
  pm_test::touche(principale_, "<Meta>k");
  EXPECT_TRUE(attendre_visible("#pm-palette-input", false));
  EXPECT_EQ(focus(), "btn-palette");
  pm_test::touche(principale_, "<Control><Alt>k");
  pm_test::pomper(300);
  EXPECT_FALSE(ouverte());
  pm_test::touche(principale_, "<Meta>k");
  EXPECT_TRUE(attendre_visible("#pm-palette-input"));
  pm_test::touche(principale_, "Escape");
  EXPECT_TRUE(attendre_visible("#pm-palette-input", false));
  EXPECT_EQ(focus(), "btn-palette");
  EXPECT_EQ(fautes_page(), std::vector<std::string>{});
}

}  // namespace
