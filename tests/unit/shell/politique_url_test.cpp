/*
 * Checks the shell's address rules: where a navigation, a new window or a download may go, how
 * start addresses are built, how openings outside are rate limited, and which file name a download
 * gets. Each address row is put to two profiles, the mail one and a remote one built here, so both
 * answers stand side by side. The rate-limit tests use a clock that moves when the test moves it.
 * Openings arrive on another thread, so the recording opener is locked and the tests wait for it.
 * In the file name test the order matters, because files created earlier change the names given
 * later.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <thread>

#include "lib/politique_url.hpp"
#include "support/temp_dir.hpp"

namespace {

using app::DecisionNavigation;
using app::DecisionNouvelleFenetre;

// The remote profile's own host. Rows with app.pellmora.ch depend on it: the address is admitted
// for kDistant and sent outside for the mail profile.
constexpr std::array<std::string_view, 1> kHotesDistants = {"app.pellmora.ch"};
const app::ProfilApplication kDistant{"docs", "Docs", "ch.pellmora.docs", "web-distant", "", kHotesDistants, {}};

// One address with the answer expected under each profile.
struct CasNavigation {
  const char* url;
  DecisionNavigation local;
  DecisionNavigation distant;
};

TEST(PolitiqueUrl, NavigationTable) {
  const auto& local = app::profil_mail();
  const CasNavigation cas[] = {
      {"https://example.org/page", DecisionNavigation::OuvrirDehors, DecisionNavigation::Bloquer},
      {"https://example.org:443/x", DecisionNavigation::OuvrirDehors, DecisionNavigation::Bloquer},
      {"https://user@example.org/", DecisionNavigation::Bloquer, DecisionNavigation::Bloquer},
      {"https://:pw@example.org/", DecisionNavigation::Bloquer, DecisionNavigation::Bloquer},
      {"http://example.org/", DecisionNavigation::Bloquer, DecisionNavigation::Bloquer},
      {"https://example.org:8443/", DecisionNavigation::Bloquer, DecisionNavigation::Bloquer},
      {"pellmora-app://localhost/mail-v2.html", DecisionNavigation::Autoriser, DecisionNavigation::Autoriser},
      {"pellmora-app://localhost/x/y?z#w", DecisionNavigation::Autoriser, DecisionNavigation::Autoriser},
      {"pellmora-app://evil/mail-v2.html", DecisionNavigation::Bloquer, DecisionNavigation::Bloquer},
      {"about:blank", DecisionNavigation::Autoriser, DecisionNavigation::Autoriser},
      {"about:srcdoc", DecisionNavigation::Autoriser, DecisionNavigation::Autoriser},
      {"about:blank#x", DecisionNavigation::Bloquer, DecisionNavigation::Bloquer},
      {"blob:pellmora-app://localhost/1234-5678", DecisionNavigation::Autoriser, DecisionNavigation::Bloquer},
      {"blob:https://example.org/1234", DecisionNavigation::Bloquer, DecisionNavigation::Bloquer},
      {"blob:https://app.pellmora.ch/1234", DecisionNavigation::Bloquer, DecisionNavigation::Autoriser},
      {"https://app.pellmora.ch/space", DecisionNavigation::OuvrirDehors, DecisionNavigation::Autoriser},
      {"https://APP.pellmora.ch/space", DecisionNavigation::OuvrirDehors, DecisionNavigation::Autoriser},
      {"https://js.stripe.com/v3", DecisionNavigation::OuvrirDehors, DecisionNavigation::Autoriser},
      {"https://m.js.stripe.com/v3", DecisionNavigation::OuvrirDehors, DecisionNavigation::Autoriser},
      {"https://hooks.stripe.com/x", DecisionNavigation::OuvrirDehors, DecisionNavigation::Autoriser},
      {"https://x.hooks.stripe.com/x", DecisionNavigation::OuvrirDehors, DecisionNavigation::Bloquer},
      {"https://accounts.google.com/o/oauth2", DecisionNavigation::OuvrirDehors, DecisionNavigation::OuvrirDehors},
      {"https://x.accounts.google.com/", DecisionNavigation::OuvrirDehors, DecisionNavigation::Bloquer},
      {"https://checkout.stripe.com/pay", DecisionNavigation::OuvrirDehors, DecisionNavigation::OuvrirDehors},
      {"https://pay.twint.ch/", DecisionNavigation::OuvrirDehors, DecisionNavigation::OuvrirDehors},
      {"https://twint.ch/", DecisionNavigation::OuvrirDehors, DecisionNavigation::OuvrirDehors},
      {"https://nottwint.ch/", DecisionNavigation::OuvrirDehors, DecisionNavigation::Bloquer},
      {"https://user@twint.ch/", DecisionNavigation::Bloquer, DecisionNavigation::Bloquer},
      {"mailto:a@b.ch", DecisionNavigation::Bloquer, DecisionNavigation::Bloquer},
      {"data:text/html,x", DecisionNavigation::Bloquer, DecisionNavigation::Bloquer},
      {"file:///etc/passwd", DecisionNavigation::Bloquer, DecisionNavigation::Bloquer},
      {"not a url", DecisionNavigation::Bloquer, DecisionNavigation::Bloquer},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide those after it; the address printed
  // is what identifies the row.
  for (const auto& c : cas) {
    EXPECT_EQ(app::decider_navigation_texte(c.url, local), c.local) << c.url;
    EXPECT_EQ(app::decider_navigation_texte(c.url, kDistant), c.distant) << c.url;
  }
}

TEST(PolitiqueUrl, NewWindowTable) {
  const auto& local = app::profil_mail();
  struct Cas {
    const char* url;
    DecisionNouvelleFenetre local;
    DecisionNouvelleFenetre distant;
  };
  // New windows have rules of their own. A mailto: address is blocked as a navigation but handed
  // outside here, in either letter case, while the local page and about:blank may be navigated to
  // but get no window. The remote profile's own host is kept in the same window instead of a new
  // one.
  const Cas cas[] = {
      {"mailto:a@b.ch", DecisionNouvelleFenetre::OuvrirDehors, DecisionNouvelleFenetre::OuvrirDehors},
      {"MAILTO:a@b.ch", DecisionNouvelleFenetre::OuvrirDehors, DecisionNouvelleFenetre::OuvrirDehors},
      {"tel:+41000000000", DecisionNouvelleFenetre::OuvrirDehors, DecisionNouvelleFenetre::OuvrirDehors},
      {"data:text/html,x", DecisionNouvelleFenetre::Refuser, DecisionNouvelleFenetre::Refuser},
      {"https://example.org/", DecisionNouvelleFenetre::OuvrirDehors, DecisionNouvelleFenetre::OuvrirDehors},
      {"https://example.org:8443/", DecisionNouvelleFenetre::Refuser, DecisionNouvelleFenetre::Refuser},
      {"http://example.org/", DecisionNouvelleFenetre::Refuser, DecisionNouvelleFenetre::Refuser},
      {"https://app.pellmora.ch/", DecisionNouvelleFenetre::OuvrirDehors, DecisionNouvelleFenetre::MemeFenetre},
      {"https://accounts.google.com/", DecisionNouvelleFenetre::OuvrirDehors, DecisionNouvelleFenetre::OuvrirDehors},
      {"pellmora-app://localhost/mail-v2.html", DecisionNouvelleFenetre::Refuser, DecisionNouvelleFenetre::Refuser},
      {"about:blank", DecisionNouvelleFenetre::Refuser, DecisionNouvelleFenetre::Refuser},
  };
  for (const auto& c : cas) {
    EXPECT_EQ(app::decider_nouvelle_fenetre_texte(c.url, local), c.local) << c.url;
    EXPECT_EQ(app::decider_nouvelle_fenetre_texte(c.url, kDistant), c.distant) << c.url;
  }
}

TEST(PolitiqueUrl, DownloadTable) {
  const auto& local = app::profil_mail();
  struct Cas {
    const char* url;
    bool local;
    bool distant;
  };
  const Cas cas[] = {
      {"pellmora-app://localhost/export.pdf", true, false},
      {"blob:pellmora-app://localhost/1234", true, false},
      {"blob:https://example.org/1234", false, false},
      {"blob:https://app.pellmora.ch/1234", false, true},
      {"https://app.pellmora.ch/f.pdf", false, true},
      {"https://example.org/f.pdf", false, false},
      {"data:application/pdf,x", false, false},
  };
  for (const auto& c : cas) {
    EXPECT_EQ(app::telechargement_autorise_texte(c.url, local), c.local) << c.url;
    EXPECT_EQ(app::telechargement_autorise_texte(c.url, kDistant), c.distant) << c.url;
  }
}

TEST(PolitiqueUrl, LocalAddresses) {
  // The text travels in the fragment of index.html, so its space has to be escaped as %20.
  EXPECT_EQ(app::url_page_locale("a b"), "pellmora-app://localhost/index.html#a%20b");
  // An empty start address still leaves the bare '#'.
  EXPECT_EQ(app::chemin_depart_local(""), "index.html#");
  // The colon and slashes stay readable in the fragment; the angle brackets are escaped.
  EXPECT_EQ(app::chemin_depart_local("https://x.ch/<p>"), "index.html#https://x.ch/%3Cp%3E");
}

// A clock moved by hand. The function from fn() keeps a pointer to this object and reads t at each
// call, so the object must stay in place and outlive the limiter using it; the tests declare it
// first for that reason.
struct HorlogeFactice {
  std::uint64_t t = 1'700'000'000'000;
  app::HorlogeMs fn() {
    return [this] { return t; };
  }
};

// Two limits are at work: 1,000 ms since the last accepted opening, and three accepted ones within
// 30 s. Counted from the start, openings are accepted at 0, 1000, 2500 and 30001 ms, and refused
// at 999, 4000 and 30000 ms.
TEST(OuverturesDehors, RateLimitWithFakeClock) {
  HorlogeFactice h;
  app::OuverturesDehors f(h.fn());
  EXPECT_TRUE(f.accepter());
  h.t += 999;
  EXPECT_FALSE(f.accepter());  // 999 ms after the last accepted one
  h.t += 1;
  EXPECT_TRUE(f.accepter());  // 1,000 ms after it (the refused attempt left no trace)
  h.t += 1500;
  EXPECT_TRUE(f.accepter());  // third within 30 s
  h.t += 1500;
  EXPECT_FALSE(f.accepter());  // fourth within 30 s of the first
  // The first was accepted at t0; at t0 + 30000 it is exactly 30 s old and still counts.
  h.t = 1'700'000'000'000 + 30000;
  // The 30 s limit alone refuses here, since the last accepted opening was at 2500 ms, 27,500 ms
  // earlier.
  EXPECT_FALSE(f.accepter());
  h.t += 1;
  EXPECT_TRUE(f.accepter());
  // The first entry has aged out, which leaves those of 1000, 2500 and 30001 ms.
  EXPECT_EQ(f.file().lock()->size(), 3u);
}

TEST(OuverturesDehors, ClockGoingBackwardsCountsAsZeroAge) {
  HorlogeFactice h;
  app::OuverturesDehors f(h.fn());
  EXPECT_TRUE(f.accepter());
  h.t -= 5000;
  // In unsigned milliseconds a plain subtraction would wrap to a huge age and let this through.
  // Taken as zero, the age is below 1,000 ms and the opening is refused.
  EXPECT_FALSE(f.accepter());
}

// An opener that opens nothing and keeps the addresses it was given. mu guards ouverts, while n is
// atomic so that a test can poll it without the lock.
struct OuvreurEnregistreur : platform::SystemOpener {
  std::mutex mu;
  std::vector<std::string> ouverts;
  std::atomic<int> n{0};
  util::Result<void, std::string> open_uri(const std::string& u) override {
    // Read before the call is counted: once n has risen, the test may clear lance, and a later
    // read could miss the throw meant for this call.
    const bool jeter = lance;
    std::lock_guard<std::mutex> g(mu);
    ouverts.push_back(u);
    // Raised after the address is stored, so a test that sees the count and then takes mu finds
    // the address there.
    ++n;
    if (jeter) throw std::bad_alloc();
    return util::err(std::string("no handler"));  // dropped by the caller
  }
  std::atomic<bool> lance{false};  // open_uri throws after recording the call
  util::Result<void, std::string> reveal(const std::string&) override { return util::ok_void; }
};

TEST(OuverturesDehors, OpensOnItsOwnThreadAndPoisonOpensNothing) {
  HorlogeFactice h;
  app::OuverturesDehors f(h.fn());
  auto o = std::make_shared<OuvreurEnregistreur>();
  EXPECT_TRUE(app::ouvrir_dehors(o, "mailto:a@b.ch", f));
  // The clock has not moved since the accepted opening, so this one is refused and must never
  // reach the opener; the size check below confirms it.
  EXPECT_FALSE(app::ouvrir_dehors(o, "https://example.org/", f));
  // Waits at most 500 times 5 ms, about 2.5 s, and stops as soon as the call is counted.
  for (int i = 0; i < 500 && o->n.load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    std::lock_guard<std::mutex> g(o->mu);
    ASSERT_EQ(o->ouverts.size(), 1u);
    EXPECT_EQ(o->ouverts[0], "mailto:a@b.ch");
  }
  // A holder that died with an exception poisons the queue: nothing opens any more.
  try {
    // The guard must live inside the try block, so that it is released by the exception's
    // unwinding and not by a normal exit.
    auto g = f.file().lock();
    throw 1;
  } catch (int) {
  }
  // A minute later neither time limit would refuse, so the refusal below can come from the
  // poisoned queue alone.
  h.t += 60000;
  EXPECT_FALSE(app::ouvrir_dehors(o, "https://example.org/", f));
}

// An opener that throws on its own thread ends neither the process nor the
// openings that follow.
TEST(OuverturesDehors, AnOpenerThatThrowsLeavesLaterOpeningsWorking) {
  HorlogeFactice h;
  app::OuverturesDehors f(h.fn());
  auto o = std::make_shared<OuvreurEnregistreur>();
  o->lance = true;
  // Waits up to 10 s for the given number of calls and returns whether they came, so the caller
  // can stop the test with ASSERT_TRUE.
  auto attendre = [&](int combien) {
    for (int i = 0; i < 2000 && o->n.load() < combien; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return o->n.load() >= combien;
  };
  EXPECT_TRUE(app::ouvrir_dehors(o, "mailto:a@b.ch", f));
  ASSERT_TRUE(attendre(1));
  // Cleared after the first call has been counted, so that call has already read true.
  o->lance = false;
  // Exactly the smallest gap that the limiter accepts.
  h.t += 1000;
  EXPECT_TRUE(app::ouvrir_dehors(o, "https://example.org/", f));
  ASSERT_TRUE(attendre(2));
  // n rises while the opener still holds mu, so taking the lock waits until that call is done with
  // ouverts.
  std::lock_guard<std::mutex> g(o->mu);
  EXPECT_EQ(o->ouverts, (std::vector<std::string>{"mailto:a@b.ch", "https://example.org/"}));
}

TEST(Telechargements, SafeNonOverwritingNames) {
  pm_test::TempDir tmp;
  const std::filesystem::path d = tmp.path();
  // The temporary stream closes at the end of the statement, so the file exists before the next
  // step. Its content plays no part.
  auto toucher = [&](const char* n) { std::ofstream(d / n) << "x"; };
  struct Cas {
    const char* suggere;
    const char* attendu;
  };
  toucher("rapport.pdf");
  toucher("archive.tar.gz");
  // The last path component is what counts, even before a trailing slash. The number goes before
  // the last extension, hence "archive.tar (1).gz". Outer spaces, non-ASCII ones included, and
  // leading dots are dropped, while a colon, backslash or control character becomes '_', so a
  // leading tab is replaced and not trimmed. A name of dots alone falls back to "telechargement".
  const Cas cas[] = {
      {"/tmp/wk/rapport.pdf", "rapport (1).pdf"},
      {"archive.tar.gz", "archive.tar (1).gz"},
      {"..profile", "profile"},
      {"a:b", "a_b"},
      {"...", "telechargement"},
      {"\tname.txt", "_name.txt"},
      {"  padded.txt  ", "padded.txt"},
      {"sub/dir/", "dir"},
      // Only what the download policy cleans: names Linux takes as they are stay.
      {"a?b*c.txt", "a?b*c.txt"},
      {"<rapport> \"final\"|v2.pdf", "<rapport> \"final\"|v2.pdf"},
      {"CON.txt", "CON.txt"},
      {"fin. ", "fin."},
      {"a\\b\x7f.txt", "a_b_.txt"},
      {"\xc2\xa0.cache\xe2\x80\x83", "cache"},
  };
  for (const auto& c : cas) {
    auto p = app::destination_sure(d, c.suggere);
    ASSERT_TRUE(p) << c.suggere;
    EXPECT_EQ(*p, d / c.attendu) << c.suggere;
  }
  // With the plain name and number 1 both taken, the next free number is 2.
  toucher("rapport (1).pdf");
  EXPECT_EQ(*app::destination_sure(d, "rapport.pdf"), d / "rapport (2).pdf");
  // Cut to 200 bytes, never inside a character.
  std::string long_nom;
  for (int i = 0; i < 300; ++i) long_nom += "\xc3\xa9";
  // Each character takes two bytes, so the suggested name has 604. The first 200 are 100 whole
  // characters, and the extension is lost with the rest.
  EXPECT_EQ(*app::destination_sure(d, long_nom + ".txt"), d / long_nom.substr(0, 200));
  // Without a folder, or without any name component as in "" and "/", there is no destination at
  // all; the fallback name does not apply.
  EXPECT_FALSE(app::destination_sure(std::nullopt, "rapport.pdf"));
  EXPECT_FALSE(app::destination_sure(d, ""));
  EXPECT_FALSE(app::destination_sure(d, "/"));
}

TEST(Telechargements, RecordsPerWindowRevealOnlyOnSuccess) {
  app::TelechargementsEnCours t;
  t.enregistrer("pellmora-app://localhost/a.pdf", "/dl/a.pdf");
  t.enregistrer("pellmora-app://localhost/a.pdf", "/dl/a (1).pdf");  // replaces
  t.enregistrer("pellmora-app://localhost/b.pdf", "/dl/b.pdf");
  // Records are keyed by address, so three registrations under two addresses leave two records.
  EXPECT_EQ(t.taille(), 2u);
  // Ending a download removes its record whatever the outcome, but the path comes back on success
  // only, and it is the one registered last.
  EXPECT_EQ(t.terminer("pellmora-app://localhost/a.pdf", true), std::filesystem::path("/dl/a (1).pdf"));
  EXPECT_FALSE(t.terminer("pellmora-app://localhost/a.pdf", true));  // nothing recorded any more
  EXPECT_FALSE(t.terminer("pellmora-app://localhost/b.pdf", false));  // failed or cancelled: forgotten
  EXPECT_EQ(t.taille(), 0u);
}

}  // namespace
