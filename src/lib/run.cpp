#include "lib/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core_v2/tls_provider.hpp"
#include "lib/app_context.hpp"
#include "lib/demarrage.hpp"
#include "lib/facilites.hpp"
#include "lib/facilites_gtk.hpp"
#include "lib/profil.hpp"
#include "lib/pont_pages.hpp"
#include "lib/router.hpp"
#include "lib/shell_gtk.hpp"
#include "mail_v2/commands/ipc.hpp"
#include "mail_v2/commands/state.hpp"
#include "platform/deep_links.hpp"
#include "platform/window_state_file.hpp"

namespace app {

namespace {

// The mail back end as far as it is built: the mail state opened in the data
// folder and registered, where the commands find it. The engine's workers
// (outbox, IDLE watchers, tray) are started by the engine once it provides them.
util::Result<void, std::string> ouvrir_etat_mail(ShellGtk& shell) {
  std::string dossier = platform::data_dir(shell.profil().identifiant);
  if (dossier.empty()) return util::err(std::string("Dossier de donnees introuvable (XDG_DATA_HOME et HOME absents)."));
  auto etat = mail_v2::commands::MailState::open_in_dir(dossier);
  if (!etat) return util::err(etat.error());
  shell.services()->manage(*etat);
  return util::ok_void;
}

}  // namespace

int run(int argc, char** argv) {
  const ProfilApplication& profil = profil_mail();

  // 1. TLS; an answer that it was installed already is ignored.
  (void)core_v2::install_tls_crypto_provider();

  // 2. The facilities, in their fixed order.
  auto registre = std::make_shared<platform::FacilityRegistry>();
  FacilitesFournies f;
  std::string config = platform::config_dir(profil.identifiant);
  if (!config.empty()) {
    f.geometrie = std::make_shared<platform::WindowStateFile>(config + "/" + std::string(platform::kWindowStateFile));
  }
  f.ouvreur = ouvreur_gio();
  f.dialogues = dialogues_gtk();
  f.notifications = notifications_libnotify(profil.nom);
  std::vector<std::string> liens;
  for (int i = 1; i < argc; ++i) liens.emplace_back(argv[i]);
  f.liens_profonds = std::make_shared<platform::ArgumentDeepLinks>(std::move(liens));
  enregistrer_facilites(*registre, f);

  // 3. The IPC router; 4. the setup step (run by the shell when the loop is ready).
  OptionsShell options;
  options.profil = &profil;
  options.facilites = registre;
  options.routeur = construire_invoke_handler();
  options.demarrer_moteur = ouvrir_etat_mail;

  // 5. The compiled-in context, built on its own thread with an 8 MiB stack.
  auto contexte = build_context_on_own_thread();
  if (!contexte) {
    std::fprintf(stderr, "%s\n", std::string(LIGNE_ECHEC_CONTEXTE).c_str());
    std::fflush(stderr);
    std::exit(CODE_SORTIE_CONTEXTE);
  }
  std::shared_ptr<const AppContext> ctx = std::move(*contexte);
  options.resolveur = [ctx](std::string_view url) {
    assets::Response r = ctx->resolve(url);
    ReponsePage p;
    p.statut = r.status;
    p.type = r.content_type;
    for (auto& h : r.headers) {
      // The content type travels on its own; WebKit sets the header from it.
      if (h.name == "Content-Type") continue;
      p.entetes.emplace_back(std::move(h.name), std::move(h.value));
    }
    p.corps = std::move(r.body);
    return p;
  };
  const WindowIcon& icone = ctx->default_window_icon;
  options.icone_largeur = static_cast<int>(icone.width);
  options.icone_hauteur = static_cast<int>(icone.height);
  options.icone_rgba = icone.rgba;

  // The page bridge: page API script and IPC handler in every view.
  auto pont = installer_pont_pages(options, ctx->capabilities);

  // 6. Build and run the application.
  auto shell = ShellGtk::creer(std::move(options));
  if (!shell) {
    signaler_erreur_demarrage(profil, shell.error());
    return CODE_SORTIE_DEMARRAGE;
  }
  attacher_pont_pages(pont, **shell);
  return (*shell)->executer();
}

}  // namespace app

// The entry that main() calls.
int run(int argc, char** argv) { return app::run(argc, argv); }
