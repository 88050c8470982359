// The product profile this build is bound to: a static, read-only record that
// every operation of the shell receives by reference.
#pragma once

#include <span>
#include <string_view>

namespace app {

// A remote space of a product: its menu label and its https address.
struct Espace {
  std::string_view nom;
  std::string_view url;
};

struct ProfilApplication {
  std::string_view code;         // short product code ("mail")
  std::string_view nom;          // display name
  std::string_view identifiant;  // bundle identifier
  std::string_view mode;         // "natif-local" or a remote mode
  std::string_view entree;       // start page inside the embedded assets (local mode)
  std::span<const std::string_view> hotes;  // hosts allowed inside the windows (remote mode)
  std::span<const Espace> liens;            // remote spaces, in menu order
};

// The program's version, written into the user agent.
inline constexpr std::string_view VERSION_PROGRAMME = "2.0.1";
// The application's bundle identifier; names the configuration and data folders.
inline constexpr std::string_view IDENTIFIANT_APPLICATION = "ch.pellmora.mail";
inline constexpr std::string_view MODE_NATIF_LOCAL = "natif-local";
inline constexpr std::string_view CODE_MAIL = "mail";

// The mail profile: "mail", "Pellmora Mail", local mode, "mail-v2.html", no
// hosts, no spaces.
const ProfilApplication& profil_mail();

// Local mode is exactly "natif-local"; every other value is the remote mode.
inline bool est_mode_local(const ProfilApplication& p) { return p.mode == MODE_NATIF_LOCAL; }

}  // namespace app
