/*
 * Drives the tray code against a recording app handle that keeps the badge, tooltip, menu,
 * notifications, emitted events, focus requests and exit codes instead of showing them. A test
 * calls one function on a handle, then reads back what was recorded. Set-up has to come before a
 * menu choice or an icon event is played. The recordings add up over a handle's life, so
 * table-driven cases that read them build a new handle for each row. One test goes through a real
 * SQLite store, to check that counts read from messages reach the badge and tooltip.
 */
#include "mail_v2/engine/tray.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mail_v2/engine/events.hpp"
#include "support/mail_store.hpp"
#include "support/temp_dir.hpp"

using namespace mail_v2::commands;
using platform::TrayIconEvent;
using platform::TrayMenuItem;

namespace {

TEST(Tray, LabelAndTooltipByCount) {
  struct Case {
    std::int64_t n;
    const char* label;
    const char* tooltip;
  };
  // The rows cover the three wordings: none, singular and plural. At 0 the tooltip is the bare
  // name with no brackets, and 1234 pins that no thousands separator is put in.
  const std::vector<Case> cases = {
      {0, "Aucun message non lu", "Pellmora Mail"},
      {1, "1 message non lu", "Pellmora Mail (1 message non lu)"},
      {5, "5 messages non lus", "Pellmora Mail (5 messages non lus)"},
      {1234, "1234 messages non lus", "Pellmora Mail (1234 messages non lus)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_unread_label(c.n), c.label);
    EXPECT_EQ(tray_tooltip(c.n), c.tooltip);
  }
}

TEST(Tray, SetupMakesTheMenuOnceAndRecountsMoveOnlyBadgeAndTooltip) {
  platform::RecordingAppHandle app;
  ASSERT_TRUE(setup_mail_tray(app, 0).ok());
  const auto tray = app.recording_tray().description();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "pellmora-mail-tray");
  EXPECT_EQ(tray->tooltip, "Pellmora Mail");
  EXPECT_TRUE(tray->default_icon);
  // A left click has to stay free for bringing the window forward, which the icon event test below
  // relies on.
  EXPECT_FALSE(tray->menu_on_left_click);
  // Order is part of the check. Separators count as entries, so the unread line sits at index 4,
  // the index read again further down.
  const std::vector<TrayMenuItem> menu = {
      TrayMenuItem::item("tray_open", "Ouvrir Pellmora Mail"),
      TrayMenuItem::item("tray_compose", "Nouveau message"),
      TrayMenuItem::item("tray_sync", "Synchroniser maintenant"),
      TrayMenuItem::line(),
      TrayMenuItem::item("tray_unread", "Aucun message non lu", false),
      TrayMenuItem::line(),
      TrayMenuItem::item("tray_quit", "Quitter Pellmora Mail"),
  };
  EXPECT_EQ(tray->items, menu);
  // An untouched handle reports -1, as the notification test shows, so 0 here means set-up wrote
  // the badge itself.
  EXPECT_EQ(app.badge(), 0);  // no badge at 0

  update_unread_badge(app, 3);
  EXPECT_EQ(app.badge(), 3);
  EXPECT_EQ(app.recording_tray().tooltip(), "Pellmora Mail (3 messages non lus)");
  update_unread_badge(app, 1);
  EXPECT_EQ(app.recording_tray().tooltip(), "Pellmora Mail (1 message non lu)");
  // The menu line keeps the start-up count.
  EXPECT_EQ(app.recording_tray().description()->items[4].label, "Aucun message non lu");

  // A second set-up makes nothing new and only updates the badge and tooltip.
  ASSERT_TRUE(setup_mail_tray(app, 7).ok());
  EXPECT_EQ(app.recording_tray().created(), 1);
  EXPECT_EQ(app.badge(), 7);
  EXPECT_EQ(app.recording_tray().tooltip(), "Pellmora Mail (7 messages non lus)");
  EXPECT_EQ(app.recording_tray().description()->items[4].label, "Aucun message non lu");
}

TEST(Tray, FolderCountsEventMovesTheTooltip) {
  pm_test::TempDir tmp;
  auto db = pm_test::open_store(tmp.path() + "/mail.sqlite3");
  pm_test::seed_account(*db, "acc", "a@example.test");
  pm_test::seed_folder(*db, "inbox", "acc", "INBOX", "inbox");
  platform::RecordingAppHandle app;
  ASSERT_TRUE(setup_mail_tray(app, 0).ok());
  // Both messages arrive after set-up ran with 0, so the 2 checked below can only come from the
  // count taken by emit_folder_counts.
  pm_test::seed_message(*db, "m1", "acc", "inbox", 1, "Bonjour");
  pm_test::seed_message(*db, "m2", "acc", "inbox", 2, "Encore");
  emit_folder_counts(app, *db);
  EXPECT_EQ(app.badge(), 2);
  EXPECT_EQ(app.recording_tray().tooltip(), "Pellmora Mail (2 messages non lus)");
}

TEST(Tray, FailuresComeBackWithTheirTextsAndLeaveNoTray) {
  platform::RecordingAppHandle app;
  // The failure has to be armed before set-up. Its text comes back as the end of the error, after
  // the fixed French prefix.
  app.recording_tray().fail_creation("pas de zone");
  auto r = setup_mail_tray(app, 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Creation du System Tray impossible : pas de zone");
  // Badge and notifications go on without a tray.
  update_unread_badge(app, 2);
  EXPECT_EQ(app.badge(), 2);
  EXPECT_TRUE(app.recording_tray().tooltip().empty());
}

TEST(Tray, NotificationsByCountSenderAndSubject) {
  struct Case {
    std::int64_t count;
    const char* sender;
    const char* subject;
    // Title and body pairs in the order shown; an empty list means no notification at all.
    std::vector<std::pair<std::string, std::string>> shown;
  };
  // Counts of 0 or less show nothing. Exactly 1 shows the trimmed sender and subject, each with
  // its own fallback: "   " and " mot " give the title "Nouveau message" and the body "mot". Above
  // 1 the sender and subject are ignored and the body carries the count.
  const std::vector<Case> cases = {
      {0, "Anne", "Bonjour", {}},
      {-1, "Anne", "Bonjour", {}},
      {1, "  Anne Roux ", "  Bonjour  ", {{"Anne Roux", "Bonjour"}}},
      {1, "   ", " mot ", {{"Nouveau message", "mot"}}},
      {1, "", "    ", {{"Nouveau message", "(Sans objet)"}}},
      {1, "Anne", "", {{"Anne", "(Sans objet)"}}},
      {5, "Anne", "Bonjour", {{"Pellmora Mail", "5 nouveaux messages recus"}}},
      {2, "", "", {{"Pellmora Mail", "2 nouveaux messages recus"}}},
  };
  for (const auto& c : cases) {
    platform::RecordingAppHandle app;
    notify_new_messages(app, c.count, c.sender, c.subject);
    EXPECT_EQ(app.notifications(), c.shown) << c.count << " [" << c.sender << "] [" << c.subject << "]";
    EXPECT_EQ(app.badge(), -1);  // a notification never touches the badge
  }
}

TEST(Tray, MenuItemsAndIconEvents) {
  struct Case {
    const char* id;
    int focus;
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<int> exits;
  };
  // Opening and composing bring the window forward; a sync request is sent without doing so.
  // Quitting records exit code 0. The unread line, an unknown id and an empty id have no effect.
  const std::vector<Case> cases = {
      {"tray_open", 1, {}, {}},
      {"tray_compose", 1, {{"mail:mailto-open", R"({"to":"","cc":"","bcc":"","subject":"","body":""})"}}, {}},
      {"tray_sync", 0, {{"mail:tray-sync-request", R"({"source":"tray"})"}}, {}},
      {"tray_quit", 0, {}, {0}},
      {"tray_unread", 0, {}, {}},
      {"autre", 0, {}, {}},
      {"", 0, {}, {}},
  };
  for (const auto& c : cases) {
    platform::RecordingAppHandle app;
    ASSERT_TRUE(setup_mail_tray(app, 0).ok());
    app.recording_tray().choose(c.id);
    EXPECT_EQ(app.focus_count(), c.focus) << c.id;
    EXPECT_EQ(app.events(), c.events) << c.id;
    EXPECT_EQ(app.exits(), c.exits) << c.id;
  }

  platform::RecordingAppHandle app;
  ASSERT_TRUE(setup_mail_tray(app, 0).ok());
  using K = TrayIconEvent::Kind;
  using B = TrayIconEvent::Button;
  // Each of these differs from a left release in its kind or its button. A left press must not
  // count, since a click brings both a press and a release and would act twice.
  for (const TrayIconEvent e : {TrayIconEvent{K::press, B::left}, TrayIconEvent{K::release, B::right},
                                TrayIconEvent{K::release, B::middle}, TrayIconEvent{K::double_click, B::left},
                                TrayIconEvent{K::enter, B::none}, TrayIconEvent{K::leave, B::none}}) {
    app.recording_tray().icon_event(e);
  }
  EXPECT_EQ(app.focus_count(), 0);
  // Same handle as the loop, so the step from 0 to 1 belongs to this event alone.
  app.recording_tray().icon_event({K::release, B::left});
  EXPECT_EQ(app.focus_count(), 1);
}

}  // namespace
