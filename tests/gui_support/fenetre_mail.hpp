#pragma once
// The real mail window for tests: a temporary data folder, the compiled-in
// context with its resolver, the page bridge, the real router and the mail
// state (no background workers), the URL policy with a system opener that
// records what it is given, and native dialogs the test scripts.
#include <deque>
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
#include "platform/facilities.hpp"
#include "support/temp_dir.hpp"

namespace pm_test {

// The system opener, recording: every URI and every revealed path.
class OuvreurEnregistreur : public platform::SystemOpener {
 public:
  util::Result<void, std::string> open_uri(const std::string& uri) override;
  util::Result<void, std::string> reveal(const std::string& path) override;
  std::vector<std::string> ouverts();
  std::vector<std::string> reveles();

 private:
  std::mutex mu_;
  std::vector<std::string> ouverts_, reveles_;
};

// Native dialogs answered from queues the test fills; an empty queue answers
// as a user who cancels. Every title asked is recorded.
class DialoguesScriptes : public platform::NativeDialogs {
 public:
  std::vector<std::string> pick_files(const std::string& title, const std::vector<platform::FileFilter>& filters,
                                      bool multiple) override;
  std::optional<std::string> pick_save_path(const std::string& title, const std::string& suggested_name) override;

  void repondre_fichiers(std::vector<std::string> chemins);
  void repondre_enregistrer(std::optional<std::string> chemin);
  std::vector<std::string> titres();

 private:
  std::mutex mu_;
  std::deque<std::vector<std::string>> fichiers_;
  std::deque<std::optional<std::string>> enregistrer_;
  std::vector<std::string> titres_;
};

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
