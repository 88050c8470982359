// The page side of IPC in the web views: the page API script injected at
// document start, the script-message handler that carries invoke/listen to the
// command router and to the facilities, the admission of each request by the
// access table (local origin, window label), and the delivery of engine events
// to every window that listens.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_context.hpp"
#include "util/result.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace app {

class ShellGtk;

// Name of the script-message handler the page API script posts to.
inline constexpr std::string_view kNomGestionnaireIpc = "pellmora";

// The page API scripts, in the order they run (top frame, document start):
// the global script, which installs the application's global API object
// `__PELLMORA__` (core.invoke, event.listen and one namespace per core
// facility) and the internal IPC object `__PELLMORA_INTERNALS__` (invoke,
// transformCallback); then one script per plug-in (deep links, dialogs,
// notifications, system opener, process control, self-updater, window
// geometry), each adding its read-only namespace when the global object exists.
// Built once from the compiled-in permission manifests.
const std::vector<std::string>& scripts_api_page();
// The same scripts as one text, in order.
const std::string& script_api_page();

// Where a request comes from: the page's current address decides the origin.
bool origine_locale(std::string_view url);

// An event name the event facility accepts: letters, digits, '-', '/', ':', '_'.
bool nom_evenement_valide(std::string_view nom);

// Builds the script that delivers one event (JSON payload) to the listeners of
// a page, with non-ASCII characters escaped.
std::string script_livraison(const std::string& evenement, const std::string& payload_json,
                             const std::vector<std::pair<long long, long long>>& abonnes);

class PontPages : public std::enable_shared_from_this<PontPages> {
 public:
  explicit PontPages(std::shared_ptr<const AppContext> contexte) : contexte_(std::move(contexte)) {}

  // The shell whose router, services and windows the bridge uses; set once
  // the shell exists, before its first window.
  void attacher(ShellGtk* shell) { shell_ = shell; }

  // For each new web view, before its page loads: the handler with reply and
  // the page API script.
  void configurer(WebKitWebView* vue, const std::string& libelle);

  // Sends an event to every window that listens; from any thread.
  util::Result<void, std::string> emettre(const std::string& evenement, const std::string& payload_json);

  struct Vue;
  // One request of a page: `repondre` answers it once (resolved or rejected,
  // with a JSON value as text), from any thread.
  void traiter(Vue& vue, bool locale, const std::string& cmd, const std::string& args_json,
               std::function<void(bool, const std::string&)> repondre);

 private:
  void livrer(const std::string& evenement, const std::string& payload_ascii);
  // A facility command the access table admitted.
  void facilite(Vue& vue, const std::string& cmd, const std::string& args_json,
                std::function<void(bool, const std::string&)> repondre);

  std::shared_ptr<const AppContext> contexte_;
  ShellGtk* shell_ = nullptr;
};

struct OptionsShell;

// Adds the bridge to the shell's options: its view set-up runs after any
// set-up already there. Call attacher_pont_pages once the shell exists.
std::shared_ptr<PontPages> installer_pont_pages(OptionsShell& options, std::shared_ptr<const AppContext> contexte);
// Gives the bridge its shell and makes it the shell's event emitter.
void attacher_pont_pages(const std::shared_ptr<PontPages>& pont, ShellGtk& shell);

}  // namespace app
