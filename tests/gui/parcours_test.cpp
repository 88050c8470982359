// The user's main paths through the real mail window on the real back end,
// driven by pointer and key events, with the page's texts checked exactly and
// screenshots written to build/test-artefacts/window/. Each path starts from a
// fresh data folder; server discovery reaches only a local stub, and the mail
// servers, when a path needs them, are the private Dovecot and Postfix.
#include <gtest/gtest.h>

#include <webkit2/webkit2.h>

#include <algorithm>
#include <regex>
#include <string>

#include "gui_support/main_loop.hpp"
#include "gui_support/parcours.hpp"
#include "gui_support/pilote.hpp"

namespace {

using pm_test::evaluer;

class Parcours : public pm_test::ParcoursTest {
 protected:
  // "Essayer en mode démonstration hors-ligne" on the onboarding screen: the
  // demo store's workspace under its banner.
  void mode_demo() {
    ASSERT_TRUE(attendre_vrai("document.body.dataset.mode === 'onboarding'"));
    ASSERT_EQ(texte("#btn-enter-demo"), "Essayer en mode démonstration hors-ligne");
    ASSERT_TRUE(clic("#btn-enter-demo"));
    ASSERT_TRUE(attendre_vrai("document.body.dataset.mode === 'demo'"));
    ASSERT_TRUE(attendre_vrai("document.querySelectorAll('#message-list .message-row').length > 0"));
    EXPECT_TRUE(visible("#demo-banner"));
    EXPECT_EQ(texte("#btn-exit-demo"), "Quitter et connecter ma vraie boîte");
  }
  std::string sujets() {
    return evaluer(principale_,
                   "[].map.call(document.querySelectorAll('#message-list .message-row .message-subject'),"
                   " function (e) { return e.textContent; }).join('|')");
  }
  // Waits until the main landmarks shown (a main element or the main role)
  // are exactly the one with that id (the page follows a resize at its next frame).
  ::testing::AssertionResult mains_visibles(const std::string& id) {
    return attendre_vrai("[].filter.call(document.querySelectorAll('main, [role=main]'), function (e) {"
                         " return e.getClientRects().length > 0; }).map(function (e) { return e.id; }).join('|') === '" +
                         id + "'", 10);
  }
  // Tabs `n` times and answers the ids of the focused elements outside `boite`
  // (empty when focus stayed inside).
  std::string tab_hors_de(const std::string& boite, int n, bool arriere = false) {
    std::string dehors;
    for (int i = 0; i < n; ++i) {
      pm_test::touche(principale_, arriere ? "<Shift>Tab" : "Tab");
      pm_test::pomper(20);
      const std::string e = evaluer(principale_, "(function () { var a = document.activeElement;"
                                                 " return document.querySelector('" + boite + "').contains(a) ? '' :"
                                                 " (a ? a.id || a.tagName : 'rien'); })()");
      if (!e.empty()) dehors += e + " ";
    }
    return dehors;
  }
  std::string valeur(const std::string& id) {
    return evaluer(principale_, "document.getElementById('" + id + "').value");
  }
};

// The path of a new user: the onboarding screen, a wrong password, the
// servers corrected in the advanced section, the workspace, and mail sent to
// the user that shows after a synchronisation. No IDLE watcher runs, so the
// message can only come through "Synchroniser".
class ParcoursServeurs : public Parcours {
 protected:
  void SetUp() override {
    veilleurs_ = false;
    Parcours::SetUp();
  }
};

TEST_F(ParcoursServeurs, OnboardingAgainstTheMailServersThenSynchronise) {
  const pm_test::MailPeersEnv* p = demarrer_pairs();
  ASSERT_NE(p, nullptr);
  const std::string adresse = p->alice.address;

  ASSERT_TRUE(attendre_vrai("document.body.dataset.mode === 'onboarding'"));
  EXPECT_EQ(texte("#onboard-title"), "Connecter votre boîte mail");
  EXPECT_TRUE(visible("#btn-enter-demo"));
  capture("onboarding-etape-1");

  ASSERT_TRUE(saisir("#onb-email", adresse));
  ASSERT_TRUE(clic("#btn-onboard-continue"));
  ASSERT_TRUE(attendre_visible("#onb-step-2"));
  EXPECT_FALSE(visible("#onb-step-1"));
  EXPECT_EQ(texte("#onb-detected-title"), "Serveur à confirmer");
  EXPECT_EQ(texte("#onb-detected-email"), adresse);
  EXPECT_EQ(texte("#onb-heuristic-copy"),
            "Aucun réglage automatique n'a été trouvé pour pellmora.test. Vérifiez les serveurs pré-remplis ci-dessous.");
  EXPECT_EQ(evaluer(principale_, "String(document.getElementById('onb-advanced-details').open)"), "true");
  EXPECT_EQ(valeur("onb-imap-host"), "mail.pellmora.test");
  EXPECT_EQ(valeur("onb-smtp-host"), "mail.pellmora.test");
  EXPECT_EQ(evaluer(principale_, "document.activeElement.id"), "onb-password");
  // Discovery asked the stub, and only the stub.
  EXPECT_GT(requetes_souche(), 0);
  capture("onboarding-etape-2-serveur-a-confirmer");

  // The servers of this machine, then a wrong password.
  ASSERT_TRUE(saisir("#onb-imap-host", "127.0.0.1"));
  ASSERT_TRUE(saisir("#onb-imap-port", std::to_string(p->imaps_port)));
  ASSERT_TRUE(saisir("#onb-smtp-host", "127.0.0.1"));
  ASSERT_TRUE(saisir("#onb-smtp-port", std::to_string(p->smtps_port)));
  ASSERT_TRUE(saisir("#onb-password", "pas-le-bon"));
  ASSERT_TRUE(clic("#btn-onboard-connect"));
  ASSERT_TRUE(attendre_visible("#onb-error-box", true, 60));
  const std::string erreur = texte("#onb-error-box");
  EXPECT_EQ(erreur.rfind("Identifiant ou mot de passe refuse par le serveur IMAP (", 0), 0u) << erreur;
  // Exactly the text the connection test gives for the same request.
  const std::string requete = "{email: " + app::litteral_js(adresse) +
                              ", display_name: 'alice', provider_id: 'imap', auth_mode: 'password', username: " +
                              app::litteral_js(adresse) +
                              ", password: 'pas-le-bon', imap_host: '127.0.0.1', imap_port: " +
                              std::to_string(p->imaps_port) +
                              ", imap_security: 'implicit_tls', smtp_host: '127.0.0.1', smtp_port: " +
                              std::to_string(p->smtps_port) + ", smtp_security: 'implicit_tls', badge_color: '#123A63'}";
  EXPECT_EQ(pm_test::promesse(principale_,
                              "PellmoraIPC.invoke('mail_test_connection', " + requete +
                                  ").then(function (r) { return r.message_fr; })",
                              60),
            "ok " + evaluer(principale_, "JSON.stringify(document.getElementById('onb-error-box').textContent)"));
  EXPECT_FALSE(visible("#onb-status-line"));
  EXPECT_EQ(evaluer(principale_, "String(document.getElementById('btn-onboard-connect').disabled)"), "false");
  EXPECT_EQ(valeur("onb-password"), "pas-le-bon");
  capture("onboarding-etape-2-mot-de-passe-refuse");

  // The right password: the workspace and the greeting.
  ASSERT_TRUE(saisir("#onb-password", p->alice.password));
  ASSERT_TRUE(clic("#btn-onboard-connect"));
  ASSERT_TRUE(attendre_vrai("document.body.dataset.mode === 'workspace'", 60));
  EXPECT_TRUE(attendre_texte("#status-toast", "Boîte mail connectée : " + adresse));
  EXPECT_FALSE(visible("#onboarding-screen"));
  EXPECT_FALSE(visible("#demo-banner"));
  EXPECT_EQ(valeur("onb-password"), "");
  ASSERT_TRUE(attendre_texte("#list-title", "Boîte de réception"));
  EXPECT_TRUE(attendre_texte("#list-count", "0 messages"));
  capture("espace-compte-ajoute");

  // Mail from bob through Postfix shows after "Synchroniser".
  ASSERT_TRUE(soumettre(p->bob, p->alice, "Devis charpente Morges", "Bonjour Alice, voici le devis."));
  pm_test::pomper(500);
  EXPECT_EQ(sujets(), "");
  EXPECT_EQ(texte("#btn-sync-now .btn-sync-label"), "Synchroniser");
  ASSERT_TRUE(clic("#btn-sync-now"));
  ASSERT_TRUE(attendre_vrai("document.querySelectorAll('#message-list .message-row').length === 1", 60));
  EXPECT_EQ(sujets(), "Devis charpente Morges");
  EXPECT_EQ(texte("#list-count"), "1 message");
  EXPECT_EQ(texte("#message-list .message-row .message-sender"), p->bob.address);
  // The first row opens in the reader.
  EXPECT_TRUE(attendre_texte("#reader-subject", "Devis charpente Morges"));
  // No display name: the address stands for the name.
  EXPECT_TRUE(attendre_texte("#reader-from", "De : " + p->bob.address + " <" + p->bob.address + ">"));
  capture("espace-apres-synchronisation");
  EXPECT_EQ(fautes_page(), std::vector<std::string>{});
}

// Search as the user types: "facture" narrows the unified inbox's list with a
// latency tag, "Effacer" brings the list back.
TEST_F(Parcours, SearchAsYouTypeThenClear) {
  mode_demo();
  capture("banniere-demo");
  ASSERT_TRUE(attendre_texte("#list-title", "Boîte de réception"));
  const std::string avant = sujets();
  const std::string compte_avant = texte("#list-count");
  EXPECT_EQ(compte_avant, "3 messages");
  EXPECT_FALSE(visible("#search-latency"));
  EXPECT_FALSE(visible("#btn-search-clear"));

  ASSERT_TRUE(clic("#search-input"));
  pm_test::taper(principale_, "facture");
  ASSERT_TRUE(attendre_visible("#search-latency"));
  ASSERT_TRUE(attendre_vrai("document.getElementById('search-input').value === 'facture'"));
  const std::string n = evaluer(principale_, "String(document.querySelectorAll('#message-list .message-row').length)");
  EXPECT_TRUE(std::regex_match(texte("#search-latency"), std::regex(n + " \\((< 1 ms|[0-9]+ ms)\\)")))
      << texte("#search-latency");
  EXPECT_EQ(sujets(), "Accuse de reception facture 2026-0842|Facture QR fournitures bois CHF 1'240.00");
  EXPECT_EQ(texte("#list-count"), "2 messages");
  EXPECT_TRUE(visible("#btn-search-clear"));
  EXPECT_EQ(texte("#btn-search-clear"), "Effacer");
  capture("recherche-facture");

  ASSERT_TRUE(clic("#btn-search-clear"));
  ASSERT_TRUE(attendre_visible("#search-latency", false));
  EXPECT_TRUE(attendre_texte("#list-count", compte_avant));
  EXPECT_EQ(sujets(), avant);
  EXPECT_EQ(valeur("search-input"), "");
  EXPECT_FALSE(visible("#btn-search-clear"));
  EXPECT_EQ(fautes_page(), std::vector<std::string>{});
}

// A narrow window (800 CSS pixels: the smallest window at 120 %): the pane
// tabs, a message opened into the reader pane, "Retour" back to the list.
TEST_F(Parcours, NarrowWindowPanes) {
  mode_demo();
  ASSERT_TRUE(redimensionner(960, 700, 1.2));
  ASSERT_TRUE(attendre_visible(".mobile-tabs"));
  EXPECT_EQ(evaluer(principale_, "[].map.call(document.querySelectorAll('.mobile-tab'), function (b) {"
                                 " return b.textContent + '=' + b.getAttribute('aria-pressed'); }).join('|')"),
            "Dossiers=false|Messages=true|Lecture=false");
  EXPECT_TRUE(visible("#list-pane"));
  EXPECT_FALSE(visible("#sidebar"));
  EXPECT_FALSE(visible("#reader-pane"));
  EXPECT_TRUE(mains_visibles("list-pane"));
  capture("etroit-liste");

  // The second row, by pointer: the reader pane once its detail has come.
  const std::string sujet =
      evaluer(principale_, "document.querySelectorAll('#message-list .message-row')[1].querySelector('.message-subject').textContent");
  ASSERT_TRUE(clic("#message-list .message-row:nth-child(2) .message-btn"));
  ASSERT_TRUE(attendre_vrai("document.body.dataset.mobilePane === 'reader'"));
  ASSERT_TRUE(attendre_visible("#reader-pane"));
  EXPECT_TRUE(attendre_texte("#reader-subject", sujet));
  EXPECT_FALSE(visible("#list-pane"));
  EXPECT_TRUE(mains_visibles("reader-pane"));
  EXPECT_TRUE(visible("#btn-mobile-back"));
  EXPECT_EQ(texte("#btn-mobile-back"), "Retour");
  EXPECT_EQ(evaluer(principale_, "document.querySelector('#reader-pane button:not([hidden])').id"), "btn-mobile-back");
  capture("etroit-lecteur");

  ASSERT_TRUE(clic("#btn-mobile-back"));
  ASSERT_TRUE(attendre_visible("#list-pane"));
  EXPECT_FALSE(visible("#reader-pane"));
  EXPECT_EQ(evaluer(principale_, "document.querySelector('.mobile-tab[data-mobile-target=list]').getAttribute('aria-pressed')"),
            "true");

  // The folders tab, then a view chosen there brings the list back.
  ASSERT_TRUE(clic(".mobile-tab[data-mobile-target=sidebar]"));
  ASSERT_TRUE(attendre_visible("#sidebar"));
  EXPECT_FALSE(visible("#list-pane"));
  EXPECT_TRUE(mains_visibles("sidebar"));
  capture("etroit-dossiers");
  ASSERT_TRUE(clic("#nav-sent"));
  ASSERT_TRUE(attendre_visible("#list-pane"));
  EXPECT_TRUE(attendre_texte("#list-title", "Envoyés"));
  EXPECT_EQ(fautes_page(), std::vector<std::string>{});
}

// The smallest window: the reader's header and every action reachable and
// apart, one clear button in the search field, the sync footer pinned, the
// contacts dialog's buttons reachable, and Tab kept inside the dialogs and the
// composer, with Escape giving focus back to what opened them.
TEST_F(Parcours, SmallestWindowReaderDialogsAndFocus) {
  mode_demo();
  ASSERT_TRUE(redimensionner(960, 640));
  ASSERT_TRUE(clic("#message-list .message-row:nth-child(1) .message-btn"));
  ASSERT_TRUE(attendre_vrai("document.getElementById('reader-subject').textContent !== 'Aucun message sélectionné'"));
  pm_test::pomper(200);
  capture("minimum-lecteur");
  // Sender, date and account do not overlap one another or the actions.
  EXPECT_EQ(evaluer(principale_, R"JS((function () {
    var ids = ['reader-from', 'reader-to', 'reader-time', 'reader-account-pill', 'reader-subject'];
    var boites = ids.map(function (i) { return [i, document.getElementById(i)]; })
      .filter(function (p) { return p[1] && p[1].getClientRects().length > 0 && p[1].textContent !== ''; })
      .map(function (p) { return [p[0], p[1].getBoundingClientRect()]; });
    [].forEach.call(document.querySelectorAll('.reader-toolbar > *:not([hidden])'), function (e, k) {
      if (e.getClientRects().length > 0) boites.push(['action' + k, e.getBoundingClientRect()]);
    });
    var chocs = [];
    for (var a = 0; a < boites.length; a++) for (var b = a + 1; b < boites.length; b++) {
      var r = boites[a][1], q = boites[b][1];
      if (r.left < q.right - 1 && q.left < r.right - 1 && r.top < q.bottom - 1 && q.top < r.bottom - 1)
        chocs.push(boites[a][0] + '/' + boites[b][0]);
    }
    return chocs.join(' ');
  })())JS"), "");
  // Every action, brought into view, lies inside the window.
  EXPECT_EQ(evaluer(principale_, R"JS((function () {
    return [].filter.call(document.querySelectorAll('#reader-pane button:not([hidden]), #reader-pane select'), function (e) {
      if (e.closest('[hidden]') || e.getClientRects().length === 0) return false;
      e.scrollIntoView({ block: 'nearest' });
      var r = e.getBoundingClientRect();
      return r.top < 0 || r.left < 0 || r.bottom > innerHeight + 1 || r.right > innerWidth + 1;
    }).map(function (e) { return e.id; }).join(' ');
  })())JS"), "");
  // The field shows the page's "Effacer" alone (the engine's own clear button is
  // hidden by the style sheet: the screenshot shows it).
  ASSERT_TRUE(saisir("#search-input", "facture"));
  ASSERT_TRUE(attendre_visible("#btn-search-clear"));
  capture("minimum-recherche");
  ASSERT_TRUE(clic("#btn-search-clear"));

  // The footer stays inside the sidebar's box with the sidebar scrolled to the top.
  evaluer(principale_, "document.getElementById('sidebar').scrollTop = 0; 0");
  pm_test::pomper(50);
  EXPECT_EQ(evaluer(principale_, R"JS((function () {
    var s = document.getElementById('sidebar').getBoundingClientRect();
    var f = document.getElementById('sync-footer').getBoundingClientRect();
    return String(f.height > 0 && f.top >= s.top && f.bottom <= s.bottom + 1);
  })())JS"), "true");
  capture("minimum-barre-laterale");

  // Contacts: the save button is reachable; Tab stays inside; Escape goes back.
  ASSERT_TRUE(clic("#btn-open-contacts"));
  ASSERT_TRUE(attendre_visible("#contacts-backdrop"));
  EXPECT_EQ(evaluer(principale_, R"JS((function () {
    var b = document.getElementById('btn-contact-save');
    b.scrollIntoView({ block: 'nearest' });
    var r = b.getBoundingClientRect(), c = b.closest('.modal-card').getBoundingClientRect();
    return String(r.height > 0 && r.top >= c.top && r.bottom <= c.bottom + 1);
  })())JS"), "true");
  capture("minimum-contacts");
  EXPECT_EQ(tab_hors_de("#contacts-backdrop .modal-card", 25), "");
  EXPECT_EQ(tab_hors_de("#contacts-backdrop .modal-card", 25, true), "");
  pm_test::touche(principale_, "Escape");
  ASSERT_TRUE(attendre_visible("#contacts-backdrop", false));
  EXPECT_TRUE(attendre_vrai("document.activeElement && document.activeElement.id === 'btn-open-contacts'"));

  // Settings: the advanced section's summary says whether it is open.
  ASSERT_TRUE(clic("#btn-open-settings"));
  ASSERT_TRUE(attendre_visible("#settings-backdrop"));
  EXPECT_EQ(tab_hors_de("#settings-backdrop [role=dialog]", 30), "");
  pm_test::touche(principale_, "Escape");
  ASSERT_TRUE(attendre_visible("#settings-backdrop", false));
  EXPECT_TRUE(attendre_vrai("document.activeElement && document.activeElement.id === 'btn-open-settings'"));

  // The composer drawer.
  ASSERT_TRUE(clic("#btn-compose"));
  ASSERT_TRUE(attendre_visible("#composer-backdrop"));
  EXPECT_EQ(tab_hors_de("#composer-drawer", 30), "");
  capture("minimum-composeur");
  pm_test::touche(principale_, "Escape");
  ASSERT_TRUE(attendre_visible("#composer-backdrop", false));
  EXPECT_TRUE(attendre_vrai("document.activeElement && document.activeElement.id === 'btn-compose'"));
  EXPECT_EQ(fautes_page(), std::vector<std::string>{});
}

// The keyboard: j and k move through the list, s stars, u flips read, "?"
// opens and Escape closes the shortcuts, e archives, Ctrl+Shift+R syncs.
TEST_F(Parcours, KeyboardShortcuts) {
  mode_demo();
  auto ligne = [&](int i, const std::string& quoi) {
    return evaluer(principale_, "(function () { var r = document.querySelectorAll('#message-list .message-row')[" +
                                    std::to_string(i) + "]; return " + quoi + "; })()");
  };
  const std::string premier = ligne(0, "r.querySelector('.message-subject').textContent");
  const std::string second = ligne(1, "r.querySelector('.message-subject').textContent");
  ASSERT_TRUE(attendre_texte("#reader-subject", premier));
  // A click on the list's title leaves the focus outside every field.
  ASSERT_TRUE(clic("#list-title"));
  const std::string non_lu_second = ligne(1, "String(r.classList.contains('message-unread'))");

  pm_test::touche(principale_, "j");
  EXPECT_TRUE(attendre_texte("#reader-subject", second));
  EXPECT_EQ(ligne(1, "r.querySelector('.message-btn').getAttribute('aria-current')"), "true");
  // Moving with the keys does not mark read.
  EXPECT_EQ(ligne(1, "String(r.classList.contains('message-unread'))"), non_lu_second);
  pm_test::touche(principale_, "k");
  EXPECT_TRUE(attendre_texte("#reader-subject", premier));
  pm_test::touche(principale_, "k");
  EXPECT_TRUE(attendre_texte("#reader-subject", premier));

  const std::string etoile = ligne(0, "r.querySelector('.star-btn').getAttribute('aria-pressed')");
  const std::string inverse = etoile == "true" ? "false" : "true";
  pm_test::touche(principale_, "s");
  EXPECT_TRUE(attendre_vrai("document.querySelector('#message-list .message-row .star-btn').getAttribute('aria-pressed') === '" +
                            inverse + "'"));
  EXPECT_EQ(ligne(0, "r.querySelector('.star-btn').textContent"), inverse == "true" ? "★" : "☆");
  pm_test::touche(principale_, "s");
  EXPECT_TRUE(attendre_vrai("document.querySelector('#message-list .message-row .star-btn').getAttribute('aria-pressed') === '" +
                            etoile + "'"));

  const std::string lu = ligne(0, "String(r.classList.contains('message-unread'))");
  pm_test::touche(principale_, "u");
  EXPECT_TRUE(attendre_vrai("String(document.querySelector('#message-list .message-row').classList.contains('message-unread')) === '" +
                            std::string(lu == "true" ? "false" : "true") + "'"));
  pm_test::touche(principale_, "u");
  EXPECT_TRUE(attendre_vrai("String(document.querySelector('#message-list .message-row').classList.contains('message-unread')) === '" +
                            lu + "'"));

  pm_test::touche(principale_, "question");
  ASSERT_TRUE(attendre_visible("#shortcuts-backdrop"));
  EXPECT_EQ(evaluer(principale_, "document.activeElement.id"), "btn-shortcuts-close");
  EXPECT_EQ(evaluer(principale_, "[].map.call(document.querySelectorAll('.shortcuts-list li'), function (li) {"
                                 " return li.textContent; }).slice(0, 2).join('|')"),
            "Message suivantj|Message précédentk");
  capture("raccourcis-clavier");
  pm_test::touche(principale_, "Escape");
  EXPECT_TRUE(attendre_visible("#shortcuts-backdrop", false));

  const std::string compte = texte("#list-count");
  pm_test::touche(principale_, "e");
  EXPECT_TRUE(attendre_texte("#status-toast", "Message archivé."));
  EXPECT_TRUE(attendre_vrai("document.querySelectorAll('#message-list .message-row').length === 2"));
  EXPECT_TRUE(attendre_texte("#list-count", "2 messages")) << compte;
  EXPECT_EQ(sujets().find(premier), std::string::npos) << sujets();

  pm_test::touche(principale_, "<Control><Shift>r");
  EXPECT_TRUE(attendre_vrai("/^(Boîtes synchronisées\\.|Synchronisation terminée : )/.test("
                            "document.getElementById('status-toast').textContent)"))
      << texte("#status-toast");

  // c opens an empty composer in the To field; Ctrl+Enter sends from there.
  pm_test::touche(principale_, "c");
  ASSERT_TRUE(attendre_visible("#composer-drawer"));
  EXPECT_EQ(texte("#composer-title"), "Nouveau message");
  EXPECT_TRUE(attendre_vrai("document.activeElement.id === 'compose-to'"));
  pm_test::taper(principale_, "planning@chantier-morges.example");
  ASSERT_TRUE(attendre_vrai("document.getElementById('compose-to').value === 'planning@chantier-morges.example'"));
  pm_test::touche(principale_, "<Control>Return");
  EXPECT_TRUE(attendre_visible("#undo-toast"));
  EXPECT_FALSE(visible("#composer-drawer"));
  EXPECT_EQ(fautes_page(), std::vector<std::string>{});
}

// Keyboard only: Tab walks every control of the workspace in document order,
// each drawing its focus ring; each dialog opens from its control with Enter,
// puts the focus in it, and Escape closes it with the focus back on the opener.
TEST_F(Parcours, KeyboardOnlySweep) {
  mode_demo();
  ASSERT_TRUE(attendre_vrai("document.getElementById('reader-subject').textContent !== 'Aucun message sélectionné'"));
  // The controls a user can reach, in document order: shown, enabled, not
  // taken out of the tab order.
  const std::string attendus = evaluer(principale_, R"JS((function () {
    var sel = 'a[href], button, input, select, textarea, iframe, summary, [tabindex]';
    return [].filter.call(document.querySelectorAll(sel), function (e) {
      if (e.disabled || e.tabIndex < 0 || e.closest('[hidden]')) return false;
      var r = e.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden';
    }).map(function (e) { return e.id || e.className || e.tagName; }).join('\n');
  })())JS");
  const int n = static_cast<int>(std::count(attendus.begin(), attendus.end(), '\n')) + 1;
  ASSERT_GT(n, 30) << attendus;
  // From the top of the page.
  evaluer(principale_, "document.activeElement && document.activeElement.blur(); 0");
  // One key at a time: the next goes only once the web process moved the
  // focus, or a Tab still on its way would carry it past where it is read.
  auto tabuler = [&](const char* touche) {
    evaluer(principale_, "window.__pmAvant = document.activeElement; 0");
    pm_test::touche(principale_, touche);
    pm_test::attendre([&] { return evaluer(principale_, "String(document.activeElement !== window.__pmAvant)") == "true"; }, 5);
  };
  std::string vus;
  std::string sans_anneau;
  for (int i = 0; i < n; ++i) {
    tabuler("Tab");
    const std::string e = evaluer(principale_, "(function () { var e = document.activeElement;"
                                               " return e ? (e.id || e.className || e.tagName) : ''; })()");
    vus += (i ? "\n" : "") + e;
    // The ring: an outline or a box shadow under :focus-visible.
    const std::string anneau = evaluer(principale_, R"JS((function () {
      var e = document.activeElement;
      if (!e || e.tagName === 'IFRAME') return 'true';
      var s = getComputedStyle(e);
      return String(e.matches(':focus-visible') && ((s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0) ||
        s.boxShadow !== 'none'));
    })())JS");
    if (anneau != "true") sans_anneau += e + " ";
    if (i == 3) capture("clavier-anneau-de-focus");
  }
  EXPECT_EQ(vus, attendus);
  EXPECT_EQ(sans_anneau, "");

  // Each dialog from its control: Enter opens, the focus goes in, Escape
  // closes, the focus comes back to the control; then the same with its
  // "Fermer" pressed from the keyboard.
  struct Dialogue {
    const char* ouvreur;  // selector of the control that opens it
    const char* fond;
    const char* focus;    // id of the control that takes the focus
  };
  const Dialogue dialogues[] = {
      {"#btn-shortcuts", "shortcuts-backdrop", "btn-shortcuts-close"},
      {"#btn-add-account", "account-backdrop", "acc-email"},
      {"#accounts-nav .account-group .nav-item-new-folder", "folder-backdrop", "btn-folder-close"},
      {"#btn-open-contacts", "contacts-backdrop", "btn-contacts-close"},
      {"#btn-open-rules-sigs", "rules-sigs-backdrop", "btn-rules-sigs-close"},
      {"#btn-open-settings", "settings-backdrop", "btn-settings-close"},
      {"#btn-compose", "composer-backdrop", "compose-to"},
  };
  auto focalise = [&](const std::string& sel) {
    return evaluer(principale_, "String(document.activeElement === document.querySelector(" + app::litteral_js(sel) +
                                    "))") == "true";
  };
  auto tabuler_jusqua = [&](const std::string& sel) {
    for (int i = 0; i < 2 * n + 10 && !focalise(sel); ++i) tabuler("Tab");
    return focalise(sel);
  };
  for (const auto& d : dialogues) {
    SCOPED_TRACE(d.fond);
    const std::string fond = std::string("#") + d.fond;
    if (std::string(d.fond) == "folder-backdrop") {
      // The first account's folders, unfolded from the keyboard.
      ASSERT_TRUE(tabuler_jusqua("#accounts-nav .account-expand-btn"));
      pm_test::touche(principale_, "Return");
      ASSERT_TRUE(attendre_vrai("document.querySelector('#accounts-nav .nav-item-new-folder') !== null"));
    }
    ASSERT_TRUE(tabuler_jusqua(d.ouvreur)) << evaluer(principale_, "document.activeElement.outerHTML");
    pm_test::touche(principale_, "Return");
    ASSERT_TRUE(attendre_visible(fond));
    EXPECT_TRUE(attendre_vrai(std::string("document.activeElement.id === '") + d.focus + "'"))
        << evaluer(principale_, "document.activeElement.id");
    pm_test::touche(principale_, "Escape");
    EXPECT_TRUE(attendre_visible(fond, false)) << evaluer(principale_, "document.activeElement.id");
    EXPECT_TRUE(pm_test::attendre([&] { return focalise(d.ouvreur); }, 10));
    pm_test::touche(principale_, "Return");
    ASSERT_TRUE(attendre_visible(fond));
    const std::string fermer = fond + " .dialog-header .btn-ghost";
    EXPECT_EQ(texte(fermer), "Fermer");
    for (int i = 0; i < 40 && !focalise(fermer); ++i) tabuler("<Shift>Tab");
    ASSERT_TRUE(focalise(fermer));
    pm_test::touche(principale_, "Return");
    EXPECT_TRUE(attendre_visible(fond, false));
    EXPECT_TRUE(pm_test::attendre([&] { return focalise(d.ouvreur); }, 10));
  }
  EXPECT_EQ(fautes_page(), std::vector<std::string>{});
}

// Demo mode: the message with its blocked image, the images shown, a reply
// typed and sent with Ctrl+Enter, taken back during the countdown, sent again
// from the restored draft; after the countdown the reply is in "Envoyés".
TEST_F(Parcours, DemoReplyUndoAndSend) {
  mode_demo();
  const std::string sujet = "Plans finaux chantier Morges et devis";
  ASSERT_TRUE(attendre_texte("#reader-subject", sujet));
  EXPECT_TRUE(attendre_texte("#security-banner-text", "Affichage sécurisé : 1 image distante bloquée."));
  EXPECT_EQ(texte("#btn-load-remote-images"), "Afficher les images");
  capture("lecteur-images-bloquees");
  ASSERT_TRUE(clic("#btn-load-remote-images"));
  EXPECT_TRUE(attendre_texte("#status-toast", "Images chargées via le proxy sécurisé."));
  EXPECT_TRUE(attendre_texte("#security-banner-text",
                             "Affichage sécurisé : images distantes chargées via le relais local (sans pistage direct)."));
  capture("lecteur-images-chargees");

  EXPECT_EQ(texte("#btn-reply"), "Répondre");
  ASSERT_TRUE(clic("#btn-reply"));
  ASSERT_TRUE(attendre_visible("#composer-drawer"));
  EXPECT_EQ(texte("#composer-title"), "Répondre");
  EXPECT_EQ(valeur("compose-subject"), "Re: " + sujet);
  EXPECT_EQ(valeur("compose-to"), "claire.rochat@rochat-architectes.example");
  ASSERT_TRUE(clic("#compose-editor"));
  pm_test::touche(principale_, "<Control>Home");
  pm_test::taper(principale_, "Merci, je confirme jeudi.");
  ASSERT_TRUE(attendre_vrai("document.getElementById('compose-editor').textContent.indexOf('Merci, je confirme jeudi.') === 0"));
  capture("composeur-reponse");

  pm_test::touche(principale_, "<Control>Return");
  ASSERT_TRUE(attendre_visible("#undo-toast"));
  EXPECT_FALSE(visible("#composer-drawer"));
  EXPECT_TRUE(attendre_vrai("/^Envoi dans [45] s$/.test(document.getElementById('undo-toast-text').textContent)"))
      << texte("#undo-toast-text");
  EXPECT_EQ(texte("#btn-undo-send"), "Annuler");
  capture("toast-annulation-envoi");
  ASSERT_TRUE(clic("#btn-undo-send"));
  EXPECT_TRUE(attendre_texte("#status-toast", "Envoi annulé. Brouillon restauré."));
  ASSERT_TRUE(attendre_visible("#composer-drawer"));
  EXPECT_TRUE(attendre_texte("#composer-title", "Brouillon restauré"));
  EXPECT_EQ(valeur("compose-subject"), "Re: " + sujet);
  EXPECT_EQ(evaluer(principale_, "String(document.getElementById('compose-editor').textContent.indexOf('Merci, je confirme jeudi.') === 0)"),
            "true");
  EXPECT_FALSE(visible("#undo-toast"));

  EXPECT_EQ(texte("#btn-compose-send"), "Envoyer");
  ASSERT_TRUE(clic("#btn-compose-send"));
  ASSERT_TRUE(attendre_visible("#undo-toast"));
  EXPECT_TRUE(attendre_texte("#status-toast", "Message transmis à la file d'envoi.", 15));
  EXPECT_FALSE(visible("#undo-toast"));
  ASSERT_TRUE(clic("#nav-sent"));
  ASSERT_TRUE(attendre_texte("#list-title", "Envoyés"));
  EXPECT_TRUE(attendre_vrai("[].some.call(document.querySelectorAll('#message-list .message-subject'), function (e) {"
                            " return e.textContent.indexOf('Re: " + sujet + "') === 0; })", 30))
      << sujets();
  capture("envoyes-apres-reponse");
  EXPECT_EQ(fautes_page(), std::vector<std::string>{});
}

// The settings: "Aucun délai (envoi immédiat)", then a new message leaves at
// once with "Message envoyé."; the contacts and rules dialogs show the demo's
// contacts and rule.
TEST_F(Parcours, SettingsImmediateSendContactsAndRules) {
  mode_demo();
  ASSERT_TRUE(clic("#btn-open-settings"));
  ASSERT_TRUE(attendre_visible("#settings-backdrop"));
  EXPECT_EQ(texte("#settings-title"), "Réglages Pellmora Mail");
  EXPECT_EQ(evaluer(principale_, "document.querySelector('#setting-undo-secs option[value=\"0\"]').textContent"),
            "Aucun délai (envoi immédiat)");
  // The select from the keyboard: focused, then its first option.
  ASSERT_TRUE(clic("#settings-title"));
  for (int i = 0; i < 60 && evaluer(principale_, "document.activeElement.id") != "setting-undo-secs"; ++i)
    pm_test::touche(principale_, "Tab");
  ASSERT_EQ(evaluer(principale_, "document.activeElement.id"), "setting-undo-secs");
  pm_test::touche(principale_, "Home");
  ASSERT_TRUE(attendre_vrai("document.getElementById('setting-undo-secs').value === '0'"));
  capture("reglages");
  ASSERT_TRUE(clic("#btn-settings-save"));
  ASSERT_TRUE(attendre_visible("#settings-backdrop", false));

  ASSERT_TRUE(clic("#btn-compose"));
  ASSERT_TRUE(attendre_visible("#composer-drawer"));
  EXPECT_EQ(texte("#composer-title"), "Nouveau message");
  capture("composeur-nouveau-message");
  ASSERT_TRUE(saisir("#compose-to", "bureau@rochat-architectes.example"));
  ASSERT_TRUE(saisir("#compose-subject", "Planning de la semaine"));
  ASSERT_TRUE(clic("#compose-editor"));
  pm_test::taper(principale_, "Bonjour, voici le planning.");
  ASSERT_TRUE(attendre_vrai("document.getElementById('compose-editor').textContent.indexOf('Bonjour, voici le planning.') >= 0"));
  // The toast of the saved settings may still stand over the button.
  ASSERT_TRUE(clic("#btn-compose-send"));
  EXPECT_TRUE(attendre_texte("#status-toast", "Message envoyé."));
  EXPECT_FALSE(visible("#undo-toast"));
  EXPECT_FALSE(visible("#composer-drawer"));

  ASSERT_TRUE(clic("#btn-open-contacts"));
  ASSERT_TRUE(attendre_visible("#contacts-backdrop"));
  EXPECT_TRUE(attendre_vrai("document.querySelectorAll('#contacts-list li').length > 0"));
  EXPECT_TRUE(attendre_vrai("document.getElementById('contacts-list').textContent.indexOf('Claire Rochat') >= 0"))
      << texte("#contacts-list");
  capture("contacts");
  pm_test::touche(principale_, "Escape");
  ASSERT_TRUE(attendre_visible("#contacts-backdrop", false));

  ASSERT_TRUE(clic("#btn-open-rules-sigs"));
  ASSERT_TRUE(attendre_visible("#rules-sigs-backdrop"));
  EXPECT_TRUE(attendre_vrai("document.getElementById('rules-list').textContent.indexOf('Factures PDF vers Kesto') >= 0"))
      << texte("#rules-list");
  capture("regles-et-signatures");
  pm_test::touche(principale_, "Escape");
  ASSERT_TRUE(attendre_visible("#rules-sigs-backdrop", false));
  EXPECT_EQ(fautes_page(), std::vector<std::string>{});
}

// The palette: from "Envoyés", Ctrl+K and "Facture QR" give the message hit;
// Enter opens it in the reader.
TEST_F(Parcours, PaletteOpensAMessageFromSent) {
  mode_demo();
  ASSERT_TRUE(clic("#nav-sent"));
  ASSERT_TRUE(attendre_texte("#list-title", "Envoyés"));
  ASSERT_TRUE(clic("#list-title"));
  pm_test::touche(principale_, "<Control>k");
  ASSERT_TRUE(attendre_visible("#pm-palette-input"));
  EXPECT_TRUE(attendre_vrai("document.activeElement.id === 'pm-palette-input'"));
  pm_test::taper(principale_, "Facture QR");
  const std::string hit = "Facture QR fournitures bois CHF 1'240.00";
  ASSERT_TRUE(attendre_texte("#pm-palette-opt-0 .pm-palette-option-label", hit));
  EXPECT_EQ(texte("#pm-palette-opt-0 .pm-palette-badge"), "Message");
  capture("palette-resultats");
  pm_test::touche(principale_, "Return");
  EXPECT_TRUE(attendre_visible("#pm-palette-input", false));
  EXPECT_TRUE(attendre_texte("#reader-subject", hit));
  EXPECT_EQ(fautes_page(), std::vector<std::string>{});
}

}  // namespace
