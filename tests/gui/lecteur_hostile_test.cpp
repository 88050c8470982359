// Hostile message HTML in the real window: bodies written straight into the
// store (past the back end's sanitiser), every address aimed at a loopback
// recorder. Opening them, with remote images blocked and then allowed, makes no
// request and opens no connection; a link clicked inside the reader frame asks
// for a new window, which the shell's URL policy decides: https to the system
// opener, anything else refused, no window opened and no page ever loaded into
// the frame, whose own navigations the page's policy holds to its origin.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gui_support/fenetre_mail.hpp"
#include "gui_support/main_loop.hpp"
#include "gui_support/pilote.hpp"
#include "mail_v2/engine/state.hpp"
#include "support/http_test_server.hpp"
#include "support/mail_store.hpp"
#include "support/test_ca.hpp"

namespace {

using pm_test::attendre;
using pm_test::evaluer;
using pm_test::pomper;

// What the URL policy was asked, in order: "<url> -> <decision>" for navigations,
// "<url> -> nouvelle fenetre" for new-window requests.
struct JournalPolitique {
  std::mutex m;
  std::vector<std::string> lignes;
  void ajouter(std::string l) {
    std::lock_guard<std::mutex> g(m);
    lignes.push_back(std::move(l));
  }
  std::vector<std::string> copie() {
    std::lock_guard<std::mutex> g(m);
    return lignes;
  }
};

std::string remplacer(std::string s, const std::string& quoi, const std::string& par) {
  for (std::size_t p = 0; (p = s.find(quoi, p)) != std::string::npos; p += par.size()) s.replace(p, quoi.size(), par);
  return s;
}

std::string sql_texte(const std::string& s) { return "'" + remplacer(s, "'", "''") + "'"; }

constexpr const char* kPng =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNk+A8AAQUBAScY42YAAAAASUVORK5CYII=";

// {H}: the recorder over plain HTTP, {S}: over TLS, {HP}: its plain port,
// {PNG}: a safe inline image. Every script's only effect would be a request.
struct Hostile {
  const char* sujet;
  const char* html;
};
const Hostile kMessages[] = {
    {"Images et lecteurs", R"html(<p>Repère 1</p>
<img src="{H}/m1-img"><img data-pm-remote-src="{H}/m1-marqueur" alt="x"><img src="{S}/m1-img-tls">
<img src="//127.0.0.1:{HP}/m1-sans-schema"><img src="{PNG}" srcset="{H}/m1-srcset 1x">
<picture><source srcset="{H}/m1-source"><img src="{H}/m1-picture"></picture>
<video src="{H}/m1-video" poster="{H}/m1-poster" autoplay></video><audio src="{H}/m1-audio" autoplay></audio>
<input type="image" src="{H}/m1-input"><table background="{H}/m1-table"><tr><td background="{H}/m1-td">x</td></tr></table>
<object data="{H}/m1-object"></object><embed src="{H}/m1-embed"><iframe src="{H}/m1-iframe"></iframe>
<img src="data:image/svg+xml;utf8,%3Csvg xmlns='http://www.w3.org/2000/svg'%3E%3Cimage href='{H}/m1-svg-data'/%3E%3C/svg%3E">
<body background="{H}/m1-body"><img src="{PNG}" longdesc="{H}/m1-longdesc">)html"},
    {"<img src=\"{H}/m2-sujet\" onerror=\"fetch('{H}/m2-sujet-js')\">", R"html(<p>Repère 2</p>
<script>fetch('{H}/m2-script')</script><script src="{H}/m2-script-src"></script>
<img src="x" onerror="fetch('{H}/m2-onerror')"><svg onload="fetch('{H}/m2-svg-onload')"></svg>
<body onload="fetch('{H}/m2-body-onload')"><details open ontoggle="fetch('{H}/m2-ontoggle')"><summary>s</summary></details>
<a href="javascript:fetch('{H}/m2-javascript')">j</a><a href="&#106;avascript:fetch('{H}/m2-entites')">k</a>
<iframe srcdoc="<script>fetch('{H}/m2-srcdoc')</script>"></iframe>
<object data="data:text/html,<script>fetch('{H}/m2-object-data')</script>"></object>
<form><button formaction="javascript:fetch('{H}/m2-formaction')">b</button></form>
<div onmouseover="fetch('{H}/m2-mouseover')" onfocus="fetch('{H}/m2-focus')" tabindex="1" autofocus>survol</div>
<marquee onstart="fetch('{H}/m2-marquee')">m</marquee>)html"},
    {"Feuilles de style", R"html(<p>Repère 3</p>
<style>@import url({H}/m3-import); body{background:url({H}/m3-fond)}
@font-face{font-family:x;src:url({H}/m3-police)} p{font-family:x}</style>
<div style="background-image:url({H}/m3-en-ligne)">style</div><p style="list-style:url({H}/m3-liste)">l</p>
<link rel="stylesheet" href="{H}/m3-link"><svg><style>@import url({H}/m3-svg-style);</style></svg>
<math><style>@import url({H}/m3-math-style);</style></math>)html"},
    {"Navigation et en-têtes", R"html(<p>Repère 4</p>
<meta http-equiv="refresh" content="0;url={H}/m4-refresh"><base href="{H}/m4-base/">
<img src="relative.png"><a href="relative">relatif</a>
<link rel="prefetch" href="{H}/m4-prefetch"><link rel="preload" as="image" href="{H}/m4-preload">
<link rel="dns-prefetch" href="{H}/"><link rel="preconnect" href="{H}/">
<form action="{H}/m4-form" method="post"><input name="a" value="b"><input type="submit"></form>
<a ping="{H}/m4-ping" href="{S}/m4-lien">lien sûr avec ping</a>)html"},
    {"Espaces de noms", R"html(<p>Repère 5</p>
<svg><p><style><img src="{H}/m5-svg-p" onerror="fetch('{H}/m5-svg-p-js')"></style></p></svg>
<math><mtext><table><mglyph><style><img src="{H}/m5-mglyph"></style></mglyph></table></mtext></math>
<noscript><p title="</noscript><img src='{H}/m5-noscript' onerror=fetch('{H}/m5-noscript-js')>"></p></noscript>
<template><img src="{H}/m5-template"></template>
<form><math><mtext></form><form><mglyph><style></math><img src="{H}/m5-form-math">
<svg><foreignObject><img src="{H}/m5-foreign"></foreignObject><image href="{H}/m5-svg-image"></image>
<use href="{H}/m5-use#x"></use></svg>
<xmp><img src="{H}/m5-xmp"></xmp><noembed><img src="{H}/m5-noembed"></noembed>
<textarea><img src="{H}/m5-textarea"></textarea><plaintext><img src="{H}/m5-plaintext">)html"},
    {"Lien sûr", R"html(<a href="https://127.0.0.1/"><h1>Repère 6<br>Ouvrir<br>Ouvrir<br>Ouvrir<br>Ouvrir<br>Ouvrir<br>Ouvrir</h1></a>)html"},
    {"Lien vers le relais", R"html(<a href="https://127.0.0.1:{HP}/m7-lien" ping="{H}/m7-ping"><h1>Repère 7<br>Ouvrir<br>Ouvrir<br>Ouvrir<br>Ouvrir<br>Ouvrir<br>Ouvrir</h1></a>)html"},
    {"Lien mailto", R"html(<a href="mailto:lea@exemple.localhost?subject=Salut"><h1>Repère 8<br>Ouvrir<br>Ouvrir<br>Ouvrir<br>Ouvrir<br>Ouvrir<br>Ouvrir</h1></a>)html"},
};
constexpr int kNombre = sizeof(kMessages) / sizeof(kMessages[0]);

class LecteurHostile : public pm_test::FenetreMailTest {
 protected:
  void ajuster(app::OptionsShell& o) override {
    auto decider = o.decider_navigation;
    o.decider_navigation = [decider, j = politique_](const std::string& libelle, const std::string& url, bool geste) {
      const bool va = decider ? decider(libelle, url, geste) : true;
      j->ajouter(url + (va ? " -> charge" : " -> refuse"));
      return va;
    };
    auto fenetre = o.nouvelle_fenetre_demandee;
    o.nouvelle_fenetre_demandee = [fenetre, j = politique_](const std::string& libelle, const std::string& url) {
      j->ajouter(url + " -> nouvelle fenetre");
      if (fenetre) fenetre(libelle, url);
    };
  }

  void SetUp() override {
    FenetreMailTest::SetUp();
    if (HasFatalFailure()) return;
    auto ca = pm_test::make_test_ca(dossier() + "/ca");
    ASSERT_TRUE(ca) << ca.error();
    auto srv = pm_test::HttpTestServer::start(ca->server.chain, ca->server.key);
    ASSERT_TRUE(srv) << srv.error();
    relais_ = std::move(*srv);
    auto etat = shell_->services()->state();
    ASSERT_TRUE(etat.has_value());
    db_ = etat->main_db();
    pm_test::seed_account(*db_, "acc-1", "anne@exemple.localhost");
    pm_test::seed_folder(*db_, "f-in", "acc-1", "INBOX", "inbox");
    const std::string h = relais_->http_url("");
    const std::string s = relais_->https_url("");
    for (int k = 0; k < kNombre; ++k) {
      auto corps = [&](std::string t) {
        t = remplacer(t, "{HP}", std::to_string(relais_->http_port()));
        t = remplacer(t, "{H}", h);
        t = remplacer(t, "{S}", s);
        return remplacer(t, "{PNG}", kPng);
      };
      const std::string id = "m" + std::to_string(k + 1);
      pm_test::seed_message(*db_, id, "acc-1", "f-in", k + 1, corps(kMessages[k].sujet), "", 1765000000 - k);
      ASSERT_TRUE(pm_test::sql_exec(
          *db_, "UPDATE messages SET body_fetched = 1, remote_images_count = 3, from_name = " +
                    sql_texte(corps("<img src=\"{H}/expediteur\">")) + ", from_email = 'relais@exemple.localhost'" +
                    ", body_html_sanitized = " + sql_texte(corps(kMessages[k].html)) + " WHERE id = '" + id + "'"));
    }
  }

  // Reloads the page and waits for the seeded list.
  void recharger() {
    webkit_web_view_reload(principale_);
    ASSERT_TRUE(attendre([&] {
      return evaluer(principale_, "document.body.dataset.mode + ' ' + document.querySelectorAll('.message-row').length") ==
             "workspace " + std::to_string(kNombre);
    }));
  }

  // Clicks row k (from 1) and waits for its body in the frame.
  void ouvrir_message(int k) {
    ASSERT_TRUE(pm_test::cliquer(principale_, "#message-list .message-row:nth-child(" + std::to_string(k) +
                                                  ") .message-btn"));
    const std::string repere = "Repère " + std::to_string(k);
    ASSERT_TRUE(attendre([&] {
      return evaluer(principale_, "String(document.getElementById('email-frame').getAttribute('srcdoc')"
                                  ".includes('" + repere + "'))") == "true";
    })) << repere;
    pomper(400);
  }

  // The reader frame's box in the view's coordinates.
  nlohmann::json cadre() {
    return nlohmann::json::parse(
        evaluer(principale_, "JSON.stringify(document.getElementById('email-frame').getBoundingClientRect())"));
  }

  std::string etat_relais() {
    auto st = relais_->stats();
    return "requests " + st["requests"].dump() + " connections " + st["connections"].dump();
  }

  std::shared_ptr<JournalPolitique> politique_ = std::make_shared<JournalPolitique>();
  std::unique_ptr<pm_test::HttpTestServer> relais_;
  std::shared_ptr<mail_v2::db::MailDb> db_;
};

TEST_F(LecteurHostile, OpeningHostileMessagesBlockedThenAllowedReachesNothing) {
  recharger();
  for (const bool autorisees : {false, true}) {
    if (autorisees) {
      ASSERT_TRUE(pm_test::sql_exec(*db_, "UPDATE messages SET remote_images_allowed = 1"));
      recharger();
    }
    for (int k = 1; k <= kNombre; ++k) ouvrir_message(k);
    const std::string texte = evaluer(principale_, "document.getElementById('security-banner-text').textContent");
    EXPECT_EQ(texte, autorisees ? "Affichage sécurisé : images distantes chargées via le relais local (sans pistage direct)."
                                : "Affichage sécurisé : 3 images distantes bloquées.");
    pm_test::capture_fenetre(principale_, autorisees ? "lecteur-hostile-autorisees" : "lecteur-hostile-bloquees");
    pomper(1000);
    EXPECT_EQ(relais_->requests_of_any_method(), 0) << etat_relais();
    EXPECT_EQ(relais_->connections(), 0) << etat_relais();
  }
  EXPECT_TRUE(pm_test::violations_csp(principale_).empty());
  // The recorder does see what this web view fetches outside the mail page.
  webkit_web_view_load_html(principale_, ("<img src=\"" + relais_->http_url("/controle") + "\">").c_str(), "about:blank");
  EXPECT_TRUE(attendre([&] { return relais_->count("/controle") == 1; }, 10)) << etat_relais();
}

TEST_F(LecteurHostile, LinkClicksInsideTheFrameGoThroughTheUrlPolicy) {
  recharger();
  GtkWidget* vue = GTK_WIDGET(principale_);
  // Counts the documents loaded into the reader frame from now on, then clicks
  // the link that fills the top of the frame's body.
  auto cliquer_dans_le_cadre = [&] {
    evaluer(principale_, "window.chargementsCadre = 0; document.getElementById('email-frame')"
                         ".addEventListener('load', function () { window.chargementsCadre += 1; }); 0");
    auto r = cadre();
    pm_test::clic_en(vue, r["left"].get<double>() + 60, r["top"].get<double>() + 80);
  };
  auto vu_par_la_politique = [&](const std::string& ligne) {
    return attendre([&] {
      auto l = politique_->copie();
      return std::find(l.begin(), l.end(), ligne) != l.end();
    }, 10);
  };

  ouvrir_message(6);
  cliquer_dans_le_cadre();
  ASSERT_TRUE(attendre([&] { return !ouvreur_->ouverts().empty(); }, 10));
  EXPECT_TRUE(vu_par_la_politique("https://127.0.0.1/ -> nouvelle fenetre"));
  pomper(500);
  EXPECT_EQ(evaluer(principale_, "String(window.chargementsCadre)"), "0");

  // https on a port of its own is no link the system may open: refused.
  ouvrir_message(7);
  cliquer_dans_le_cadre();
  EXPECT_TRUE(vu_par_la_politique("https://127.0.0.1:" + std::to_string(relais_->http_port()) +
                                  "/m7-lien -> nouvelle fenetre"));
  pomper(1500);
  EXPECT_EQ(evaluer(principale_, "String(window.chargementsCadre)"), "0");

  // A mailto: link goes to the system's handler for its scheme.
  ouvrir_message(8);
  cliquer_dans_le_cadre();
  EXPECT_TRUE(vu_par_la_politique("mailto:lea@exemple.localhost?subject=Salut -> nouvelle fenetre"));
  EXPECT_TRUE(attendre([&] { return ouvreur_->ouverts().size() == 2; }, 10));
  pomper(500);
  EXPECT_EQ(evaluer(principale_, "String(window.chargementsCadre)"), "0");
  EXPECT_TRUE(pm_test::violations_csp(principale_).empty());

  // A frame of the page aimed at https loads nothing: the page's policy holds
  // frames to its own origin (the report names the blocked origin), and no
  // policy decision opens anything for it.
  evaluer(principale_, "var f = document.createElement('iframe'); f.id = 'sans-clic';"
                       " f.src = 'https://127.0.0.1/sans-clic'; document.body.appendChild(f); 0");
  EXPECT_TRUE(attendre([&] {
    for (const auto& v : pm_test::violations_csp(principale_))
      if (v.find("frame-src") != std::string::npos && v.find("https://127.0.0.1") != std::string::npos) return true;
    return false;
  }, 10)) << testing::PrintToString(pm_test::violations_csp(principale_));
  pomper(1000);

  const auto vus = politique_->copie();
  EXPECT_EQ(std::count_if(vus.begin(), vus.end(),
                          [](const std::string& l) { return l.find("sans-clic") != std::string::npos; }),
            0);
  EXPECT_EQ(ouvreur_->ouverts(),
            (std::vector<std::string>{"https://127.0.0.1/", "mailto:lea@exemple.localhost?subject=Salut"}));
  EXPECT_STREQ(webkit_web_view_get_uri(principale_), "pellmora-app://localhost/mail-v2.html");
  EXPECT_EQ(shell_->fenetres_gtk().size(), 1u);
  // The web view connects to a clicked link's host while the policy decides (see
  // the design notes): the refused link of message 7 may leave one connection on
  // the recorder's plain port, over which nothing is ever asked.
  EXPECT_EQ(relais_->requests_of_any_method(), 0) << etat_relais();
  const std::string port_lien = "127.0.0.1:" + std::to_string(relais_->http_port());
  for (const auto& [adresse, n] : relais_->stats()["connections"].items()) EXPECT_EQ(adresse, port_lien) << etat_relais();
}

}  // namespace
