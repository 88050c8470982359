#include "lib/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <vector>

#include "core_v2/tls_provider.hpp"
#include "lib/app_context.hpp"
#include "lib/demarrage.hpp"
#include "lib/facilites.hpp"
#include "lib/facilites_gtk.hpp"
#include "lib/fil_principal.hpp"
#include "lib/liens_profonds.hpp"
#include "lib/politique_gtk.hpp"
#include "lib/profil.hpp"
#include "lib/pont_pages.hpp"
#include "lib/router.hpp"
#include "lib/shell_gtk.hpp"
#include "mail_v2/commands/ipc.hpp"
#include "mail_v2/engine/startup.hpp"
#include "mail_v2/engine/state.hpp"
#include "platform/deep_links.hpp"
#include "platform/single_instance.hpp"
#include "platform/window_state_file.hpp"

namespace app {

util::Result<void, std::string> demarrer_moteur_mail(ShellGtk& shell) {
  auto etat = mail_v2::commands::init_mail_state(shell.services()->app_ptr(),
                                                 platform::data_dir(shell.profil().identifiant));
  if (!etat) return util::err(etat.error());
  shell.services()->manage(*etat);
  return util::ok_void;
}

int run(int argc, char** argv) {
  const ProfilApplication& profil = profil_mail();

  // 1. TLS; an answer that it was installed already is ignored.
  (void)core_v2::install_tls_crypto_provider();

  // 2.1 The single-instance guard: a later launch hands its arguments to the
  // running process and ends.
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  auto porte = std::make_shared<ShellGtk*>(nullptr);
  auto liens = std::make_shared<platform::ArgumentDeepLinks>(arguments);
  std::shared_ptr<platform::UnixSingleInstance> garde;
  {
    char* cwd = ::getcwd(nullptr, 0);
    std::string dossier = cwd ? cwd : "";
    std::free(cwd);
    // The hand-over is handled on the main thread: the listening thread never
    // waits for the windows.
    auto relance = [porte, liens](const std::vector<std::string>& args, const std::string&) {
      poster_sur_principal([porte, liens, args] {
        if (*porte) reprendre_focus(**porte);
        liens->deliver(args);
      });
    };
    auto r = platform::UnixSingleInstance::acquire(platform::single_instance_socket_path(profil.identifiant),
                                                   arguments, dossier, relance);
    // Another process holds the guard: whether or not it took the hand-over, this
    // one never runs beside it (silently, as every failure of a second launch).
    if (r && r->role != platform::UnixSingleInstance::Role::primary) return 0;
    // Without the guard (lock file or socket not ours, ...) this process runs on its own.
    if (r) garde = r->guard;
  }

  // 2. The facilities, in their fixed order (the guard, taken above, first).
  auto registre = std::make_shared<platform::FacilityRegistry>();
  FacilitesFournies f;
  std::string config = platform::config_dir(profil.identifiant);
  if (!config.empty()) {
    f.geometrie = std::make_shared<platform::WindowStateFile>(config + "/" + std::string(platform::kWindowStateFile));
  }
  f.ouvreur = ouvreur_gio();
  f.dialogues = dialogues_gtk();
  f.notifications = notifications_libnotify(profil.nom);
  f.instance_unique = garde;
  f.liens_profonds = liens;
  enregistrer_facilites(*registre, f);

  // 3. The IPC router; 4. the setup step (run by the shell when the loop is ready).
  OptionsShell options;
  options.profil = &profil;
  options.facilites = registre;
  options.routeur = construire_invoke_handler();
  options.demarrer_moteur = demarrer_moteur_mail;
  options.apres_fenetre_principale = [liens](ShellGtk& shell) {
    if (shell.services()) brancher_liens_profonds(*liens, shell.services()->app_ptr());
  };
  // The URL policy of the web views: navigations, new windows, downloads.
  ConfigPolitique politique;
  politique.profil = &profil;
  politique.ouvreur = f.ouvreur;
  politique.dossier_telechargements = dossier_telechargements_xdg;
  politique.naviguer = [porte](const std::string& libelle, const std::string& url) {
    if (!*porte) return;
    if (auto w = (*porte)->fenetre(libelle)) w->naviguer(url);
  };
  installer_politique_url(options, std::move(politique));

  // 5. The compiled-in context, built on its own thread with an 8 MiB stack.
  std::shared_ptr<const AppContext> ctx = contexte_ou_sortie();
  options.resolveur = resolveur_du_contexte(ctx);
  const WindowIcon& icone = ctx->default_window_icon;
  options.icone_largeur = static_cast<int>(icone.width);
  options.icone_hauteur = static_cast<int>(icone.height);
  options.icone_rgba = icone.rgba;

  // The page bridge: page API script and IPC handler in every view.
  auto pont = installer_pont_pages(options, ctx);

  // 6. Build and run the application.
  auto shell = ShellGtk::creer(std::move(options));
  if (!shell) {
    signaler_erreur_demarrage(profil, shell.error());
    return CODE_SORTIE_DEMARRAGE;
  }
  attacher_pont_pages(pont, **shell);
  *porte = shell->get();
  int code = (*shell)->executer();
  if (garde) garde->stop();
  *porte = nullptr;
  return code;
}

}  // namespace app

// The entry that main() calls.
int run(int argc, char** argv) { return app::run(argc, argv); }
