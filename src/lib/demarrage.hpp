// Start-up failures: the two French messages, the test that picks one, and the
// fixed line written when the compiled-in context cannot be built.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "lib/profil.hpp"

namespace app {

// Address shown in the runtime message (a setting).
inline constexpr std::string_view URL_TELECHARGEMENT_RUNTIME =
    "https://developer.microsoft.com/microsoft-edge/webview2/";

// Written on standard error, with exit code 101, when the context cannot be built.
inline constexpr std::string_view LIGNE_ECHEC_CONTEXTE =
    "the generated application context panicked during creation";
inline constexpr int CODE_SORTIE_CONTEXTE = 101;
// Exit code of the two start-up messages.
inline constexpr int CODE_SORTIE_DEMARRAGE = 1;

// Whether a start-up error text means the system web-view runtime is missing:
// after lowering ASCII letters only, it contains "webview2", "webview runtime"
// or "webviewruntimenotinstalled".
bool est_erreur_webview2(std::string_view detail);

// The message for a start-up failure, without the final line break: the
// runtime message when est_erreur_webview2(detail), the general one otherwise.
std::string message_erreur_demarrage(const ProfilApplication& profil, std::string_view detail);

// Writes message_erreur_demarrage() and a line break to `out` (standard error
// by default). Does not end the process.
void signaler_erreur_demarrage(const ProfilApplication& profil, std::string_view detail,
                               std::FILE* out = stderr);

}  // namespace app
