// The application's setup step starts the real engine: the tray is made, the
// state is registered, and an item an interrupted run left "sending" is
// "failed" before the window "main" is shown. The window's page loads while
// the store opens: a call it makes meanwhile gets its answer once the store is
// open.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "gui_support/main_loop.hpp"
#include "gui_support/page_minimale.hpp"
#include "lib/app_context.hpp"
#include "lib/facilites.hpp"
#include "lib/pont_pages.hpp"
#include "lib/router.hpp"
#include "lib/run.hpp"
#include "lib/shell_gtk.hpp"
#include "lib/tray_appindicator.hpp"
#include "mail_v2/commands/ipc.hpp"
#include "mail_v2/engine/state.hpp"
#include "support/mail_store.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(EngineStartupGui, TheSetupStepStartsTheEngineAndFailsInterruptedSendsBeforeTheWindowShows) {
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
  struct AuMoment {
    app::ShellGtk** shell;
    std::string item;
    std::optional<std::string>* status;
  } au_moment{&shell_ptr, item_id, &status_at_window};
  o.configurer_vue = [&](WebKitWebView* vue, const std::string& libelle) {
    if (libelle != "main") return;
    g_signal_connect(vue, "map", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                       auto* m = static_cast<AuMoment*>(d);
                       auto state = (*m->shell)->services()->state();
                       if (state && !*m->status)
                         *m->status = pm_test::sql_text(*state->main_db(),
                                                        "SELECT status FROM outbox WHERE id = '" + m->item + "'");
                     }),
                     &au_moment);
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

// The page asks for the accounts at document start, before the store is open
// (the back end's start waits until the call has reached the router): the
// call is answered once the store is, with the account it holds, not with a
// refusal the page would take for an empty profile.
TEST(EngineStartupGui, APageCallMadeBeforeTheStoreIsOpenGetsItsAnswerOnceItIs) {
  pm_test::TempDir dir;
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  {
    auto st = mail_v2::commands::MailState::open_in_dir(dir.path() + "/ch.pellmora.mail");
    ASSERT_TRUE(st.ok()) << st.error();
    pm_test::seed_account(*st->main_db(), "acc-1", "alice@example.test");
    // Disabled: its server is not on this machine.
    ASSERT_TRUE(pm_test::sql_exec(*st->main_db(), "UPDATE accounts SET is_enabled = 0"));
  }
  auto ctx = app::build_context_on_own_thread();
  ASSERT_TRUE(ctx) << ctx.error();

  struct Porte {
    std::mutex mu;
    std::condition_variable cv;
    bool appel = false;
    bool etat_au_moment_de_l_appel = true;
  };
  auto porte = std::make_shared<Porte>();
  app::OptionsShell o = pm_test::options_page_minimale();
  o.routeur = [porte, vrai = app::construire_invoke_handler()](
                  const std::shared_ptr<mail_v2::commands::Services>& services, mail_v2::commands::Invocation&& inv) {
    if (inv.name == "mail_list_accounts") {
      std::lock_guard<std::mutex> g(porte->mu);
      porte->appel = true;
      porte->etat_au_moment_de_l_appel = services->state().has_value();
      porte->cv.notify_all();
    }
    return vrai(services, std::move(inv));
  };
  o.demarrer_moteur = [porte](app::ShellGtk& shell) {
    {
      std::unique_lock<std::mutex> lk(porte->mu);
      porte->cv.wait_for(lk, std::chrono::seconds(60), [&] { return porte->appel; });
    }
    return app::demarrer_moteur_mail(shell);
  };
  auto pont = app::installer_pont_pages(o, *ctx);
  // After the bridge's scripts, so the page API exists when this one runs.
  o.configurer_vue = [avec_pont = o.configurer_vue](WebKitWebView* vue, const std::string& libelle) {
    avec_pont(vue, libelle);
    const char* js =
        "window.__reponse = null; window.__PELLMORA__.core.invoke('mail_list_accounts', {}).then("
        "function (v) { window.__reponse = 'ok ' + JSON.stringify(v); },"
        "function (e) { window.__reponse = 'ko ' + JSON.stringify(e); });";
    WebKitUserScript* us = webkit_user_script_new(js, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(vue), us);
    webkit_user_script_unref(us);
  };
  auto s = app::ShellGtk::creer(std::move(o));
  ASSERT_TRUE(s) << s.error();
  app::attacher_pont_pages(pont, **s);
  (*s)->demarrer_sans_boucle();
  auto w = (*s)->fenetre("main");
  ASSERT_TRUE(w);
  {
    std::lock_guard<std::mutex> g(porte->mu);
    ASSERT_TRUE(porte->appel) << "the page's call never reached the router while the store opened";
    EXPECT_FALSE(porte->etat_au_moment_de_l_appel) << "the call came after the store was open";
  }
  std::string reponse;
  ASSERT_TRUE(pm_test::attendre([&] {
    reponse = pm_test::evaluer(w->vue(), "String(window.__reponse)");
    return reponse != "null" && reponse != "undefined" && !reponse.empty();
  }));
  EXPECT_EQ(reponse.rfind("ok [", 0), 0u) << reponse;
  EXPECT_NE(reponse.find("alice@example.test"), std::string::npos) << reponse;
}

}  // namespace
