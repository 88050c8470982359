// The URL policy on the web views: navigations of the pages and of their
// frames and new-window requests decided by lib/politique_url, addresses
// handed to the system opener, and downloads saved into the Downloads folder
// and revealed.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/politique_url.hpp"
#include "lib/shell_gtk.hpp"

namespace app {

struct ConfigPolitique {
  const ProfilApplication* profil = &profil_mail();
  std::shared_ptr<platform::SystemOpener> ouvreur;
  // The user's Downloads folder; none refuses every download.
  std::function<std::optional<std::filesystem::path>()> dossier_telechargements;
  // The rate limit of external openings (the process-wide queue by default).
  OuverturesDehors* file = &OUVERTURES_DEHORS();
  // Navigates the window of that label to the address (a new-window request
  // that stays in the window, remote mode only).
  std::function<void(const std::string& libelle, const std::string& url)> naviguer;
};

// The user's Downloads folder as the desktop names it (XDG user directories).
std::optional<std::filesystem::path> dossier_telechargements_xdg();

// Fills decider_navigation and nouvelle_fenetre_demandee, and adds the download
// handler to configurer_vue (after whatever it already does).
void installer_politique_url(OptionsShell& options, ConfigPolitique config);

// The download handler of one web view (per-window records).
void configurer_telechargements(WebKitWebView* vue, std::shared_ptr<const ConfigPolitique> config);

}  // namespace app
