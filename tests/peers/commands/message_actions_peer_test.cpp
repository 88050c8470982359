// The message actions and folder commands end to end: the IPC host on a store
// that holds the messages of a real Dovecot, each change then seen on the
// server (the background tasks are awaited by polling doveadm).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "mail_v2/engine/state.hpp"
#include "mail_v2/db/accounts.hpp"
#include "support/ipc_host.hpp"
#include "support/mail_peers.hpp"
#include "support/mail_store.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using mail_v2::commands::MailState;
using pm_test::IpcHostSession;
using util::Json;

namespace {

// The limit counts only the sleeps: 20 tries of 50 ms per second, so the default of 20 seconds
// allows 400 calls. Time spent inside done, such as a doveadm run, comes on top.
bool eventually(const std::function<bool()>& done, int seconds = 20) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string raw_message(const std::string& subject, const std::string& user) {
  return "From: Carol <carol@example.test>\r\nTo: " + user + "\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
         "@example.test>\r\nDate: Mon, 1 Dec 2025 10:00:00 +0000\r\n\r\nCorps de " + subject + ".\r\n";
}

// Each message lives twice here: in Dovecot, reached through servers(), and in the store under
// data(). The fixture opens that store to seed it, and a test then starts the IPC host on the same
// folder. Account, folder and message must be seeded in that order, since each row refers to the
// one before it.
class MessageActionsPeer : public pm_test::ImapPeersTest {
 protected:
  void SetUp() override {
    ImapPeersTest::SetUp();
    // OpenSSL takes its trust anchors from these two variables. The file names the CA of the test
    // peers and the directory is one this fixture does not create, so the system's own
    // certificates play no part.
    env_ = std::make_unique<pm_test::ScopedEnv>(std::vector<pm_test::ScopedEnv::Entry>{
        {"SSL_CERT_FILE", peers().ca_cert}, {"SSL_CERT_DIR", tmp_.path() + "/none"}});
    auto st = MailState::open_in_dir(data());
    ASSERT_TRUE(st.ok()) << st.error();
    state_.emplace(*st);
  }
  std::string data() { return tmp_.path() + "/data"; }
  mail_v2::db::MailDb& db() { return *state_->main_db(); }

  // An account for a Dovecot user, with its password and the six default folders.
  std::string add_account(const pm_test::MailUser& user) {
    mail_v2::db::NewAccountRecord rec;
    rec.id = "acc-" + user.address.substr(0, user.address.find('@'));
    rec.email = user.address;
    rec.display_name = "Test";
    rec.provider_id = "custom";
    rec.auth_mode = "password";
    rec.username = user.address;
    rec.imap_host = "localhost";
    rec.imap_port = peers().imaps_port;
    rec.imap_security = "implicit_tls";
    rec.smtp_host = "localhost";
    // No test in this file sends mail; the SMTP fields only complete the record.
    rec.smtp_port = 465;
    rec.smtp_security = "implicit_tls";
    rec.badge_color = "#123A63";
    rec.sync_status = "connected";
    auto a = db().insert_account(rec);
    EXPECT_TRUE(a.ok()) << a.error();
    // The vault entry is filed under the account id, not under the address, so it has to use the
    // same rec.id as the inserted row.
    EXPECT_TRUE(state_->vault()
                    .store(rec.id, mail_v2::credentials::PasswordCredential{
                                       mail_v2::credentials::SecretString(user.password)})
                    .ok());
    return rec.id;
  }
  // Matches on the server's name of the folder, such as "Trash", and not on the label shown to the
  // user.
  std::string folder_id(const std::string& account, const std::string& remote) {
    return pm_test::sql_text(db(), "SELECT id FROM folders WHERE account_id = '" + account + "' AND remote_name = '" +
                                       remote + "'");
  }
  std::uint32_t uid_validity(const std::string& user, const std::string& mailbox) {
    auto out = servers().doveadm({"-f", "flow", "mailbox", "status", "-u", user, "uidvalidity", mailbox});
    EXPECT_TRUE(out.ok()) << out.error();
    if (!out.ok()) return 0;
    // The flow format prints key=value pairs on one line. The 12 skips the length of
    // "uidvalidity=", and stoul stops at the first character that is not a digit, so
    // "uidvalidity=17" gives 17. A missing key gives 0.
    auto at = out->find("uidvalidity=");
    return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(out->substr(at + 12)));
  }
  // Puts a message on the server and the same message, under its UID, into the store.
  std::string add_message(const pm_test::MailUser& user, const std::string& account, const std::string& mailbox,
                          const std::string& subject) {
    // The server comes first because it assigns the UID, which is then looked up by Message-ID and
    // copied into the local row.
    EXPECT_TRUE(servers().store_message(user.address, mailbox, raw_message(subject, user.address)).ok());
    auto uids = servers().uids(user.address, mailbox, {"HEADER", "Message-ID", subject + "@example.test"});
    // Exactly one hit is required: with a repeated subject the first UID found could belong to the
    // other message.
    EXPECT_TRUE(uids.ok() && uids->size() == 1u);
    mail_v2::db::UpsertMessageInput in;
    in.id = "m-" + subject;
    in.account_id = account;
    in.folder_id = folder_id(account, mailbox);
    in.imap_uid = uids.ok() && !uids->empty() ? uids->front() : 0;
    // An IMAP UID identifies a message only together with the UIDVALIDITY of its mailbox, so both
    // are stored.
    in.uid_validity = uid_validity(user.address, mailbox);
    in.message_id_hdr = "<" + subject + "@example.test>";
    in.from_name = "Carol";
    in.from_email = "carol@example.test";
    in.subject = subject;
    in.body_text = "Corps de " + subject + ".";
    in.body_fetched = true;
    // The same instant as the Date header of raw_message, 1 December 2025 at 10:00 UTC.
    in.received_at = 1764583200;
    in.is_unread = true;
    auto stored = db().upsert_message(in);
    EXPECT_TRUE(stored.ok()) << stored.error();
    return *in.id;
  }
  // A failed query reads as an empty list, so inside eventually() it leads to another try instead
  // of ending the test.
  std::vector<std::uint32_t> server_uids(const std::string& user, const std::string& mailbox,
                                         const std::vector<std::string>& query = {"ALL"}) {
    auto u = servers().uids(user, mailbox, query);
    return u.ok() ? *u : std::vector<std::uint32_t>{};
  }
  // Exactly one match counts, so a message that was copied twice is reported as absent.
  bool on_server(const std::string& user, const std::string& mailbox, const std::string& subject) {
    return server_uids(user, mailbox, {"HEADER", "Message-ID", subject + "@example.test"}).size() == 1u;
  }
  // The message's UID as the host's store holds it, once the server's COPYUID was recorded.
  bool has_server_uid(IpcHostSession& host, const std::string& id, const std::string& user, const std::string& mailbox,
                      const std::string& subject) {
    // The server is asked first, then the host. The two agree only once the background task has
    // recorded the new UID, so a test waits for this before it acts on the same message again.
    auto want = server_uids(user, mailbox, {"HEADER", "Message-ID", subject + "@example.test"});
    if (want.size() != 1u) return false;
    Json m = host.value("mail_get_message_detail", {{"message_id", id}});
    return m.is_object() && m["imap_uid"] == want.front();
  }

  // Members are destroyed in reverse order: the store closes first, then the environment is
  // restored, and the folder holding the data goes last.
  pm_test::TempDir tmp_;
  std::unique_ptr<pm_test::ScopedEnv> env_;
  std::optional<MailState> state_;
};

}  // namespace

TEST_F(MessageActionsPeer, FlagsMovesDeletionsAndSpamReachTheServer) {
  const auto& p = peers();
  const std::string alice = add_account(p.alice);
  const std::string bob = add_account(p.bob);
  // The target has to exist on both sides: the mailbox in Dovecot, and a local row whose id the
  // move command can be given.
  ASSERT_TRUE(servers().doveadm({"mailbox", "create", "-u", p.alice.address, "Projets"}).ok());
  ASSERT_TRUE(db().upsert_folder(alice, "Projets", "Projets", "/", "custom", "[]").ok());
  const std::string m1 = add_message(p.alice, alice, "INBOX", "un");
  const std::string m2 = add_message(p.alice, alice, "INBOX", "deux");
  const std::string m3 = add_message(p.alice, alice, "INBOX", "trois");
  const std::string m4 = add_message(p.alice, alice, "INBOX", "quatre");
  const std::string projets = folder_id(alice, "Projets");
  // Read before the host starts, while all four messages are still in INBOX. If the message is
  // missing, at(0) throws and the test fails here.
  const std::uint32_t uid1 = server_uids(p.alice.address, "INBOX", {"HEADER", "Message-ID", "un@example.test"}).at(0);
  IpcHostSession host(data());

  // Read and starred.
  host.value("mail_mark_read", {{"message_ids", {m1}}, {"read", true}});
  // Comparing the whole list also proves that the three other messages stayed unread.
  EXPECT_TRUE(eventually([&] { return server_uids(p.alice.address, "INBOX", {"SEEN"}) == std::vector{uid1}; }));
  host.value("mail_toggle_star", {{"message_ids", {m1, m2}}, {"starred", true}});
  EXPECT_TRUE(eventually([&] { return server_uids(p.alice.address, "INBOX", {"FLAGGED"}).size() == 2u; }));

  // To a folder of the user's: there on the server, and the local row takes the server's UID.
  host.value("mail_move_messages", {{"message_ids", {m2}}, {"target_folder_id", projets}});
  EXPECT_TRUE(eventually([&] { return on_server(p.alice.address, "Projets", "deux"); }));
  // Not polled: once the copy is visible in Projets, the original must already have left INBOX.
  EXPECT_FALSE(on_server(p.alice.address, "INBOX", "deux"));
  EXPECT_TRUE(eventually([&] { return has_server_uid(host, m2, p.alice.address, "Projets", "deux"); }));

  // To the trash, then for good.
  host.value("mail_delete_messages", {{"message_ids", {m3}}});
  // Waits for the recorded UID and not just for the message to show up in Trash, because the
  // permanent deletion below must address it by its Trash UID.
  EXPECT_TRUE(eventually([&] { return has_server_uid(host, m3, p.alice.address, "Trash", "trois"); }));
  EXPECT_FALSE(on_server(p.alice.address, "INBOX", "trois"));
  host.value("mail_delete_messages", {{"message_ids", {m3}}, {"permanent", true}});
  // "trois" was the only message in the trash, so an empty mailbox means it is gone.
  EXPECT_TRUE(eventually([&] { return server_uids(p.alice.address, "Trash").empty(); }));

  // Spam, then not spam.
  host.value("mail_mark_spam", {{"message_ids", {m4}}, {"is_spam", true}});
  EXPECT_TRUE(eventually([&] { return has_server_uid(host, m4, p.alice.address, "Junk", "quatre"); }));
  host.value("mail_mark_spam", {{"message_ids", {m4}}, {"is_spam", false}});
  // IMAP does not reuse UIDs, so the message returns to INBOX under a new number. A local row
  // still holding its first INBOX UID would not satisfy this check.
  EXPECT_TRUE(eventually([&] { return has_server_uid(host, m4, p.alice.address, "INBOX", "quatre"); }));
  EXPECT_TRUE(server_uids(p.alice.address, "Junk").empty());

  // An unknown target, also for an empty selection.
  for (const Json& ids : {Json::array(), Json::array({m1})}) {
    // The target is checked even when there is nothing to move: the empty list and the list with
    // m1 must give the same error.
    Json e = host.error("mail_move_messages", {{"message_ids", ids}, {"target_folder_id", "inconnu"}});
    EXPECT_EQ(e, Json({{"code", "VALIDATION"}, {"message_fr", "Dossier de destination introuvable."},
                       {"retryable", false}}));
  }
  // A folder of another account: alice's message stays where it is, here and there.
  host.value("mail_move_messages", {{"message_ids", {m1}}, {"target_folder_id", folder_id(bob, "INBOX")}});
  // The command itself reports no error; the unchanged folder id is what shows that the move was
  // not done.
  EXPECT_EQ(host.value("mail_get_message_detail", {{"message_id", m1}})["folder_id"], folder_id(alice, "INBOX"));
  // The session ends before the server is looked at, so the two checks below are not made while
  // the host is still working.
  EXPECT_EQ(host.finish(), 0);
  EXPECT_TRUE(on_server(p.alice.address, "INBOX", "un"));
  EXPECT_TRUE(server_uids(p.bob.address, "INBOX").empty());

  // The next synchronisation of Projets stores the server's copy onto the moved row.
  mail_v2::db::UpsertMessageInput again;
  // The input carries no id, as a synchronisation knows only what the server tells it. The store
  // has to recognise the row of m2 from the folder, the UID data and the Message-ID; a second row
  // would have its own id and bring the count to 2.
  again.account_id = alice;
  again.folder_id = projets;
  again.imap_uid = server_uids(p.alice.address, "Projets").at(0);
  again.uid_validity = uid_validity(p.alice.address, "Projets");
  again.message_id_hdr = "<deux@example.test>";
  again.subject = "deux";
  again.received_at = 1764583200;
  auto id = db().upsert_message(again);
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(*id, m2);
  EXPECT_EQ(pm_test::sql_int(db(), "SELECT count(*) FROM messages WHERE folder_id = '" + projets + "'"), 1);
}

TEST_F(MessageActionsPeer, CreatingAndEmptyingFolders) {
  const auto& p = peers();
  const std::string alice = add_account(p.alice);
  add_message(p.alice, alice, "Trash", "vieux");
  add_message(p.alice, alice, "Trash", "ancien");
  IpcHostSession host(data());

  Json made = host.value("mail_create_folder", {{"account_id", alice}, {"name", "Re\xc3\xa7us"}});
  EXPECT_EQ(made["display_name"], "Re\xc3\xa7us");
  // The server's name is in modified UTF-7. The letter is U+00E7, in UTF-16 the bits 00000000
  // 11100111; cut into groups of six and padded they are 0, 14 and 28, in base64 "AOc", framed by
  // "&" and "-".
  EXPECT_EQ(made["remote_name"], "Re&AOc-us");
  // The -7 option makes doveadm print names in modified UTF-7, the form searched for below.
  auto listed = servers().doveadm({"mailbox", "list", "-7", "-u", p.alice.address});
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_NE(listed->find("Re&AOc-us"), std::string::npos) << *listed;

  // A parent holding a line feed never reaches the server, and nothing is stored.
  Json bad = host.error("mail_create_folder", {{"account_id", alice}, {"name", "Nouveau"}, {"parent_remote", "INBOX\nA"}});
  EXPECT_EQ(bad["code"], "NETWORK");
  // rfind with position 0 tests for a prefix; the detail after the colon is left open.
  EXPECT_EQ(bad["message_fr"].get<std::string>().rfind("Creation dossier IMAP refusee : ", 0), 0u) << bad.dump();
  // Blanks around a control character do not count as a name, and this is refused as bad input,
  // not as a network failure.
  EXPECT_EQ(host.error("mail_create_folder", {{"account_id", alice}, {"name", " \x01 "}})["code"], "VALIDATION");
  Json folders = host.value("mail_list_folders", {{"account_id", alice}});
  EXPECT_EQ(folders.size(), 7u) << folders.dump();  // the six default ones and "Re&AOc-us"

  // The trash: emptied on the server, then locally.
  Json emptied = host.value("mail_empty_folder", {{"folder_id", folder_id(alice, "Trash")}});
  EXPECT_EQ(emptied, Json({{"deleted_count", 2}}));
  // Checked without polling: unlike the moves above, the server must already be emptied when the
  // command answers.
  EXPECT_TRUE(server_uids(p.alice.address, "Trash").empty());
  EXPECT_EQ(host.error("mail_empty_folder", {{"folder_id", folder_id(alice, "INBOX")}})["code"], "VALIDATION");
  EXPECT_EQ(host.finish(), 0);
}
