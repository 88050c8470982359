#pragma once
// Helpers for tests that drive the real window: iterate the GTK main loop
// until something holds, evaluate a script in a web view, click a widget and
// capture what a web view shows.
#include <functional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWidget GtkWidget;
typedef struct _cairo_surface cairo_surface_t;

namespace pm_test {

// Iterates the default main context until `pred` holds; false once `secondes`
// have passed without it.
bool attendre(const std::function<bool()>& pred, int secondes = 30);

// Iterates the default main context for `ms` milliseconds.
void pomper(int ms);

// Evaluates `js` in the page and answers its value as text, or
// "ERROR: <message>" when the script throws; a test failure when no answer
// comes within the wait bound.
std::string evaluer(WebKitWebView* vue, const std::string& js);

// A primary-button click in the middle of the widget (pointer
// motion, press, release), with the main loop pumped after each button event.
void clic(GtkWidget* widget);
// The same click at (x, y) in the widget's own coordinates.
void clic_en(GtkWidget* widget, double x, double y);

// What the web view shows, as a new surface the caller destroys; null when the
// snapshot fails, and a test failure when it does not come within the wait bound.
cairo_surface_t* capturer(WebKitWebView* vue);

}  // namespace pm_test
