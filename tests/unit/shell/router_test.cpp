/*
 * Offers the mail command router names that differ from a real command by case, a space or a
 * letter, or belong elsewhere, and checks that it returns false without calling the reply
 * function.
 */
#include <gtest/gtest.h>

#include "lib/router.hpp"

using namespace mail_v2::commands;

TEST(Router, RefusesNamesOutsideTheMailTableWithoutAnswering) {
  auto handler = app::construire_invoke_handler();
  auto services = std::make_shared<Services>(std::make_shared<platform::RecordingAppHandle>());
  int answered = 0;
  for (const char* name : {"Mail_list_accounts", "mail_list_accounts ", "mail_list_account", "mail_", "mail", "",
                           "mail_unknown", "plugin:event|listen"}) {
    Invocation inv{name, "{}", false, [&](bool, const std::string&) { ++answered; }};
    EXPECT_FALSE(handler(services, std::move(inv))) << name;
  }
  EXPECT_EQ(answered, 0);
  // The quotes belong to the text, which is a JSON string.
  EXPECT_EQ(app::rejet_commande_inconnue("mail_x"), "\"command mail_x not found\"");
}
