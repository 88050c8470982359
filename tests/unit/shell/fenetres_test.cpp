/*
 * Exercises window labels, the choice of the active window, zoom and menu dispatch without a
 * toolkit. FakeFenetre and FakeHote record the calls they get instead of acting on them. A menu id
 * goes into GestionnaireMenu, which either finds the active window through the host and calls it,
 * or asks the host to open a window or a space. The last test puts the real ListeFenetres in the
 * host's place, with callbacks standing for the toolkit layer.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <thread>

#include "lib/fenetres.hpp"

namespace {

// Scripts, reloads, prints and navigations share one vector so that their order relative to each
// other can be compared; zoom factors are kept apart as numbers.
struct FakeFenetre : app::Fenetre {
  explicit FakeFenetre(std::string l, bool f = false) : label(std::move(l)), focus(f) {}
  std::string libelle() const override { return label; }
  bool a_le_focus() const override { return focus; }
  void executer_script(const std::string& s) override { actions.push_back("script:" + s); }
  void recharger() override { actions.push_back("reload"); }
  void imprimer() override { actions.push_back("print"); }
  void naviguer(const std::string& u) override { actions.push_back("nav:" + u); }
  void regler_facteur_zoom(double f) override { zooms.push_back(f); }
  std::string label;
  bool focus;
  std::vector<std::string> actions;
  std::vector<double> zooms;
};

struct FakeHote : app::HoteShell {
  std::vector<app::FenetrePtr> fenetres() override { return liste; }
  // occupes marks labels as taken without a window behind them, which lets a test block a label
  // without changing the list that fenetres returns.
  bool libelle_existe(const std::string& l) override {
    if (occupes.count(l)) return true;
    for (auto& f : liste)
      if (f->libelle() == l) return true;
    return false;
  }
  void lancer_nouvelle_fenetre(const std::string& l) override { lancees.push_back(l); }
  void ouvrir_espace(app::Fenetre& f, const app::Espace& e) override {
    espaces.push_back(f.libelle() + ">" + std::string(e.url));
  }
  // Appends at the back, unlike ListeFenetres, which puts a new window in front. The concrete type
  // is returned so that a test can read the recorded calls.
  std::shared_ptr<FakeFenetre> ajouter(std::string l, bool focus = false) {
    auto f = std::make_shared<FakeFenetre>(std::move(l), focus);
    liste.push_back(f);
    return f;
  }
  std::vector<app::FenetrePtr> liste;
  std::set<std::string> occupes;
  std::vector<std::string> lancees;
  std::vector<std::string> espaces;
};

TEST(Fenetres, UserAgentOfMailBuild) {
  EXPECT_EQ(app::agent_utilisateur(app::profil_mail()),
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
            "Version/17.0 Safari/605.1.15 PellmoraDesktop/2.0.1 (mail)");
}

TEST(Fenetres, LocalEntryUrl) {
  EXPECT_EQ(app::url_entree_locale("mail-v2.html"), "pellmora-app://localhost/mail-v2.html");
}

TEST(Fenetres, LabelsCountFromTwoAndSkipLabelsInUse) {
  FakeHote h;
  std::atomic<uint32_t> compteur{2};
  EXPECT_EQ(app::prochain_libelle_fenetre(h, compteur), "fenetre-2");
  h.ajouter("fenetre-2");
  EXPECT_EQ(app::prochain_libelle_fenetre(h, compteur), "fenetre-3");
  h.ajouter("fenetre-3");
  // The window numbered 2 closes: the next label is still a new number.
  h.liste.erase(h.liste.begin());
  EXPECT_EQ(app::prochain_libelle_fenetre(h, compteur), "fenetre-4");
  // A label that a window already bears is skipped.
  h.occupes = {"fenetre-5", "fenetre-6"};
  // The count resumes at 5, finds 5 and 6 taken, and settles on 7.
  EXPECT_EQ(app::prochain_libelle_fenetre(h, compteur), "fenetre-7");
}

TEST(Fenetres, CounterWrapsAfterMaximum) {
  FakeHote h;
  // The counter is unsigned, so going past 4294967295 wraps to 0 with defined behaviour. Labels
  // below fenetre-2 can therefore occur after a wrap.
  std::atomic<uint32_t> compteur{UINT32_MAX};
  EXPECT_EQ(app::prochain_libelle_fenetre(h, compteur), "fenetre-4294967295");
  EXPECT_EQ(app::prochain_libelle_fenetre(h, compteur), "fenetre-0");
}

TEST(Fenetres, ConcurrentLabelsAreDistinct) {
  FakeHote h;  // answers from a fixed set only: safe to share read-only
  std::atomic<uint32_t> compteur{2};
  // Each thread writes to its own vector, which leaves the counter as the one thing they modify
  // together.
  std::vector<std::vector<std::string>> pris(4);
  std::vector<std::thread> fils;
  for (int t = 0; t < 4; ++t)
    fils.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) pris[t].push_back(app::prochain_libelle_fenetre(h, compteur));
    });
  for (auto& f : fils) f.join();
  std::set<std::string> tous;
  for (auto& v : pris) tous.insert(v.begin(), v.end());
  // 4 threads times 500 labels. The host has no window and refuses nothing, so distinct labels
  // rest on the counter alone: two threads reading the same number would leave fewer than 2000
  // entries in the set.
  EXPECT_EQ(tous.size(), 2000u);
}

TEST(Fenetres, ActiveWindowChoice) {
  {
    FakeHote h;
    EXPECT_EQ(app::fenetre_active(h), nullptr);
  }
  {
    FakeHote h;
    h.ajouter("fenetre-2");
    auto main = h.ajouter("main");
    // "main" is second in the list here, which shows that it is found by label and not by
    // position.
    EXPECT_EQ(app::fenetre_active(h), main);  // none focused: "main"
  }
  {
    FakeHote h;
    h.ajouter("main");
    auto f = h.ajouter("fenetre-4", true);
    EXPECT_EQ(app::fenetre_active(h), f);  // the focused one wins over "main"
  }
  {
    FakeHote h;
    auto f3 = h.ajouter("fenetre-3");
    EXPECT_EQ(app::fenetre_active(h), f3);  // only one, unfocused
  }
}

TEST(Zoom, Arithmetic) {
  struct Case {
    uint32_t courant;
    app::PasZoom pas;
    uint32_t attendu;
  };
  // The step is 10 and the result is held between 50 and 300: 295 + 10 = 305 becomes 300, and 55 -
  // 10 = 45 becomes 50. The extremes guard against unsigned wrapping: 5 - 10 would turn into a
  // huge number and end at 300, while UINT32_MAX + 10 would turn into 9 and end at 50. Normal
  // gives 100 whatever the current value, even one out of range.
  const Case cases[] = {
      {100, app::PasZoom::Plus, 110},   {100, app::PasZoom::Moins, 90},   {300, app::PasZoom::Plus, 300},
      {295, app::PasZoom::Plus, 300},   {50, app::PasZoom::Moins, 50},    {55, app::PasZoom::Moins, 50},
      {5, app::PasZoom::Moins, 50},     {0, app::PasZoom::Plus, 50},      {UINT32_MAX, app::PasZoom::Plus, 300},
      {250, app::PasZoom::Normal, 100}, {40, app::PasZoom::Normal, 100},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::calculer_zoom(c.courant, c.pas), c.attendu) << c.courant << " " << static_cast<int>(c.pas);
}

TEST(Zoom, PerWindowPercentsAndFactors) {
  app::NiveauxZoom niveaux;
  FakeFenetre a("main"), b("fenetre-2");
  // A label with no entry yet counts as 100, so two steps up give 110 and then 120, while the
  // other window goes to 90 on its own.
  app::regler_zoom_fenetre(a, niveaux, app::PasZoom::Plus);
  app::regler_zoom_fenetre(a, niveaux, app::PasZoom::Plus);
  app::regler_zoom_fenetre(b, niveaux, app::PasZoom::Moins);
  // The factors are compared exactly. 120 / 100.0 is the same double as 1.2, whereas adding 0.1 to
  // 1.1 gives a slightly larger one.
  EXPECT_EQ(a.zooms, (std::vector<double>{1.1, 1.2}));
  EXPECT_EQ(b.zooms, (std::vector<double>{0.9}));
  {
    // The guard lives in its own block so that the lock is free again before the next zoom call
    // needs it.
    auto g = niveaux.lock();
    EXPECT_EQ(g->at("main"), 120u);
    EXPECT_EQ(g->at("fenetre-2"), 90u);
  }
  app::regler_zoom_fenetre(a, niveaux, app::PasZoom::Normal);
  EXPECT_EQ(a.zooms.back(), 1.0);
  EXPECT_EQ(niveaux.lock()->at("main"), 100u);
  // From 90, 21 steps reach 300 and the remaining nine stay there.
  for (int i = 0; i < 30; ++i) app::regler_zoom_fenetre(b, niveaux, app::PasZoom::Plus);
  EXPECT_EQ(niveaux.lock()->at("fenetre-2"), 300u);
  EXPECT_EQ(b.zooms.back(), 3.0);
}

TEST(Zoom, PoisonedLockSkipsTheAction) {
  app::NiveauxZoom niveaux;
  try {
    // The exception destroys the guard while the stack unwinds, and that marks the lock as
    // poisoned. A later zoom call sees the mark and gives up before it touches the window, instead
    // of throwing.
    auto g = niveaux.lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  FakeFenetre a("main");
  app::regler_zoom_fenetre(a, niveaux, app::PasZoom::Plus);
  EXPECT_TRUE(a.zooms.empty());
}

TEST(GestionnaireMenu, ActionsOnTheActiveWindow) {
  FakeHote h;
  auto main = h.ajouter("main");
  auto autre = h.ajouter("fenetre-2", true);
  app::GestionnaireMenu menu(app::profil_mail());
  // Seven ids go in and five actions come out: the last two ids are ignored without an error.
  // "main" comes first in the list but gets nothing, because the other window has the focus.
  for (const char* id : {"nav_precedent", "nav_suivant", "nav_recharger", "nav_imprimer", "nav_accueil",
                         "inconnu", "tray_quitter"})
    menu(h, id);
  EXPECT_TRUE(main->actions.empty());
  EXPECT_EQ(autre->actions,
            (std::vector<std::string>{"script:window.history.back()", "script:window.history.forward()", "reload",
                                      "print", "nav:pellmora-app://localhost/mail-v2.html"}));
  // The zoom levels live in the handler and last from one call to the next: 110, 120, then back to
  // 110.
  menu(h, "zoom_plus");
  menu(h, "zoom_plus");
  menu(h, "zoom_moins");
  EXPECT_EQ(autre->zooms, (std::vector<double>{1.1, 1.2, 1.1}));
  EXPECT_TRUE(main->zooms.empty());
}

TEST(GestionnaireMenu, NoWindowNewWindowStillOpens) {
  FakeHote h;
  app::GestionnaireMenu menu(app::profil_mail());
  // Actions that need a window do nothing when there is none; they do not open one instead.
  menu(h, "zoom_plus");
  menu(h, "nav_recharger");
  EXPECT_TRUE(h.lancees.empty());
  menu(h, "fenetre_nouvelle");
  ASSERT_EQ(h.lancees.size(), 1u);
  // rfind with position 0 can only match at the start, so this tests the prefix and leaves the
  // number open.
  EXPECT_EQ(h.lancees[0].rfind("fenetre-", 0), 0u);
}

TEST(GestionnaireMenu, SpacesInMailAndRemoteProfiles) {
  FakeHote h;
  h.ajouter("main");
  app::GestionnaireMenu mail(app::profil_mail());
  mail(h, "espace_0");
  mail(h, "nav_accueil");  // local mode navigates, opens no space
  EXPECT_TRUE(h.espaces.empty());

  static constexpr app::Espace espaces[] = {{"Un", "https://un.localhost/"}, {"Deux", "https://deux.localhost/"}};
  app::ProfilApplication distant = app::profil_mail();
  distant.mode = "web-distant";
  distant.entree = "";
  distant.liens = espaces;
  app::GestionnaireMenu menu(distant);
  // Index 1 opens "Deux", with the plus sign accepted. Index 2 is past the end of two spaces and
  // "x" is no number, so both are ignored. In this mode nav_accueil opens the space at index 0,
  // "Un".
  menu(h, "espace_+1");
  menu(h, "espace_2");
  menu(h, "espace_x");
  menu(h, "nav_accueil");
  EXPECT_EQ(h.espaces, (std::vector<std::string>{"main>https://deux.localhost/", "main>https://un.localhost/"}));

  app::ProfilApplication vide = distant;
  vide.liens = {};
  app::GestionnaireMenu sans(vide);
  auto avant = h.espaces.size();
  // With an empty list there is no first space to open, so going home has to do nothing rather
  // than read index 0.
  sans(h, "nav_accueil");
  EXPECT_EQ(h.espaces.size(), avant);
}

}  // namespace

namespace {

// The window list keeps the toolkit's order: a new window first, a focused
// one brought first, a destroyed one gone; the menu handler's openings go to
// the toolkit layer.
TEST(ListeFenetres, KeepsTheToolkitOrderAndHandsOpeningsOn) {
  std::vector<std::string> ouvertes;
  // The first callback gets the label of a window to open, the second a window and the space to
  // open in it. Both write to ouvertes by reference, which is declared first and so outlives the
  // list.
  app::ListeFenetres liste({[&](const std::string& l) { ouvertes.push_back(l); },
                            [&](app::Fenetre& f, const app::Espace& e) {
                              ouvertes.push_back(f.libelle() + ">" + std::string(e.url));
                            }});
  const auto libelles = [&] {
    std::vector<std::string> v;
    for (const auto& f : liste.fenetres()) v.push_back(f->libelle());
    return v;
  };
  auto main = std::make_shared<FakeFenetre>("main");
  auto deux = std::make_shared<FakeFenetre>("fenetre-2");
  auto trois = std::make_shared<FakeFenetre>("fenetre-3");
  liste.ajouter(main);
  liste.ajouter(deux);
  liste.ajouter(trois);
  EXPECT_EQ(libelles(), (std::vector<std::string>{"fenetre-3", "fenetre-2", "main"}));
  liste.mettre_en_tete(*main);
  EXPECT_EQ(libelles(), (std::vector<std::string>{"main", "fenetre-3", "fenetre-2"}));
  liste.retirer(*trois);
  liste.retirer(*trois);  // twice: nothing more goes
  EXPECT_EQ(libelles(), (std::vector<std::string>{"main", "fenetre-2"}));
  EXPECT_TRUE(liste.libelle_existe("fenetre-2"));
  EXPECT_FALSE(liste.libelle_existe("fenetre-3"));
  EXPECT_EQ(liste.fenetre("fenetre-2"), deux);
  // None focused and no "main": the active window is the one focused last.
  liste.retirer(*main);
  // The list goes from fenetre-2 alone to fenetre-3, fenetre-2, and then fenetre-2 is brought back
  // in front. The window added last and the one focused last thus differ, and fenetre_active must
  // take the front one.
  liste.ajouter(trois);
  liste.mettre_en_tete(*deux);
  EXPECT_EQ(app::fenetre_active(liste), deux);

  app::GestionnaireMenu menu(app::profil_mail());
  menu(liste, "fenetre_nouvelle");
  EXPECT_EQ(ouvertes.size(), 1u);
  EXPECT_EQ(ouvertes[0].rfind("fenetre-", 0), 0u);
}

}  // namespace
