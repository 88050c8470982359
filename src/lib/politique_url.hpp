// What the web views may load, hand to the system or download: pure decisions
// on a parsed URL and the product profile, the rate-limited external opening,
// and the bookkeeping of downloads.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/profil.hpp"
#include "platform/facilities.hpp"
#include "util/poison_mutex.hpp"

namespace util {
class Url;
}

namespace app {

enum class DecisionNavigation { Autoriser, OuvrirDehors, Bloquer };
enum class DecisionNouvelleFenetre { MemeFenetre, OuvrirDehors, Refuser };

bool https_sans_identifiants(const util::Url& url);
bool est_page_locale(const util::Url& url);
bool est_blob_local(const util::Url& url);
bool est_blob_autorise(const util::Url& url, const ProfilApplication& profil);
bool est_cadre_paiement_autorise(const util::Url& url);
bool est_flux_paiement_externe(const util::Url& url);
bool est_hote_identite(const util::Url& url);
bool est_lien_externe_ouvrable(const util::Url& url, const ProfilApplication& profil);
bool navigation_autorisee(const util::Url& url, const ProfilApplication& profil);
DecisionNavigation decider_navigation(const util::Url& url, const ProfilApplication& profil);
DecisionNouvelleFenetre decider_nouvelle_fenetre(const util::Url& url, const ProfilApplication& profil);
bool telechargement_autorise(const util::Url& url, const ProfilApplication& profil);

// The same decisions on URL text; text that does not parse is blocked / refused.
DecisionNavigation decider_navigation_texte(std::string_view url, const ProfilApplication& profil);
DecisionNouvelleFenetre decider_nouvelle_fenetre_texte(std::string_view url, const ProfilApplication& profil);
bool telechargement_autorise_texte(std::string_view url, const ProfilApplication& profil);

// The loader page "index.html" of the local origin with the given fragment.
std::string url_page_locale(std::string_view fragment);
// "index.html#" and the fragment of url_page_locale(texte).
std::string chemin_depart_local(std::string_view texte);

// Milliseconds since the Unix epoch (0 before it).
using HorlogeMs = std::function<std::uint64_t()>;
std::uint64_t maintenant_ms();

// The times at which addresses were accepted for external opening: at most 3
// within 30 s, at least 1,000 ms apart. Refused attempts are not recorded.
class OuverturesDehors {
 public:
  explicit OuverturesDehors(HorlogeMs horloge = maintenant_ms) : horloge_(std::move(horloge)) {}
  // Test-and-record of one attempt; false when refused or when the queue is poisoned.
  bool accepter();
  util::PoisonMutex<std::deque<std::uint64_t>>& file() { return file_; }

 private:
  HorlogeMs horloge_;
  util::PoisonMutex<std::deque<std::uint64_t>> file_;
};

// The process-wide queue.
OuverturesDehors& OUVERTURES_DEHORS();

// Hands the URL to the system opener on a thread of its own when the rate
// limit accepts it; refusals and the opener's error are dropped. Answers
// whether the attempt was accepted.
bool ouvrir_dehors(std::shared_ptr<platform::SystemOpener> ouvreur, const std::string& url,
                   OuverturesDehors& file = OUVERTURES_DEHORS());

// The safe destination of a download: the last component of the suggested
// path, cleaned and made unique inside the Downloads folder. None without a
// Downloads folder or a file name.
std::optional<std::filesystem::path> destination_sure(const std::optional<std::filesystem::path>& telechargements,
                                                      std::string_view suggere);

// The first free name for a download in `dossier`: controls, "/", ":" and "\"
// made "_", white space trimmed, leading dots removed ("telechargement" when
// nothing is left), cut to 200 bytes (file names on Linux hold at most 255);
// when taken, "stem (1).ext", "stem (2).ext", ... split at the last dot. Only
// tests names; creates nothing.
std::filesystem::path nom_sans_ecrasement(const std::filesystem::path& dossier, std::string_view nom);

// The downloads of one window: URL text -> chosen path.
class TelechargementsEnCours {
 public:
  void enregistrer(const std::string& url, const std::filesystem::path& chemin);
  // Removes the record; answers the path to reveal when the download succeeded
  // and a record was there.
  std::optional<std::filesystem::path> terminer(const std::string& url, bool succes);
  std::size_t taille();
  util::PoisonMutex<std::map<std::string, std::filesystem::path>>& carte() { return carte_; }

 private:
  util::PoisonMutex<std::map<std::string, std::filesystem::path>> carte_;
};

}  // namespace app
