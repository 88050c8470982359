#include "gui_support/parcours.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gui_support/main_loop.hpp"
#include "gui_support/pilote.hpp"
#include "lib/fenetres.hpp"
#include "mail_v2/engine/service_endpoints.hpp"
#include "support/process.hpp"

namespace pm_test {

using app::litteral_js;
using namespace std::chrono_literals;

namespace {

std::string lire(const std::string& chemin) {
  std::ifstream in(chemin, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

void ParcoursTest::SetUp() {
  // Server discovery asks two DNS-over-HTTPS resolvers, the ISP database and
  // the address domain's own hosts: all of it goes to one local stub.
  CertOptions feuille;
  feuille.dns_names = {"localhost", "pellmora.test", "autoconfig.pellmora.test"};
  feuille.ip_addresses = {"127.0.0.1", "127.0.0.2"};
  auto srv = start_trusted_https_server(dir_.file("souche"), feuille);
  ASSERT_TRUE(srv.ok()) << srv.error();
  souche_ = std::move(srv->server);
  ca_souche_ = srv->ca.ca_cert;
  souche_->route({{"path", "*"}, {"status", 404}});
  mail_v2::commands::ServiceEndpoints e;
  e.discovery.doh_first = souche_->https_url("/dns-query");
  e.discovery.doh_second = souche_->https_url("/resolve", "127.0.0.2");
  e.discovery.ispdb_base = souche_->https_url("/v1.1/");
  e.discovery.connect_to = {":443:127.0.0.1:" + std::to_string(souche_->https_port())};
  // The OAuth2 providers too, although no journey signs in through them.
  const std::string o = souche_->https_url("/oauth");
  e.oauth.google_authorization = o + "/google/auth";
  e.oauth.google_token = o + "/google/token";
  e.oauth.microsoft_authorization = o + "/microsoft/auth";
  e.oauth.microsoft_token = o + "/microsoft/token";
  e.oauth.connect_to = e.discovery.connect_to;
  mail_v2::commands::set_service_endpoints(std::move(e));
  mettre_confiance();
  FenetreMailTest::SetUp();
}

void ParcoursTest::TearDown() {
  FenetreMailTest::TearDown();
  // The engine is gone: the servers can stop.
  pairs_.reset();
  env_.reset();
  mail_v2::commands::set_service_endpoints({});
}

void ParcoursTest::mettre_confiance() {
  const std::string paquet = dir_.file("confiance.pem");
  {
    std::ofstream out(paquet, std::ios::binary | std::ios::trunc);
    out << lire(ca_souche_);
    if (pairs_) out << lire(pairs_->env().ca_cert);
  }
  env_.reset();
  env_ = std::make_unique<ScopedEnv>(
      std::vector<ScopedEnv::Entry>{{"SSL_CERT_FILE", paquet}, {"SSL_CERT_DIR", dir_.file("aucun")}});
}

const MailPeersEnv* ParcoursTest::demarrer_pairs() {
  auto p = MailPeers::start(MailPeers::With::ImapAndSmtp);
  if (!p) {
    ADD_FAILURE() << "serveurs de test : " << p.error();
    return nullptr;
  }
  pairs_ = std::move(*p);
  mettre_confiance();
  return &pairs_->env();
}

::testing::AssertionResult ParcoursTest::soumettre(const MailUser& de, const MailUser& a, const std::string& sujet,
                                                   const std::string& corps) {
  const auto& p = pairs_->env();
  auto r = run_process({"swaks", "--server", p.hostname, "--port", std::to_string(p.submission_port), "--tls",
                        "--tls-verify", "--tls-ca-path", p.ca_cert, "--auth", "PLAIN", "--auth-user", de.address,
                        "--auth-password", de.password, "--from", de.address, "--to", a.address, "--header",
                        "Subject: " + sujet, "--body", corps},
                       {}, 60s);
  if (!r.ok()) return ::testing::AssertionFailure() << "swaks : " << r.error();
  if (r->exit_code != 0) return ::testing::AssertionFailure() << "swaks : " << r->out << r->err;
  if (!pairs_->wait_for_message(a.address, "INBOX", {"SUBJECT", sujet}, 60))
    return ::testing::AssertionFailure() << "message non livré : " << pairs_->log_tail();
  return ::testing::AssertionSuccess();
}

std::string ParcoursTest::texte(const std::string& selecteur) {
  return evaluer(principale_, "(function(){ var e = document.querySelector(" + litteral_js(selecteur) +
                                  "); return e ? e.textContent : '<absent>'; })()");
}

bool ParcoursTest::visible(const std::string& selecteur) {
  return evaluer(principale_, "(function(){ var e = document.querySelector(" + litteral_js(selecteur) +
                                  "); if (!e || e.closest('[hidden]')) return 'false';"
                                  " var r = e.getBoundingClientRect(); return String(r.width > 0 && r.height > 0); })()") ==
         "true";
}

::testing::AssertionResult ParcoursTest::attendre_vrai(const std::string& expr, int secondes) {
  const std::string js = "String(!!(" + expr + "))";
  if (attendre([&] { return evaluer(principale_, js) == "true"; }, secondes)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "jamais vrai : " << expr;
}

::testing::AssertionResult ParcoursTest::attendre_texte(const std::string& selecteur, const std::string& attendu,
                                                        int secondes) {
  if (attendre([&] { return texte(selecteur) == attendu; }, secondes)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << selecteur << " : « " << texte(selecteur) << " » au lieu de « " << attendu
                                       << " »";
}

::testing::AssertionResult ParcoursTest::attendre_visible(const std::string& selecteur, bool voulu, int secondes) {
  if (attendre([&] { return visible(selecteur) == voulu; }, secondes)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << selecteur << (voulu ? " ne s'affiche pas" : " reste affiché");
}

::testing::AssertionResult ParcoursTest::clic(const std::string& selecteur) {
  if (auto r = attendre_visible(selecteur); !r) return r;
  if (!cliquer(principale_, selecteur)) return ::testing::AssertionFailure() << "clic impossible : " << selecteur;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ParcoursTest::saisir(const std::string& selecteur, const std::string& valeur) {
  if (auto r = clic(selecteur); !r) return r;
  const std::string actif = "document.activeElement === document.querySelector(" + litteral_js(selecteur) + ")";
  if (auto r = attendre_vrai(actif, 10); !r) return r;
  touche(principale_, "<Control>a");
  taper(principale_, valeur);
  // The web process handles the keys after they are sent.
  const std::string lu = "document.querySelector(" + litteral_js(selecteur) + ").value";
  if (attendre([&] { return evaluer(principale_, lu) == valeur; }, 10)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << selecteur << " contient « " << evaluer(principale_, lu) << " »";
}

::testing::AssertionResult ParcoursTest::redimensionner(int largeur, int hauteur, double zoom) {
  GtkWidget* vue = GTK_WIDGET(principale_);
  GtkWindow* fen = GTK_WINDOW(gtk_widget_get_toplevel(vue));
  webkit_web_view_set_zoom_level(principale_, zoom);
  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET(fen), &a);
  GtkAllocation v;
  gtk_widget_get_allocation(vue, &v);
  // The window is larger than its view by the menu bar, when there is one.
  gtk_window_resize(fen, largeur + (a.width - v.width), hauteur + (a.height - v.height));
  const int l = static_cast<int>(largeur / zoom + 0.5);
  const std::string js = "String(Math.abs(window.innerWidth - " + std::to_string(l) + ") <= 1)";
  if (attendre([&] { return evaluer(principale_, js) == "true"; }, 10)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "largeur de page " << evaluer(principale_, "String(window.innerWidth)")
                                       << " au lieu de " << l;
}

void ParcoursTest::capture(const std::string& nom) {
  // Let the last layout and paint settle.
  pomper(150);
  const std::string png = capture_fenetre(principale_, nom);
  EXPECT_FALSE(png.empty()) << "capture " << nom;
}

std::vector<std::string> ParcoursTest::fautes_page() {
  std::vector<std::string> out;
  for (auto& l : journal(principale_)) {
    if (l.rfind("error: ", 0) == 0 || l.rfind("exception: ", 0) == 0 || l.rfind("csp: ", 0) == 0) out.push_back(l);
  }
  return out;
}

}  // namespace pm_test
