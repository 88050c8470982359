#pragma once
// Helpers for tests that drive the real window: iterate the GTK main loop
// until something holds, and evaluate a script in a web view.
#include <functional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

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

}  // namespace pm_test
