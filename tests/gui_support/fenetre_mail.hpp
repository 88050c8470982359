#pragma once
// The real mail window for tests: a temporary data folder, the compiled-in
// context with its resolver, the page bridge, the real router and the mail
// state (no background workers), the URL policy with a system opener that
// records what it is given, and native dialogs the test scripts.
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/app_context.hpp"
#include "lib/politique_url.hpp"
#include "lib/pont_pages.hpp"
#include "lib/shell_gtk.hpp"
#include "platform/scripted_facilities.hpp"
#include "support/temp_dir.hpp"

namespace pm_test {

// The system opener, recording: every URI and every revealed path.
class OuvreurEnregistreur : public platform::RecordingOpener {
 public:
  std::vector<std::string> ouverts() const { return opened(); }
  std::vector<std::string> reveles() const { return revealed(); }
};

// Native dialogs answered from queues the test fills; an empty queue answers
// as a user who cancels. Every title asked is recorded.
class DialoguesScriptes : public platform::ScriptedDialogs {
 public:
  void repondre_fichiers(const std::vector<std::string>& chemins) { queue(local(chemins)); }
  void repondre_enregistrer(const std::optional<std::string>& chemin) {
    queue(chemin ? local({*chemin}) : std::vector<platform::ChosenEntry>{});
  }
  std::vector<std::string> titres() const {
    std::vector<std::string> out;
    for (const auto& d : shown()) out.push_back(d.title);
    return out;
  }
};

// The shell's options of the mail window: the opener and dialogs as its
// facilities, the compiled-in pages, the real router and the URL policy, with
// downloads into `telechargements` (none: every download is refused).
app::OptionsShell options_fenetre(std::shared_ptr<const app::AppContext> contexte,
                                  std::shared_ptr<platform::RecordingOpener> ouvreur,
                                  std::shared_ptr<platform::ScriptedDialogs> dialogues, app::OuverturesDehors* file,
                                  std::optional<std::filesystem::path> telechargements);

// Fixture: the window "main" on the real mail page, ready (document complete,
// bridge present) when the test body runs. Subclasses may adjust the shell's
// options before it is built (ajuster).
class FenetreMailTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual void ajuster(app::OptionsShell&) {}

  // Opens another window with that label, its page ready; null on failure.
  WebKitWebView* ouvrir(const std::string& libelle);

  const std::string& dossier() const { return dir_.path(); }
  std::string dossier_donnees() const { return dir_.path() + "/data"; }

  // Whether the engine starts its IDLE watchers (set before SetUp): a test of
  // what a manual synchronisation brings turns them off.
  bool veilleurs_ = true;

  TempDir dir_;
  std::shared_ptr<const app::AppContext> contexte_;
  std::shared_ptr<OuvreurEnregistreur> ouvreur_ = std::make_shared<OuvreurEnregistreur>();
  std::shared_ptr<DialoguesScriptes> dialogues_ = std::make_shared<DialoguesScriptes>();
  app::OuverturesDehors file_dehors_;
  std::shared_ptr<app::PontPages> pont_;
  std::unique_ptr<app::ShellGtk> shell_;
  WebKitWebView* principale_ = nullptr;
};

// Whether the view shows a loaded page with the bridge present.
bool page_prete(WebKitWebView* vue);

}  // namespace pm_test
