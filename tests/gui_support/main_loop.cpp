#include "gui_support/main_loop.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>

namespace pm_test {

namespace {

// One pass of the main loop, waiting at most 5 ms for something to do: what
// arrives meanwhile (a page's message, a command's answer posted to the main
// thread) is handled at once, as the program's own loop does, instead of after
// a fixed sleep, and the wait does not spin a core.
void iterer() {
  GSource* reveil = g_timeout_source_new(5);
  g_source_set_callback(reveil, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
  g_source_attach(reveil, nullptr);
  g_main_context_iteration(nullptr, TRUE);
  g_source_destroy(reveil);
  g_source_unref(reveil);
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

void clic(GtkWidget* widget) {
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  clic_en(widget, a.width / 2.0, a.height / 2.0);
}

void clic_en(GtkWidget* widget, double x, double y) {
  GdkDisplay* d = gdk_display_get_default();
  GdkWindow* gw = gtk_widget_get_window(widget);
  // A widget without a window of its own draws in its parent's: its
  // allocation places it there.
  if (!gtk_widget_get_has_window(widget)) {
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    x += a.x;
    y += a.y;
  }
  GdkDevice* souris = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
  GdkEvent* mv = gdk_event_new(GDK_MOTION_NOTIFY);
  mv->motion.window = GDK_WINDOW(g_object_ref(gw));
  mv->motion.time = GDK_CURRENT_TIME;
  mv->motion.x = x;
  mv->motion.y = y;
  gdk_event_set_device(mv, souris);
  gtk_main_do_event(mv);
  gdk_event_free(mv);
  for (GdkEventType t : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* ev = gdk_event_new(t);
    ev->button.window = GDK_WINDOW(g_object_ref(gw));
    ev->button.send_event = TRUE;
    ev->button.time = GDK_CURRENT_TIME;
    ev->button.x = x;
    ev->button.y = y;
    ev->button.button = 1;
    ev->button.state = t == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
    gdk_event_set_device(ev, souris);
    gtk_main_do_event(ev);
    gdk_event_free(ev);
    pomper(50);
  }
}

cairo_surface_t* capturer(WebKitWebView* vue) {
  struct Capture {
    bool fini = false;
    cairo_surface_t* surface = nullptr;
  } cap;
  webkit_web_view_get_snapshot(
      vue, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer d) {
        auto* c = static_cast<Capture*>(d);
        c->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        c->fini = true;
      },
      &cap);
  EXPECT_TRUE(attendre([&] { return cap.fini; }));
  return cap.surface;
}

}  // namespace pm_test
