// The URL policy on the real web view under Xvfb: an external link reaches the
// system opener (a recording one), and a page download lands in the Downloads
// folder under a name that never overwrites.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "lib/facilites.hpp"
#include "lib/politique_gtk.hpp"
#include "lib/shell_gtk.hpp"
#include "gui_support/fenetre_mail.hpp"
#include "gui_support/main_loop.hpp"
#include "support/temp_dir.hpp"

namespace {

using pm_test::attendre;
using pm_test::clic;
using pm_test::evaluer;
using pm_test::pomper;

// One link over the whole view to a loopback https address (nothing listens:
// the opener only records it), and a script that downloads a file the page
// makes (a blob of the local origin, as the mail pages save attachments).
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>politique</title>
<style>html,body{margin:0;height:100%} #ext{position:fixed;inset:0;display:block}</style>
</head><body><a id="ext" href="https://127.0.0.1/externe?x=1">externe</a>
<script>
function telecharger() {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob(['%PDF-1.4 rapport\n'], {type: 'application/pdf'}));
  a.download = 'rapport.pdf';
  document.body.appendChild(a);
  a.click();
}
</script>
<a id="interdit" href="data:application/pdf,x" download="data.pdf">interdit</a></body></html>)";
// The page script builds its blob from the same 17 bytes: the raw string leaves `\n` for
// JavaScript to turn into one newline, as C++ does here.
constexpr const char* kPdf = "%PDF-1.4 rapport\n";

using pm_test::OuvreurEnregistreur;

class PolitiqueGui : public ::testing::Test {
 protected:
  // Both variables are set before the shell is created, so that what it reads from the environment
  // points into this test's temporary directory.
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    telechargements_ = std::filesystem::path(dir_.path()) / "Téléchargements";
    std::filesystem::create_directories(telechargements_);
    registre_ = std::make_shared<platform::FacilityRegistry>();
    app::enregistrer_facilites(*registre_, app::FacilitesFournies{});

    app::OptionsShell o;
    o.facilites = registre_;
    // Stands in for the page files: one URL is answered with 200 and kPage, any other gets an
    // untouched ReponsePage.
    o.resolveur = [](std::string_view url) {
      app::ReponsePage r;
      auto servir = [&](const char* type, const char* corps) {
        r.statut = 200;
        r.type = type;
        r.corps.assign(corps, corps + std::strlen(corps));
      };
      if (url == "pellmora-app://localhost/mail-v2.html") servir("text/html", kPage);
      return r;
    };
    app::ConfigPolitique c;
    c.ouvreur = ouvreur_;
    // The policy keeps a raw pointer to file_ and, below, a lambda holding this, so the fixture
    // must outlive the shell they are moved into.
    c.file = &file_;
    c.dossier_telechargements = [this] { return std::optional<std::filesystem::path>(telechargements_); };
    // Must come before creer, which takes the options by move: the policy is part of o by then.
    app::installer_politique_url(o, std::move(c));
    auto s = app::ShellGtk::creer(std::move(o));
    ASSERT_TRUE(s) << s.error();
    shell_ = std::move(*s);
    shell_->demarrer_sans_boucle();
    principale_ = shell_->fenetre("main");
    ASSERT_TRUE(principale_);
    // The script runs only once loading has ended; the tests click or call telecharger() right
    // away and need the complete document.
    ASSERT_TRUE(attendre([&] {
      return !webkit_web_view_is_loading(principale_->vue()) &&
             evaluer(principale_->vue(), "document.readyState") == "complete";
    }));
  }

  // The window reference goes before the shell that made it, and both go while file_ and the
  // temporary directory still exist.
  void TearDown() override {
    principale_.reset();
    shell_.reset();
  }

  pm_test::TempDir dir_;
  std::filesystem::path telechargements_;
  std::shared_ptr<OuvreurEnregistreur> ouvreur_ = std::make_shared<OuvreurEnregistreur>();
  // Declared before shell_, so it is destroyed after it even if TearDown is not reached.
  app::OuverturesDehors file_;
  std::shared_ptr<platform::FacilityRegistry> registre_;
  std::unique_ptr<app::ShellGtk> shell_;
  std::shared_ptr<app::FenetreGtk> principale_;
};

TEST_F(PolitiqueGui, ExternalLinkClickReachesTheOpenerAndThePageStays) {
  // The link covers the whole view, so the click hits it wherever it lands.
  clic(GTK_WIDGET(principale_->vue()));
  ASSERT_TRUE(attendre([&] { return !ouvreur_->ouverts().empty(); }));
  // Leaves time for a late second opening, a navigation or a new window, which the exact checks
  // below would then catch.
  pomper(300);
  EXPECT_EQ(ouvreur_->ouverts(), std::vector<std::string>{"https://127.0.0.1/externe?x=1"});
  EXPECT_STREQ(webkit_web_view_get_uri(principale_->vue()), "pellmora-app://localhost/mail-v2.html");
  EXPECT_EQ(shell_->fenetres_gtk().size(), 1u);
}

TEST_F(PolitiqueGui, PageDownloadLandsTwiceUnderTwoNamesAndIsRevealed) {
  WebKitWebView* v = principale_->vue();
  const auto premier = telechargements_ / "rapport.pdf";
  const auto second = telechargements_ / "rapport (1).pdf";
  evaluer(v, "telecharger(); 0");
  // The first file must be finished before the second download starts, so that "rapport.pdf" is
  // taken and the next one becomes "rapport (1).pdf".
  ASSERT_TRUE(attendre([&] { return ouvreur_->reveles().size() == 1; }));
  evaluer(v, "telecharger(); 0");
  ASSERT_TRUE(attendre([&] { return ouvreur_->reveles().size() == 2; }));
  EXPECT_EQ(ouvreur_->reveles(), (std::vector<std::string>{premier.string(), second.string()}));
  // Both files hold the same bytes, so this proves each is complete; the two names prove nothing
  // was overwritten.
  for (const auto& p : {premier, second}) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), kPdf) << p;
  }
  // A download the policy does not allow writes nothing.
  evaluer(v, "document.getElementById('interdit').click(); 0");
  // A refusal gives no signal to wait for, so the loop runs for a fixed time before the absence is
  // checked.
  pomper(1000);
  EXPECT_FALSE(std::filesystem::exists(telechargements_ / "data.pdf"));
  // Counting entries also catches a refused download saved under another name or a partial file
  // left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(telechargements_), {}), 2);
}

}  // namespace
