#include <gtest/gtest.h>

#include "mail_v2/commands/events.hpp"

using namespace mail_v2::commands;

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
