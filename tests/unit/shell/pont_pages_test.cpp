// Admission of page requests: which windows the capabilities grant the event
// facility, which facility commands exist, which addresses are the local
// origin, and the event delivery script.
#include <gtest/gtest.h>

#include "lib/app_context.hpp"
#include "lib/pont_pages.hpp"

namespace {

TEST(TableAcces, EventCommandsFollowTheWindowPatternsOfTheCapabilities) {
  auto ctx = app::build_context();
  ASSERT_TRUE(ctx) << ctx.error();
  app::TableAcces t(ctx->capabilities);
  struct Cas {
    const char* libelle;
    bool admis;
  } cas[] = {{"main", true},      {"fenetre-2", true}, {"fenetre-", true},  {"fenetre-123", true},
             {"Main", false},     {"main2", false},    {"fenetre2", false}, {"FENETRE-2", false},
             {"", false},         {"autre", false}};
  for (const char* cmd : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to"}) {
    EXPECT_TRUE(app::TableAcces::connue(cmd)) << cmd;
    for (const auto& c : cas) EXPECT_EQ(t.admise(cmd, c.libelle), c.admis) << cmd << " " << c.libelle;
  }
  for (const char* cmd : {"plugin:window|close", "plugin:event|listen2", "plugin:process|exit", "plugin:event",
                          "mail_list_accounts", "plugin:window-state|save_window_state"}) {
    EXPECT_FALSE(app::TableAcces::connue(cmd)) << cmd;
    EXPECT_FALSE(t.admise(cmd, "main")) << cmd;
  }
  // Without a capability, nothing is admitted.
  app::TableAcces vide({});
  EXPECT_FALSE(vide.admise("plugin:event|listen", "main"));
}

TEST(TableAcces, OnlyTheLocalOriginIsLocal) {
  struct Cas {
    const char* url;
    bool locale;
  } cas[] = {
      {"pellmora-app://localhost/mail-v2.html", true},
      {"pellmora-app://localhost/", true},
      {"pellmora-app://autre/mail-v2.html", false},
      {"pellmora-app://localhost:8080/mail-v2.html", false},
      {"pellmora-app://u:p@localhost/mail-v2.html", false},
      {"http://localhost/mail-v2.html", false},
      {"http://127.0.0.1/page.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cas) EXPECT_EQ(app::origine_locale(c.url), c.locale) << c.url;
}

TEST(TableAcces, EventNamesAndDeliveryScript) {
  for (const char* n : {"mail:folder-counts", "a/b_c-d:e", "X9"}) EXPECT_TRUE(app::nom_evenement_valide(n)) << n;
  for (const char* n : {"", "a b", "mail:x'", "é", "a;b", "a\"b"}) EXPECT_FALSE(app::nom_evenement_valide(n)) << n;
  std::string js = app::script_livraison("mail:folder-counts", R"({"unified_unread":2})", {{1, 7}, {3, 9}});
  EXPECT_EQ(js,
            "window.__PELLMORA_INTERNALS__&&window.__PELLMORA_INTERNALS__.livrer(\"mail:folder-counts\","
            "{\"unified_unread\":2},[[1,7],[3,9]]);0");
}

}  // namespace
