/*
 * Turns the detail text of a failed start into a French message that opens with the application's
 * name, and writes it to a stream. The text is classified first, and that result alone picks the
 * wording.
 */
#include "lib/demarrage.hpp"

namespace app {

bool est_erreur_webview2(std::string_view detail) {
  std::string bas(detail);
  for (char& c : bas) {
    // Only A to Z change, so the result does not depend on the locale and UTF-8 bytes stay intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return bas.find("webview2") != std::string::npos ||
         bas.find("webview runtime") != std::string::npos ||
         bas.find("webviewruntimenotinstalled") != std::string::npos;
}

std::string message_erreur_demarrage(const ProfilApplication& profil, std::string_view detail) {
  std::string m(profil.nom);
  if (est_erreur_webview2(detail)) {
    m += " ne peut pas démarrer car Microsoft Edge WebView2 Runtime n'est pas installé ou "
         "n'est pas disponible sur ce compte Windows.";
    m += "\n\n";
    m += "Veuillez installer Microsoft Edge WebView2 Runtime depuis la page officielle de Microsoft :";
    m += "\n";
    m += URL_TELECHARGEMENT_RUNTIME;
  } else {
    m += " n'a pas pu démarrer.";
    m += "\n\n";
    m += "Détail : ";
    // Only this branch shows the detail; the runtime message drops it.
    m += detail;
  }
  return m;
}

void signaler_erreur_demarrage(const ProfilApplication& profil, std::string_view detail,
                               std::FILE* out) {
  std::string m = message_erreur_demarrage(profil, detail);
  m += '\n';
  std::fwrite(m.data(), 1, m.size(), out);
  std::fflush(out);
}

}  // namespace app
