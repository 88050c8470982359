// The page driver on a real WebKitGTK window: pointer clicks at an element's
// box, typed text, key chords with their modifiers, the console and policy
// records and screenshots; the fixture's mail page reaches the real back end.
#include <gtest/gtest.h>

#include <webkit2/webkit2.h>

#include <filesystem>

#include "gui_support/fenetre_mail.hpp"
#include "gui_support/main_loop.hpp"
#include "gui_support/pilote.hpp"

namespace {

using pm_test::attendre;
using pm_test::evaluer;

// A counter button away from the corner, a text field and a key log.
constexpr const char* kPage = R"(<!doctype html>
<html lang="fr-CH"><head><meta charset="utf-8"><title>pilote</title>
<style>body{margin:0;font:16px sans-serif} #plus{position:absolute;left:400px;top:300px;width:120px;height:40px}
#champ{position:absolute;left:60px;top:80px;width:300px}</style></head>
<body><button id="plus" type="button">plus</button><input id="champ" aria-label="champ"><output id="n">0</output>
<script>
var n = 0, touches = [];
document.getElementById('plus').addEventListener('click', function (e) {
  n += 1; document.getElementById('n').textContent = String(n); window.dernierClic = e.clientX + ',' + e.clientY;
});
document.addEventListener('keydown', function (e) {
  var m = [e.ctrlKey ? 'ctrl' : '', e.metaKey ? 'meta' : '', e.altKey ? 'alt' : '', e.shiftKey ? 'shift' : ''];
  touches.push(e.key + ' ' + m.filter(Boolean).join('+'));
});
</script></body></html>)";

class PilotePages : public pm_test::FenetreMailTest {
 protected:
  void charger_page_essai() {
    webkit_web_view_load_html(principale_, kPage, "pellmora-app://localhost/pilote.html");
    ASSERT_TRUE(attendre([&] {
      return !webkit_web_view_is_loading(principale_) && evaluer(principale_, "document.title") == "pilote";
    }));
  }
};

TEST_F(PilotePages, ClicksTypingKeyChordsAndScreenshot) {
  charger_page_essai();
  ASSERT_TRUE(pm_test::cliquer(principale_, "#plus"));
  ASSERT_TRUE(pm_test::cliquer(principale_, "#plus"));
  // The web process handles the second click after it is sent: wait for it.
  auto compte = [&] { return evaluer(principale_, "document.getElementById('n').textContent"); };
  EXPECT_TRUE(attendre([&] { return compte() == "2"; }, 10)) << compte();
  // The click landed at the middle of the button's box.
  EXPECT_EQ(evaluer(principale_, "window.dernierClic"), "460,320");
  EXPECT_FALSE(pm_test::cliquer(principale_, "#absent"));

  ASSERT_TRUE(pm_test::cliquer(principale_, "#champ"));
  EXPECT_EQ(evaluer(principale_, "document.activeElement.id"), "champ");
  pm_test::taper(principale_, "é à");
  // The web process handles the keys after they are sent: wait for the last one.
  auto valeur = [&] { return evaluer(principale_, "document.getElementById('champ').value"); };
  EXPECT_TRUE(attendre([&] { return valeur() == "é à"; }, 10)) << valeur();

  evaluer(principale_, "touches.length = 0; 0");
  pm_test::touche(principale_, "<Control>Return");
  pm_test::touche(principale_, "<Meta>k");
  pm_test::touche(principale_, "<Shift><Alt>Delete");
  pm_test::touche(principale_, "Escape");
  auto touches = [&] { return evaluer(principale_, "touches.join('|')"); };
  EXPECT_TRUE(attendre([&] { return touches() == "Enter ctrl|k meta|Delete alt+shift|Escape "; }, 10)) << touches();

  const std::string png = pm_test::capture_fenetre(principale_, "pilote-page-essai");
  ASSERT_FALSE(png.empty());
  EXPECT_GT(std::filesystem::file_size(png), 1000u);
}

TEST_F(PilotePages, MailPageReachesTheBackEndAndViolationsAreRecorded) {
  EXPECT_EQ(pm_test::promesse(principale_, "PellmoraIPC.invoke('mail_list_accounts', {})"), "ok []");
  EXPECT_EQ(pm_test::violations_csp(principale_), std::vector<std::string>{});
  evaluer(principale_, "console.warn('attention', 2); var i = document.createElement('img');"
                       " i.src = 'http://127.0.0.1:9/x.png'; document.body.appendChild(i); 0");
  ASSERT_TRUE(attendre([&] { return !pm_test::violations_csp(principale_).empty(); }, 10));
  EXPECT_EQ(pm_test::violations_csp(principale_)[0], "csp: img-src http://127.0.0.1:9/x.png");
  const auto j = pm_test::journal(principale_);
  EXPECT_NE(std::find(j.begin(), j.end(), "warn: attention 2"), j.end());
  EXPECT_TRUE(pm_test::attendre_selecteur(principale_, "body", 5));
  EXPECT_FALSE(pm_test::attendre_selecteur(principale_, "#jamais", 1));
}

}  // namespace
