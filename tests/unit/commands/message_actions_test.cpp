// The message actions and the folder commands on the local side, run in the
// command frame on a real state: what moves where, what is left alone, the
// errors and the events. No server is reachable here (the accounts point at a
// closed loopback port); the server side is tested in the peers label.
#include <gtest/gtest.h>

#include <filesystem>

#include "mail_v2/commands/ipc.hpp"
#include "mail_v2/commands/folder_names.hpp"
#include "mail_v2/engine/propagation.hpp"
#include "mail_v2/engine/state.hpp"
#include "mail_v2/imap/mutf7.hpp"
#include "support/ipc_host.hpp"
#include "support/mail_store.hpp"
#include "support/ports.hpp"
#include "support/command_state.hpp"
#include "support/temp_dir.hpp"

using namespace mail_v2::commands;
namespace fs = std::filesystem;
using mail_v2::db::ServerTarget;
using util::Json;

namespace {

class MessageActions : public pm_test::CommandStateTest {
 protected:
  void SetUp() override {
    CommandStateTest::SetUp();
    if (HasFatalFailure()) return;
    // Account a: inbox, trash, junk, no archive. Account b: inbox only.
    pm_test::seed_account(db(), "a", "a@example.test");
    pm_test::seed_account(db(), "b", "b@example.test");
    EXPECT_TRUE(pm_test::sql_exec(db(), "UPDATE accounts SET imap_host = '127.0.0.1', imap_port = " +
                                            std::to_string(pm_test::closed_port())));
    pm_test::seed_folder(db(), "a-in", "a", "INBOX", "inbox");
    pm_test::seed_folder(db(), "a-trash", "a", "Trash", "trash");
    pm_test::seed_folder(db(), "a-junk", "a", "Junk", "junk");
    pm_test::seed_folder(db(), "a-proj", "a", "Projets");
    pm_test::seed_folder(db(), "b-in", "b", "INBOX", "inbox");
    pm_test::seed_message(db(), "a1", "a", "a-in", 11, "a1");
    pm_test::seed_message(db(), "a2", "a", "a-in", 12, "a2");
    pm_test::seed_message(db(), "a3", "a", "a-trash", 13, "a3");
    pm_test::seed_message(db(), "b1", "b", "b-in", 21, "b1");
  }
  std::pair<bool, Json> call(const std::string& name, const Json& args) {
    return pm_test::run_command(*services_, name, args);
  }
  void ok(const std::string& name, const Json& args) {
    auto [resolved, answer] = call(name, args);
    EXPECT_TRUE(resolved) << name << " " << answer.dump();
    EXPECT_EQ(answer, Json({{"ok", true}}));
  }
  Json error(const std::string& name, const Json& args) {
    auto [resolved, answer] = call(name, args);
    EXPECT_FALSE(resolved) << name << " " << answer.dump();
    return answer;
  }
  // (folder id, UID) of a message.
  std::string where(const std::string& id) {
    return pm_test::sql_text(db(), "SELECT folder_id || ':' || imap_uid FROM messages WHERE id = '" + id + "'");
  }
  std::size_t counts_events() {
    std::size_t n = 0;
    for (auto& [name, payload] : app_->events()) n += name == "mail:folder-counts";
    return n;
  }

};

}  // namespace

TEST(Propagation, GroupsUidsByAccountAndFolderInRowOrder) {
  std::vector<ServerTarget> rows = {
      {"a", "f1", 5, "m5"}, {"a", "f2", 7, "m7"}, {"a", "f1", 0, "m0"}, {"b", "f1", 3, "m3"},
      {"a", "f1", 9, "m9"}, {"a", "f3", 0, "mx"}, {"a", "f1", 2, "m2"},
  };
  auto groups = group_uids_by_account_folder(rows);
  ASSERT_EQ(groups.size(), 3u);  // f3 has only UID 0: no group
  EXPECT_EQ(groups[0].account_id, "a");
  EXPECT_EQ(groups[0].folder_id, "f1");
  EXPECT_EQ(groups[0].uids, (std::vector<std::uint32_t>{5, 9, 2}));
  EXPECT_EQ(groups[0].message_ids, (std::vector<std::string>{"m5", "m9", "m2"}));
  EXPECT_EQ(groups[1].folder_id, "f2");
  EXPECT_EQ(groups[2].account_id, "b");
  EXPECT_TRUE(group_uids_by_account_folder({{"a", "f1", 0, "m"}, {"b", "f2", 0, "n"}}).empty());
  EXPECT_FALSE(has_server_uids({{"a", "f1", 0, "m"}}));
  EXPECT_TRUE(has_server_uids({{"a", "f1", 0, "m"}, {"a", "f1", 4, "n"}}));
}

TEST(FolderNames, CleanNameRemoteNameAndModifiedUtf7) {
  struct Clean {
    std::string in, out;
  };
  for (const auto& c : std::vector<Clean>{{"  Projets  ", "Projets"},
                                          {"Deux\nmots", "Deuxmots"},
                                          {" \x01 Mot", " Mot"},  // trimmed before the removal, not after
                                          {"\xe2\x80\x83" "Factures\xc2\x85", "Factures"},  // U+2003 trimmed, U+0085 removed
                                          {"a/b \"c\"", "a/b \"c\""},
                                          {" \t ", ""},
                                          {"\x01\x7f\xc2\x9f", ""}}) {
    EXPECT_EQ(clean_folder_name(c.in), c.out) << c.in;
  }
  struct Utf7 {
    std::string in, out;
  };
  for (const auto& c : std::vector<Utf7>{{"Re\xc3\xa7us", "Re&AOc-us"},
                                         {"R&D", "R&-D"},
                                         {"&", "&-"},
                                         {"Plain ASCII ~!", "Plain ASCII ~!"},
                                         {"\xc3\xa9t\xc3\xa9", "&AOk-t&AOk-"},
                                         {"~peter/mail/\xe5\x8f\xb0\xe5\x8c\x97/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
                                          "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},  // RFC 3501's example
                                         {"\xf0\x9f\x98\x80", "&2D3eAA-"},      // U+1F600: a surrogate pair
                                         {"\xff", "&,,0-"}}) {                  // invalid byte: U+FFFD
    EXPECT_EQ(mail_v2::imap::encode_mailbox_utf7(c.in), c.out) << c.in;
  }
  EXPECT_EQ(remote_folder_name("Re\xc3\xa7us", std::nullopt), "Re&AOc-us");
  EXPECT_EQ(remote_folder_name("Re\xc3\xa7us", std::string(" INBOX ")), "INBOX/Re&AOc-us");
  EXPECT_EQ(remote_folder_name("Projets", std::string("   ")), "Projets");
  EXPECT_EQ(remote_folder_name("Projets", std::string("")), "Projets");
  EXPECT_EQ(remote_folder_name("x", std::string("A&AOk-\nB")), "A&AOk-\nB/x");  // the parent is used as given
}

TEST_F(MessageActions, EmptySelectionsAnswerOkAndAllButStarEmitCounts) {
  const Json none = Json::array();
  struct Case {
    std::string cmd;
    Json args;
    std::size_t events;
  };
  for (const auto& c : std::vector<Case>{
           {"mail_mark_read", {{"message_ids", none}, {"read", true}}, 1},
           {"mail_toggle_star", {{"message_ids", none}, {"starred", true}}, 0},
           {"mail_archive_messages", {{"message_ids", none}}, 1},
           {"mail_delete_messages", {{"message_ids", none}}, 1},
           {"mail_delete_messages", {{"message_ids", none}, {"permanent", true}}, 1},
           {"mail_move_messages", {{"message_ids", none}, {"target_folder_id", "a-proj"}}, 1},
           {"mail_mark_spam", {{"message_ids", none}, {"is_spam", true}}, 1},
       }) {
    const auto before = counts_events();
    ok(c.cmd, c.args);
    EXPECT_EQ(counts_events() - before, c.events) << c.cmd;
  }
  // The target is checked first, also for an empty selection.
  for (const Json& ids : {none, Json::array({"a1"})}) {
    Json e = error("mail_move_messages", {{"message_ids", ids}, {"target_folder_id", "nope"}});
    EXPECT_EQ(e, Json({{"code", "VALIDATION"}, {"message_fr", "Dossier de destination introuvable."},
                       {"retryable", false}}));
  }
  EXPECT_EQ(where("a1"), "a-in:11");
  // No archive folder was made for an empty selection.
  EXPECT_EQ(pm_test::sql_int(db(), "SELECT count(*) FROM folders WHERE special_use = 'archive'"), 0);
  // A missing required argument is refused by the frame.
  EXPECT_FALSE(call("mail_mark_read", {{"message_ids", none}}).first);
}

TEST_F(MessageActions, SpecialUseMovesPerAccount) {
  // Archive across two accounts, neither with an archive folder; an unknown id is skipped.
  ok("mail_archive_messages", {{"message_ids", {"a1", "zz", "b1"}}});
  for (const std::string acc : {"a", "b"}) {
    auto archive = db().get_folder_by_special_use(acc, "archive");
    ASSERT_TRUE(archive.ok() && *archive) << acc;
    EXPECT_EQ((*archive)->remote_name, "Archive");
    EXPECT_EQ((*archive)->display_name, "Archives");
    EXPECT_EQ((*archive)->delimiter, "/");
    EXPECT_EQ(pm_test::sql_text(db(), "SELECT attributes_json FROM folders WHERE id = '" + (*archive)->id + "'"),
              "[\"Archive\"]");
    EXPECT_EQ(where(acc + "1"), (*archive)->id + ":-1");
  }
  // To the trash: a2 moves; a3 already lies there and keeps its UID.
  ok("mail_delete_messages", {{"message_ids", {"a2", "a3"}}, {"permanent", nullptr}});
  EXPECT_EQ(where("a2"), "a-trash:-1");
  EXPECT_EQ(where("a3"), "a-trash:13");
  // b has no trash and no junk: its message stays where it is, without error.
  const std::string b_at = where("b1");
  ok("mail_delete_messages", {{"message_ids", {"b1"}}});
  ok("mail_mark_spam", {{"message_ids", {"b1"}}, {"is_spam", true}});
  EXPECT_EQ(where("b1"), b_at);
  // Spam, then not spam: to the junk folder and back to the inbox.
  ok("mail_mark_spam", {{"message_ids", {"a2"}}, {"is_spam", true}});
  EXPECT_EQ(where("a2"), "a-junk:-1");
  ok("mail_mark_spam", {{"message_ids", {"a2"}}, {"is_spam", false}});
  EXPECT_EQ(where("a2"), "a-in:-1");
}

TEST_F(MessageActions, MoveStaysWithinTheAccountAndSkipsMessagesAlreadyThere) {
  ok("mail_move_messages", {{"message_ids", {"a1", "b1", "a3"}}, {"target_folder_id", "a-proj"}});
  EXPECT_EQ(where("a1"), "a-proj:-1");
  EXPECT_EQ(where("a3"), "a-proj:-2");
  EXPECT_EQ(where("b1"), "b-in:21");  // another account's folder: left alone
  ok("mail_move_messages", {{"message_ids", {"a1"}}, {"target_folder_id", "a-proj"}});
  EXPECT_EQ(where("a1"), "a-proj:-1");  // already there: no new provisional UID

  ok("mail_mark_read", {{"message_ids", {"a1", "b1"}}, {"read", true}});
  EXPECT_EQ(pm_test::sql_int(db(), "SELECT count(*) FROM messages WHERE is_unread = 1"), 2);
  ok("mail_toggle_star", {{"message_ids", {"b1"}}, {"starred", true}});
  EXPECT_EQ(pm_test::sql_int(db(), "SELECT is_starred FROM messages WHERE id = 'b1'"), 1);
  ok("mail_delete_messages", {{"message_ids", {"a1", "b1"}}, {"permanent", true}});
  EXPECT_EQ(pm_test::sql_int(db(), "SELECT count(*) FROM messages"), 2);
}

TEST_F(MessageActions, DemoModeChangesOnlyTheDemoStore) {
  ASSERT_TRUE(call("mail_enter_demo_mode", Json::object()).first);
  auto demo = state_->active_db();
  ASSERT_NE(demo, state_->main_db());
  auto trash = demo->get_folder_by_special_use("demo-acc-pellmora", "trash");
  ASSERT_TRUE(trash.ok() && *trash);
  const auto before = counts_events();
  ok("mail_delete_messages", {{"message_ids", {"demo-m-1"}}});
  EXPECT_EQ((*demo->get_message_detail("demo-m-1"))->folder_id, (*trash)->id);
  ok("mail_delete_messages", {{"message_ids", {"demo-m-3"}}, {"permanent", true}});
  EXPECT_FALSE(*demo->get_message_detail("demo-m-3"));
  EXPECT_EQ(counts_events() - before, 2u);

  Json made = call("mail_create_folder", {{"account_id", "demo-acc-pellmora"}, {"name", "Re\xc3\xa7us"}}).second;
  EXPECT_EQ(made["remote_name"], "Re&AOc-us");
  EXPECT_EQ(made["display_name"], "Re\xc3\xa7us");
  EXPECT_EQ(made["special_use"], "custom");
  // An account the demo store does not know fails in the store.
  EXPECT_EQ(error("mail_create_folder", {{"account_id", "a"}, {"name", "X"}})["code"], "INTERNAL");
  EXPECT_EQ(call("mail_empty_folder", {{"folder_id", (*trash)->id}}), std::make_pair(true, Json({{"deleted_count", 1}})));
  // The main store saw none of it.
  EXPECT_EQ(pm_test::sql_int(db(), "SELECT count(*) FROM messages"), 4);
  EXPECT_EQ(pm_test::sql_int(db(), "SELECT count(*) FROM folders"), 5);
}

TEST_F(MessageActions, FolderCommandErrorsAndEmptyingWithoutServer) {
  for (const std::string name : {"   ", "\x01\x02", " \t\x7f "}) {
    Json e = error("mail_create_folder", {{"account_id", "a"}, {"name", name}});
    EXPECT_EQ(e, Json({{"code", "VALIDATION"}, {"message_fr", "Le nom du dossier est vide."}, {"retryable", false}}));
  }
  // No such account: no server step, the store refuses the row.
  EXPECT_EQ(error("mail_create_folder", {{"account_id", "nobody"}, {"name", "X"}})["code"], "INTERNAL");
  // An account whose credentials are missing: the server step fails and nothing is stored.
  Json no_auth = error("mail_create_folder", {{"account_id", "a"}, {"name", "X"}});
  EXPECT_EQ(no_auth["code"], "NETWORK");
  EXPECT_EQ(pm_test::sql_int(db(), "SELECT count(*) FROM folders WHERE remote_name = 'X'"), 0);

  EXPECT_EQ(error("mail_empty_folder", {{"folder_id", "nope"}}),
            Json({{"code", "VALIDATION"}, {"message_fr", "Dossier introuvable."}, {"retryable", false}}));
  for (const std::string f : {"a-in", "a-proj"}) {
    EXPECT_EQ(error("mail_empty_folder", {{"folder_id", f}})["message_fr"],
              "Seuls les dossiers Corbeille et Indesirables peuvent etre vides.");
  }
  // With the server unreachable the local messages still go.
  ASSERT_TRUE(state_->vault()
                  .store("a", mail_v2::credentials::PasswordCredential{mail_v2::credentials::SecretString("pw")})
                  .ok());
  pm_test::seed_message(db(), "a4", "a", "a-trash", 14, "a4");
  const auto before = counts_events();
  EXPECT_EQ(call("mail_empty_folder", {{"folder_id", "a-trash"}}), std::make_pair(true, Json({{"deleted_count", 2}})));
  EXPECT_EQ(counts_events() - before, 1u);
  EXPECT_EQ(call("mail_empty_folder", {{"folder_id", "a-trash"}}), std::make_pair(true, Json({{"deleted_count", 0}})));
}
