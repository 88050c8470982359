#include "lib/liens_profonds.hpp"

#include <gtk/gtk.h>

#include "lib/fil_principal.hpp"
#include "lib/shell_gtk.hpp"
#include "mail_v2/engine/events.hpp"
#include "platform/app_handle.hpp"
#include "platform/facilities.hpp"
#include "util/url.hpp"

namespace app {

namespace {

std::optional<util::Url> lien_mailto(std::string_view texte) {
  auto u = util::parse_url(texte);
  if (!u || u->scheme() != "mailto") return std::nullopt;  // the parser lowers the scheme (ASCII only)
  return std::move(*u);
}

}  // namespace

bool est_lien_mailto(std::string_view url) { return lien_mailto(url).has_value(); }

std::size_t traiter_lot_liens(const std::vector<std::string>& lot,
                              const std::function<void(const std::string& url)>& mailto) {
  std::vector<util::Url> urls;
  urls.reserve(lot.size());
  for (const auto& t : lot) {
    auto u = util::parse_url(t);
    if (!u) return 0;  // not a list of URLs: the whole batch is ignored
    urls.push_back(std::move(*u));
  }
  std::size_t n = 0;
  for (const auto& u : urls) {
    if (u.scheme() != "mailto") continue;
    if (mailto) mailto(u.href());
    ++n;
  }
  return n;
}

void brancher_liens_profonds(platform::DeepLinks& liens, std::shared_ptr<platform::AppHandle> app) {
  if (!app) return;
  auto traiter = [app](const std::vector<std::string>& lot) {
    traiter_lot_liens(lot, [&](const std::string& url) { (void)mail_v2::commands::handle_mailto_url(*app, url); });
  };
  liens.on_open_urls(traiter);
  traiter(liens.launch_urls());
}

void reprendre_focus(ShellGtk& shell) {
  // At once when called on the main thread: a mailto: of the same launch is
  // handled right after and brings "main" forward, which must come last.
  sur_principal([&shell] {
    auto f = std::dynamic_pointer_cast<FenetreGtk>(fenetre_active(shell.liste()));
    if (!f || !f->fenetre()) return;
    GtkWindow* w = f->fenetre();
    if (gtk_widget_get_visible(GTK_WIDGET(w))) mettre_au_premier_plan(w);
    else gtk_window_deiconify(w);
  });
}

}  // namespace app
