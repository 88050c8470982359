#include "lib/fil_principal.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace app {

namespace {
std::atomic<std::thread::id> g_principal{};
}

void marquer_fil_principal() { g_principal = std::this_thread::get_id(); }

bool est_fil_principal() { return g_principal.load() == std::this_thread::get_id(); }

void poster_sur_principal(std::function<void()> travail) {
  // An idle source runs only when the main thread iterates the default context,
  // never on the posting thread, even when nobody owns the context right now.
  GSource* s = g_idle_source_new();
  g_source_set_priority(s, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      s,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(travail)),
      [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
  g_source_attach(s, g_main_context_default());
  g_source_unref(s);
}

}  // namespace app
