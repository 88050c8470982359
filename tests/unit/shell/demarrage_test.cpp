/*
 * Checks the mail profile's values and the startup error text built from it. The classifier
 * inspects the error detail: if it points to the WebView2 runtime, the message becomes an
 * installation hint, otherwise the detail is quoted after a general sentence. The reporting
 * function writes that message to a stream.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lib/demarrage.hpp"
#include "lib/profil.hpp"

namespace {

using app::est_erreur_webview2;
using app::message_erreur_demarrage;

TEST(Profil, MailProfileValues) {
  const auto& p = app::profil_mail();
  EXPECT_EQ(p.code, "mail");
  EXPECT_EQ(p.nom, "Pellmora Mail");
  EXPECT_EQ(p.identifiant, "ch.pellmora.mail");
  EXPECT_EQ(p.mode, "natif-local");
  EXPECT_EQ(p.entree, "mail-v2.html");
  EXPECT_TRUE(p.hotes.empty());
  EXPECT_TRUE(p.liens.empty());
  EXPECT_TRUE(app::est_mode_local(p));
}

TEST(Demarrage, RuntimeClassifier) {
  struct Case {
    std::string detail;
    bool runtime;
  };
  const Case cases[] = {
      {"WebView2 introuvable", true},
      {"le composant wEbViEw2 manque", true},
      {"the webview runtime is missing", true},
      {"WEBVIEW RUNTIME", true},
      {"WEBVIEWRUNTIMENOTINSTALLED", true},
      {"webview  runtime", false},  // two spaces
      {"webview", false},
      {"", false},
      {"cannot open display: :99", false},
      // Non-ASCII letters take no part in the test: the dotted capital I is not "i".
      {"WEBV\xC4\xB0" "EW2", false},
  };
  // The wording may stand anywhere in the detail and in any ASCII letter case, but "webview" alone
  // is not enough, and "webview runtime" allows at most one space.
  for (const auto& c : cases) EXPECT_EQ(est_erreur_webview2(c.detail), c.runtime) << c.detail;
}

TEST(Demarrage, GeneralMessageExactText) {
  EXPECT_EQ(message_erreur_demarrage(app::profil_mail(), "échec de la fenêtre"),
            "Pellmora Mail n'a pas pu démarrer.\n\nDétail : échec de la fenêtre");
  EXPECT_EQ(message_erreur_demarrage(app::profil_mail(), ""),
            "Pellmora Mail n'a pas pu démarrer.\n\nDétail : ");
}

TEST(Demarrage, RuntimeMessageExactTextWithoutDetail) {
  // The word at the end selects the runtime message; the marker before it must not reach the user.
  std::string m = message_erreur_demarrage(app::profil_mail(), "secret-detail WebView2");
  EXPECT_EQ(m,
            "Pellmora Mail ne peut pas démarrer car Microsoft Edge WebView2 Runtime n'est pas "
            "installé ou n'est pas disponible sur ce compte Windows.\n\nVeuillez installer "
            "Microsoft Edge WebView2 Runtime depuis la page officielle de Microsoft :\n" +
                std::string(app::URL_TELECHARGEMENT_RUNTIME));
  EXPECT_EQ(m.find("secret-detail"), std::string::npos);
}

TEST(Demarrage, SignalWritesMessageAndLineBreak) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  app::signaler_erreur_demarrage(app::profil_mail(), "x", f);
  // The stream was just written, so it has to be repositioned before it may be read.
  std::rewind(f);
  char buf[256] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  // Building the string from the count read also catches stray bytes after the line break.
  EXPECT_EQ(std::string(buf, n), "Pellmora Mail n'a pas pu démarrer.\n\nDétail : x\n");
}

}  // namespace
