#include "lib/facilites_gtk.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <functional>
#include <mutex>
#include <string_view>

#include "lib/fil_principal.hpp"

namespace app {

namespace {

std::string texte_erreur(GError* e, const char* defaut) {
  std::string t = e && e->message ? e->message : defaut;
  if (e) g_error_free(e);
  return t;
}

class OuvreurGio final : public platform::SystemOpener {
 public:
  util::Result<void, std::string> open_uri(const std::string& uri) override {
    GError* e = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &e)) return util::err(texte_erreur(e, "open failed"));
    return util::ok_void;
  }

  util::Result<void, std::string> reveal(const std::string& path) override {
    GError* e = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &e);
    if (!uri) return util::err(texte_erreur(e, "invalid path"));
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bool fait = false;
    if (bus) {
      const gchar* uris[] = {uri, nullptr};
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (r) {
        fait = true;
        g_variant_unref(r);
      }
      g_object_unref(bus);
    }
    g_free(uri);
    if (fait) return util::ok_void;
    gchar* dossier = g_path_get_dirname(path.c_str());
    gchar* duri = g_filename_to_uri(dossier, nullptr, nullptr);
    g_free(dossier);
    if (!duri) return util::err(std::string("invalid folder"));
    auto r = open_uri(duri);
    g_free(duri);
    return r;
  }
};


void ajouter_filtres(GtkFileChooser* fc, const std::vector<platform::FileFilter>& filtres) {
  for (const auto& f : filtres) {
    GtkFileFilter* ff = gtk_file_filter_new();
    gtk_file_filter_set_name(ff, f.name.c_str());
    for (const auto& p : f.patterns) gtk_file_filter_add_pattern(ff, p.c_str());
    gtk_file_chooser_add_filter(fc, ff);  // takes the filter
  }
}

// The chosen entries of an accepted chooser: each one's local path when it has
// one (a remote location has none) and its URI.
std::vector<platform::ChosenEntry> entrees_choisies(GtkFileChooser* fc) {
  std::vector<platform::ChosenEntry> out;
  GSList* fichiers = gtk_file_chooser_get_files(fc);
  for (GSList* l = fichiers; l; l = l->next) {
    GFile* f = G_FILE(l->data);
    platform::ChosenEntry e;
    if (gchar* p = g_file_get_path(f)) {
      e.path = std::string(p);
      g_free(p);
    }
    if (gchar* u = g_file_get_uri(f)) {
      e.uri = u;
      g_free(u);
    }
    out.push_back(std::move(e));
    g_object_unref(f);
  }
  g_slist_free(fichiers);
  return out;
}

// Shows a native chooser on the main thread and waits for the answer; the
// caller's thread blocks meanwhile (never the main thread's loop).
platform::DialogAnswer montrer(const std::string& titre, GtkFileChooserAction action,
                               const std::function<void(GtkFileChooser*)>& preparer) {
  return sur_principal([&]() -> platform::DialogAnswer {
    GtkFileChooserNative* d = gtk_file_chooser_native_new(titre.c_str(), nullptr, action, nullptr, nullptr);
    if (!d) return util::err(std::string("le dialogue n'a pas pu etre cree"));
    preparer(GTK_FILE_CHOOSER(d));
    std::vector<platform::ChosenEntry> out;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(d)) == GTK_RESPONSE_ACCEPT) out = entrees_choisies(GTK_FILE_CHOOSER(d));
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(d));
    g_object_unref(d);
    return out;
  });
}

class DialoguesGtk final : public platform::NativeDialogs {
 public:
  platform::DialogAnswer pick_files(const std::string& title, const std::vector<platform::FileFilter>& filters,
                                    bool multiple) override {
    return montrer(title, GTK_FILE_CHOOSER_ACTION_OPEN, [&](GtkFileChooser* fc) {
      gtk_file_chooser_set_select_multiple(fc, multiple);
      ajouter_filtres(fc, filters);
    });
  }

  platform::DialogAnswer pick_folder(const std::string& title) override {
    return montrer(title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, [](GtkFileChooser*) {});
  }

  platform::DialogAnswer pick_save_path(const std::string& title, const std::string& suggested) override {
    return montrer(title, GTK_FILE_CHOOSER_ACTION_SAVE, [&](GtkFileChooser* fc) {
      gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
      if (!suggested.empty()) gtk_file_chooser_set_current_name(fc, suggested.c_str());
    });
  }
};

class NotificationsLibnotify final : public platform::Notifications {
 public:
  explicit NotificationsLibnotify(std::string nom) : nom_(std::move(nom)) {}
  void notify(const std::string& title, const std::string& body) override {
    std::call_once(init_, [&] { pret_ = notify_init(nom_.c_str()); });
    if (!pret_) return;
    // The body is what a sender wrote (a subject): where the server reads markup
    // in it, it is escaped, so a link or an image in a subject stays text and a
    // stray "<" or "&" is not invalid markup. Servers without markup show the body
    // as it is. The title is always plain text.
    std::string texte = body;
    if (corps_en_balisage()) {
      gchar* e = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
      texte = e;
      g_free(e);
    }
    NotifyNotification* n = notify_notification_new(title.c_str(), texte.c_str(), nullptr);
    GError* e = nullptr;
    if (!notify_notification_show(n, &e) && e) g_error_free(e);
    g_object_unref(n);
  }

 private:
  // Whether the notification server announces "body-markup" (asked each time: the
  // server may change while the program runs, and notifications are rare).
  static bool corps_en_balisage() {
    GList* caps = notify_get_server_caps();
    bool oui = false;
    for (GList* l = caps; l; l = l->next)
      if (l->data && std::string_view(static_cast<const char*>(l->data)) == "body-markup") oui = true;
    g_list_free_full(caps, g_free);
    return oui;
  }

  std::string nom_;
  std::once_flag init_;
  bool pret_ = false;
};

}  // namespace

std::shared_ptr<platform::SystemOpener> ouvreur_gio() { return std::make_shared<OuvreurGio>(); }
std::shared_ptr<platform::NativeDialogs> dialogues_gtk() { return std::make_shared<DialoguesGtk>(); }
std::shared_ptr<platform::Notifications> notifications_libnotify(std::string_view nom) {
  return std::make_shared<NotificationsLibnotify>(std::string(nom));
}

}  // namespace app
