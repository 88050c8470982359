#pragma once
// Driving a page in a real web view the way a user does: scripts awaited as
// promises, waits for a selector, clicks with pointer events at an element's
// box, typed text and key chords as key events, the page's console and policy
// violations, and screenshots written for review.
#include <string>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace pm_test {

// Runs an expression giving a value or a promise in the page; answers "ok <JSON
// of the value>" (undefined: "ok undefined") or "ko <typeof reason> <JSON of the
// reason, an Error's message>"; "attente" when it did not settle in time.
std::string promesse(WebKitWebView* vue, const std::string& expr, int secondes = 30);

// Waits until `selecteur` matches an element of the page.
bool attendre_selecteur(WebKitWebView* vue, const std::string& selecteur, int secondes = 30);

// A primary-button click with pointer motion, press and release at the middle
// of the first element `selecteur` matches (scrolled into view first); false
// when nothing matches or the element has no box.
bool cliquer(WebKitWebView* vue, const std::string& selecteur);

// Types UTF-8 text into whatever has the keyboard focus, one key press and
// release per character (accented letters included).
void taper(WebKitWebView* vue, const std::string& texte);

// One key chord in GTK accelerator form: "Return", "<Control>Return",
// "<Meta>k", "<Shift><Alt>Delete", "Escape". The page sees ctrlKey, metaKey,
// altKey and shiftKey as given.
void touche(WebKitWebView* vue, const std::string& accelerateur);

// Before the view loads its page: records the page's console messages,
// uncaught errors and content security policy violations (and lets WebKit print
// console messages on standard output).
void suivre_console(WebKitWebView* vue);

// What suivre_console recorded since the page loaded, one entry each:
// "log: …", "warn: …", "error: …", "exception: …", "csp: <directive> <blocked URI>".
std::vector<std::string> journal(WebKitWebView* vue);
// Only the "csp: …" entries.
std::vector<std::string> violations_csp(WebKitWebView* vue);

// Writes what the view shows to <build>/test-artefacts/window/<nom>.png;
// answers the path, empty when the snapshot failed.
std::string capture_fenetre(WebKitWebView* vue, const std::string& nom);

}  // namespace pm_test
