#include "mail_v2/engine/tray.hpp"

#include "mail_v2/db/mail_db.hpp"
#include "mail_v2/safety/mailto.hpp"
#include "util/json_record.hpp"
#include "util/utf8.hpp"

namespace mail_v2::commands {

namespace {

constexpr std::string_view kProduct = "Pellmora Mail";

}  // namespace

std::string format_unread_label(std::int64_t unread) {
  if (unread == 0) return "Aucun message non lu";
  if (unread == 1) return "1 message non lu";
  return std::to_string(unread) + " messages non lus";
}

std::string tray_tooltip(std::int64_t unread) {
  if (unread == 0) return std::string(kProduct);
  return std::string(kProduct) + " (" + format_unread_label(unread) + ")";
}

std::vector<platform::TrayMenuItem> tray_menu_items(std::int64_t unread) {
  using platform::TrayMenuItem;
  return {
      TrayMenuItem::item(std::string(kTrayOpen), "Ouvrir Pellmora Mail"),
      TrayMenuItem::item(std::string(kTrayCompose), "Nouveau message"),
      TrayMenuItem::item(std::string(kTraySync), "Synchroniser maintenant"),
      TrayMenuItem::line(),
      TrayMenuItem::item(std::string(kTrayUnread), format_unread_label(unread), false),
      TrayMenuItem::line(),
      TrayMenuItem::item(std::string(kTrayQuit), "Quitter Pellmora Mail"),
  };
}

util::Result<void, std::string> setup_mail_tray(platform::AppHandle& app, std::int64_t unread) {
  platform::TrayBackend* tray = app.tray();
  const std::string id(kTrayId);
  if (tray != nullptr && tray->exists(id)) {
    update_unread_badge(app, unread);
    return util::ok_void;
  }
  if (tray == nullptr) return util::err(std::string("Creation du System Tray impossible : aucune zone de notification"));
  platform::TrayDescription wanted;
  wanted.id = id;
  wanted.items = tray_menu_items(unread);
  wanted.tooltip = tray_tooltip(unread);
  wanted.default_icon = true;
  wanted.menu_on_left_click = false;
  // The handle outlives its tray: the desktop layer owns both.
  platform::AppHandle* handle = &app;
  wanted.on_menu = [handle](const std::string& item) { handle_tray_menu(*handle, item); };
  wanted.on_icon_event = [handle](const platform::TrayIconEvent& e) { handle_tray_icon_event(*handle, e); };
  auto made = tray->create(std::move(wanted));
  if (!made) return util::err("Creation du System Tray impossible : " + made.error());
  update_unread_badge(app, unread);
  return util::ok_void;
}

util::Result<void, std::string> setup_tray_at_start(platform::AppHandle& app, db::MailDb& store) {
  auto total = store.recompute_folder_counts(std::nullopt);
  return setup_mail_tray(app, total ? *total : 0);
}

void update_unread_badge(platform::AppHandle& app, std::int64_t unread) {
  app.set_badge(unread);
  platform::TrayBackend* tray = app.tray();
  const std::string id(kTrayId);
  if (tray != nullptr && tray->exists(id)) (void)tray->set_tooltip(id, tray_tooltip(unread));
}

void notify_new_messages(platform::AppHandle& app, std::int64_t count, std::string_view sender,
                         std::string_view subject) {
  if (count <= 0) return;
  if (count == 1) {
    const std::string s = util::to_valid_utf8(sender);
    const std::string t = util::to_valid_utf8(subject);
    const std::string_view title = util::trim(s);
    const std::string_view body = util::trim(t);
    app.notify(title.empty() ? "Nouveau message" : std::string(title),
               body.empty() ? "(Sans objet)" : std::string(body));
    return;
  }
  app.notify(std::string(kProduct), std::to_string(count) + " nouveaux messages recus");
}

void handle_tray_menu(platform::AppHandle& app, std::string_view item_id) {
  if (item_id == kTrayOpen) {
    app.focus_main_window();
  } else if (item_id == kTrayCompose) {
    app.focus_main_window();
    (void)app.emit("mail:mailto-open", util::to_json_text(mailto::MailtoDraft{}));
  } else if (item_id == kTraySync) {
    (void)app.emit("mail:tray-sync-request", R"({"source":"tray"})");
  } else if (item_id == kTrayQuit) {
    app.exit_process(0);
  }
}

void handle_tray_icon_event(platform::AppHandle& app, const platform::TrayIconEvent& event) {
  if (event.kind == platform::TrayIconEvent::Kind::release && event.button == platform::TrayIconEvent::Button::left) {
    app.focus_main_window();
  }
}

}  // namespace mail_v2::commands
