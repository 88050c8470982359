/*
 * Decides what an address may do (load in the view, open outside, be downloaded) and does the
 * related work that needs no GTK: rate-limited opening, file naming and the record of running
 * downloads. The functions ending in _texte parse an address, treat a failed parse as a refusal
 * and pass the result to the decisions, which combine small predicates and depend on whether the
 * profile is in local mode. For a download, destination_sure chooses the path, enregistrer stores
 * it and terminer takes it back. The opening queue and the download map each sit behind a lock.
 */
#include "lib/politique_url.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "util/task_failure.hpp"
#include "util/utf8.hpp"
#include "lib/fenetres.hpp"
#include "util/url.hpp"

namespace app {

namespace {

// Sign-in and token endpoints of the identity providers, compared exactly.
constexpr std::array<std::string_view, 6> kHotesIdentite = {
    "accounts.google.com", "oauth2.googleapis.com", "openidconnect.googleapis.com",
    "login.microsoftonline.com", "login.live.com", "appleid.apple.com",
};
// Hosted checkout, billing and payment-method redirect pages, exactly.
constexpr std::array<std::string_view, 3> kHotesPagesPaiement = {
    "checkout.stripe.com", "billing.stripe.com", "pm-redirects.stripe.com",
};
// Payment schemes, processors, issuers, 3-D Secure servers, wallets and pay-later
// services: the domain itself or any sub-domain.
constexpr std::array<std::string_view, 15> kDomainesPaiement = {
    "twint.ch",      "postfinance.ch", "datatrans.com",      "saferpay.com", "worldline.com",
    "adyen.com",     "paypal.com",     "klarna.com",         "visa.com",     "mastercard.com",
    "americanexpress.com", "viseca.ch", "cardinalcommerce.com", "3dsecure.io", "wallee.com",
};
constexpr std::string_view kHoteCrochetsPaiement = "hooks.stripe.com";
constexpr std::string_view kHoteScriptPaiement = "js.stripe.com";

// The character before the suffix must be a dot: "pay.twint.ch" belongs to "twint.ch", while
// "nottwint.ch" does not.
bool termine_par_domaine(std::string_view hote, std::string_view domaine) {
  if (hote == domaine) return true;
  return hote.size() > domaine.size() && hote.ends_with(domaine) && hote[hote.size() - domaine.size() - 1] == '.';
}

template <std::size_t N>
bool parmi(std::string_view v, const std::array<std::string_view, N>& liste) {
  return std::find(liste.begin(), liste.end(), v) != liste.end();
}

// Whole host names are compared, so a sub-domain of a profile host does not count unless it is
// listed itself.
bool hote_du_profil(const util::Url& u, const ProfilApplication& p) {
  if (!u.host()) return false;
  const std::string h = u.hostname();
  return std::find(p.hotes.begin(), p.hotes.end(), std::string_view(h)) != p.hotes.end();
}

std::optional<util::Url> url_interne_blob(const util::Url& u) {
  if (u.scheme() != "blob") return std::nullopt;
  auto interne = util::parse_url(u.pathname());
  if (!interne) return std::nullopt;
  return std::move(*interne);
}

// Compares the full text, so "about:blank#x" does not match.
bool about_en_place(const util::Url& u) {
  const std::string t = u.href();
  return t == "about:blank" || t == "about:srcdoc";
}

bool https_du_profil(const util::Url& u, const ProfilApplication& p) {
  return https_sans_identifiants(u) && hote_du_profil(u, p);
}

}  // namespace

bool https_sans_identifiants(const util::Url& u) {
  return u.scheme() == "https" && u.username().empty() && u.password().empty() &&
         (!u.port() || *u.port() == 443);
}

bool est_page_locale(const util::Url& u) {
  return u.scheme() == SCHEMA_LOCAL && u.host() && u.hostname() == HOTE_LOCAL;
}

bool est_blob_local(const util::Url& u) {
  auto interne = url_interne_blob(u);
  return interne && est_page_locale(*interne);
}

// The accepted origin depends on the mode: the local pages in local mode, the profile's https
// hosts in remote mode. A blob of the local origin is thus refused in remote mode.
bool est_blob_autorise(const util::Url& u, const ProfilApplication& p) {
  if (est_mode_local(p)) return est_blob_local(u);
  auto interne = url_interne_blob(u);
  return interne && https_du_profil(*interne, p);
}

bool est_cadre_paiement_autorise(const util::Url& u) {
  if (!https_sans_identifiants(u) || !u.host()) return false;
  const std::string h = u.hostname();
  // The first host must match exactly, while the second also admits its sub-domains.
  return h == kHoteCrochetsPaiement || termine_par_domaine(h, kHoteScriptPaiement);
}

bool est_flux_paiement_externe(const util::Url& u) {
  if (!https_sans_identifiants(u) || !u.host()) return false;
  const std::string h = u.hostname();
  if (parmi(h, kHotesPagesPaiement)) return true;
  return std::any_of(kDomainesPaiement.begin(), kDomainesPaiement.end(),
                     [&](std::string_view d) { return termine_par_domaine(h, d); });
}

bool est_hote_identite(const util::Url& u) {
  return https_sans_identifiants(u) && u.host() && parmi(u.hostname(), kHotesIdentite);
}

// In local mode every https host counts as external, even one listed in the profile; in remote
// mode the profile's hosts stay inside.
bool est_lien_externe_ouvrable(const util::Url& u, const ProfilApplication& p) {
  if (!https_sans_identifiants(u) || !u.host()) return false;
  return est_mode_local(p) || !hote_du_profil(u, p);
}

bool navigation_autorisee(const util::Url& u, const ProfilApplication& p) {
  if (est_mode_local(p)) return est_page_locale(u) || est_blob_local(u) || about_en_place(u);
  return https_du_profil(u, p) || est_page_locale(u) || est_blob_autorise(u, p) || est_cadre_paiement_autorise(u) ||
         about_en_place(u);
}

DecisionNavigation decider_navigation(const util::Url& u, const ProfilApplication& p) {
  if (navigation_autorisee(u, p)) return DecisionNavigation::Autoriser;
  if (est_mode_local(p)) {
    if (https_sans_identifiants(u) && u.host()) return DecisionNavigation::OuvrirDehors;
    return DecisionNavigation::Bloquer;
  }
  if (est_hote_identite(u) || est_flux_paiement_externe(u)) return DecisionNavigation::OuvrirDehors;
  return DecisionNavigation::Bloquer;
}

// In remote mode the profile's own hosts are tested first, so they stay in the window even if a
// later list names them. A plain "http:" address matches no case and is refused.
DecisionNouvelleFenetre decider_nouvelle_fenetre(const util::Url& u, const ProfilApplication& p) {
  if (!est_mode_local(p) && https_du_profil(u, p)) return DecisionNouvelleFenetre::MemeFenetre;
  if (est_hote_identite(u)) return DecisionNouvelleFenetre::OuvrirDehors;
  if (est_flux_paiement_externe(u)) return DecisionNouvelleFenetre::OuvrirDehors;
  if (est_lien_externe_ouvrable(u, p)) return DecisionNouvelleFenetre::OuvrirDehors;
  if (u.scheme() == "tel" || u.scheme() == "mailto") return DecisionNouvelleFenetre::OuvrirDehors;
  return DecisionNouvelleFenetre::Refuser;
}

// Narrower than navigation: "about:" pages and payment frames may load but not be downloaded, and
// in remote mode neither may the local pages.
bool telechargement_autorise(const util::Url& u, const ProfilApplication& p) {
  if (est_mode_local(p)) return est_page_locale(u) || est_blob_local(u);
  return https_du_profil(u, p) || est_blob_autorise(u, p);
}

DecisionNavigation decider_navigation_texte(std::string_view url, const ProfilApplication& p) {
  auto u = util::parse_url(url);
  return u ? decider_navigation(*u, p) : DecisionNavigation::Bloquer;
}

DecisionNouvelleFenetre decider_nouvelle_fenetre_texte(std::string_view url, const ProfilApplication& p) {
  auto u = util::parse_url(url);
  return u ? decider_nouvelle_fenetre(*u, p) : DecisionNouvelleFenetre::Refuser;
}

bool telechargement_autorise_texte(std::string_view url, const ProfilApplication& p) {
  auto u = util::parse_url(url);
  return u && telechargement_autorise(*u, p);
}

std::string url_page_locale(std::string_view fragment) {
  std::string base = std::string(SCHEMA_LOCAL) + "://" + std::string(HOTE_LOCAL) + "/index.html";
  auto u = util::parse_url(base);
  if (!u) return base;
  // The fragment goes through the URL object rather than being appended, so the result is in the
  // form the URL type writes.
  u->set_fragment(fragment);
  return u->href();
}

// Passes the text through a full address and takes its fragment back, so both functions encode it
// alike. An empty text still gives "index.html#", with the "#".
std::string chemin_depart_local(std::string_view texte) {
  auto u = util::parse_url(url_page_locale(texte));
  std::string frag = u && u->fragment() ? *u->fragment() : std::string();
  return "index.html#" + frag;
}

// ---------------------------------------------------------------------------
// External opening.

std::uint64_t maintenant_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before 1970 gives a negative count, which would become a huge number once
  // unsigned.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Admits at most three openings within 30 seconds, at least one second apart. After openings at 0,
// 1000 and 2000 ms, one at 2500 is refused; at 30000 the first still counts, and at 30001 it is
// dropped and a new one passes. Refused attempts are not recorded, so they do not lengthen the
// wait. A poisoned lock refuses everything.
bool OuverturesDehors::accepter() {
  auto g = file_.lock();
  if (g.poisoned()) return false;
  const std::uint64_t now = horloge_();
  // If the clock has been set back, the age is 0 instead of wrapping to a huge value that would
  // empty the queue; the entries then count as recent.
  auto age = [now](std::uint64_t t) { return now > t ? now - t : 0; };
  while (!g->empty() && age(g->front()) > 30000) g->pop_front();
  if (g->size() >= 3) return false;
  if (!g->empty() && age(g->back()) < 1000) return false;
  g->push_back(now);
  return true;
}

OuverturesDehors& OUVERTURES_DEHORS() {
  // Built on the first call, once even with several threads, and shared by every caller in the
  // process.
  static OuverturesDehors file;
  return file;
}

// True means only that the attempt was started on its own thread; what open_uri answers is
// dropped.
bool ouvrir_dehors(std::shared_ptr<platform::SystemOpener> ouvreur, const std::string& url, OuverturesDehors& file) {
  // Tested before accepter, so a missing opener does not use up one of the allowed openings.
  if (!ouvreur) return false;
  if (!file.accepter()) return false;
  try {
    std::thread([ouvreur = std::move(ouvreur), url] {
      util::run_logging_failure("ouverture externe", [&] { (void)ouvreur->open_uri(url); });
    }).detach();
  } catch (const std::system_error&) {
    // Failing to start the thread ends the process; it is not reported as a refusal.
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
  return true;
}

// ---------------------------------------------------------------------------
// Downloads.

std::optional<std::filesystem::path> destination_sure(const std::optional<std::filesystem::path>& telechargements,
                                                      std::string_view suggere) {
  if (!telechargements || telechargements->empty()) return std::nullopt;
  // Keeps only the last component of the suggestion: "a/b/rapport.pdf" gives "rapport.pdf" and
  // "dossier/" gives "dossier". "../" shrinks to "..", which is refused below.
  std::string s(suggere);
  while (!s.empty() && s.back() == '/') s.pop_back();
  auto pos = s.rfind('/');
  std::string nom = pos == std::string::npos ? s : s.substr(pos + 1);
  if (nom.empty() || nom == "." || nom == "..") return std::nullopt;
  return nom_sans_ecrasement(*telechargements, nom);
}

std::filesystem::path nom_sans_ecrasement(const std::filesystem::path& dossier, std::string_view nom) {
  const std::u32string lu = util::decode_utf8(util::to_valid_utf8(nom)).value_or(std::u32string());
  std::u32string s;
  s.reserve(lu.size());
  for (char32_t c : lu) {
    // Each replaced character becomes one "_", so the length is kept: "a:b\c.pdf" gives
    // "a_b_c.pdf". Replacing the separators keeps the name a single component directly inside the
    // folder.
    const bool remplace = c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U'/' || c == U':' || c == U'\\';
    s.push_back(remplace ? U'_' : c);
  }
  std::size_t debut = 0, fin = s.size();
  while (debut < fin && util::is_unicode_whitespace(s[debut])) ++debut;
  while (fin > debut && util::is_unicode_whitespace(s[fin - 1])) --fin;
  while (debut < fin && s[debut] == U'.') ++debut;
  // Leading dots are skipped, so ".profile" becomes "profile" and is not a hidden file. A name
  // made only of blanks or dots leaves nothing and takes the default.
  std::string propre = debut == fin ? std::string("telechargement")
                                    : util::encode_utf8(std::u32string_view(s).substr(debut, fin - debut));
  // Cut before the extension is split off, so a very long name can lose its extension. The
  // numbering suffix is added later and comes on top of this limit.
  propre = std::string(util::cut_at_boundary(propre, 200));
  // Splits at the last dot: if "archive.tar.gz" is taken, the next candidate is "archive.tar
  // (1).gz". Without a dot the number goes at the end.
  const auto point = propre.rfind('.');
  const std::string souche = point == std::string::npos ? propre : propre.substr(0, point);
  const std::string extension = point == std::string::npos ? std::string() : propre.substr(point);
  std::filesystem::path candidat = dossier / propre;
  for (std::uint64_t n = 1;; ++n) {
    std::error_code ec;
    // An error while testing counts as "does not exist" and ends the search. The answer holds only
    // for this moment, as nothing is created to reserve the name.
    if (!std::filesystem::exists(candidat, ec)) return candidat;
    candidat = dossier / (souche + " (" + std::to_string(n) + ")" + extension);
  }
}

void TelechargementsEnCours::enregistrer(const std::string& url, const std::filesystem::path& chemin) {
  auto g = carte_.lock();
  // A poisoned lock skips the record without stopping the download; terminer then gives no path to
  // reveal.
  if (g.poisoned()) return;
  (*g)[url] = chemin;
}

std::optional<std::filesystem::path> TelechargementsEnCours::terminer(const std::string& url, bool succes) {
  auto g = carte_.lock();
  if (g.poisoned()) return std::nullopt;
  auto it = g->find(url);
  if (it == g->end()) return std::nullopt;
  // Moved out before the erase, which destroys the entry.
  std::filesystem::path p = std::move(it->second);
  g->erase(it);
  // Placed after the erase so that a failed download leaves no entry behind.
  if (!succes) return std::nullopt;
  return p;
}

std::size_t TelechargementsEnCours::taille() {
  auto g = carte_.lock();
  return g->size();
}

}  // namespace app
