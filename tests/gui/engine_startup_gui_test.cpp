// The application's setup step starts the real engine: the tray is made, the
// state is registered, and an item an interrupted run left "sending" is
// "failed" before the window "main" exists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "gui_support/page_minimale.hpp"
#include "lib/facilites.hpp"
#include "lib/run.hpp"
#include "lib/shell_gtk.hpp"
#include "lib/tray_appindicator.hpp"
#include "mail_v2/commands/ipc.hpp"
#include "mail_v2/engine/state.hpp"
#include "support/mail_store.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(EngineStartupGui, TheSetupStepStartsTheEngineAndFailsInterruptedSendsBeforeTheWindow) {
  pm_test::TempDir dir;
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  const std::string data = dir.path() + "/ch.pellmora.mail";
  std::string item_id;
  {
    auto st = mail_v2::commands::MailState::open_in_dir(data);
    ASSERT_TRUE(st.ok()) << st.error();
    auto& db = *st->main_db();
    pm_test::seed_account(db, "acc-1", "alice@example.test");
    // Disabled: its server is not on this machine.
    ASSERT_TRUE(pm_test::sql_exec(db, "UPDATE accounts SET is_enabled = 0"));
    auto item = db.enqueue_outbox("acc-1", std::nullopt, "<m1@example.test>", {{"Bob", "bob@example.test"}}, {}, {},
                                  "Objet", "", "Corps", std::nullopt, {}, {}, "ab/abcdef", 0);
    ASSERT_TRUE(item.ok()) << item.error();
    item_id = item->id;
    ASSERT_TRUE(db.claim_next_due_outbox(item->created_at + 10).ok());
    ASSERT_EQ(pm_test::sql_text(db, "SELECT status FROM outbox WHERE id = '" + item_id + "'"), "sending");
  }

  app::OptionsShell o = pm_test::options_page_minimale();
  o.demarrer_moteur = app::demarrer_moteur_mail;
  std::optional<std::string> status_at_window;
  app::ShellGtk* shell_ptr = nullptr;
  o.configurer_vue = [&](WebKitWebView*, const std::string& libelle) {
    if (libelle != "main" || !shell_ptr) return;
    auto state = shell_ptr->services()->state();
    if (state)
      status_at_window = pm_test::sql_text(*state->main_db(), "SELECT status FROM outbox WHERE id = '" + item_id + "'");
  };
  auto s = app::ShellGtk::creer(std::move(o));
  ASSERT_TRUE(s) << s.error();
  shell_ptr = s->get();
  (*s)->demarrer_sans_boucle();
  ASSERT_TRUE((*s)->fenetre("main"));

  EXPECT_EQ(status_at_window, "failed");
  ASSERT_TRUE((*s)->services()->state().has_value());
  auto* tray = dynamic_cast<app::TrayAppIndicator*>((*s)->services()->app().tray());
  ASSERT_NE(tray, nullptr);
  EXPECT_TRUE(tray->exists("pellmora-mail-tray"));
}

}  // namespace
