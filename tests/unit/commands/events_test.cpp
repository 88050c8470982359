/*
 * Checks what the engine tells the page: each test calls an emitter with a recording app handle
 * and compares the event names and exact JSON texts it kept, in order. Counts for folders and the
 * outbox are read from a small seeded store. Renaming a table then makes the query fail, and the
 * event must still go out with zero. Badge and focus changes are read from the same handle.
 */
#include <gtest/gtest.h>

#include "mail_v2/engine/events.hpp"

using namespace mail_v2::commands;

// Each call produces two events with the same text under two names, so two calls give four.
// Missing values are written as null rather than left out, and quotes inside the error text are
// escaped.
TEST(Events, SyncStatusGoesOutTwiceWithSortedKeysAndNulls) {
  platform::RecordingAppHandle app;
  emit_sync_status(app, "acc-1", "syncing", std::nullopt, std::nullopt);
  emit_sync_status(app, "acc-1", "offline", std::string("Connexion \"refusee\""), 1700000000);
  auto ev = app.events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].first, "mail:sync-status");
  EXPECT_EQ(ev[1].first, "mail:sync-state");
  EXPECT_EQ(ev[0].second, R"({"account_id":"acc-1","error_fr":null,"last_sync_at":null,"status":"syncing"})");
  EXPECT_EQ(ev[1].second, ev[0].second);
  EXPECT_EQ(ev[2].second,
            R"({"account_id":"acc-1","error_fr":"Connexion \"refusee\"","last_sync_at":1700000000,"status":"offline"})");
}

TEST(Events, AFailedEmissionIsDropped) {
  platform::RecordingAppHandle app;
  app.fail_emissions("no window");
  emit_sync_status(app, "a", "connected", std::nullopt, 5);  // must not throw or block
  EXPECT_TRUE(app.events().empty());
}

#include "support/mail_store.hpp"
#include "support/temp_dir.hpp"

TEST(Events, FolderCountsRecountsSetsTheBadgeAndFallsBackToZero) {
  pm_test::TempDir tmp;
  auto db = pm_test::open_store(tmp.path() + "/mail.sqlite3");
  pm_test::seed_account(*db, "acc", "a@example.test");
  pm_test::seed_folder(*db, "inbox", "acc", "INBOX", "inbox");
  pm_test::seed_message(*db, "m1", "acc", "inbox", 1, "Bonjour");
  platform::RecordingAppHandle app;
  emit_folder_counts(app, *db);
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].first, "mail:folder-counts");
  EXPECT_EQ(app.events()[0].second, R"({"unified_unread":1})");
  EXPECT_EQ(app.badge(), 1);

  // With the table renamed the recount fails; the event and the badge must both fall to 0 instead
  // of keeping the earlier 1.
  ASSERT_TRUE(pm_test::sql_exec(*db, "ALTER TABLE folders RENAME TO gone"));
  emit_folder_counts(app, *db);
  EXPECT_EQ(app.events().back().second, R"({"unified_unread":0})");
  EXPECT_EQ(app.badge(), 0);
}

TEST(Events, MailtoLinksOpenTheComposerOnceAndBadLinksChangeNothing) {
  platform::RecordingAppHandle app;
  // The scheme is matched without regard to case. The payload has its own fixed key order,
  // whatever the order in the link, and fields the link lacks become empty strings.
  auto ok = handle_mailto_url(app, "MAILTO:jean@example.test?subject=Salut&cc=a@example.test");
  ASSERT_TRUE(ok.ok()) << ok.error();
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].first, "mail:mailto-open");
  EXPECT_EQ(app.events()[0].second,
            R"({"to":"jean@example.test","cc":"a@example.test","bcc":"","subject":"Salut","body":""})");
  EXPECT_EQ(app.focus_count(), 1);

  auto bad = handle_mailto_url(app, "https://example.test/");
  EXPECT_EQ(bad.error(), "Lien mailto invalide (schema attendu : mailto:).");
  // A refused link adds no event and does not bring the window forward: both counts stay at 1.
  EXPECT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.focus_count(), 1);

  app.fail_emissions("aucune fenetre");
  // Unlike a status event, a failed emission is reported here, so the caller learns that no
  // composer opened.
  EXPECT_EQ(handle_mailto_url(app, "mailto:x@example.test").error(), "aucune fenetre");
}

#include "util/json_record.hpp"

TEST(Events, OutboxUpdatesCountOpenItemsAndSortTheItemKeys) {
  pm_test::TempDir tmp;
  auto db = pm_test::open_store(tmp.path() + "/mail.sqlite3");
  pm_test::seed_account(*db, "acc", "a@example.test");
  // A newly queued item counts as open, which gives the pending count of 1 below.
  auto item = db->enqueue_outbox("acc", std::nullopt, "<m@x>", {{"Bob", "bob@example.test"}}, {}, {}, "Objet", "",
                                 "corps", std::nullopt, {}, {}, "ab/cd", 5);
  ASSERT_TRUE(item.ok()) << item.error();
  platform::RecordingAppHandle app;
  emit_outbox_updated(app, *db, *item);
  emit_outbox_updated(app, *db, std::nullopt);
  auto ev = app.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].first, "mail:outbox-updated");
  auto first = util::Json::parse(ev[0].second);
  EXPECT_EQ(first["pending_count"], 1);
  EXPECT_EQ(first["item"]["id"], item->id);
  // Starts empty, which sorts before the first key.
  std::string prev;
  // Parsed objects keep the order of their text, so walking the keys shows how they were written;
  // each must sort strictly after the one before.
  for (auto it = first["item"].begin(); it != first["item"].end(); ++it) {
    EXPECT_LT(prev, it.key()) << "item keys are written in ascending byte order";
    prev = it.key();
  }
  // Position 0 means that "item" opens the record, ahead of "pending_count".
  EXPECT_EQ(ev[0].second.find("{\"item\":{"), 0u);
  EXPECT_EQ(ev[1].second, R"({"item":null,"pending_count":1})");

  // The count cannot be read any more, so 0 is sent and the update is not lost.
  ASSERT_TRUE(pm_test::sql_exec(*db, "ALTER TABLE outbox RENAME TO gone"));
  emit_outbox_updated(app, *db, std::nullopt);
  EXPECT_EQ(app.events().back().second, R"({"item":null,"pending_count":0})");
}
