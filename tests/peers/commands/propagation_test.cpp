// The server side of the message actions and folder commands, wire-exact
// against a scripted IMAP server: one session per (account, folder), UID sets
// ascending in ranges, UID 0 never sent, the archive folder made before the
// move, the target's UIDNEXT read before a MOVE, COPYUID recorded, the trash
// emptied of what it showed only.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "mail_v2/commands/ipc.hpp"
#include "mail_v2/engine/propagation.hpp"
#include "mail_v2/engine/state.hpp"
#include "support/fake_server.hpp"
#include "support/ipc_host.hpp"
#include "support/mail_store.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

using namespace std::chrono_literals;
using namespace mail_v2::commands;
using pm_test::Script;
using util::Json;

namespace {

Script opening() {
  return Script().then(pm_test::imap::greeting()).then(pm_test::imap::login_ok("\"a@example.test\" \"pw\""));
}

// The STATUS a run reads before a MOVE into `name`.
Script status_before_move(const std::string& name, int uidnext) {
  return Script()
      .expect("{tag} STATUS \"" + name + "\" (UIDNEXT)")
      .send("* STATUS \"" + name + "\" (UIDNEXT " + std::to_string(uidnext) + ")")
      .send("{tag} OK Status completed");
}

Script selected(const std::string& name, int exists = 3) {
  return Script()
      .expect("{tag} SELECT \"" + name + "\"")
      .send("* " + std::to_string(exists) + " EXISTS")
      .send("* OK [UIDVALIDITY 9] UIDs valid")
      .send("{tag} OK [READ-WRITE] SELECT completed");
}

class PropagationFake : public testing::Test {
 protected:
  void SetUp() override {
    auto st = MailState::open_in_dir(std::filesystem::path(tmp_.path()) / "data");
    ASSERT_TRUE(st.ok()) << st.error();
    st->inner().net_limits = mail_v2::net::NetLimits::all(3s);
    app_ = std::make_shared<platform::RecordingAppHandle>();
    services_ = std::make_shared<Services>(app_);
    services_->manage(*st);
    state_.emplace(*st);
    pm_test::seed_account(db(), "a", "a@example.test");
    pm_test::seed_folder(db(), "a-in", "a", "INBOX", "inbox");
    pm_test::seed_folder(db(), "a-trash", "a", "Trash", "trash");
    pm_test::seed_folder(db(), "a-proj", "a", "Projets");
    ASSERT_TRUE(state_->vault()
                    .store("a", mail_v2::credentials::PasswordCredential{mail_v2::credentials::SecretString("pw")})
                    .ok());
  }
  // Starts the server with these sessions and points the account at it.
  void start(std::vector<Script> sessions) {
    for (auto& s : sessions) server_.add_session(std::move(s));
    ASSERT_TRUE(server_.start().ok());
    EXPECT_TRUE(pm_test::sql_exec(db(), "UPDATE accounts SET imap_host = 'localhost', imap_port = " +
                                            std::to_string(server_.port())));
  }
  mail_v2::db::MailDb& db() { return *state_->main_db(); }
  // {"ok": resolved, "json": answer}
  Json call(const std::string& name, const Json& args) {
    auto [ok, answer] = pm_test::run_command(*services_, name, args);
    return {{"ok", ok}, {"json", answer}};
  }
  void expect_clean() {
    EXPECT_TRUE(server_.wait_done());
    EXPECT_EQ(server_.problems(), "");
  }
  // Waits until no run of kept server operations is going.
  bool runs_idle() {
    for (int i = 0; i < 200; ++i) {
      if (state_->inner().server_op_runs.lock()->empty()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Waits until the query answers `want` (the task updates the store after its LOGOUT).
  bool store_reaches(const std::string& sql, const std::string& want) {
    for (int i = 0; i < 100; ++i) {
      if (pm_test::sql_text(db(), sql) == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  pm_test::TempDir tmp_{"pm-propagation-"};
  pm_test::ScopedEnv env_{{{"SSL_CERT_FILE", pm_test::shared_test_ca().ca_cert}, {"SSL_CERT_DIR", tmp_.file("none")}}};
  pm_test::FakeImapServer server_{pm_test::FakeImapServer::Mode::ImplicitTls};
  std::shared_ptr<platform::RecordingAppHandle> app_;
  std::shared_ptr<Services> services_;
  std::optional<MailState> state_;
};

}  // namespace

TEST_F(PropagationFake, ReadsOfOneFolderGoInOneStoreAndUidZeroIsNeverSent) {
  start({opening().then(selected("INBOX"))
             .expect("{tag} UID STORE 2,5,9 +FLAGS.SILENT (\\Seen)")
             .send("* 1 FETCH (FLAGS (\\Seen))")
             .send("{tag} OK Store completed")
             .then(pm_test::imap::logout())});
  for (auto [id, uid] : std::vector<std::pair<std::string, int>>{{"m5", 5}, {"m0", 0}, {"m9", 9}, {"m2", 2}, {"mn", -3}})
    pm_test::seed_message(db(), id, "a", "a-in", uid, id);
  // Messages the server knows under no UID start nothing (a connection here
  // would be one more than the script allows).
  EXPECT_EQ(call("mail_mark_read", {{"message_ids", {"m0", "mn"}}, {"read", true}})["ok"], true);
  EXPECT_EQ(call("mail_toggle_star", {{"message_ids", {"m0"}}, {"starred", true}})["ok"], true);
  EXPECT_EQ(call("mail_mark_read", {{"message_ids", {"m5", "m0", "m9", "mn", "m2"}}, {"read", true}})["ok"], true);
  expect_clean();
  EXPECT_EQ(server_.connections(), 1u);
}

TEST_F(PropagationFake, TwoFoldersGiveTwoSessions) {
  // Either order: each session names its folder and its UIDs.
  const Script any = opening()
                         .expect("{tag} SELECT {any}")
                         .send("* 2 EXISTS")
                         .send("{tag} OK [READ-WRITE] SELECT completed")
                         .expect("{tag} UID STORE {any}")
                         .send("{tag} OK Store completed")
                         .then(pm_test::imap::logout());
  start({any, any});
  pm_test::seed_message(db(), "i3", "a", "a-in", 3, "i3");
  pm_test::seed_message(db(), "p4", "a", "a-proj", 4, "p4");
  EXPECT_EQ(call("mail_toggle_star", {{"message_ids", {"i3", "p4"}}, {"starred", false}})["ok"], true);
  expect_clean();
  std::set<std::string> seen;
  for (size_t s = 0; s < 2; ++s) {
    const std::string text = server_.received_text(s);
    if (text.find("SELECT \"INBOX\"") != std::string::npos &&
        text.find("UID STORE 3 -FLAGS.SILENT (\\Flagged)") != std::string::npos)
      seen.insert("INBOX");
    if (text.find("SELECT \"Projets\"") != std::string::npos &&
        text.find("UID STORE 4 -FLAGS.SILENT (\\Flagged)") != std::string::npos)
      seen.insert("Projets");
  }
  EXPECT_EQ(seen, (std::set<std::string>{"INBOX", "Projets"})) << server_.received_text(0) << "\n--\n"
                                                              << server_.received_text(1);
}

TEST_F(PropagationFake, PermanentDeletionFlagsAndExpungesOnlyItsUids) {
  start({opening().then(selected("Trash"))
             .expect("{tag} UID STORE 6,8 +FLAGS.SILENT (\\Deleted)")
             .send("{tag} OK Store completed")
             .expect("{tag} UID EXPUNGE 6,8")
             .send("* 1 EXPUNGE")
             .send("{tag} OK Expunge completed")
             .then(pm_test::imap::logout())});
  pm_test::seed_message(db(), "t8", "a", "a-trash", 8, "t8");
  pm_test::seed_message(db(), "t6", "a", "a-trash", 6, "t6");
  EXPECT_EQ(call("mail_delete_messages", {{"message_ids", {"t8", "t6"}}, {"permanent", true}})["ok"], true);
  EXPECT_EQ(pm_test::sql_int(db(), "SELECT count(*) FROM messages"), 0);
  expect_clean();
}

TEST_F(PropagationFake, ArchivingWithoutArchiveFolderCreatesItThenMovesAndRecordsTheNewUid) {
  start({opening()
             .expect("{tag} CREATE \"Archive\"")
             .send("{tag} OK Create completed")
             .expect("{tag} SUBSCRIBE \"Archive\"")
             .send("{tag} OK Subscribe completed")
             .then(pm_test::imap::logout()),
         opening().then(selected("INBOX"))
             .then(status_before_move("Archive", 20))
             .expect("{tag} UID MOVE 7 \"Archive\"")
             .send("* OK [COPYUID 44 7 20] Moved")
             .send("* 1 EXPUNGE")
             .send("{tag} OK Move completed")
             .then(pm_test::imap::logout())});
  pm_test::seed_message(db(), "m7", "a", "a-in", 7, "m7");
  EXPECT_EQ(call("mail_archive_messages", {{"message_ids", {"m7"}}})["ok"], true);
  // Locally at once: the folder row, the message under a provisional UID, the counts.
  auto archive = db().get_folder_by_special_use("a", "archive");
  ASSERT_TRUE(archive.ok() && *archive);
  EXPECT_EQ((*archive)->remote_name, "Archive");
  EXPECT_EQ((*archive)->display_name, "Archives");
  EXPECT_EQ(pm_test::sql_int(db(), "SELECT count(*) FROM messages WHERE folder_id = '" + (*archive)->id + "'"), 1);
  ASSERT_FALSE(app_->events().empty());
  EXPECT_EQ(app_->events().back().first, "mail:folder-counts");
  expect_clean();
  // The server's UID for the moved copy, so that the next synchronisation of
  // the archive finds the message it already has.
  EXPECT_TRUE(store_reaches("SELECT folder_id || ':' || uid_validity || ':' || imap_uid FROM messages WHERE id = 'm7'",
                            (*archive)->id + ":44:20"))
      << pm_test::sql_text(db(), "SELECT imap_uid FROM messages WHERE id = 'm7'");
}

TEST_F(PropagationFake, MoveToAChosenFolderRecordsTheNewUids) {
  start({opening().then(selected("INBOX"))
             .then(status_before_move("Projets", 100))
             .expect("{tag} UID MOVE 3,5 \"Projets\"")
             .send("* OK [COPYUID 12 3,5 100:101] Moved")
             .send("{tag} OK Move completed")
             .then(pm_test::imap::logout())});
  pm_test::seed_message(db(), "m3", "a", "a-in", 3, "m3");
  pm_test::seed_message(db(), "m5", "a", "a-in", 5, "m5");
  EXPECT_EQ(call("mail_move_messages", {{"message_ids", {"m3", "m5"}}, {"target_folder_id", "a-proj"}})["ok"], true);
  expect_clean();
  EXPECT_TRUE(store_reaches("SELECT group_concat(id || '=' || imap_uid, ',') FROM (SELECT id, imap_uid FROM messages "
                            "WHERE folder_id = 'a-proj' AND uid_validity = 12 ORDER BY id)",
                            "m3=100,m5=101"));
}

TEST_F(PropagationFake, KeptOperationsWhoseFolderIsGoneGoWithoutNetworkAndMissingCredentialsWait) {
  start({});
  pm_test::seed_message(db(), "p1", "a", "a-proj", 1, "p1");
  pm_test::seed_message(db(), "i2", "a", "a-in", 2, "i2");
  ASSERT_TRUE(state_->vault().remove("a").ok());
  // No credentials: the operations wait for a later attempt, without a
  // connection; the run stops at the first batch that cannot reach the server.
  EXPECT_EQ(call("mail_mark_read", {{"message_ids", {"p1", "i2"}}, {"read", true}})["ok"], true);
  EXPECT_TRUE(store_reaches("SELECT group_concat(message_id || ':' || attempts) FROM server_ops", "p1:1,i2:0"));
  // The folder of one of them went meanwhile: its operation goes without a word.
  ASSERT_TRUE(pm_test::sql_exec(db(), "DELETE FROM folders WHERE id = 'a-proj'"));
  ASSERT_TRUE(runs_idle());
  platform::RecordingAppHandle app;
  state_->inner().server_op_hooks = std::make_shared<ServerOpHooks>(ServerOpHooks{[] { return 4'000'000'000; }, {}});
  run_due_server_ops(app, *state_);
  EXPECT_EQ(pm_test::sql_text(db(), "SELECT group_concat(message_id || ':' || attempts) FROM server_ops"), "i2:1");
  EXPECT_EQ(server_.connections(), 0u);
}

TEST_F(PropagationFake, FolderCommandsOnTheWire) {
  start({
      // A refused SUBSCRIBE still gives the folder.
      opening()
          .expect("{tag} CREATE \"INBOX/Re&AOc-us\"")
          .send("{tag} OK Create completed")
          .expect("{tag} SUBSCRIBE \"INBOX/Re&AOc-us\"")
          .send("{tag} NO Subscriptions disabled")
          .then(pm_test::imap::logout()),
      // A trash found empty gets neither STORE nor EXPUNGE.
      opening().then(selected("Trash", 0)).then(pm_test::imap::logout()),
      // With UIDPLUS: only the UIDs the local trash showed.
      opening().then(selected("Trash", 3))
          .expect("{tag} UID STORE 4,9 +FLAGS.SILENT (\\Deleted)")
          .send("* 1 FETCH (FLAGS (\\Deleted))")
          .send("{tag} OK Store completed")
          .expect("{tag} UID EXPUNGE 4,9")
          .send("* 1 EXPUNGE")
          .send("* 1 EXPUNGE")
          .send("{tag} OK Expunge completed")
          .then(pm_test::imap::logout()),
      // Without it: the whole folder, only when it holds exactly those UIDs ...
      Script().then(pm_test::imap::greeting("IMAP4rev1 AUTH=PLAIN IDLE MOVE"))
          .then(pm_test::imap::login_ok("\"a@example.test\" \"pw\""))
          .then(selected("Trash", 2))
          .expect("{tag} UID SEARCH ALL")
          .send("* SEARCH 4 9")
          .send("{tag} OK Search completed")
          .expect("{tag} STORE 1:* +FLAGS.SILENT (\\Deleted)")
          .send("{tag} OK Store completed")
          .expect("{tag} EXPUNGE")
          .send("* 1 EXPUNGE")
          .send("* 1 EXPUNGE")
          .send("{tag} OK Expunge completed")
          .then(pm_test::imap::logout()),
      // ... and nothing when it holds one more (put back meanwhile, or new).
      Script().then(pm_test::imap::greeting("IMAP4rev1 AUTH=PLAIN IDLE MOVE"))
          .then(pm_test::imap::login_ok("\"a@example.test\" \"pw\""))
          .then(selected("Trash", 3))
          .expect("{tag} UID SEARCH ALL")
          .send("* SEARCH 4 7 9")
          .send("{tag} OK Search completed"),
  });
  Json made = call("mail_create_folder", {{"account_id", "a"}, {"name", " Re\xc3\xa7us "}, {"parent_remote", "INBOX"}});
  ASSERT_EQ(made["ok"], true) << made.dump();
  EXPECT_EQ(made["json"]["remote_name"], "INBOX/Re&AOc-us");
  EXPECT_EQ(made["json"]["display_name"], "Re\xc3\xa7us");
  EXPECT_EQ(made["json"]["delimiter"], "/");
  EXPECT_EQ(made["json"]["special_use"], "custom");

  pm_test::seed_message(db(), "t1", "a", "a-trash", 1, "t1");
  Json emptied = call("mail_empty_folder", {{"folder_id", "a-trash"}});
  EXPECT_EQ(emptied["json"], Json({{"deleted_count", 1}}));
  auto seed_trash = [&] {
    pm_test::seed_message(db(), "t9", "a", "a-trash", 9, "t9");
    pm_test::seed_message(db(), "t4", "a", "a-trash", 4, "t4");
  };
  seed_trash();
  emptied = call("mail_empty_folder", {{"folder_id", "a-trash"}});
  EXPECT_EQ(emptied["json"], Json({{"deleted_count", 2}}));
  seed_trash();
  emptied = call("mail_empty_folder", {{"folder_id", "a-trash"}});
  EXPECT_EQ(emptied["json"], Json({{"deleted_count", 2}}));
  EXPECT_EQ(pm_test::sql_int(db(), "SELECT count(*) FROM server_ops"), 0);
  // The server that was not emptied: the two are deleted there later, by UID
  // (here the run stops before it connects).
  state_->inner().server_op_hooks = std::make_shared<ServerOpHooks>(ServerOpHooks{{}, [](std::string_view point) {
    if (point == "connecting") throw std::runtime_error("stopped");
  }});
  seed_trash();
  emptied = call("mail_empty_folder", {{"folder_id", "a-trash"}});
  EXPECT_EQ(emptied["json"], Json({{"deleted_count", 2}}));
  EXPECT_EQ(pm_test::sql_text(db(), "SELECT group_concat(kind || ':' || uid, ',') FROM (SELECT * FROM server_ops ORDER BY uid)"),
            "delete:4,delete:9");
  // The inbox cannot be emptied, and no connection is made for it.
  Json refused = call("mail_empty_folder", {{"folder_id", "a-in"}});
  EXPECT_EQ(refused["json"]["code"], "VALIDATION");
  expect_clean();
  EXPECT_EQ(server_.connections(), 5u);
}
