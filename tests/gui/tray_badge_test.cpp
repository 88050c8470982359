// The real tray (AppIndicator) and the launcher badge on a private session bus:
// the indicator is made with its menu and title, a choice in its GTK menu
// reaches the engine, and the LauncherEntry "Update" signal carries the unread
// count while the window "main" exists.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gui_support/main_loop.hpp"
#include "gui_support/page_minimale.hpp"
#include "lib/facilites.hpp"
#include "lib/shell_gtk.hpp"
#include "lib/tray_appindicator.hpp"
#include "mail_v2/commands/ipc.hpp"
#include "mail_v2/engine/tray.hpp"
#include "support/temp_dir.hpp"

namespace {

using pm_test::attendre;
using pm_test::pomper;

struct Update {
  std::string uri;
  std::int64_t count = -1;
  bool visible = false;
};

void sur_update(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                gpointer data) {
  auto* out = static_cast<std::vector<Update>*>(data);
  const gchar* uri = nullptr;
  GVariant* props = nullptr;
  g_variant_get(params, "(&s@a{sv})", &uri, &props);
  Update u;
  u.uri = uri;
  g_variant_lookup(props, "count", "x", &u.count);
  gboolean visible = FALSE;
  g_variant_lookup(props, "count-visible", "b", &visible);
  u.visible = visible != FALSE;
  g_variant_unref(props);
  out->push_back(std::move(u));
}

class TrayBadge : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
    auto s = app::ShellGtk::creer(pm_test::options_page_minimale());
    ASSERT_TRUE(s) << s.error();
    shell_ = std::move(*s);
    shell_->demarrer_sans_boucle();
    ASSERT_TRUE(shell_->fenetre("main"));
    shell_->definir_emetteur([this](const std::string& e, const std::string& p) -> util::Result<void, std::string> {
      std::lock_guard<std::mutex> g(mu_);
      events_.emplace_back(e, p);
      return util::ok_void;
    });

    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus_, nullptr);
    abonnement_ = g_dbus_connection_signal_subscribe(bus_, nullptr, "com.canonical.Unity.LauncherEntry", "Update",
                                                     nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, sur_update,
                                                     &updates_, nullptr);
  }
  void TearDown() override {
    if (bus_ != nullptr) {
      g_dbus_connection_signal_unsubscribe(bus_, abonnement_);
      g_object_unref(bus_);
    }
  }

  platform::AppHandle& app() { return shell_->services()->app(); }
  bool update_recu(std::int64_t count, bool visible) {
    return attendre(
        [&] {
          for (const auto& u : updates_)
            if (u.count == count && u.visible == visible) return true;
          return false;
        },
        10);
  }

  pm_test::TempDir dir_;
  std::unique_ptr<app::ShellGtk> shell_;
  GDBusConnection* bus_ = nullptr;
  guint abonnement_ = 0;
  std::vector<Update> updates_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

TEST_F(TrayBadge, IndicatorMenuAndLauncherBadgeFollowTheUnreadTotal) {
  ASSERT_TRUE(mail_v2::commands::setup_mail_tray(app(), 0).ok());
  auto* tray = dynamic_cast<app::TrayAppIndicator*>(app().tray());
  ASSERT_NE(tray, nullptr);
  ASSERT_TRUE(tray->exists("pellmora-mail-tray"));
  AppIndicator* ind = tray->indicator();
  ASSERT_NE(ind, nullptr);
  EXPECT_STREQ(app_indicator_get_id(ind), "pellmora-mail-tray");
  EXPECT_STREQ(app_indicator_get_title(ind), "Pellmora Mail");
  EXPECT_EQ(app_indicator_get_status(ind), APP_INDICATOR_STATUS_ACTIVE);

  // The GTK menu: seven lines, the unread one insensitive.
  GtkMenu* menu = app_indicator_get_menu(ind);
  ASSERT_NE(menu, nullptr);
  GList* enfants = gtk_container_get_children(GTK_CONTAINER(menu));
  std::vector<std::string> libelles;
  GtkWidget* synchroniser = nullptr;
  for (GList* l = enfants; l != nullptr; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
      libelles.emplace_back("---");
      continue;
    }
    std::string libelle = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
    if (libelle == "Aucun message non lu") {
      EXPECT_FALSE(gtk_widget_get_sensitive(w));
    }
    if (libelle == "Synchroniser maintenant") synchroniser = w;
    libelles.push_back(libelle);
  }
  g_list_free(enfants);
  EXPECT_EQ(libelles, (std::vector<std::string>{"Ouvrir Pellmora Mail", "Nouveau message", "Synchroniser maintenant",
                                                "---", "Aucun message non lu", "---", "Quitter Pellmora Mail"}));
  ASSERT_NE(synchroniser, nullptr);
  gtk_menu_item_activate(GTK_MENU_ITEM(synchroniser));
  {
    std::lock_guard<std::mutex> g(mu_);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0], (std::pair<std::string, std::string>{"mail:tray-sync-request", R"({"source":"tray"})"}));
  }

  // A recount to 3, then to 0: the badge signal and the indicator's title.
  mail_v2::commands::update_unread_badge(app(), 3);
  ASSERT_TRUE(update_recu(3, true));
  EXPECT_EQ(updates_.back().uri, "application://ch.pellmora.mail.desktop");
  EXPECT_STREQ(app_indicator_get_title(ind), "Pellmora Mail (3 messages non lus)");
  mail_v2::commands::update_unread_badge(app(), 0);
  ASSERT_TRUE(update_recu(0, false));
  EXPECT_STREQ(app_indicator_get_title(ind), "Pellmora Mail");

  // A second set-up makes no second indicator.
  ASSERT_TRUE(mail_v2::commands::setup_mail_tray(app(), 2).ok());
  EXPECT_EQ(tray->indicator(), ind);
}

TEST_F(TrayBadge, NoBadgeWithoutTheMainWindow) {
  auto autre = shell_->creer_fenetre("fenetre-1");
  ASSERT_TRUE(autre) << autre.error();
  gtk_widget_destroy(GTK_WIDGET(shell_->fenetre("main")->fenetre()));
  ASSERT_TRUE(attendre([&] { return !shell_->fenetre("main"); }, 10));
  mail_v2::commands::update_unread_badge(app(), 5);
  pomper(500);
  for (const auto& u : updates_) EXPECT_NE(u.count, 5);
  // Nor does "open" bring another window forward.
  mail_v2::commands::handle_tray_menu(app(), "tray_open");
  pomper(100);
  EXPECT_TRUE(shell_->fenetre("fenetre-1"));
}

}  // namespace
