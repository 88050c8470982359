#include "gui_support/fenetre_mail.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>

#include "gui_support/main_loop.hpp"
#include "gui_support/pilote.hpp"
#include "lib/facilites.hpp"
#include "lib/politique_gtk.hpp"
#include "lib/router.hpp"
#include "mail_v2/commands/host_state.hpp"

namespace pm_test {

bool page_prete(WebKitWebView* v) {
  return attendre([&] {
    return !webkit_web_view_is_loading(v) &&
           evaluer(v, "document.readyState + ' ' + typeof window.PellmoraIPC") == "complete object";
  });
}

app::OptionsShell options_fenetre(std::shared_ptr<const app::AppContext> contexte,
                                  std::shared_ptr<platform::RecordingOpener> ouvreur,
                                  std::shared_ptr<platform::ScriptedDialogs> dialogues, app::OuverturesDehors* file,
                                  std::optional<std::filesystem::path> telechargements) {
  auto registre = std::make_shared<platform::FacilityRegistry>();
  app::FacilitesFournies f;
  f.ouvreur = ouvreur;
  f.dialogues = dialogues;
  app::enregistrer_facilites(*registre, f);

  app::OptionsShell o;
  o.facilites = registre;
  o.resolveur = app::resolveur_du_contexte(std::move(contexte));
  o.routeur = app::construire_invoke_handler();
  app::ConfigPolitique politique;
  politique.ouvreur = ouvreur;
  politique.file = file;
  if (telechargements) politique.dossier_telechargements = [telechargements] { return telechargements; };
  app::installer_politique_url(o, std::move(politique));
  return o;
}

void FenetreMailTest::SetUp() {
  setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  auto ctx = app::build_context_on_own_thread();
  ASSERT_TRUE(ctx) << ctx.error();
  contexte_ = *ctx;

  const std::filesystem::path telechargements = std::filesystem::path(dir_.path()) / "Téléchargements";
  std::filesystem::create_directories(telechargements);
  app::OptionsShell o = options_fenetre(contexte_, ouvreur_, dialogues_, &file_dehors_, telechargements);
  // Console and policy violations are recorded from the first page on.
  auto avant = o.configurer_vue;
  o.configurer_vue = [avant](WebKitWebView* vue, const std::string& libelle) {
    suivre_console(vue);
    if (avant) avant(vue, libelle);
  };
  ajuster(o);
  pont_ = app::installer_pont_pages(o, contexte_);
  auto s = app::ShellGtk::creer(std::move(o));
  ASSERT_TRUE(s) << s.error();
  shell_ = std::move(*s);
  app::attacher_pont_pages(pont_, *shell_);
  auto err = mail_v2::commands::open_state_for_host(*shell_->services(), dossier_donnees(), veilleurs_);
  ASSERT_FALSE(err) << *err;
  shell_->demarrer_sans_boucle();
  auto fen = shell_->fenetre("main");
  ASSERT_TRUE(fen);
  principale_ = fen->vue();
  ASSERT_TRUE(page_prete(principale_));
}

void FenetreMailTest::TearDown() {
  principale_ = nullptr;
  shell_.reset();
  pont_.reset();
}

WebKitWebView* FenetreMailTest::ouvrir(const std::string& libelle) {
  auto f = shell_->creer_fenetre(libelle);
  EXPECT_TRUE(f) << (f ? "" : f.error());
  if (!f) return nullptr;
  WebKitWebView* v = (*f)->vue();
  EXPECT_TRUE(page_prete(v));
  return v;
}

}  // namespace pm_test
