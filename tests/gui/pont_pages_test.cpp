// The page bridge in real WebKitGTK windows under Xvfb: the real mail page
// with its bridge script invokes the real router, engine events reach every
// listening window, and requests are admitted by origin and window label.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "gui_support/fenetre_mail.hpp"
#include "gui_support/main_loop.hpp"
#include "gui_support/pilote.hpp"
#include "lib/fenetres.hpp"
#include "mail_v2/commands/ipc.hpp"

namespace {

using pm_test::attendre;
using pm_test::evaluer;
using pm_test::promesse;

// An answer with what its way to the page could change: characters outside
// ASCII and beyond the first plane, escapes, key order, numbers, empty and
// nested values.
constexpr const char* kValeurs =
    R"({"z":1,"a":[1.5,-0.25,1e21,0,-7],"été ✓":"\"guillemets\" \\ \u2028 )" "\xe2\x80\xa9"
    R"( 📨 \ud83d\udce8 \u0000 ü","vide":{},"liste":[],"rien":null,"oui":true,"non":false,"profond":[[[{"x":[[]]}]]]})";

class PontPagesReel : public pm_test::FenetreMailTest {
 protected:
  // The real router, plus one name that fails with an error envelope the way
  // a failing mail command does. No navigation policy: a test loads a page of
  // another origin into the window to show the bridge refuses it on its own.
  void ajuster(app::OptionsShell& o) override {
    o.decider_navigation = nullptr;
    o.routeur = [vrai = std::move(o.routeur)](const std::shared_ptr<mail_v2::commands::Services>& services,
                                              mail_v2::commands::Invocation&& inv) {
      if (inv.name == "mail_echec_de_test") {
        inv.respond(false, R"({"code":"VALIDATION","message_fr":"Dossier de destination introuvable.","retryable":false})");
        return true;
      }
      if (inv.name == "mail_valeurs_de_test") {
        inv.respond(true, kValeurs);
        return true;
      }
      return vrai(services, std::move(inv));
    };
  }
};

TEST_F(PontPagesReel, MailCommandsReachTheRouterAndUnknownNamesRejectWithAText) {
  EXPECT_EQ(evaluer(principale_, "String(PellmoraIPC.isNative())"), "true");
  EXPECT_EQ(promesse(principale_, "PellmoraIPC.invoke('mail_list_accounts', {})"), "ok []");
  EXPECT_EQ(promesse(principale_, "PellmoraIPC.invoke('mail_pas_une_commande', {})"),
            "ko string \"command mail_pas_une_commande not found\"");
  EXPECT_EQ(promesse(principale_, "PellmoraIPC.invoke('autre_chose')"), "ko string \"command autre_chose not found\"");
  // A facility command we do not implement is refused, whatever the window.
  std::string r = promesse(principale_, "PellmoraIPC.invoke('plugin:window|close', {})");
  EXPECT_EQ(r.rfind("ko string ", 0), 0u) << r;
  // A failing command's error envelope arrives as the object itself.
  EXPECT_EQ(promesse(principale_, "PellmoraIPC.invoke('mail_echec_de_test', {})"),
            "ko object {\"code\":\"VALIDATION\",\"message_fr\":\"Dossier de destination introuvable.\","
            "\"retryable\":false}");
  // The global objects cannot be replaced by the page.
  EXPECT_EQ(evaluer(principale_, "try { window.__PELLMORA__ = 1; } catch (e) {} typeof window.__PELLMORA__.core.invoke"),
            "function");
}

// An answer reaches the page as the value its text describes, handed over as
// a text in ASCII (the engine keeps such a text at one byte a character, any
// other at two, in both processes).
TEST_F(PontPagesReel, AnswersArriveUnchangedThroughAnAsciiText) {
  const std::string attendu = promesse(principale_, "JSON.parse(" + app::litteral_js(kValeurs) + ")");
  ASSERT_EQ(attendu.rfind("ok {\"z\":1,", 0), 0u) << attendu;
  EXPECT_EQ(promesse(principale_, "PellmoraIPC.invoke('mail_valeurs_de_test', {})"), attendu);
  EXPECT_EQ(promesse(principale_,
                     "window.webkit.messageHandlers.pellmora.postMessage('{\"cmd\":\"mail_valeurs_de_test\",\"args\":{}}')"
                     ".then(function (r) { return typeof r + ' ' + /^[\\x00-\\x7f]*$/.test(r); })"),
            "ok \"string true\"");
}

// A request nested far deeper than any page sends is refused with a text before
// anything walks it, from the mail page and from a page of another origin alike.
TEST_F(PontPagesReel, DeeplyNestedRequestsAreRefusedUnread) {
  const std::string poster =
      "window.webkit.messageHandlers.pellmora.postMessage('{\"cmd\":\"mail_list_accounts\",\"args\":{\"a\":' +"
      " '['.repeat(200000) + ']'.repeat(200000) + '}}').then(function (r) { return JSON.parse(r); })";
  EXPECT_EQ(promesse(principale_, poster), "ok {\"ok\":false,\"error\":\"IPC request refused: nesting too deep\"}");
  // 512 levels are still read.
  EXPECT_EQ(promesse(principale_,
                     "window.webkit.messageHandlers.pellmora.postMessage('{\"cmd\":\"plugin:event|emit\",\"args\":{\"event\":"
                     "\"x\",\"payload\":' + '['.repeat(510) + ']'.repeat(510) + '}}').then(function (r) { return JSON.parse(r); })"),
            "ok {\"ok\":true,\"value\":null}");
  webkit_web_view_load_html(principale_, "<!doctype html><title>ailleurs</title>", "http://127.0.0.1/page.html");
  ASSERT_TRUE(attendre([&] {
    return !webkit_web_view_is_loading(principale_) && evaluer(principale_, "document.title") == "ailleurs";
  }));
  EXPECT_EQ(promesse(principale_, poster), "ok {\"ok\":false,\"error\":\"IPC request refused: nesting too deep\"}");
}

TEST_F(PontPagesReel, EngineEventsReachTheListenersOfEveryWindow) {
  WebKitWebView* deuxieme = ouvrir("fenetre-2");
  ASSERT_TRUE(deuxieme);
  for (WebKitWebView* v : {principale_, deuxieme}) {
    EXPECT_EQ(promesse(v, "PellmoraIPC.listen('mail:folder-counts', function (e) {"
                          " (window.__recus = window.__recus || []).push(e.payload); }).then(function (u) {"
                          " window.__unlisten = u; return typeof u; })"),
              "ok \"function\"");
  }
  auto r = shell_->services()->app().emit("mail:folder-counts", R"({"unified_unread":3,"note":"été ✓"})");
  ASSERT_TRUE(r) << r.error();
  for (WebKitWebView* v : {principale_, deuxieme}) {
    ASSERT_TRUE(attendre([&] { return evaluer(v, "String((window.__recus || []).length)") == "1"; }));
    EXPECT_EQ(evaluer(v, "JSON.stringify(window.__recus[0])"), R"({"unified_unread":3,"note":"été ✓"})");
  }
  // After unlisten in one window, only the other still receives.
  EXPECT_EQ(promesse(deuxieme, "window.__unlisten()"), "ok undefined");
  ASSERT_TRUE(shell_->services()->app().emit("mail:folder-counts", R"({"unified_unread":4})"));
  ASSERT_TRUE(attendre([&] { return evaluer(principale_, "String(window.__recus.length)") == "2"; }));
  EXPECT_EQ(evaluer(deuxieme, "String(window.__recus.length)"), "1");
  // A page may emit to every window through the event facility.
  EXPECT_EQ(promesse(deuxieme, "PellmoraIPC.invoke('plugin:event|emit', {event: 'mail:folder-counts',"
                               " payload: {unified_unread: 5}})"),
            "ok null");
  ASSERT_TRUE(attendre([&] { return evaluer(principale_, "String(window.__recus.length)") == "3"; }));
  EXPECT_EQ(evaluer(principale_, "String(window.__recus[2].unified_unread)"), "5");
}

TEST_F(PontPagesReel, WindowsNoCapabilityGrantsGetNoEventsButKeepMailCommands) {
  WebKitWebView* autre = ouvrir("autre");
  ASSERT_TRUE(autre);
  std::string r = promesse(autre, "PellmoraIPC.listen('mail:folder-counts', function () {})");
  EXPECT_EQ(r, "ko string \"plugin:event|listen not allowed on window \\\"autre\\\"\"");
  EXPECT_EQ(promesse(autre, "PellmoraIPC.invoke('mail_list_accounts', {})"), "ok []");
}

TEST_F(PontPagesReel, APageOfAnotherOriginReachesNothing) {
  webkit_web_view_load_html(principale_, "<!doctype html><title>ailleurs</title>", "http://127.0.0.1/page.html");
  ASSERT_TRUE(attendre([&] {
    return !webkit_web_view_is_loading(principale_) && evaluer(principale_, "document.title") == "ailleurs";
  }));
  std::string r = promesse(principale_, "window.__PELLMORA__.core.invoke('mail_list_accounts', {})");
  EXPECT_EQ(r, "ko string \"mail_list_accounts not allowed on window \\\"main\\\"\"");
  r = promesse(principale_, "window.__PELLMORA__.event.listen('mail:folder-counts', function () {})");
  EXPECT_EQ(r.rfind("ko string \"plugin:event|listen not allowed", 0), 0u) << r;
}

}  // namespace

namespace {

TEST_F(PontPagesReel, PageApiNamespacesComeInOrderReadOnlyAndOnlyInTopFrames) {
  const std::string ordre =
      "core,app,event,image,menu,path,resources,tray,webview,window,"
      "deepLink,dialog,notification,opener,process,updater,windowState";
  WebKitWebView* autre = ouvrir("fenetre-4");
  ASSERT_TRUE(autre);
  for (WebKitWebView* v : {principale_, autre}) {
    EXPECT_EQ(evaluer(v, "Object.keys(window.__PELLMORA__).join()"), ordre);
    EXPECT_EQ(evaluer(v, "(function () { 'use strict'; var a = window.__PELLMORA__, r = [];"
                         " ['dialog', 'core', 'windowState'].forEach(function (n) {"
                         "   try { a[n] = {}; r.push('modifie'); } catch (e) { r.push(e instanceof TypeError); }"
                         "   try { delete a[n]; r.push('efface'); } catch (e) { r.push(e instanceof TypeError); } });"
                         " return r.join() + ' ' + Object.isFrozen(a.opener); })()"),
              "true,true,true,true,true,true true");
  }
  // The sandboxed frames of the page (the reader's) get none of the scripts.
  evaluer(principale_, "var f = document.createElement('iframe'); f.id = 'bac'; f.setAttribute('sandbox', 'allow-same-origin');"
                       " f.srcdoc = '<p>lettre</p>'; document.body.appendChild(f); 0");
  ASSERT_TRUE(attendre([&] {
    return evaluer(principale_, "String(document.getElementById('bac').contentDocument.readyState)") == "complete";
  }));
  EXPECT_EQ(evaluer(principale_, "typeof document.getElementById('bac').contentWindow.__PELLMORA__"), "undefined");
  EXPECT_EQ(evaluer(principale_, "typeof document.getElementById('bac').contentWindow.__PELLMORA_INTERNALS__"),
            "undefined");
}

TEST_F(PontPagesReel, FacilityCommandsActThroughTheShellOrAnswerARefusal) {
  auto p = [&](const std::string& expr) { return promesse(principale_, expr); };
  EXPECT_EQ(p("__PELLMORA__.app.version()"), "ok \"2.0.1\"");
  EXPECT_EQ(p("__PELLMORA__.app.name()"), "ok \"Pellmora Mail\"");
  // The opener acts within its URL scope only.
  EXPECT_EQ(p("__PELLMORA__.opener.openUrl({url: 'https://127.0.0.1/aide?x=1'})"), "ok null");
  ASSERT_TRUE(attendre([&] { return !ouvreur_->ouverts().empty(); }, 10));
  EXPECT_EQ(ouvreur_->ouverts(), std::vector<std::string>{"https://127.0.0.1/aide?x=1"});
  EXPECT_EQ(p("__PELLMORA__.opener.openUrl({url: 'javascript:alert(1)'})"),
            "ko string \"Not allowed to open url javascript:alert(1)\"");
  EXPECT_EQ(p("__PELLMORA__.opener.openUrl({url: 'file:///etc/passwd'})"),
            "ko string \"Not allowed to open url file:///etc/passwd\"");
  EXPECT_EQ(p("__PELLMORA__.opener.openPath({path: '/etc'})"),
            "ko string \"plugin:opener|open_path not allowed on window \\\"main\\\"\"");
  // File dialogs answer what the user picked, null when cancelled.
  dialogues_->repondre_fichiers({"/tmp/a.pdf", "/tmp/b.pdf"});
  EXPECT_EQ(p("__PELLMORA__.dialog.open({title: 'Joindre', multiple: true})"), "ok [\"/tmp/a.pdf\",\"/tmp/b.pdf\"]");
  EXPECT_EQ(p("__PELLMORA__.dialog.save({title: 'Enregistrer', defaultPath: 'x.pdf'})"), "ok null");
  EXPECT_EQ(dialogues_->titres(), (std::vector<std::string>{"Joindre", "Enregistrer"}));
  EXPECT_EQ(p("__PELLMORA__.dialog.ask({})"), "ko string \"plugin:dialog|ask not allowed on window \\\"main\\\"\"");
  // Granted without a stand-in here, or not granted at all.
  EXPECT_EQ(p("__PELLMORA__.updater.check()"), "ok null");
  EXPECT_EQ(p("__PELLMORA__.updater.install()"), "ko string \"plugin:updater|install is not available on this system\"");
  EXPECT_EQ(p("__PELLMORA__.process.restart()"),
            "ko string \"plugin:process|restart not allowed on window \\\"main\\\"\"");
  EXPECT_EQ(p("__PELLMORA__.window.close()"), "ko string \"plugin:window|close not allowed on window \\\"main\\\"\"");
  EXPECT_EQ(p("__PELLMORA__.windowState.saveWindowState()"),
            "ko string \"plugin:window-state|save_window_state not allowed on window \\\"main\\\"\"");
  // A window outside both patterns is granted nothing.
  WebKitWebView* autre = ouvrir("autre");
  ASSERT_TRUE(autre);
  EXPECT_EQ(promesse(autre, "__PELLMORA__.app.version()"),
            "ko string \"plugin:app|version not allowed on window \\\"autre\\\"\"");
}

}  // namespace
