/*
 * Drives a WebKitGTK page from a test through two channels: JavaScript run with evaluer to read
 * the page, and GDK events for keys and clicks. Waiting is polling: promesse and
 * attendre_selecteur re-evaluate a small expression under attendre until it changes or time runs
 * out. Results that must outlive one evaluation are kept on the page's window object, __pmR for
 * the latest promise and __pmJournal for the record, so a new document starts without them.
 * suivre_console has to run before the load because its recorder is injected at document start;
 * journal and violations_csp read what it gathered.
 */
#include "gui_support/pilote.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "gui_support/main_loop.hpp"
#include "lib/fenetres.hpp"

namespace pm_test {

using app::litteral_js;

namespace {

// Recorder of console messages, errors and policy violations, as a user script
// at document start in the top frame.
constexpr const char* kScriptJournal = R"JS((function () {
  var j = [];
  Object.defineProperty(window, '__pmJournal', { value: j });
  ['log', 'info', 'warn', 'error', 'debug'].forEach(function (n) {
    var o = console[n];
    console[n] = function () {
      try { j.push(n + ': ' + Array.prototype.map.call(arguments, String).join(' ')); } catch (e) {}
      return o.apply(console, arguments);
    };
  });
  window.addEventListener('error', function (e) { j.push('exception: ' + e.message); });
  document.addEventListener('securitypolicyviolation', function (e) {
    j.push('csp: ' + e.violatedDirective + ' ' + e.blockedURI);
  }, true);
})();)JS";

// The page joins its entries with newlines, so a message that contains one comes back as several:
// "log: a\nb" gives "log: a" and "b".
std::vector<std::string> lignes(const std::string& texte) {
  std::vector<std::string> out;
  if (texte.empty()) return out;
  std::istringstream in(texte);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// Sends a key press and release to the view's toplevel, which hands it to the
// focused widget as the display server's events are.
void envoyer_touche(WebKitWebView* vue, guint keyval, GdkModifierType mods) {
  GtkWidget* w = GTK_WIDGET(vue);
  GtkWidget* haut = gtk_widget_get_toplevel(w);
  // The event is addressed to the toplevel, so the view must be its focus widget first; the page's
  // own focus then picks the element.
  gtk_widget_grab_focus(w);
  GdkDisplay* d = gdk_display_get_default();
  GdkKeymapKey* cles = nullptr;
  gint n = 0;
  // n stays 0 when no key of the layout produces keyval; the event then goes out with the key
  // symbol but no hardware code.
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(d), keyval, &cles, &n);
  for (GdkEventType t : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* ev = gdk_event_new(t);
    // gdk_event_free drops a reference on the event's window, so the event needs one of its own.
    ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(haut)));
    ev->key.send_event = TRUE;
    ev->key.time = GDK_CURRENT_TIME;
    ev->key.keyval = keyval;
    ev->key.state = mods;
    if (n > 0) {
      ev->key.hardware_keycode = static_cast<guint16>(cles[0].keycode);
      ev->key.group = static_cast<guint8>(cles[0].group);
    }
    gunichar c = gdk_keyval_to_unicode(keyval);
    // Only a press without Control, Alt or Meta carries text; Shift does not prevent it. 'é' gives
    // a two-byte string, copied to the heap because gdk_event_free releases it.
    if (c != 0 && t == GDK_KEY_PRESS && (mods & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_META_MASK)) == 0) {
      gchar buf[8] = {};
      int len = g_unichar_to_utf8(c, buf);
      ev->key.string = g_strndup(buf, len);
      ev->key.length = len;
    }
    // GTK 3 expects an input event to name its device and warns about synthesized ones that don't.
    gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(d)));
    gtk_main_do_event(ev);
    gdk_event_free(ev);
  }
  g_free(cles);
  pomper(20);
}

}  // namespace

std::string promesse(WebKitWebView* vue, const std::string& expr, int secondes) {
  // The marker is reset first so an earlier result is not taken for this one. Evaluating expr
  // inside then() turns a synchronous throw into a rejection, and the final 0 keeps the promise
  // from being the script's own value. "1+1" ends as "ok 2".
  evaluer(vue, "window.__pmR = 'attente'; Promise.resolve().then(function(){ return (" + expr +
                   "); }).then(function(v){ window.__pmR = 'ok ' + (v === undefined ? 'undefined' : JSON.stringify(v)); },"
                   " function(e){ window.__pmR = 'ko ' + typeof e + ' ' + JSON.stringify(e instanceof Error ? e.message : e); }); 0");
  attendre([&] { return evaluer(vue, "window.__pmR") != "attente"; }, secondes);
  return evaluer(vue, "window.__pmR");
}

bool attendre_selecteur(WebKitWebView* vue, const std::string& selecteur, int secondes) {
  const std::string js = "String(document.querySelector(" + litteral_js(selecteur) + ") !== null)";
  return attendre([&] { return evaluer(vue, js) == "true"; }, secondes);
}

bool cliquer(WebKitWebView* vue, const std::string& selecteur) {
  std::string boite = evaluer(vue, "(function(){ var e = document.querySelector(" + litteral_js(selecteur) +
                                       "); if (!e) return ''; e.scrollIntoView({block: 'center', inline: 'center'});"
                                       " var r = e.getBoundingClientRect(); if (r.width <= 0 || r.height <= 0) return '';"
                                       " return (r.left + r.width / 2) + ' ' + (r.top + r.height / 2); })()");
  double x = 0, y = 0;
  if (boite.empty() || std::sscanf(boite.c_str(), "%lf %lf", &x, &y) != 2) return false;
  // The page measures in CSS pixels while the click is in widget coordinates: a centre at 100, 50
  // with zoom 1.5 is clicked at 150, 75.
  const double zoom = webkit_web_view_get_zoom_level(vue);
  clic_en(GTK_WIDGET(vue), x * zoom, y * zoom);
  return true;
}

void taper(WebKitWebView* vue, const std::string& texte) {
  for (const gchar* p = texte.c_str(); *p; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    guint keyval = c == '\n' ? GDK_KEY_Return : gdk_unicode_to_keyval(c);
    envoyer_touche(vue, keyval, static_cast<GdkModifierType>(0));
  }
}

void touche(WebKitWebView* vue, const std::string& accelerateur) {
  guint keyval = 0;
  GdkModifierType mods = static_cast<GdkModifierType>(0);
  // An unreadable accelerator leaves keyval at 0. The assertion then returns from this function
  // only, so the calling test carries on unless it checks for fatal failures.
  gtk_accelerator_parse(accelerateur.c_str(), &keyval, &mods);
  ASSERT_NE(keyval, 0u) << "touche illisible : " << accelerateur;
  envoyer_touche(vue, keyval, mods);
}

void suivre_console(WebKitWebView* vue) {
  WebKitSettings* s = webkit_web_view_get_settings(vue);
  webkit_settings_set_enable_write_console_messages_to_stdout(s, TRUE);
  WebKitUserContentManager* m = webkit_web_view_get_user_content_manager(vue);
  WebKitUserScript* us = webkit_user_script_new(kScriptJournal, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  // The manager keeps its own reference to the script, so the local one can be dropped straight
  // after.
  webkit_user_content_manager_add_script(m, us);
  webkit_user_script_unref(us);
}

std::vector<std::string> journal(WebKitWebView* vue) {
  // A page without the recorder yields an empty text, hence an empty list rather than a script
  // error.
  return lignes(evaluer(vue, "(window.__pmJournal || []).join('\\n')"));
}

std::vector<std::string> violations_csp(WebKitWebView* vue) {
  std::vector<std::string> out;
  for (auto& l : journal(vue)) {
    if (l.rfind("csp: ", 0) == 0) out.push_back(l);
  }
  return out;
}

std::string capture_fenetre(WebKitWebView* vue, const std::string& nom) {
  const std::filesystem::path dossier = std::filesystem::path(PM_BINARY_DIR) / "test-artefacts" / "window";
  std::filesystem::create_directories(dossier);
  cairo_surface_t* s = capturer(vue);
  if (!s) return {};
  const std::string chemin = (dossier / (nom + ".png")).string();
  const bool ok = cairo_surface_write_to_png(s, chemin.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok ? chemin : std::string();
}

}  // namespace pm_test
