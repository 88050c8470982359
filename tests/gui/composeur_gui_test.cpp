// The composer in the real WebKitGTK window: whatever tags the web view's own
// editing makes for bold and for a new line, the saved draft holds <strong>
// and <p> and nothing else of it.
#include <gtest/gtest.h>

#include <webkit2/webkit2.h>

#include <regex>
#include <string>
#include <vector>

#include "gui_support/fenetre_mail.hpp"
#include "gui_support/main_loop.hpp"
#include "gui_support/pilote.hpp"

namespace {

using pm_test::attendre;
using pm_test::evaluer;

class ComposeurFenetre : public pm_test::FenetreMailTest {};

TEST_F(ComposeurFenetre, BoldEnterAndTypedTextAreSavedAsStrongAndParagraphs) {
  // The demo store gives the page an account; the page is loaded again to see it.
  ASSERT_EQ(pm_test::promesse(principale_, "PellmoraIPC.invoke('mail_enter_demo_mode', {}).then(() => 1)"), "ok 1");
  evaluer(principale_, "location.reload(); 0");
  ASSERT_TRUE(attendre([&] {
    return pm_test::page_prete(principale_) && evaluer(principale_, "document.body.getAttribute('data-mode')") == "demo";
  }));

  ASSERT_TRUE(pm_test::cliquer(principale_, "#btn-compose"));
  ASSERT_TRUE(attendre([&] { return evaluer(principale_, "String(document.getElementById('composer-backdrop').hidden)") == "false"; }));
  ASSERT_TRUE(pm_test::cliquer(principale_, "#compose-subject"));
  ASSERT_TRUE(attendre([&] { return evaluer(principale_, "document.activeElement.id") == "compose-subject"; }))
      << evaluer(principale_, "document.activeElement.id");
  pm_test::taper(principale_, "Essai gras");
  auto objet = [&] {
    return evaluer(principale_, "document.getElementById('compose-subject').value + '|' + document.activeElement.id");
  };
  ASSERT_TRUE(attendre([&] { return objet() == "Essai gras|compose-subject"; }, 30)) << objet();

  // The caret at the start of the editor, before any signature block.
  evaluer(principale_,
          "(function () { var e = document.getElementById('compose-editor'); e.focus();"
          " var r = document.createRange(); r.setStart(e, 0); r.collapse(true);"
          " var s = getSelection(); s.removeAllRanges(); s.addRange(r); return 0; })()");
  ASSERT_TRUE(pm_test::cliquer(principale_, "#fmt-bold"));
  // The click is handled apart from the keys: type once bold is on.
  ASSERT_TRUE(attendre([&] { return evaluer(principale_, "String(document.queryCommandState('bold'))") == "true"; }, 10));
  pm_test::taper(principale_, "Gras");
  pm_test::touche(principale_, "Return");
  pm_test::taper(principale_, "ligne");
  ASSERT_TRUE(attendre([&] {
    return evaluer(principale_, "document.getElementById('compose-editor').textContent.indexOf('ligne') >= 0") == "true";
  }, 10));
  pm_test::capture_fenetre(principale_, "composeur-gras");

  ASSERT_TRUE(pm_test::cliquer(principale_, "#btn-compose-draft"));
  ASSERT_TRUE(attendre([&] { return evaluer(principale_, "String(document.getElementById('composer-backdrop').hidden)") == "true"; }));

  // The saved draft, as the drafts view lists it and its detail reads it.
  const std::string html = pm_test::promesse(
      principale_,
      "PellmoraIPC.invoke('mail_list_messages', {view: 'drafts', account_id: null, folder_id: null, filter: 'all',"
      " limit: 200, offset: 0}).then(function (r) {"
      "  var d = (r.items || r).filter(function (m) { return m.subject === 'Essai gras'; })[0];"
      "  return PellmoraIPC.invoke('mail_get_message_detail', {message_id: d.id}); })"
      ".then(function (m) { return m.body_html_sanitized || ''; })");
  ASSERT_EQ(html.rfind("ok ", 0), 0u) << html;
  EXPECT_NE(html.find("<strong>Gras</strong>"), std::string::npos) << html;
  // The new line is a paragraph of its own (bold or not, as the editing left it).
  EXPECT_TRUE(std::regex_search(html, std::regex("<p>(<strong>)?ligne"))) << html;
  for (const char* tag : {"<b>", "<span", "style="}) EXPECT_EQ(html.find(tag), std::string::npos) << tag << " in " << html;
  EXPECT_FALSE(std::regex_search(html, std::regex("<div[^>]*>(<strong>)?ligne"))) << html;
  EXPECT_EQ(pm_test::violations_csp(principale_), std::vector<std::string>{});
}

}  // namespace
