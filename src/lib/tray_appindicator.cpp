/*
 * Puts one tray indicator with its menu on the desktop and passes the chosen item's id to the
 * caller's handler. Creation and title changes hop to the main thread, where the toolkit may be
 * used; the mutex guards only the pointer to the finished state, so a lookup by id can answer on
 * the calling thread. The state is built privately and published as the last step, so other
 * threads see either no indicator or a complete one. Once published it is not replaced, and a
 * second creation is refused.
 */
#include "lib/tray_appindicator.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <vector>

#include "lib/fil_principal.hpp"

namespace app {

namespace {

constexpr const char* kIconName = "pellmora-mail-tray";
constexpr const char* kFallbackIcon = "mail-unread";

// One menu item's callback data, kept as long as the indicator.
struct Choix {
  std::function<void(const std::string&)>* handler;
  std::string id;
};

void sur_activation(GtkMenuItem*, gpointer data) {
  auto* c = static_cast<Choix*>(data);
  // Calling an empty std::function would throw, so a tray described without a handler ignores the
  // choice.
  if (*c->handler) (*c->handler)(c->id);
}

// Writes the application's default window icon (the largest) as
// <dir>/pellmora-mail-tray.png; false when there is none or it cannot be written.
bool ecrire_icone(const std::string& dir) {
  GList* icones = gtk_window_get_default_icon_list();
  GdkPixbuf* meilleure = nullptr;
  for (GList* l = icones; l != nullptr; l = l->next) {
    auto* p = GDK_PIXBUF(l->data);
    // The strict comparison keeps the first of equal widths: with 32, 128 and 128, the first 128
    // wins.
    if (meilleure == nullptr || gdk_pixbuf_get_width(p) > gdk_pixbuf_get_width(meilleure)) meilleure = p;
  }
  bool ok = false;
  // The mode given here applies only to folders this call creates; the chmod also sets it on one
  // that already existed.
  if (meilleure != nullptr && g_mkdir_with_parents(dir.c_str(), 0700) == 0) {
    ::chmod(dir.c_str(), 0700);
    const std::string chemin = dir + "/" + kIconName + ".png";
    ok = gdk_pixbuf_save(meilleure, chemin.c_str(), "png", nullptr, nullptr) != FALSE;
  }
  // Only the list cells belong to the caller; the pixbufs stay GTK's and must not be unreferenced.
  g_list_free(icones);
  return ok;
}

}  // namespace

// Lives on the heap and is handed over by pointer, so the address of `handler` held by each Choix
// stays valid after publication.
struct TrayAppIndicator::Interne {
  std::string id;
  AppIndicator* indicateur = nullptr;
  std::function<void(const std::string&)> handler;
  std::vector<std::unique_ptr<Choix>> choix;
};

TrayAppIndicator::TrayAppIndicator(std::string icon_dir) : icon_dir_(std::move(icon_dir)) {}

// The indicator (which holds its menu) is dropped on the main thread; from any
// other thread it is left for the process's end, since GTK may not be touched there.
TrayAppIndicator::~TrayAppIndicator() {
  if (!interne_) return;
  if (!est_fil_principal()) {
    (void)interne_.release();
    return;
  }
  g_object_unref(interne_->indicateur);
}

bool TrayAppIndicator::exists(const std::string& id) {
  std::lock_guard<std::mutex> g(mu_);
  return interne_ && interne_->id == id;
}

util::Result<void, std::string> TrayAppIndicator::create(platform::TrayDescription tray) {
  return sur_principal([this, tray = std::move(tray)]() mutable -> util::Result<void, std::string> {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (interne_) return util::err(std::string("un indicateur existe deja : " + interne_->id));
    }
    auto in = std::make_unique<Interne>();
    in->id = tray.id;
    in->handler = std::move(tray.on_menu);
    // The file has to be written before the indicator is made, since that is given only a folder
    // and a name; if any condition fails, the themed fallback icon is used.
    const bool icone = tray.default_icon && !icon_dir_.empty() && ecrire_icone(icon_dir_);
    in->indicateur = icone ? app_indicator_new_with_path(tray.id.c_str(), kIconName,
                                                         APP_INDICATOR_CATEGORY_COMMUNICATIONS, icon_dir_.c_str())
                           : app_indicator_new(tray.id.c_str(), kFallbackIcon, APP_INDICATOR_CATEGORY_COMMUNICATIONS);
    if (in->indicateur == nullptr) return util::err(std::string("app_indicator_new a echoue"));

    GtkWidget* menu = gtk_menu_new();
    GtkWidget* premier = nullptr;
    for (const auto& item : tray.items) {
      GtkWidget* w = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
      if (!item.separator) {
        gtk_widget_set_sensitive(w, item.enabled ? TRUE : FALSE);
        // Each Choix has its own allocation because GTK keeps its raw address, which growth of the
        // vector must not move.
        in->choix.push_back(std::make_unique<Choix>(Choix{&in->handler, item.id}));
        g_signal_connect(w, "activate", G_CALLBACK(sur_activation), in->choix.back().get());
        // Separators and disabled items are passed over: for a separator, a disabled A and an
        // enabled B, the middle click activates B.
        if (premier == nullptr && item.enabled) premier = w;
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(in->indicateur, GTK_MENU(menu));
    if (premier != nullptr) app_indicator_set_secondary_activate_target(in->indicateur, premier);
    app_indicator_set_title(in->indicateur, tray.tooltip.c_str());
    // A new indicator starts passive, which hides it, so this comes after the menu and title are
    // in place.
    app_indicator_set_status(in->indicateur, APP_INDICATOR_STATUS_ACTIVE);

    std::lock_guard<std::mutex> g(mu_);
    interne_ = std::move(in);
    return util::ok_void;
  });
}

AppIndicator* TrayAppIndicator::indicator() {
  std::lock_guard<std::mutex> g(mu_);
  return interne_ ? interne_->indicateur : nullptr;
}

util::Result<void, std::string> TrayAppIndicator::set_tooltip(const std::string& id, const std::string& text) {
  return sur_principal([this, id, text]() -> util::Result<void, std::string> {
    AppIndicator* ind = nullptr;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!interne_ || interne_->id != id) return util::err(std::string("aucun indicateur " + id));
      ind = interne_->indicateur;
    }
    // Called with the mutex released; the pointer stays good because a published indicator is not
    // replaced and is dropped only on this same thread.
    app_indicator_set_title(ind, text.c_str());
    return util::ok_void;
  });
}

}  // namespace app
