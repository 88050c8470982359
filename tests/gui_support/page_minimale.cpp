#include "gui_support/page_minimale.hpp"

#include <memory>
#include <string>

#include "lib/facilites.hpp"

namespace pm_test {

app::OptionsShell options_page_minimale() {
  auto registre = std::make_shared<platform::FacilityRegistry>();
  app::enregistrer_facilites(*registre, app::FacilitesFournies{});
  app::OptionsShell o;
  o.facilites = registre;
  o.resolveur = [](std::string_view url) {
    app::ReponsePage r;
    if (url == "pellmora-app://localhost/mail-v2.html") {
      static const std::string page = "<!doctype html><title>t</title><p>page</p>";
      r.statut = 200;
      r.type = "text/html";
      r.corps.assign(page.begin(), page.end());
    }
    return r;
  };
  return o;
}

}  // namespace pm_test
