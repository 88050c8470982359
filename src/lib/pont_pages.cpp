/*
 * Gives the pages in the web views a JavaScript API and carries its calls to native code and back.
 * A page's invoke posts JSON text to sur_message, which checks origin and shape and passes the
 * command to traiter; plug-in commands then go through the access table to facilite, the rest to
 * the shell's router. Answers return through one Reponse per request, given on the main thread
 * even when a worker produced them. Events travel the other way: emettre posts to the main thread,
 * and livrer runs a script in each view whose Vue holds a matching subscription.
 * installer_pont_pages must hook in before views are configured, and attacher_pont_pages supplies
 * the shell that routing and delivery need.
 */
#include "lib/pont_pages.hpp"

#include <atomic>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <thread>

#include "lib/embedded_config.hpp"
#include "lib/fil_principal.hpp"
#include "lib/politique_url.hpp"
#include "lib/shell_gtk.hpp"
#include "mail_v2/commands/ipc.hpp"
#include "util/json_record.hpp"
#include "util/task_failure.hpp"
#include "util/url.hpp"

namespace app {

namespace {

using Json = nlohmann::ordered_json;

// The name under which configurer hangs the Vue on its web view; livrer finds the subscriptions
// again by the same name.
constexpr const char* kCleVue = "pm-pont-vue";
constexpr std::string_view kPrefixeFacilite = "plugin:";

// The plug-ins whose page API scripts follow the global one, in their order.
constexpr std::string_view kModulesPages[] = {"deep-link", "dialog",  "notification", "opener",
                                              "process",   "updater", "window-state"};

// Leaves the page alone when the API is already there or the message handler is missing. Callbacks
// stay in the page's own map and only their numbers cross to native code, so a subscription is a
// pair of event id and callback number. The delivery loop looks each callback up just before
// calling it, so one removed by an earlier listener in the same round is skipped. The ESPACES
// marker is filled in by construire_scripts before the script reaches a view.
const char kScriptApi[] = R"JS((function () {
  'use strict';
  if (window.__PELLMORA_INTERNALS__) return;
  var mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pellmora;
  if (!mh || typeof mh.postMessage !== 'function') return;
  var poster = mh.postMessage.bind(mh);
  var rappels = new Map();
  var prochain = 1;

  function transformCallback(fn, once) {
    var id = prochain++;
    rappels.set(id, function (x) {
      if (once) rappels.delete(id);
      return fn(x);
    });
    return id;
  }

  function invoke(cmd, args) {
    var texte;
    try {
      texte = JSON.stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return poster(texte).then(function (r) {
      var o = JSON.parse(r);
      if (o.ok) return o.value;
      throw o.error;
    });
  }

  function listen(eventName, callback) {
    var handler = transformCallback(callback);
    return invoke('plugin:event|listen', { event: eventName, target: { kind: 'Any' }, handler: handler }).then(
      function (eventId) {
        return function () {
          rappels.delete(handler);
          return invoke('plugin:event|unlisten', { event: eventName, eventId: eventId }).then(
            function () {},
            function () {}
          );
        };
      },
      function (e) {
        rappels.delete(handler);
        throw e;
      }
    );
  }

  function livrer(nom, payload, abonnes) {
    for (var k = 0; k < abonnes.length; k++) {
      var fn = rappels.get(abonnes[k][1]);
      if (!fn) continue;
      try {
        fn({ event: nom, id: abonnes[k][0], payload: payload });
      } catch (e) {
        // One failing listener leaves the others their event.
      }
    }
  }

  function constante(objet, nom, valeur, visible) {
    Object.defineProperty(objet, nom, { value: valeur, writable: false, configurable: false, enumerable: visible });
  }
  function appel(cmd) {
    return function (args) {
      return invoke(cmd, args === undefined || args === null ? {} : args);
    };
  }
  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payload });
  }
  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to', { target: target, event: event, payload: payload });
  }
  var api = {};
  constante(api, 'core', Object.freeze({ invoke: invoke, transformCallback: transformCallback }), true);
  /*ESPACES*/
  constante(window, '__PELLMORA_INTERNALS__', Object.freeze({ invoke: invoke, transformCallback: transformCallback, livrer: livrer }), false);
  constante(window, '__PELLMORA__', api, false);
})();
)JS";

// One plug-in's script: its namespace on the global object, when there is one.
const char kScriptModule[] = R"JS((function () {
  'use strict';
  var api = window.__PELLMORA__;
  if (!api || typeof api !== 'object' || !api.core || typeof api.core.invoke !== 'function') return;
  var invoke = api.core.invoke;
  function appel(cmd) {
    return function (args) {
      return invoke(cmd, args === undefined || args === null ? {} : args);
    };
  }
  Object.defineProperty(api, /*NOM*/, { value: /*ESPACE*/, writable: false, configurable: false, enumerable: true });
})();
)JS";

bool commence_par(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(0, p.size()) == p; }

// The answer to one request, kept until it is given on the main thread.
struct Reponse {
  WebKitScriptMessageReply* reply;
  JSCContext* ctx;
  // Set by the first answer; later ones are dropped.
  bool donnee = false;

  // Takes its own reference on both objects, because the answer may come long after the signal
  // handler that received them has returned.
  Reponse(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), ctx(JSC_CONTEXT(g_object_ref(c))) {}
  // The last holder may be a worker thread, while the references are to be dropped on the main
  // thread. The pointers are copied into locals because a posted closure runs after this object is
  // gone and so must not use its fields.
  ~Reponse() {
    WebKitScriptMessageReply* r = reply;
    JSCContext* c = ctx;
    auto liberer = [r, c] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    };
    if (est_fil_principal()) {
      liberer();
    } else {
      poster_sur_principal(liberer);
    }
  }

  // `json` is a JSON value as text; resolved or rejected with it. The text is
  // handed over in ASCII: the engine keeps a text with any other character at
  // two bytes a character, in this process and in the page's, where a list's
  // answer (100–200 KB) is parsed once and dropped.
  void donner(bool resolue, const std::string& json) {
    // A second answer can come, for instance when background work answers and then throws; the
    // reply object takes just one.
    if (donnee) return;
    donnee = true;
    // The value is spliced in as it stands, so json must already be valid JSON: (true, "null")
    // gives {"ok":true,"value":null}, while a bare word would make the page's JSON.parse fail.
    std::string texte =
        util::json_ascii(std::string(resolue ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":") + json + "}");
    JSCValue* v = jsc_value_new_string(ctx, texte.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
};

// Writes the string as a quoted JSON literal in pure ASCII, so it also serves as JavaScript
// source. Bytes that are not valid UTF-8 become the replacement character instead of raising an
// exception.
std::string texte_json(const std::string& s) { return Json(s).dump(-1, ' ', true, Json::error_handler_t::replace); }

// The local paths of the entries chosen in a dialog; entries that are not local
// files (remote locations) are left out.
std::vector<std::string> chemins_locaux(const std::vector<platform::ChosenEntry>& entrees) {
  std::vector<std::string> out;
  for (const auto& e : entrees) {
    if (e.path) out.push_back(*e.path);
  }
  return out;
}

}  // namespace

// The native state of one web view. The view owns it through its object data, and the signal
// handlers and livrer use it by plain pointer on the main thread.
struct PontPages::Vue {
  // Weak, so that a view does not keep the bridge alive; sur_message refuses requests once it is
  // gone.
  std::weak_ptr<PontPages> pont;
  WebKitWebView* vue = nullptr;
  std::string libelle;
  // Names this view's page to the commands (a newer search of the page
  // replaces its older one); never reused within the process.
  std::string page;
  // One listen call of the page: the event name and the number of the callback in the page's own
  // map.
  struct Abonnement {
    std::string evenement;
    long long rappel;
  };
  // Keyed by the id the page received from listen and hands back to unlisten.
  std::map<long long, Abonnement> abonnements;
  long long prochain = 1;
};

namespace {

// "get_all_windows" -> "getAllWindows", "window-state" -> "windowState".
std::string chameau(std::string_view s) {
  std::string out;
  bool haut = false;
  for (char c : s) {
    if (c == '_' || c == '-') {
      haut = true;
    } else {
      // toupper is undefined for negative values, hence the cast through unsigned char. A
      // separator is dropped and raises the next character, so a trailing one simply vanishes.
      out += haut ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      haut = false;
    }
  }
  return out;
}

// Replaces the first occurrence only, and the marker must be present: with none, find gives npos
// and replace throws out_of_range. The inserted text is not searched again.
void remplacer(std::string& s, std::string_view quoi, const std::string& par) {
  s.replace(s.find(quoi), quoi.size(), par);
}

// A frozen namespace with one function per command of the manifest.
std::string espace(const Json& manifeste) {
  const std::string cle = manifeste.value("key", std::string());
  // Command names carry no "core:", so the key "core:window" gives "plugin:window|" and "dialog"
  // gives "plugin:dialog|".
  const std::string prefixe = "plugin:" + (commence_par(cle, "core:") ? cle.substr(5) : cle) + "|";
  std::string out = "Object.freeze({";
  bool premier = true;
  for (const auto& p : manifeste.value("permissions", Json::array())) {
    // Each permission entry must hold commands.allow, since reading a missing key of a const JSON
    // value is undefined.
    for (const auto& c : p["commands"]["allow"]) {
      const std::string cmd = c.get<std::string>();
      // With the prefix "plugin:window|", "get_all_windows" becomes getAllWindows:
      // appel("plugin:window|get_all_windows"), so the page calls the camel-case name while the
      // access table sees the original one.
      out += std::string(premier ? "" : ", ") + chameau(cmd) + ": appel(" + texte_json(prefixe + cmd) + ")";
      premier = false;
    }
  }
  return out + "})";
}

// Turns the embedded manifests into the page scripts: the global one first, because the module
// scripts return at once when its object is missing. Manifests that do not parse count as an empty
// list, which still yields every script, with empty plug-in namespaces.
std::vector<std::string> construire_scripts() {
  Json manifestes = Json::parse(detail::embedded_permission_manifests_json(), nullptr, false);
  if (!manifestes.is_array()) manifestes = Json::array();
  // The pointer leads into manifestes and holds only while that array lives unchanged.
  auto trouver = [&](std::string_view cle) -> const Json* {
    for (const auto& m : manifestes)
      if (m.value("key", std::string()) == cle) return &m;
    return nullptr;
  };
  // The global script: core, then the core facilities in key order, events
  // with their listen.
  std::string espaces;
  for (const auto& m : manifestes) {
    const std::string cle = m.value("key", std::string());
    if (!commence_par(cle, "core:")) continue;
    const std::string nom = chameau(cle.substr(5));
    // Events use the handwritten functions, since listen must first register the callback in the
    // page and send its number; a generated function would pass the arguments straight on, and
    // JSON cannot carry a function.
    const std::string valeur = cle == "core:event"
                                   ? "Object.freeze({ listen: listen, emit: emit, emitTo: emitTo })"
                                   : espace(m);
    espaces += "constante(api, " + texte_json(nom) + ", " + valeur + ", true);\n  ";
  }
  std::string global(kScriptApi);
  remplacer(global, "/*ESPACES*/", espaces);
  std::vector<std::string> out{global};
  for (auto cle : kModulesPages) {
    std::string script(kScriptModule);
    const Json* m = trouver(cle);
    remplacer(script, "/*NOM*/", texte_json(chameau(cle)));
    // A plug-in without a manifest still gets an empty frozen namespace, so page code that reads
    // the name finds an object.
    remplacer(script, "/*ESPACE*/", m ? espace(*m) : std::string("Object.freeze({})"));
    out.push_back(std::move(script));
  }
  return out;
}

}  // namespace

// Built on the first call and shared by all views afterwards; the reference stays valid for the
// rest of the process.
const std::vector<std::string>& scripts_api_page() {
  static const std::vector<std::string> s = construire_scripts();
  return s;
}

// The same scripts as one text. Each is a complete function call ending in a semicolon and a
// newline, so they can be joined without separators.
const std::string& script_api_page() {
  static const std::string s = [] {
    std::string tout;
    for (const auto& x : scripts_api_page()) tout += x;
    return tout;
  }();
  return s;
}

// Accepts the one local scheme with the host "localhost" and neither port nor credentials. The
// parsed parts are compared rather than a text prefix, so "localhost.example" or "localhost:8080"
// does not pass. Text that does not parse, including the empty text of a view without an address,
// is not local.
bool origine_locale(std::string_view url) {
  auto u = util::parse_url(url);
  if (!u) return false;
  return u->scheme() == "pellmora-app" && u->hostname() == "localhost" && !u->port() && !u->has_credentials();
}

// ASCII letters, digits and - / : _ only, at least one character: "mail:new_item" passes,
// "mail.new" and any accented letter do not. Both listen and emettre apply this rule, so a name
// that can be emitted can also be subscribed to.
bool nom_evenement_valide(std::string_view nom) {
  if (nom.empty()) return false;
  for (unsigned char c : nom) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// payload_json is placed in the script as source and must be valid JSON. Event "a", payload 1 and
// the pair (4, 7) end in livrer("a",1,[[4,7]]);0. The leading test makes the script do nothing in
// a page without the API, and the final 0 gives it a plain number as its result.
std::string script_livraison(const std::string& evenement, const std::string& payload_json,
                             const std::vector<std::pair<long long, long long>>& abonnes) {
  Json liste = Json::array();
  for (const auto& [id, rappel] : abonnes) liste.push_back(Json::array({id, rappel}));
  return "window.__PELLMORA_INTERNALS__&&window.__PELLMORA_INTERNALS__.livrer(" + texte_json(evenement) + "," +
         payload_json + "," + liste.dump() + ");0";
}

namespace {

// Returning TRUE tells the engine that the request is taken on, even when the answer follows
// later; each refusal therefore answers before returning.
gboolean sur_message(WebKitUserContentManager*, JSCValue* valeur, WebKitScriptMessageReply* reply, gpointer d) {
  auto* vue = static_cast<PontPages::Vue*>(d);
  auto rep = std::make_shared<Reponse>(reply, jsc_value_get_context(valeur));
  auto pont = vue->pont.lock();
  if (!pont || !jsc_value_is_string(valeur)) {
    rep->donner(false, texte_json("IPC request refused: malformed message"));
    return TRUE;
  }
  // The origin first, from the view itself, before anything of the message is read.
  const char* uri = webkit_web_view_get_uri(vue->vue);
  const bool locale = origine_locale(uri ? uri : "");
  gchar* brut = jsc_value_to_string(valeur);
  const std::string texte = brut ? brut : "";
  g_free(brut);
  // Copying and writing JSON values recurse once per level: nothing deeper than
  // any page sends is read at all.
  if (util::json_nesting_exceeds(texte)) {
    rep->donner(false, texte_json("IPC request refused: nesting too deep"));
    return TRUE;
  }
  // Parsing without exceptions gives a discarded value on bad text. That is not an object, so it
  // meets the same refusal as a message of the wrong shape.
  const Json msg = Json::parse(texte, nullptr, false);
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    rep->donner(false, texte_json("IPC request refused: malformed message"));
    return TRUE;
  }
  std::string cmd = msg["cmd"].get<std::string>();
  // Usable from any thread. The shared pointer keeps the reply alive until the last copy of this
  // function is gone, and off the main thread the answer is posted there first.
  auto repondre = [rep](bool resolue, const std::string& json) {
    if (est_fil_principal()) {
      rep->donner(resolue, json);
    } else {
      poster_sur_principal([rep, resolue, json] { rep->donner(resolue, json); });
    }
  };
  // Arguments travel on as text; absent ones become "{}", while a null sent explicitly stays
  // "null" and is refused later by facilite.
  const std::string args =
      msg.contains("args") ? msg["args"].dump(-1, ' ', false, Json::error_handler_t::replace) : std::string("{}");
  pont->traiter(*vue, locale, cmd, args, std::move(repondre));
  return TRUE;
}

// The id counter is left running, so an unlisten still under way from the old document cannot hit
// a subscription of the new one.
void sur_chargement(WebKitWebView*, WebKitLoadEvent ev, gpointer d) {
  // A new document keeps none of the subscriptions of the one before.
  if (ev == WEBKIT_LOAD_COMMITTED) static_cast<PontPages::Vue*>(d)->abonnements.clear();
}

}  // namespace

// Prepares one view, and must run before its page loads because the scripts are injected at
// document start. Call it once per view: a second call would replace the stored Vue and free the
// one the first signal handlers still point to. The bridge must be held by a shared_ptr for
// weak_from_this to give a live pointer.
void PontPages::configurer(WebKitWebView* vue, const std::string& libelle) {
  WebKitUserContentManager* contenu = webkit_web_view_get_user_content_manager(vue);
  for (const auto& script : scripts_api_page()) {
    // Top frame only: embedded frames do not receive the API object.
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(contenu, us);
    // The content manager keeps its own reference to the script.
    webkit_user_script_unref(us);
  }

  auto* v = new Vue;
  v->pont = weak_from_this();
  v->vue = vue;
  v->libelle = libelle;
  // Shared by all bridges and only counted up, so the first view is "vue-1" and a closed view's
  // name does not come back.
  static std::atomic<unsigned long long> vues{0};
  v->page = "vue-" + std::to_string(++vues);
  // From here the view owns the Vue and deletes it at its own end.
  g_object_set_data_full(G_OBJECT(vue), kCleVue, v, [](gpointer p) { delete static_cast<Vue*>(p); });
  std::string nom(kNomGestionnaireIpc);
  webkit_user_content_manager_register_script_message_handler_with_reply(contenu, nom.c_str(), nullptr);
  // The detail after "::" must equal the registered handler name, or the signal never reaches
  // sur_message.
  std::string signal = "script-message-with-reply-received::" + nom;
  // The content manager belongs to this view alone, so the view's data rides along.
  g_signal_connect(contenu, signal.c_str(), G_CALLBACK(sur_message), v);
  g_signal_connect(vue, "load-changed", G_CALLBACK(sur_chargement), v);
}

// Decides who handles a command and answers every refusal itself. For plug-in commands the table
// is asked first whether the name exists, then whether this window label and origin may use it, so
// the page can tell the two errors apart.
void PontPages::traiter(Vue& vue, bool locale, const std::string& cmd, const std::string& args_json,
                        std::function<void(bool, const std::string&)> repondre) {
  if (commence_par(cmd, kPrefixeFacilite)) {
    const AccessTable& table = contexte_->access;
    if (!table.known.count(cmd)) return repondre(false, texte_json(cmd + " not allowed. Command not found"));
    if (!table.admits(cmd, vue.libelle, locale)) {
      return repondre(false, texte_json(cmd + " not allowed on window \"" + vue.libelle + "\""));
    }
    return facilite(vue, cmd, args_json, std::move(repondre));
  }

  // Application commands: only pages of the local origin reach the router.
  if (!locale) return repondre(false, texte_json(cmd + " not allowed on window \"" + vue.libelle + "\""));
  // Without a shell or a router no application command exists, so the page gets the same rejection
  // as for an unknown name.
  if (!shell_ || !shell_->routeur()) return repondre(false, rejet_commande_inconnue(cmd));
  mail_v2::commands::Invocation inv;
  inv.name = cmd;
  inv.args_json = args_json;
  // Copied, not moved: when the router answers false it did not know the command, and the
  // rejection below still needs the function.
  inv.respond = repondre;
  inv.page = vue.page;
  if (!shell_->routeur()(shell_->services(), std::move(inv))) repondre(false, rejet_commande_inconnue(cmd));
}

namespace {

// A missing argument and one of another type both read as an empty string, so callers need a
// single test.
std::string texte_arg(const Json& args, const char* nom) {
  return args.contains(nom) && args[nom].is_string() ? args[nom].get<std::string>() : std::string();
}

// Runs a blocking facility call off the main thread and answers from there.
// Whatever the call throws is its failure: `repondre` (when given) answers the
// page with the text, so the page never waits for ever, and nothing leaves the
// thread.
void en_arriere_plan(std::function<void()> travail,
                     std::function<void(bool, const std::string&)> repondre = nullptr) {
  try {
    std::thread([travail = std::move(travail), repondre = std::move(repondre)] {
      util::run_logging_failure("appel en arriere-plan", [&] {
        try {
          travail();
        } catch (...) {
          // Without a responder the exception goes on to run_logging_failure around it.
          if (!repondre) throw;
          // If the work had already answered before throwing, Reponse ignores this second answer.
          repondre(false, texte_json(util::current_exception_text()));
        }
      });
    }).detach();
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
}

}  // namespace

// Carries out a plug-in command that traiter has already admitted; it makes no window or origin
// check of its own. Quick commands answer on the spot, blocking ones from a worker, and a command
// no branch takes is answered as unavailable.
void PontPages::facilite(Vue& vue, const std::string& cmd, const std::string& args_json,
                         std::function<void(bool, const std::string&)> repondre) {
  Json args = Json::parse(args_json, nullptr, false);
  if (!args.is_object()) return repondre(false, texte_json("invalid args for command " + cmd));
  // Holds repondre by reference, so it may only be called before this method returns and must not
  // be copied into background work.
  auto indisponible = [&] { repondre(false, texte_json(cmd + " is not available on this system")); };
  std::shared_ptr<platform::FacilityRegistry> facilites = shell_ ? shell_->options().facilites : nullptr;

  if (commence_par(cmd, "plugin:event|")) {
    if (cmd == "plugin:event|listen") {
      if (!args.contains("event") || !args["event"].is_string() ||
          !nom_evenement_valide(args["event"].get<std::string>())) {
        return repondre(false, texte_json("invalid event name"));
      }
      if (!args.contains("handler") || !args["handler"].is_number_integer()) {
        return repondre(false, texte_json("invalid args `handler` for command listen"));
      }
      // The id goes back to the page and the handler number stays here. If the first subscription
      // brings handler 5, the page receives 1 and later deliveries carry the pair [1,5].
      long long id = vue.prochain++;
      vue.abonnements[id] = Vue::Abonnement{args["event"].get<std::string>(), args["handler"].get<long long>()};
      return repondre(true, std::to_string(id));
    }
    if (cmd == "plugin:event|unlisten") {
      if (args.contains("eventId") && args["eventId"].is_number_integer()) {
        // An unknown id erases nothing and is still answered with null, so unlisten can be
        // repeated.
        vue.abonnements.erase(args["eventId"].get<long long>());
      }
      return repondre(true, "null");
    }
    // emit and emit_to: to every listening window.
    if (!args.contains("event") || !args["event"].is_string() ||
        !nom_evenement_valide(args["event"].get<std::string>())) {
      return repondre(false, texte_json("invalid event name"));
    }
    std::string payload = args.contains("payload") ? args["payload"].dump() : "null";
    // Delivery is only queued here, so success means that name and payload were valid, not that a
    // listener has run. The target of emit_to is not read.
    auto r = emettre(args["event"].get<std::string>(), payload);
    if (!r) return repondre(false, texte_json(r.error()));
    return repondre(true, "null");
  }

  // Application information: the queries the context answers.
  if (cmd == "plugin:app|name") return repondre(true, texte_json(contexte_->product_name));
  if (cmd == "plugin:app|version") return repondre(true, texte_json(contexte_->version));
  if (cmd == "plugin:app|identifier") return repondre(true, texte_json(contexte_->identifier));
  if (cmd == "plugin:app|bundle_type") return repondre(true, "null");
  if (cmd == "plugin:app|runtime_version") {
    return repondre(true, texte_json(std::to_string(webkit_get_major_version()) + "." +
                                     std::to_string(webkit_get_minor_version()) + "." +
                                     std::to_string(webkit_get_micro_version())));
  }
  if (cmd == "plugin:app|supports_multiple_windows") return repondre(true, "true");

  // The system opener: URLs within the opener's scope, items of the disk shown
  // in their folder.
  if (cmd == "plugin:opener|open_url") {
    const std::string url = texte_arg(args, "url");
    if (url.empty() || !contexte_->access.scope_admits("opener", url)) {
      return repondre(false, texte_json("Not allowed to open url " + url));
    }
    auto ouvreur = facilites ? facilites->get<platform::SystemOpener>() : nullptr;
    if (!ouvreur) return indisponible();
    // A null answer means the rate limit accepted the attempt; a later error of the opener does
    // not reach the page.
    if (!ouvrir_dehors(ouvreur, url, OUVERTURES_DEHORS())) {
      return repondre(false, texte_json("Too many openings: try again in a moment"));
    }
    return repondre(true, "null");
  }
  if (cmd == "plugin:opener|reveal_item_in_dir") {
    const std::string chemin = texte_arg(args, "path");
    // Only absolute paths go on: "/tmp/a.pdf" passes, "a.pdf" is refused.
    if (chemin.empty() || chemin[0] != '/') return repondre(false, texte_json("invalid args `path` for command " + cmd));
    auto ouvreur = facilites ? facilites->get<platform::SystemOpener>() : nullptr;
    if (!ouvreur) return indisponible();
    // Everything is captured by value because this method has returned by the time the thread
    // works. repondre is given twice: the work answers its result with it, and en_arriere_plan
    // answers an exception.
    en_arriere_plan([ouvreur, chemin, repondre] {
      auto r = ouvreur->reveal(chemin);
      repondre(static_cast<bool>(r), r ? std::string("null") : texte_json(r.error()));
    }, repondre);
    return;
  }

  // Native dialogs: the file dialogs; null when the user cancels.
  if (cmd == "plugin:dialog|open" || cmd == "plugin:dialog|save") {
    auto dialogues = facilites ? facilites->get<platform::NativeDialogs>() : nullptr;
    if (!dialogues) return indisponible();
    const std::string titre = texte_arg(args, "title");
    if (cmd == "plugin:dialog|save") {
      const std::string nom = texte_arg(args, "defaultPath");
      en_arriere_plan([dialogues, titre, nom, repondre] {
        auto choix = dialogues->pick_save_path(titre, nom);
        if (!choix) return repondre(false, texte_json(choix.error()));
        auto chemins = chemins_locaux(*choix);
        // An empty list means the user cancelled or chose only remote locations; the page gets
        // null in both cases.
        repondre(true, chemins.empty() ? std::string("null") : texte_json(chemins[0]));
      }, repondre);
      return;
    }
    std::vector<platform::FileFilter> filtres;
    if (args.contains("filters") && args["filters"].is_array()) {
      for (const auto& f : args["filters"]) {
        if (!f.is_object()) continue;
        platform::FileFilter ff;
        ff.name = texte_arg(f, "name");
        // Extensions come without a dot or star: "pdf" becomes "*.pdf". Entries that are not
        // strings are skipped.
        for (const auto& e : f.value("extensions", Json::array()))
          if (e.is_string()) ff.patterns.push_back("*." + e.get<std::string>());
        filtres.push_back(std::move(ff));
      }
    }
    const bool plusieurs = args.value("multiple", false);
    en_arriere_plan([dialogues, titre, filtres, plusieurs, repondre] {
      auto choix = dialogues->pick_files(titre, filtres, plusieurs);
      if (!choix) return repondre(false, texte_json(choix.error()));
      auto chemins = chemins_locaux(*choix);
      if (chemins.empty()) return repondre(true, "null");
      // The shape follows the request, not the number chosen: with multiple set, a single file
      // still comes back as a list of one.
      if (!plusieurs) return repondre(true, texte_json(chemins[0]));
      Json liste = Json::array();
      for (const auto& c : chemins) liste.push_back(c);
      repondre(true, liste.dump(-1, ' ', true, Json::error_handler_t::replace));
    }, repondre);
    return;
  }

  // Desktop notifications: shown when something can show them.
  if (cmd == "plugin:notification|is_permission_granted") return repondre(true, "true");
  if (cmd == "plugin:notification|request_permission" || cmd == "plugin:notification|permission_state") {
    return repondre(true, texte_json("granted"));
  }
  if (cmd == "plugin:notification|notify") {
    auto notifications = facilites ? facilites->get<platform::Notifications>() : nullptr;
    if (!notifications) return indisponible();
    // Accepts title and body either inside an options object or directly among the arguments.
    Json options = args.contains("options") && args["options"].is_object() ? args["options"] : args;
    const std::string titre = texte_arg(options, "title"), corps = texte_arg(options, "body");
    // No responder is passed, because the page is answered at once below; a failure to show the
    // notification is only logged.
    en_arriere_plan([notifications, titre, corps] { notifications->notify(titre, corps); });
    return repondre(true, "null");
  }

  // The self-updater: a check finds nothing (this build never fetches an
  // update); downloading and installing are not done here.
  if (cmd == "plugin:updater|check") return repondre(true, "null");

  // Everything else the table grants has no stand-in on this system.
  return indisponible();
}

// Can be called from any thread, since views are touched only in the posted task. Name and payload
// are checked first, so the caller learns of bad input at once. The payload is parsed and written
// again in ASCII because it ends up as script source.
util::Result<void, std::string> PontPages::emettre(const std::string& evenement, const std::string& payload_json) {
  if (!nom_evenement_valide(evenement)) return util::err(std::string("invalid event name"));
  Json p = Json::parse(payload_json, nullptr, false);
  if (p.is_discarded()) return util::err(std::string("invalid event payload"));
  std::string ascii = p.dump(-1, ' ', true, Json::error_handler_t::replace);
  // The queued task does not keep the bridge alive; if it is gone by then, the event is dropped.
  std::weak_ptr<PontPages> faible = weak_from_this();
  poster_sur_principal([faible, evenement, ascii] {
    if (auto pont = faible.lock()) pont->livrer(evenement, ascii);
  });
  return util::ok_void;
}

// Must run on the main thread, where the subscriptions are changed. Each view gets one script
// covering all its matching subscriptions, and views without any run nothing.
void PontPages::livrer(const std::string& evenement, const std::string& payload_ascii) {
  if (!shell_) return;
  for (const auto& f : shell_->fenetres_gtk()) {
    WebKitWebView* vue = f->vue();
    if (!vue) continue;
    auto* v = static_cast<Vue*>(g_object_get_data(G_OBJECT(vue), kCleVue));
    // A view that did not pass through configurer carries no Vue and cannot have subscribed.
    if (!v) continue;
    std::vector<std::pair<long long, long long>> abonnes;
    // Ids grow and the map is ordered, so listeners are called in the order in which they
    // subscribed.
    for (const auto& [id, a] : v->abonnements) {
      if (a.evenement == evenement) abonnes.emplace_back(id, a.rappel);
    }
    if (abonnes.empty()) continue;
    std::string js = script_livraison(evenement, payload_ascii, abonnes);
    // The length -1 means the text ends at its null byte. No callback is given, so a script error
    // in the page is not reported here.
    webkit_web_view_evaluate_javascript(vue, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

// Adds the bridge to the hook that configures views; views configured before this call get no API.
// The hook holds the bridge strongly, so it lives at least as long as these options or a copy of
// them.
std::shared_ptr<PontPages> installer_pont_pages(OptionsShell& options, std::shared_ptr<const AppContext> contexte) {
  auto pont = std::make_shared<PontPages>(std::move(contexte));
  // The earlier hook is copied out before the assignment replaces it, and then runs first for each
  // view.
  auto avant = options.configurer_vue;
  options.configurer_vue = [pont, avant](WebKitWebView* vue, const std::string& libelle) {
    if (avant) avant(vue, libelle);
    pont->configurer(vue, libelle);
  };
  return pont;
}

// Joins bridge and shell once both exist; until then, events are dropped and application commands
// rejected. The shell is passed by plain address, so nothing here keeps it alive.
void attacher_pont_pages(const std::shared_ptr<PontPages>& pont, ShellGtk& shell) {
  pont->attacher(&shell);
  std::weak_ptr<PontPages> faible = pont;
  // The emitter holds the bridge weakly, so the shell does not prolong its life; after its end,
  // callers get an error instead of silence.
  shell.definir_emetteur([faible](const std::string& evenement, const std::string& payload) {
    auto p = faible.lock();
    if (!p) return util::Result<void, std::string>(util::err(std::string("page bridge closed")));
    return p->emettre(evenement, payload);
  });
}

}  // namespace app
