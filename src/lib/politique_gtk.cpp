/*
 * Connects WebKitGTK views to the URL rules: callbacks in OptionsShell answer navigations and
 * new-window requests, and signal handlers follow a download from the choice of its destination to
 * its end. installer_politique_url shares one configuration among the callbacks and extends
 * configurer_vue, so that a view passing through it gets its download record. That record hangs on
 * the view; sur_destination writes the chosen path into it and sur_fin takes it out, while a mark
 * on the download itself tells sur_fin about a failure.
 */
#include "lib/politique_gtk.hpp"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <thread>

#include "util/task_failure.hpp"

namespace app {

namespace {

constexpr const char* kCleTelechargements = "pm-telechargements";
constexpr const char* kCleEchec = "pm-telechargement-echoue";

// Owned by the view: the destroy function given in configurer_telechargements deletes it with the
// view, so handlers must not keep the pointer.
struct DonneesTelechargements {
  std::shared_ptr<const ConfigPolitique> config;
  TelechargementsEnCours en_cours;
};

// Both sur_destination and sur_fin use this text as the key of the download's record; it is empty
// when there is no request or address.
std::string url_du_telechargement(WebKitDownload* dl) {
  WebKitURIRequest* req = webkit_download_get_request(dl);
  const char* u = req ? webkit_uri_request_get_uri(req) : nullptr;
  return u ? u : "";
}

// Null when the download has no view or the view carries no record; callers must test it.
DonneesTelechargements* donnees_de(WebKitDownload* dl) {
  WebKitWebView* vue = webkit_download_get_web_view(dl);
  if (!vue) return nullptr;
  return static_cast<DonneesTelechargements*>(g_object_get_data(G_OBJECT(vue), kCleTelechargements));
}

// Returning TRUE tells WebKit the signal is handled, so its default handler does not pick a
// destination after a refusal. Every refusal therefore cancels and returns TRUE.
gboolean sur_destination(WebKitDownload* dl, gchar* suggere, gpointer) {
  DonneesTelechargements* d = donnees_de(dl);
  if (!d) {
    webkit_download_cancel(dl);
    return TRUE;
  }
  const std::string url = url_du_telechargement(dl);
  if (!telechargement_autorise_texte(url, *d->config->profil)) {
    webkit_download_cancel(dl);
    return TRUE;
  }
  std::optional<std::filesystem::path> dossier;
  if (d->config->dossier_telechargements) dossier = d->config->dossier_telechargements();
  auto chemin = destination_sure(dossier, suggere ? suggere : "");
  // g_filename_to_uri needs an absolute path and answers null otherwise; the download is then
  // cancelled like one without a path.
  gchar* uri = chemin ? g_filename_to_uri(chemin->c_str(), nullptr, nullptr) : nullptr;
  if (!uri) {
    webkit_download_cancel(dl);
    return TRUE;
  }
  d->en_cours.enregistrer(url, *chemin);
  // The name was free when it was chosen, but a file may appear before WebKit writes. With
  // overwriting off, the download fails instead of replacing that file.
  webkit_download_set_allow_overwrite(dl, FALSE);
  webkit_download_set_destination(dl, uri);
  g_free(uri);
  return TRUE;
}

// Only leaves a mark, because WebKit emits "finished" after "failed" too; sur_fin does the
// cleaning up for both outcomes.
void sur_echec(WebKitDownload* dl, GError* e, gpointer) {
  g_object_set_data(G_OBJECT(dl), kCleEchec, GINT_TO_POINTER(1));
}

void sur_fin(WebKitDownload* dl, gpointer) {
  DonneesTelechargements* d = donnees_de(dl);
  if (!d) return;
  const bool succes = g_object_get_data(G_OBJECT(dl), kCleEchec) == nullptr;
  // Called after a failure as well, so that the entry is removed; a path comes back only on
  // success.
  auto chemin = d->en_cours.terminer(url_du_telechargement(dl), succes);
  if (!chemin || !d->config->ouvreur) return;
  // The file manager is asked over D-Bus; the window does not wait for it.
  std::thread([o = d->config->ouvreur, p = chemin->string()] {
    // Works on its own copies of the opener and the path, since the view and its record may be
    // gone by the time the thread runs.
    util::run_logging_failure("affichage du telechargement", [&] { (void)o->reveal(p); });
  }).detach();
}

void sur_telechargement(WebKitWebContext*, WebKitDownload* dl, gpointer vue) {
  // The context reports a download to the handler of every view attached to it. Without this test
  // each of them would connect its own set of handlers to the same download.
  if (webkit_download_get_web_view(dl) != WEBKIT_WEB_VIEW(vue)) return;
  g_signal_connect(dl, "decide-destination", G_CALLBACK(sur_destination), nullptr);
  g_signal_connect(dl, "failed", G_CALLBACK(sur_echec), nullptr);
  g_signal_connect(dl, "finished", G_CALLBACK(sur_fin), nullptr);
}

}  // namespace

std::optional<std::filesystem::path> dossier_telechargements_xdg() {
  // The string belongs to GLib and must not be freed; it is copied into the path.
  const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!d || !*d) return std::nullopt;
  return std::filesystem::path(d);
}

// Call it once per view: a second call would connect the context handler twice.
void configurer_telechargements(WebKitWebView* vue, std::shared_ptr<const ConfigPolitique> config) {
  auto* d = new DonneesTelechargements{std::move(config), {}};
  g_object_set_data_full(G_OBJECT(vue), kCleTelechargements, d,
                         [](gpointer p) { delete static_cast<DonneesTelechargements*>(p); });
  // One handler per view on the shared context, disconnected with the view.
  g_signal_connect_object(webkit_web_view_get_context(vue), "download-started", G_CALLBACK(sur_telechargement), vue,
                          GConnectFlags(0));
}

void installer_politique_url(OptionsShell& options, ConfigPolitique config) {
  // The callbacks share this copy and keep it alive, but profil and file inside it are plain
  // pointers whose targets must outlive them.
  auto c = std::make_shared<const ConfigPolitique>(std::move(config));
  options.decider_navigation = [c](const std::string&, const std::string& url, bool geste) {
    switch (decider_navigation_texte(url, *c->profil)) {
      case DecisionNavigation::Autoriser: return true;
      case DecisionNavigation::OuvrirDehors:
        // The local pages leave for the system browser only on a link the user
        // clicked: the reader's frame or a script navigating on its own (an
        // embedded frame, a refresh) opens nothing.
        if (geste || !est_mode_local(*c->profil)) (void)ouvrir_dehors(c->ouvreur, url, *c->file);
        // The page stays where it is, whether or not the outside opening was accepted.
        return false;
      case DecisionNavigation::Bloquer: return false;
    }
    return false;
  };
  options.nouvelle_fenetre_demandee = [c](const std::string& libelle, const std::string& url) {
    switch (decider_nouvelle_fenetre_texte(url, *c->profil)) {
      case DecisionNouvelleFenetre::MemeFenetre:
        // Without a naviguer callback the request is dropped.
        if (c->naviguer) c->naviguer(libelle, url);
        return;
      case DecisionNouvelleFenetre::OuvrirDehors: (void)ouvrir_dehors(c->ouvreur, url, *c->file); return;
      case DecisionNouvelleFenetre::Refuser: return;
    }
  };
  auto precedent = std::move(options.configurer_vue);
  options.configurer_vue = [c, precedent](WebKitWebView* vue, const std::string& libelle) {
    if (precedent) precedent(vue, libelle);
    configurer_telechargements(vue, c);
  };
}

}  // namespace app
