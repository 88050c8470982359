// The window with the real compiled-in context: the start page and its scripts
// come from the embedded assets through the local scheme, under their policy.
#include <gtest/gtest.h>

#include <webkit2/webkit2.h>

#include <filesystem>

#include "gui_support/fenetre_mail.hpp"
#include "gui_support/main_loop.hpp"
#include "gui_support/pilote.hpp"

namespace {

using pm_test::evaluer;

class ShellRealPage : public pm_test::FenetreMailTest {};

TEST_F(ShellRealPage, MailPageAndItsScriptsLoadFromTheEmbeddedAssets) {
  EXPECT_EQ(contexte_->identifier, app::profil_mail().identifiant);
  EXPECT_EQ(contexte_->product_name, app::profil_mail().nom);
  EXPECT_STREQ(webkit_web_view_get_uri(principale_), "pellmora-app://localhost/mail-v2.html");
  EXPECT_EQ(evaluer(principale_, "document.title"), "Pellmora Mail");
  // The sanitiser script came through the scheme and ran under the page's policy.
  EXPECT_EQ(evaluer(principale_, "typeof DOMPurify"), "function");
  EXPECT_EQ(pm_test::violations_csp(principale_), std::vector<std::string>{});
  const std::string png = pm_test::capture_fenetre(principale_, "shell-mail-page");
  ASSERT_FALSE(png.empty());
  EXPECT_TRUE(std::filesystem::exists(png));
}

}  // namespace
