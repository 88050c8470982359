// The send path end to end through the IPC host: queue, undo, the worker's
// submission to the real Postfix, retries, and a host killed in mid-send.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "mail_v2/engine/state.hpp"
#include "mail_v2/db/accounts.hpp"
#include "support/fake_server.hpp"
#include "support/ipc_host.hpp"
#include "support/mail_peers.hpp"
#include "support/mail_store.hpp"
#include "support/ports.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "util/base64.hpp"
#include "util/uuid.hpp"

namespace fs = std::filesystem;
namespace fsmtp = pm_test::smtp;
using mail_v2::commands::MailState;
using pm_test::IpcHostSession;
using util::Json;

namespace {

// Writes an account and its password into a data folder before a host opens it.
std::string add_account(const std::string& data_dir, const std::string& email, const std::string& password,
                        std::uint16_t smtp_port, std::uint16_t imap_port, bool server_files_sent = false) {
  // Opened and dropped within this function, so callers must run it before they start a host on
  // the same folder.
  auto st = MailState::open_in_dir(data_dir);
  EXPECT_TRUE(st.ok()) << st.error();
  mail_v2::db::NewAccountRecord rec;
  // The same id keys the account row and the vault entry, which is how the password is found for
  // the account.
  rec.id = util::uuid_v4();
  rec.email = email;
  rec.display_name = "Alice";
  rec.provider_id = "custom";
  rec.auth_mode = "password";
  rec.username = email;
  rec.imap_host = "localhost";
  rec.imap_port = imap_port;
  rec.imap_security = "implicit_tls";
  rec.smtp_host = "localhost";
  rec.smtp_port = smtp_port;
  rec.smtp_security = "implicit_tls";
  rec.badge_color = "#123A63";
  rec.sync_status = "connected";
  // Left false in the Postfix test, which expects a copy in the Sent folder; true in the killed
  // host test, where the IMAP port is closed and no copy could be filed.
  rec.auto_save_sent_by_server = server_files_sent;
  auto a = st->main_db()->insert_account(rec);
  EXPECT_TRUE(a.ok()) << a.error();
  EXPECT_TRUE(st->vault()
                  .store(rec.id, mail_v2::credentials::PasswordCredential{mail_v2::credentials::SecretString(password)})
                  .ok());
  return rec.id;
}

// Asks the host for a fresh list on each call and answers null when the item isn't in it, which
// wait_item() takes as having left the outbox.
Json find_item(IpcHostSession& host, const std::string& id) {
  for (const auto& it : host.value("mail_list_outbox"))
    if (it["id"] == id) return it;
  return Json();
}

// Polls the outbox until the item leaves the list or reaches the status.
Json wait_item(IpcHostSession& host, const std::string& id, const std::string& status, int seconds = 30) {
  Json it;
  // Ten polls a second: the default of 30 gives 300 polls, plus the time the calls themselves
  // take.
  for (int i = 0; i < seconds * 10; ++i) {
    it = find_item(host, id);
    // An empty status waits for the item to be gone; otherwise the item must be listed with that
    // status, so one that vanishes early runs into the timeout.
    if (status.empty() ? it.is_null() : (!it.is_null() && it["status"] == status)) return it;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Doesn't stop the test: the caller goes on with the last item seen, which may be null.
  ADD_FAILURE() << "item " << id << " never reached '" << status << "': " << it.dump();
  return it;
}

// Fields in extra replace the defaults of the same name. The second body line starts with a dot,
// which SMTP requires the sender to double so that it isn't mistaken for the end of the data.
Json queue_args(const std::string& account, const std::string& to, Json extra = Json::object()) {
  Json a = {{"account_id", account},
            {"to", Json::array({{{"name", "Bob"}, {"email", to}}})},
            {"subject", "Bonjour"},
            {"body_text", "Le texte.\n.ligne point"}};
  for (auto& [k, v] : extra.items()) a[k] = v;
  return a;
}

// Points certificate checks at the test servers' CA for the length of each test. The environment
// is set before any host starts, and env_ is destroyed before tmp_, whose path it mentions.
class SendPath : public pm_test::MailPeersTest {
 protected:
  void SetUp() override {
    MailPeersTest::SetUp();
    // The certificate directory doesn't exist, so the system's own certificates can't make a
    // connection succeed.
    env_ = std::make_unique<pm_test::ScopedEnv>(std::vector<pm_test::ScopedEnv::Entry>{
        {"SSL_CERT_FILE", peers().ca_cert}, {"SSL_CERT_DIR", tmp_.path() + "/none"}});
  }
  // One path for add_account(), each host and the direct checks, so they all work on the same
  // store.
  std::string data() { return tmp_.path() + "/data"; }
  pm_test::TempDir tmp_;
  std::unique_ptr<pm_test::ScopedEnv> env_;
};

TEST_F(SendPath, UndoThenSendWithAPickedAttachmentThroughPostfix) {
  const auto& p = peers();
  const std::string alice = add_account(data(), p.alice.address, p.alice.password, p.smtps_port, p.imaps_port);
  IpcHostSession host(data());

  // Undo within the window: the draft is back and nothing leaves.
  Json draft = host.value("mail_save_draft", {{"account_id", alice},
                                              {"to", Json::array({{{"email", p.bob.address}}})},
                                              {"subject", "Brouillon"},
                                              {"body_text", "x"}});
  // The cancel below has to arrive within these five seconds, while the item is still in
  // undo_wait.
  Json undone = host.value("mail_queue_send", queue_args(alice, p.bob.address,
                                                         {{"draft_id", draft["id"]}, {"undo_delay_secs", 5}}));
  EXPECT_EQ(undone["status"], "undo_wait");
  Json cancel = host.value("mail_cancel_outbox", {{"outbox_id", undone["id"]}});
  // The same draft id comes back, and the second send below uses it again.
  EXPECT_EQ(cancel["restored_draft"]["id"], draft["id"]);

  // A picked attachment, sent at once.
  const std::string doc = tmp_.path() + "/rapport.txt";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the host reads it.
  std::ofstream(doc) << "contenu de la piece jointe\n";
  // The dialog's answer has to be in place before the command that opens the dialog.
  host.test_line({{"test", "dialog_answer"}, {"entries", Json::array({doc})}});
  Json picked = host.value("mail_pick_attachment_files");
  ASSERT_EQ(picked.size(), 1u);
  Json item = host.value("mail_queue_send", queue_args(alice, p.bob.address,
                                                       {{"draft_id", draft["id"]},
                                                        {"undo_delay_secs", 0},
                                                        {"attachments", picked}}));
  wait_item(host, item["id"], "");
  const std::string mid = item["message_id_hdr"].get<std::string>();
  // Strips the angle brackets for the header search: "<a@b>" has 5 characters, and 3 from position
  // 1 leave "a@b".
  const std::string bare = mid.substr(1, mid.size() - 2);
  ASSERT_TRUE(servers().wait_for_message(p.bob.address, "INBOX", {"HEADER", "Message-ID", bare})) << servers().log_tail();
  auto text = servers().doveadm({"fetch", "-u", p.bob.address, "text", "mailbox", "INBOX", "HEADER", "Message-ID", bare});
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_NE(text->find("filename=rapport.txt"), std::string::npos) << *text;
  EXPECT_NE(text->find("contenu de la piece jointe"), std::string::npos) << *text;
  // Alice's Sent folder holds a read copy.
  EXPECT_TRUE(servers().wait_for_message(p.alice.address, "Sent", {"HEADER", "Message-ID", bare, "SEEN"}, 10))
      << servers().log_tail();
  EXPECT_TRUE(host.value("mail_list_outbox").empty());
  // The draft is gone and bob is a contact.
  auto folders = host.value("mail_list_contacts");
  bool bob_known = false;
  for (const auto& c : folders) bob_known |= c["email"] == p.bob.address;
  EXPECT_TRUE(bob_known) << folders.dump();
  // The cancelled message never reached bob: only the one sent is there.
  auto all = servers().uids(p.bob.address, "INBOX");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 1u);
  // The host ends before the test opens its store directly.
  EXPECT_EQ(host.finish(), 0);
  auto st = MailState::open_in_dir(data());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(pm_test::sql_int(*st->main_db(), "SELECT COUNT(*) FROM drafts"), 0);
}

TEST_F(SendPath, ClosedPortIsRetriedAndRetryResetsAttempts) {
  const auto& p = peers();
  // Nothing listens on the SMTP port, so each attempt is refused at once; the IMAP port is a
  // working one.
  const std::string acc = add_account(data(), p.alice.address, p.alice.password, pm_test::closed_port(), p.imaps_port);
  IpcHostSession host(data());
  Json item = host.value("mail_queue_send", queue_args(acc, p.bob.address, {{"undo_delay_secs", 0}}));
  Json failed = wait_item(host, item["id"], "pending");
  // A new item may already be pending before its first attempt, so the status alone proves
  // nothing. This waits up to 50 times 100 ms, about 5 seconds, for the attempt to be counted.
  for (int i = 0; i < 50 && failed["attempts"] == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    failed = find_item(host, item["id"]);
  }
  EXPECT_EQ(failed["attempts"], 1);
  // Compares just the fixed start, as the rest carries the underlying error.
  EXPECT_TRUE(failed["last_error_fr"].get<std::string>().starts_with(
      "Envoi differe (reseau ou serveur temporairement indisponible) : "))
      << failed.dump();
  // The first delay is at least 15: an item updated at 1000 may not be retried before 1015.
  EXPECT_GE(failed["next_retry_at"].get<std::int64_t>(), failed["updated_at"].get<std::int64_t>() + 15);
  EXPECT_EQ(host.value("mail_retry_outbox", {{"outbox_id", item["id"]}}), Json({{"ok", true}}));
  // The worker tries again at once; the count starts from zero again.
  Json again = wait_item(host, item["id"], "pending");
  // Reads 0 before the new attempt and 1 after it; without the reset, that attempt would make it
  // 2.
  EXPECT_LE(again["attempts"].get<int>(), 1);
}

TEST_F(SendPath, KilledInMidSendFailsAtRestartAndIsSentOnceOnRetry) {
  const auto& p = peers();
  pm_test::FakeSmtpServer fake(pm_test::FakeSmtpServer::Mode::ImplicitTls);
  auto opening = [&] {
    // The PLAIN response is NUL, user, NUL, password. The explicit lengths 1 and 3 keep the NUL
    // bytes, at which a plain C string would end; "pw" must match the password given to
    // add_account() below.
    return fsmtp::greeting_and_ehlo({"AUTH PLAIN"})
        .expect("AUTH PLAIN " + util::base64_encode(std::string("\0", 1) + p.alice.address + std::string("\0pw", 3)))
        .send("235 ok")
        .expect("MAIL FROM:<" + p.alice.address + ">")
        .send("250 ok")
        .expect("RCPT TO:<" + p.bob.address + ">")
        .send("250 ok")
        .expect("DATA")
        .send("354 go")
        .expect_data();
  };
  // Sessions are served in order. The first takes the whole message but never confirms it, so the
  // client can't know whether it was accepted; the second confirms and lets the client quit.
  fake.add_session(opening().stall());
  fake.add_session(opening().send("250 queued").then(fsmtp::quit()));
  ASSERT_TRUE(fake.start().ok());
  // The fake server's certificate comes from another CA than Postfix's, so this overrides the
  // fixture's file until the test ends.
  pm_test::ScopedEnv ca({{"SSL_CERT_FILE", pm_test::shared_test_ca().ca_cert}});
  const std::string acc = add_account(data(), p.alice.address, "pw", fake.port(), pm_test::closed_port(), true);

  // Lives outside the block because the second host must find the same item.
  std::string id;
  {
    IpcHostSession host(data());
    id = host.value("mail_queue_send", queue_args(acc, p.bob.address, {{"undo_delay_secs", 0}}))["id"];
    // Wait until the message data reached the stalled server, then kill the host.
    bool got_data = false;
    // Up to 200 times 50 ms, about 10 seconds. Killing the host before the data arrived would test
    // a plain lost connection instead.
    for (int i = 0; i < 200 && !got_data; ++i) {
      for (const auto& s : fake.sessions())
        for (const auto& r : s.received) got_data |= r.kind == pm_test::Received::Kind::Data;
      if (!got_data) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(got_data);
  }  // SIGKILL

  IpcHostSession host(data());
  // The restarted host finds the item left in mid-send and marks it failed instead of queueing it,
  // since a second copy might reach the recipient.
  Json it = wait_item(host, id, "failed", 10);
  EXPECT_EQ(it["last_error_fr"], "Envoi interrompu : verifiez le dossier Envoyes avant de renvoyer.");
  // Gives the worker time to send again if it were going to; checking at once would prove little.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(fake.connections(), 1u) << "nothing is sent again without the user";

  host.value("mail_retry_outbox", {{"outbox_id", id}});
  wait_item(host, id, "");
  ASSERT_TRUE(fake.wait_done());
  // One stalled connection and one from the user's retry.
  EXPECT_EQ(fake.connections(), 2u);
}

}  // namespace
