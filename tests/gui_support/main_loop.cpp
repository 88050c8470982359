#include "gui_support/main_loop.hpp"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <thread>

namespace pm_test {

namespace {

// One pass of the main loop; a short sleep when nothing was pending, so the
// wait does not spin a core.
void iterer() {
  if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

bool attendre(const std::function<bool()>& pred, int secondes) {
  const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(secondes);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > fin) return false;
    iterer();
  }
  return true;
}

void pomper(int ms) {
  const auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < fin) iterer();
}

std::string evaluer(WebKitWebView* vue, const std::string& js) {
  struct Etat {
    bool fini = false;
    std::string valeur;
  } etat;
  webkit_web_view_evaluate_javascript(
      vue, js.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer d) {
        auto* e = static_cast<Etat*>(d);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (v) {
          gchar* s = jsc_value_to_string(v);
          e->valeur = s ? s : "";
          g_free(s);
          g_object_unref(v);
        } else {
          e->valeur = std::string("ERROR: ") + (err ? err->message : "?");
          if (err) g_error_free(err);
        }
        e->fini = true;
      },
      &etat);
  EXPECT_TRUE(attendre([&] { return etat.fini; }));
  return etat.valeur;
}

}  // namespace pm_test
