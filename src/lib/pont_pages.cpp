#include "lib/pont_pages.hpp"

#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "lib/fil_principal.hpp"
#include "lib/shell_gtk.hpp"
#include "mail_v2/commands/ipc.hpp"
#include "util/url.hpp"

namespace app {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kCleVue = "pm-pont-vue";
constexpr std::string_view kPrefixeFacilite = "plugin:";

// The event facility's commands, each in the events default set.
constexpr std::string_view kCommandesEvenements[] = {
    "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to"};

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

  function constante(nom, valeur) {
    Object.defineProperty(window, nom, { value: valeur, writable: false, configurable: false, enumerable: false });
  }
  constante('__PELLMORA_INTERNALS__', Object.freeze({ invoke: invoke, transformCallback: transformCallback, livrer: livrer }));
  constante('__PELLMORA__', Object.freeze({
    core: Object.freeze({ invoke: invoke, transformCallback: transformCallback }),
    event: Object.freeze({ listen: listen })
  }));
})();
)JS";

bool commence_par(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(0, p.size()) == p; }

// The answer to one request, kept until it is given on the main thread.
struct Reponse {
  WebKitScriptMessageReply* reply;
  JSCContext* ctx;
  bool donnee = false;

  Reponse(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), ctx(JSC_CONTEXT(g_object_ref(c))) {}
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

  // `json` is a JSON value as text; resolved or rejected with it.
  void donner(bool resolue, const std::string& json) {
    if (donnee) return;
    donnee = true;
    std::string texte = std::string(resolue ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":") + json + "}";
    JSCValue* v = jsc_value_new_string(ctx, texte.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
};

std::string texte_json(const std::string& s) { return Json(s).dump(-1, ' ', true, Json::error_handler_t::replace); }

}  // namespace

struct PontPages::Vue {
  std::weak_ptr<PontPages> pont;
  WebKitWebView* vue = nullptr;
  std::string libelle;
  struct Abonnement {
    std::string evenement;
    long long rappel;
  };
  std::map<long long, Abonnement> abonnements;
  long long prochain = 1;
};

const std::string& script_api_page() {
  static const std::string s(kScriptApi);
  return s;
}

TableAcces::TableAcces(const std::vector<Capability>& capabilites) {
  for (const auto& c : capabilites) {
    if (!c.local) continue;
    bool evenements = false;
    for (const auto& p : c.permissions) {
      if (p == "core:default" || p == "core:event:default") evenements = true;
    }
    if (!evenements) continue;
    for (auto cmd : kCommandesEvenements) accordees_[std::string(cmd)].push_back(c);
  }
}

bool TableAcces::connue(std::string_view commande) {
  for (auto c : kCommandesEvenements) {
    if (c == commande) return true;
  }
  return false;
}

bool TableAcces::admise(std::string_view commande, std::string_view libelle) const {
  auto it = accordees_.find(commande);
  if (it == accordees_.end()) return false;
  for (const auto& c : it->second) {
    if (c.matches_window(libelle)) return true;
  }
  return false;
}

bool origine_locale(std::string_view url) {
  auto u = util::parse_url(url);
  if (!u) return false;
  return u->scheme() == "pellmora-app" && u->hostname() == "localhost" && !u->port() && !u->has_credentials();
}

bool nom_evenement_valide(std::string_view nom) {
  if (nom.empty()) return false;
  for (unsigned char c : nom) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string script_livraison(const std::string& evenement, const std::string& payload_json,
                             const std::vector<std::pair<long long, long long>>& abonnes) {
  Json liste = Json::array();
  for (const auto& [id, rappel] : abonnes) liste.push_back(Json::array({id, rappel}));
  return "window.__PELLMORA_INTERNALS__&&window.__PELLMORA_INTERNALS__.livrer(" + texte_json(evenement) + "," +
         payload_json + "," + liste.dump() + ");0";
}

namespace {

gboolean sur_message(WebKitUserContentManager*, JSCValue* valeur, WebKitScriptMessageReply* reply, gpointer d) {
  auto* vue = static_cast<PontPages::Vue*>(d);
  auto rep = std::make_shared<Reponse>(reply, jsc_value_get_context(valeur));
  auto pont = vue->pont.lock();
  if (!pont || !jsc_value_is_string(valeur)) {
    rep->donner(false, texte_json("IPC request refused: malformed message"));
    return TRUE;
  }
  gchar* brut = jsc_value_to_string(valeur);
  Json msg = Json::parse(brut ? brut : "", nullptr, false);
  g_free(brut);
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    rep->donner(false, texte_json("IPC request refused: malformed message"));
    return TRUE;
  }
  std::string cmd = msg["cmd"].get<std::string>();
  Json args = msg.contains("args") ? msg["args"] : Json::object();
  const char* uri = webkit_web_view_get_uri(vue->vue);
  bool locale = origine_locale(uri ? uri : "");
  auto repondre = [rep](bool resolue, const std::string& json) {
    if (est_fil_principal()) {
      rep->donner(resolue, json);
    } else {
      poster_sur_principal([rep, resolue, json] { rep->donner(resolue, json); });
    }
  };
  pont->traiter(*vue, locale, cmd, args.dump(-1, ' ', false, Json::error_handler_t::replace), std::move(repondre));
  return TRUE;
}

void sur_chargement(WebKitWebView*, WebKitLoadEvent ev, gpointer d) {
  // A new document keeps none of the subscriptions of the one before.
  if (ev == WEBKIT_LOAD_COMMITTED) static_cast<PontPages::Vue*>(d)->abonnements.clear();
}

}  // namespace

void PontPages::configurer(WebKitWebView* vue, const std::string& libelle) {
  WebKitUserContentManager* contenu = webkit_web_view_get_user_content_manager(vue);
  WebKitUserScript* us = webkit_user_script_new(script_api_page().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(contenu, us);
  webkit_user_script_unref(us);

  auto* v = new Vue;
  v->pont = weak_from_this();
  v->vue = vue;
  v->libelle = libelle;
  g_object_set_data_full(G_OBJECT(vue), kCleVue, v, [](gpointer p) { delete static_cast<Vue*>(p); });
  std::string nom(kNomGestionnaireIpc);
  webkit_user_content_manager_register_script_message_handler_with_reply(contenu, nom.c_str(), nullptr);
  std::string signal = "script-message-with-reply-received::" + nom;
  // The content manager belongs to this view alone, so the view's data rides along.
  g_signal_connect(contenu, signal.c_str(), G_CALLBACK(sur_message), v);
  g_signal_connect(vue, "load-changed", G_CALLBACK(sur_chargement), v);
}

void PontPages::traiter(Vue& vue, bool locale, const std::string& cmd, const std::string& args_json,
                        std::function<void(bool, const std::string&)> repondre) {
  if (commence_par(cmd, kPrefixeFacilite)) {
    if (!TableAcces::connue(cmd)) return repondre(false, texte_json(cmd + " not allowed. Command not found"));
    if (!locale || !table_.admise(cmd, vue.libelle)) {
      return repondre(false, texte_json(cmd + " not allowed on window \"" + vue.libelle + "\""));
    }
    Json args = Json::parse(args_json, nullptr, false);
    if (!args.is_object()) return repondre(false, texte_json("invalid args for command " + cmd));
    if (cmd == "plugin:event|listen") {
      if (!args.contains("event") || !args["event"].is_string() ||
          !nom_evenement_valide(args["event"].get<std::string>())) {
        return repondre(false, texte_json("invalid event name"));
      }
      if (!args.contains("handler") || !args["handler"].is_number_integer()) {
        return repondre(false, texte_json("invalid args `handler` for command listen"));
      }
      long long id = vue.prochain++;
      vue.abonnements[id] = Vue::Abonnement{args["event"].get<std::string>(), args["handler"].get<long long>()};
      return repondre(true, std::to_string(id));
    }
    if (cmd == "plugin:event|unlisten") {
      if (args.contains("eventId") && args["eventId"].is_number_integer()) {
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
    auto r = emettre(args["event"].get<std::string>(), payload);
    if (!r) return repondre(false, texte_json(r.error()));
    return repondre(true, "null");
  }

  // Application commands: only pages of the local origin reach the router.
  if (!locale) return repondre(false, texte_json(cmd + " not allowed on window \"" + vue.libelle + "\""));
  if (!shell_ || !shell_->routeur()) return repondre(false, rejet_commande_inconnue(cmd));
  mail_v2::commands::Invocation inv;
  inv.name = cmd;
  inv.args_json = args_json;
  inv.respond = repondre;
  if (!shell_->routeur()(shell_->services(), std::move(inv))) repondre(false, rejet_commande_inconnue(cmd));
}

util::Result<void, std::string> PontPages::emettre(const std::string& evenement, const std::string& payload_json) {
  if (!nom_evenement_valide(evenement)) return util::err(std::string("invalid event name"));
  Json p = Json::parse(payload_json, nullptr, false);
  if (p.is_discarded()) return util::err(std::string("invalid event payload"));
  std::string ascii = p.dump(-1, ' ', true, Json::error_handler_t::replace);
  std::weak_ptr<PontPages> faible = weak_from_this();
  poster_sur_principal([faible, evenement, ascii] {
    if (auto pont = faible.lock()) pont->livrer(evenement, ascii);
  });
  return util::ok_void;
}

void PontPages::livrer(const std::string& evenement, const std::string& payload_ascii) {
  if (!shell_) return;
  for (const auto& f : shell_->fenetres_gtk()) {
    WebKitWebView* vue = f->vue();
    if (!vue) continue;
    auto* v = static_cast<Vue*>(g_object_get_data(G_OBJECT(vue), kCleVue));
    if (!v) continue;
    std::vector<std::pair<long long, long long>> abonnes;
    for (const auto& [id, a] : v->abonnements) {
      if (a.evenement == evenement) abonnes.emplace_back(id, a.rappel);
    }
    if (abonnes.empty()) continue;
    std::string js = script_livraison(evenement, payload_ascii, abonnes);
    webkit_web_view_evaluate_javascript(vue, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

std::shared_ptr<PontPages> installer_pont_pages(OptionsShell& options, const std::vector<Capability>& capabilites) {
  auto pont = std::make_shared<PontPages>(TableAcces(capabilites));
  auto avant = options.configurer_vue;
  options.configurer_vue = [pont, avant](WebKitWebView* vue, const std::string& libelle) {
    if (avant) avant(vue, libelle);
    pont->configurer(vue, libelle);
  };
  return pont;
}

void attacher_pont_pages(const std::shared_ptr<PontPages>& pont, ShellGtk& shell) {
  pont->attacher(&shell);
  std::weak_ptr<PontPages> faible = pont;
  shell.definir_emetteur([faible](const std::string& evenement, const std::string& payload) {
    auto p = faible.lock();
    if (!p) return util::Result<void, std::string>(util::err(std::string("page bridge closed")));
    return p->emettre(evenement, payload);
  });
}

}  // namespace app
