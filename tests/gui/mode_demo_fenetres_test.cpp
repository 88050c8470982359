// Demo mode in the real window on the real back end: entering it from the
// onboarding screen, a second window that opens meanwhile, an engine event and
// the tray's two items reaching both windows, and leaving it back to the first
// onboarding step.
#include <gtest/gtest.h>

#include <webkit2/webkit2.h>

#include <string>

#include "gui_support/fenetre_mail.hpp"
#include "gui_support/main_loop.hpp"
#include "gui_support/pilote.hpp"
#include "mail_v2/engine/tray.hpp"

namespace {

using pm_test::attendre;
using pm_test::evaluer;

class ModeDemoFenetres : public pm_test::FenetreMailTest {
 protected:
  // What a window shows: its mode, whether the demo banner is shown and the
  // number of message rows.
  static std::string ecran(WebKitWebView* v) {
    return evaluer(v,
                   "document.body.dataset.mode + ' ' + (document.getElementById('demo-banner').hidden ? 'sans' : 'banniere')"
                   " + ' ' + document.querySelectorAll('#message-list .message-row').length");
  }
  static std::string toast(WebKitWebView* v) {
    return evaluer(v, "(function () { var t = document.getElementById('status-toast');"
                      " return t.hidden ? '' : t.textContent; })()");
  }
};

TEST_F(ModeDemoFenetres, EntrySecondWindowEventTrayItemsAndExit) {
  ASSERT_TRUE(attendre([&] { return ecran(principale_) == "onboarding sans 0"; }, 20)) << ecran(principale_);
  ASSERT_TRUE(pm_test::cliquer(principale_, "#btn-enter-demo"));
  EXPECT_TRUE(attendre([&] { return ecran(principale_) == "demo banniere 3"; }, 20)) << ecran(principale_);
  pm_test::capture_fenetre(principale_, "demo-entree");

  // A window opened while the back end is in demo mode shows the demo face too.
  WebKitWebView* deuxieme = ouvrir("fenetre-2");
  ASSERT_TRUE(deuxieme);
  EXPECT_TRUE(attendre([&] { return ecran(deuxieme) == "demo banniere 3"; }, 20)) << ecran(deuxieme);
  pm_test::capture_fenetre(deuxieme, "demo-deuxieme-fenetre");

  // An event of the engine reaches the page of each window.
  ASSERT_TRUE(shell_->services()->app().emit(
      "mail:new-messages", R"({"account_id":"demo-acc-pellmora","folder_id":"x","count":2,"latest_message_ids":[]})"));
  for (WebKitWebView* v : {principale_, deuxieme}) {
    EXPECT_TRUE(attendre([&] { return toast(v) == "2 nouveaux messages reçus."; }, 10)) << toast(v);
  }

  // The tray's items: each window synchronises, then each opens an empty composer.
  mail_v2::commands::handle_tray_menu(shell_->services()->app(), mail_v2::commands::kTraySync);
  for (WebKitWebView* v : {principale_, deuxieme}) {
    EXPECT_TRUE(attendre([&] { return toast(v) == "Boîtes synchronisées."; }, 10)) << toast(v);
  }
  mail_v2::commands::handle_tray_menu(shell_->services()->app(), mail_v2::commands::kTrayCompose);
  const std::string composeur =
      "(document.getElementById('composer-backdrop').hidden ? 'ferme' : 'ouvert') + ' ' +"
      " document.getElementById('composer-title').textContent + ' [' + document.getElementById('compose-to').value +"
      " document.getElementById('compose-subject').value + ']'";
  for (WebKitWebView* v : {principale_, deuxieme}) {
    EXPECT_TRUE(attendre([&] { return evaluer(v, composeur) == "ouvert Nouveau message []"; }, 10)) << evaluer(v, composeur);
  }
  pm_test::capture_fenetre(deuxieme, "demo-plateau-nouveau-message");
  pm_test::touche(principale_, "Escape");
  EXPECT_TRUE(attendre([&] { return evaluer(principale_, composeur) == "ferme Nouveau message []"; }, 10));

  // Leaving with no real account: the onboarding screen at its first step.
  ASSERT_TRUE(pm_test::cliquer(principale_, "#btn-exit-demo"));
  EXPECT_TRUE(attendre([&] { return ecran(principale_).rfind("onboarding sans", 0) == 0; }, 20)) << ecran(principale_);
  EXPECT_EQ(evaluer(principale_, "String(!document.getElementById('onb-step-1').hidden &&"
                                 " document.getElementById('onb-step-2').hidden)"),
            "true");
  EXPECT_EQ(evaluer(principale_, "String(document.getElementById('onboarding-screen').hidden)"), "false");
  EXPECT_EQ(pm_test::promesse(principale_, "PellmoraIPC.invoke('mail_list_accounts', {})"), "ok []");
  pm_test::capture_fenetre(principale_, "demo-sortie");
  EXPECT_EQ(pm_test::violations_csp(principale_), std::vector<std::string>{});
  EXPECT_EQ(pm_test::violations_csp(deuxieme), std::vector<std::string>{});
}

}  // namespace
