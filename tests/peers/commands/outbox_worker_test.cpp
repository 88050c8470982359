// The outbox worker against the scripted SMTP server: retries by attempts on a
// fake clock, permanent failures, the success steps, demo mode, interrupted sends.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <thread>

#include "mail_v2/engine/outbox_worker.hpp"
#include "mail_v2/smtp/smtp_client.hpp"
#include "mail_v2/smtp/smtp_submit.hpp"
#include "support/fake_server.hpp"
#include "support/mail_store.hpp"
#include "support/power_cut_vfs.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "util/base64.hpp"
#include "util/clock.hpp"
#include "util/json_record.hpp"

using namespace mail_v2::commands;
namespace fs = std::filesystem;
namespace fsmtp = pm_test::smtp;
using mail_v2::db::AddressEntry;
using pm_test::FakeSmtpServer;
using pm_test::Script;
using util::Json;

namespace {

// One account, "acc-1", sends through a scripted TLS server that plays one queued session per
// connection, in the order they were added. Most tests call pass() in their own thread and move
// now_ by hand, so retry delays cost no real time; a few spawn the real worker instead. A test
// scripts its sessions, queues items, runs passes, then compares the rows, the events and the
// number of connections.
class OutboxWorker : public testing::Test {
 protected:
  void SetUp() override {
    auto st = MailState::open_in_dir(fs::path(tmp_.path()) / "data");
    ASSERT_TRUE(st.ok()) << st.error();
    state_.emplace(*st);
    // Caps the network waits at 3 seconds, so a script that does not match the client ends the
    // test soon. Tests about slow answers change single limits afterwards.
    state_->inner().net_limits = mail_v2::net::NetLimits::all(std::chrono::milliseconds(3000));
    ASSERT_TRUE(server_.start().ok());
    pm_test::seed_account(db(), "acc-1", "alice@example.test");
    // The port is known only once the server has started, so the seeded account is redirected here
    // and not before.
    ASSERT_TRUE(pm_test::sql_exec(db(), "UPDATE accounts SET smtp_host = 'localhost', smtp_port = " +
                                            std::to_string(server_.port()) + " WHERE id = 'acc-1'"));
    // The folder has the role "sent" but a French name. A copy that arrives in "Envoyes" therefore
    // shows that the folder was found by its role and not by a fixed name.
    pm_test::seed_folder(db(), "f-sent", "acc-1", "Envoyes", "sent");
    ASSERT_TRUE(state_->vault()
                    .store("acc-1", mail_v2::credentials::PasswordCredential{mail_v2::credentials::SecretString("pw")})
                    .ok());
    // enqueue_outbox is not given the fake clock. Starting that clock 5 seconds ahead of the real
    // one makes a freshly queued item due at the first pass.
    now_ = util::now_unix() + 5;
    hooks_.now = [this] { return now_.load(); };
    hooks_.append_sent = [this](const mail_v2::db::AccountDto& a, const mail_v2::net::ImapAuth& auth,
                                const std::string& folder, std::string_view raw) -> util::Result<void, std::string> {
      // Recorded before the failure switch is looked at, so a failed attempt counts in appended_
      // too. An entry reads folder, secret and size, such as "Envoyes|pw|512".
      appended_.push_back(folder + "|" + std::string(auth.secret.expose_secret()) + "|" +
                          std::to_string(raw.size()));
      if (fail_append_) return util::err(std::string("IMAP hors service"));
      return util::ok_void;
    };
  }
  mail_v2::db::MailDb& db() { return *state_->main_db(); }

  // Queues a built message due now.
  mail_v2::db::OutboxItemDto enqueue(const std::optional<std::string>& draft_id = std::nullopt,
                                     std::vector<AddressEntry> to = {{"Bob", "bob@example.test"}},
                                     std::vector<AddressEntry> cc = {}, std::vector<AddressEntry> bcc = {}) {
    auto built = mail_v2::smtp_client::build_mime_message({"Alice", "alice@example.test"}, to, cc, bcc, "Objet",
                                                          "Corps", "", std::nullopt, {}, {});
    EXPECT_TRUE(built.ok());
    // The raw message is stored first because the outbox row holds only its relative path. The
    // "missing blob" case below removes exactly this file.
    auto blob = state_->blobs().put(std::string_view(built->raw));
    EXPECT_TRUE(blob.ok());
    // The last argument, 0, adds no delay, which makes the item due at once.
    auto item = db().enqueue_outbox("acc-1", draft_id, built->message_id, to, cc, bcc, "Objet", "", "Corps",
                                    std::nullopt, {}, {}, blob->relpath, 0);
    EXPECT_TRUE(item.ok()) << item.error();
    // This is a snapshot from the time of queueing. Later states have to be read again through
    // item().
    return *item;
  }
  mail_v2::db::OutboxItemDto item(const std::string& id) {
    auto r = db().get_outbox_item(id);
    EXPECT_TRUE(r.ok() && *r);
    // The first star opens the Result, the second the optional row. The expectation above does not
    // stop the test, so an unknown id must not be passed.
    return **r;
  }
  // Runs in the calling thread, so the rows and events can be checked as soon as it returns. The
  // same memory_ is handed to the passes of one test, as a running worker would keep it.
  void pass() { run_outbox_pass(app_, *state_, hooks_, memory_); }
  // The "item" of every outbox event, as JSON (null or the item).
  std::vector<Json> outbox_events() {
    std::vector<Json> out;
    // Other events, such as "mail:folder-counts", are skipped, so an index into the result counts
    // outbox updates alone.
    for (auto& [name, payload] : app_.events())
      if (name == "mail:outbox-updated") out.push_back(Json::parse(payload)["item"]);
    return out;
  }

  static Script authed() {
    // AUTH PLAIN carries a NUL, the user, a NUL and the password. The explicit length, 1 + 18 + 1
    // + 2 = 22, is needed because the text begins with a NUL, at which a plain C string would end.
    return fsmtp::greeting_and_ehlo({"AUTH PLAIN"})
        .expect("AUTH PLAIN " + util::base64_encode(std::string("\0alice@example.test\0pw", 22)))
        .send("235 ok");
  }
  // Signed in, the envelope accepted and the whole message sent: what the
  // server answers to the end of the data is up to the caller.
  static Script data_sent(const std::vector<std::string>& rcpts = {"bob@example.test"}) {
    Script s = authed().expect("MAIL FROM:<alice@example.test>").send("250 ok");
    // The recipients must be listed in the order the client names them: To, then Cc, then Bcc.
    for (const auto& r : rcpts) s.expect("RCPT TO:<" + r + ">").send("250 ok");
    return s.expect("DATA").send("354 go").expect_data();
  }
  static Script accepted(const std::vector<std::string>& rcpts = {"bob@example.test"}) {
    return data_sent(rcpts).send("250 queued").then(fsmtp::quit());
  }

  // The order of these members matters: env_ uses the path of tmp_, and both are set up before the
  // server and the store. On the way out the store closes before the environment is restored and
  // the folder goes.
  pm_test::TempDir tmp_;
  pm_test::ScopedEnv env_{{{"SSL_CERT_FILE", pm_test::shared_test_ca().ca_cert}, {"SSL_CERT_DIR", tmp_.path() + "/none"}}};
  FakeSmtpServer server_{FakeSmtpServer::Mode::ImplicitTls};
  std::optional<MailState> state_;
  platform::RecordingAppHandle app_;
  OutboxWorkerHooks hooks_;
  OutboxWorkerMemory memory_;
  // The fake time in Unix seconds. It is atomic because a spawned worker reads it through
  // hooks_.now from its own thread.
  std::atomic<std::int64_t> now_{0};
  std::vector<std::string> appended_;
  bool fail_append_ = false;
};

TEST_F(OutboxWorker, TransientFailuresBackOffThenFailAtTheFifth) {
  for (int i = 0; i < 5; ++i)
    server_.add_session(authed().expect("MAIL FROM:<alice@example.test>").send("451 4.3.0 Try later").expect_close());
  const auto queued = enqueue();
  // The waits after failures one to four. The fifth failure has none, since it ends the item.
  const std::int64_t delays[] = {15, 60, 300, 900};
  for (int attempt = 0; attempt < 5; ++attempt) {
    pass();
    auto it = item(queued.id);
    EXPECT_EQ(it.attempts, attempt + 1);
    // The stored text has a French sentence for the user, then the kind of error with its code,
    // then the server's own words.
    EXPECT_EQ(it.last_error_fr,
              "Envoi differe (reseau ou serveur temporairement indisponible) : transient error (451): 4.3.0 Try later");
    if (attempt == 4) {
      EXPECT_EQ(it.status, "failed");
      break;
    }
    EXPECT_EQ(it.status, "pending");
    // The delay counts from the fake time of the failed pass: a first failure at T is due again at
    // T + 15.
    EXPECT_EQ(it.next_retry_at, now_ + delays[attempt]);
    // Not due one second early.
    now_ += delays[attempt] - 1;
    pass();
    // At T + 14 the extra pass must open no connection, so the count is still one per attempt. The
    // last second is added only afterwards, and the next round of the loop then finds the item
    // due.
    EXPECT_EQ(server_.connections(), static_cast<size_t>(attempt + 1));
    now_ += 1;
  }
  ASSERT_TRUE(server_.wait_done());
  EXPECT_EQ(server_.problems(), "");
  // The table has a fifth step of 1800 seconds that the loop above does not reach, because the
  // fifth failure is final. An argument of 0 gives the first step.
  EXPECT_EQ(outbox_retry_delay_secs(4), 1800);
  EXPECT_EQ(outbox_retry_delay_secs(0), 15);
  // Each SMTP failure ends with the updated item in the event.
  auto ev = outbox_events();
  // Five attempts with two events each, "sending" and then the outcome. The passes run one second
  // early add none.
  ASSERT_EQ(ev.size(), 10u);
  EXPECT_EQ(ev[0]["status"], "sending");
  EXPECT_EQ(ev[9]["status"], "failed");
}

TEST_F(OutboxWorker, PermanentFailuresFailAtOnce) {
  server_.add_session(authed()
                          .expect("MAIL FROM:<alice@example.test>")
                          .send("250 ok")
                          .expect("RCPT TO:<bob@example.test>")
                          .send("550 5.1.1 User unknown")
                          .expect_close());
  const auto rejected = enqueue();
  pass();
  auto it = item(rejected.id);
  EXPECT_EQ(it.status, "failed");
  // A 5xx answer ends the item at its first attempt, where the 451 of the previous test allowed
  // five.
  EXPECT_EQ(it.attempts, 1);
  EXPECT_EQ(it.last_error_fr,
            "Envoi refuse definitivement par le serveur SMTP (5xx) : permanent error (550): 5.1.1 User unknown");

  struct Case {
    const char* what;
    // Runs between queueing and the pass, so the item is valid when queued and broken when the
    // worker picks it up.
    std::function<void(const mail_v2::db::OutboxItemDto&)> spoil;
    std::string text;
  };
  // The removed account has to come last, since enqueue() needs "acc-1" in the cases before it.
  // Foreign keys are switched off there so that the delete neither fails because of the queued
  // rows nor takes them along.
  const std::vector<Case> cases = {
      {"missing blob",
       [&](const auto& i) { fs::remove(fs::path(tmp_.path()) / "data" / "blobs" / i.raw_rfc5322_relpath); },
       "Contenu local du message introuvable dans le cache."},
      {"removed account",
       [&](const auto&) { ASSERT_TRUE(pm_test::sql_exec(db(), "PRAGMA foreign_keys=OFF; DELETE FROM accounts")); },
       "Compte expediteur introuvable."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes the rows of earlier rounds out of the queue, so the pass handles just the item queued
    // next.
    ASSERT_TRUE(pm_test::sql_exec(db(), "UPDATE outbox SET status = 'cancelled'"));
    const auto queued = enqueue(std::nullopt, {{"", "other@example.test"}});
    c.spoil(queued);
    // app_ collects events over the whole test, so each round looks only at what was added after
    // this point.
    const auto before = outbox_events().size();
    pass();
    it = item(queued.id);
    EXPECT_EQ(it.status, "failed");
    EXPECT_EQ(it.last_error_fr, c.text);
    auto ev = outbox_events();
    // Two new events: "sending", then one with a null item. These local failures thus differ from
    // an SMTP failure, whose last event carries the updated item.
    ASSERT_EQ(ev.size(), before + 2);
    EXPECT_EQ(ev[before]["status"], "sending");
    EXPECT_TRUE(ev.back().is_null());
  }
  // The one connection is that of the 550 answer. Neither local failure got as far as the server.
  EXPECT_EQ(server_.connections(), 1u);
}

TEST_F(OutboxWorker, SuccessDeletesTheDraftRecordsContactsAndFilesACopy) {
  // The envelope names all three recipients, including the Bcc one.
  server_.add_session(accepted({"bob@example.test", "carol@example.test", "dave@example.test"}));
  server_.add_session(accepted());
  server_.add_session(accepted());
  auto draft = db().save_draft(std::nullopt, "acc-1", std::nullopt, "new", {}, {}, {}, "d", "", "", {}, std::nullopt);
  ASSERT_TRUE(draft.ok());
  const auto first = enqueue(draft->id, {{"Bob", "bob@example.test"}}, {{"", "carol@example.test"}},
                             {{"", "dave@example.test"}});
  pass();
  auto it = item(first.id);
  EXPECT_EQ(it.status, "sent");
  EXPECT_TRUE(it.appended_to_sent);
  ASSERT_EQ(appended_.size(), 1u);
  // The size at the end is left open because it depends on the headers built for the message.
  EXPECT_TRUE(appended_[0].starts_with("Envoyes|pw|")) << appended_[0];
  EXPECT_EQ(pm_test::sql_int(db(), "SELECT COUNT(*) FROM drafts"), 0);
  EXPECT_EQ(pm_test::sql_int(db(), "SELECT COUNT(*) FROM contacts WHERE email IN ('bob@example.test','carol@example.test')"), 2);
  // The Bcc recipient received the message but must not turn up among the contacts.
  EXPECT_EQ(pm_test::sql_int(db(), "SELECT COUNT(*) FROM contacts WHERE email = 'dave@example.test'"), 0);
  std::vector<std::string> names;
  for (auto& [n, p] : app_.events()) names.push_back(n);
  // The order counts: "sending", then the closing update with a null item, then the refresh of the
  // folder counts.
  EXPECT_EQ(names, (std::vector<std::string>{"mail:outbox-updated", "mail:outbox-updated", "mail:folder-counts"}));
  EXPECT_TRUE(outbox_events().back().is_null());

  // A failing Sent copy still marks the item sent, not filed.
  fail_append_ = true;
  const auto second = enqueue();
  pass();
  EXPECT_EQ(item(second.id).status, "sent");
  EXPECT_FALSE(item(second.id).appended_to_sent);

  // The server files sent mail itself: no IMAP at all.
  ASSERT_TRUE(pm_test::sql_exec(db(), "UPDATE accounts SET auto_save_sent_by_server = 1"));
  const auto third = enqueue();
  pass();
  // The flag is set although the worker filed nothing: it says that a copy needs no further
  // filing, not who made it.
  EXPECT_TRUE(item(third.id).appended_to_sent);
  // Still 2: the first copy and the failed second attempt were both recorded by the hook, and the
  // third message did not reach it.
  EXPECT_EQ(appended_.size(), 2u);
  ASSERT_TRUE(server_.wait_done());
  EXPECT_EQ(server_.problems(), "");
}

// Without a hook of its own the worker files the copy over IMAP, seen, in the
// account's Sent folder.
TEST_F(OutboxWorker, TheSentCopyGoesOverImapByDefault) {
  pm_test::FakeImapServer imap(pm_test::FakeImapServer::Mode::ImplicitTls);
  // The script insists on the folder name and on the \Seen flag, and takes the rest of the APPEND
  // line as it comes. The message follows as a literal after the "+" answer.
  imap.add_session(pm_test::imap::greeting()
                       .then(pm_test::imap::login_ok("\"alice@example.test\" \"pw\""))
                       .expect("{tag} APPEND \"Envoyes\" (\\Seen) {any}")
                       .send("+ go")
                       .expect_literal()
                       .send("{tag} OK [APPENDUID 1 1] done")
                       .then(pm_test::imap::logout()));
  ASSERT_TRUE(imap.start().ok());
  // The seeded account is pointed at this IMAP server only after start(), when its port is known.
  ASSERT_TRUE(pm_test::sql_exec(db(), "UPDATE accounts SET imap_host = 'localhost', imap_port = " +
                                          std::to_string(imap.port()) + ", imap_security = 'implicit_tls', "
                                          "username = 'alice@example.test'"));
  server_.add_session(accepted());
  // An empty hook makes the worker use its own IMAP code instead of the recorder set in SetUp.
  hooks_.append_sent = nullptr;
  const auto queued = enqueue();
  pass();
  EXPECT_EQ(item(queued.id).status, "sent");
  EXPECT_TRUE(item(queued.id).appended_to_sent);
  ASSERT_TRUE(imap.wait_done());
  EXPECT_EQ(imap.problems(), "");
  // Session 0 is the single IMAP connection; the subject shows that the literal was the queued
  // message itself.
  EXPECT_NE(imap.received_text(0).find("Subject: Objet"), std::string::npos);
}

TEST_F(OutboxWorker, DueItemsGoInOrderAndCredentialFailuresRetry) {
  // The late item is queued first on purpose, so the order of insertion and the order of due times
  // disagree.
  const auto late = enqueue(std::nullopt, {{"", "late@example.test"}});
  const auto early = enqueue(std::nullopt, {{"", "early@example.test"}});
  ASSERT_TRUE(pm_test::sql_exec(db(), "UPDATE outbox SET next_retry_at = next_retry_at - 10 WHERE id = '" + early.id + "'"));
  // The sessions are scripted in the expected order. Were the late item sent first, its RCPT line
  // would not match the first script and problems() would report it.
  server_.add_session(accepted({"early@example.test"}));
  server_.add_session(accepted({"late@example.test"}));
  pass();
  EXPECT_EQ(item(early.id).status, "sent");
  EXPECT_EQ(item(late.id).status, "sent");
  ASSERT_TRUE(server_.wait_done());
  EXPECT_EQ(server_.problems(), "");

  ASSERT_TRUE(state_->vault().remove("acc-1").ok());
  const auto orphan = enqueue();
  pass();
  auto it = item(orphan.id);
  // A missing credential does not end the item: it stays pending with the first delay of 15
  // seconds, so signing in again lets it go out.
  EXPECT_EQ(it.status, "pending");
  EXPECT_EQ(it.next_retry_at, now_ + 15);
  EXPECT_EQ(it.last_error_fr, "Aucun identifiant trouve dans le coffre pour ce compte. Reconnectez-le.");
}

TEST_F(OutboxWorker, DemoModeFilesLocallyWithoutNetwork) {
  // The demo store is a database of its own. Once it is set in demo_db, the pass works on it and
  // leaves the main store's account and the scripted server alone.
  auto demo = mail_v2::db::MailDb::open(fs::path(tmp_.path()) / "data" / "mail-demo.sqlite3");
  ASSERT_TRUE(demo.ok());
  pm_test::seed_account(**demo, "acc-1", "alice@example.test");
  pm_test::seed_folder(**demo, "d-sent", "acc-1", "Sent", "sent");
  *state_->inner().demo_db.lock() = *demo;
  // Both queued in the demo store, sent within the same second.
  for (int i = 0; i < 2; ++i) {
    // The path "ab/none" names a blob this test never stores, so the demo path has to manage
    // without the raw message.
    auto item = (*demo)->enqueue_outbox("acc-1", std::nullopt, "<m" + std::to_string(i) + "@x>",
                                        {{"Bob", "bob@example.test"}}, {{"", "carol@example.test"}}, {}, "Demo",
                                        "", "Texte", std::nullopt, {}, {}, "ab/none", 0);
    ASSERT_TRUE(item.ok());
  }
  pass();
  EXPECT_EQ(pm_test::sql_int(**demo, "SELECT COUNT(*) FROM outbox WHERE status = 'sent' AND appended_to_sent = 1"), 2);
  EXPECT_EQ(pm_test::sql_int(**demo, "SELECT COUNT(*) FROM messages WHERE folder_id = 'd-sent' AND is_unread = 0"), 2);
  // Both items are sent at the same fake second, so a UID taken from the time alone would give the
  // two copies the same number.
  EXPECT_EQ(pm_test::sql_int(**demo, "SELECT COUNT(DISTINCT imap_uid) FROM messages WHERE folder_id = 'd-sent'"), 2);
  EXPECT_EQ(pm_test::sql_int(**demo, "SELECT COUNT(*) FROM contacts WHERE email = 'bob@example.test'"), 1);
  // Demo mode records the To address but not the Cc one, unlike the real send tested above, which
  // records both.
  EXPECT_EQ(pm_test::sql_int(**demo, "SELECT COUNT(*) FROM contacts WHERE email = 'carol@example.test'"), 0);
  EXPECT_EQ(server_.connections(), 0u);
  EXPECT_TRUE(appended_.empty());
}

TEST_F(OutboxWorker, InterruptedSendsFailAtStartAndAreNotResent) {
  const auto stuck = enqueue();
  // Puts the row by hand into the state a process leaves when it ends in the middle of a send.
  ASSERT_TRUE(pm_test::sql_exec(db(), "UPDATE outbox SET status = 'sending'"));
  auto stop = std::make_shared<util::StopSignal>();
  auto app = std::make_shared<platform::RecordingAppHandle>();
  spawn_outbox_worker(app, *state_, hooks_, stop);
  // Waits at most 100 times 20 ms, 2 seconds, for the worker thread to deal with the row at its
  // start.
  for (int i = 0; i < 100 && item(stuck.id).status == "sending"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto it = item(stuck.id);
  EXPECT_EQ(it.status, "failed");
  EXPECT_EQ(it.last_error_fr, "Envoi interrompu : verifiez le dossier Envoyes avant de renvoyer.");
  // The stop signal is set before the wake-up: a worker woken first could see no signal and go
  // back to waiting. The short sleep then leaves time for an unwanted send to show as a
  // connection.
  stop->send();
  state_->inner().outbox_notify->notify();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server_.connections(), 0u);
}

}  // namespace

namespace {

// A store report that fails is tried once more; failing twice, the item stays
// "sending" for the next start to fail it.
TEST_F(OutboxWorker, AFailedStoreReportIsTriedOnceMore) {
  // The counter n says how many reports are still to fail. RAISE(FAIL) keeps the changes already
  // made by the statement, so the decrement survives the error; with ABORT it would be undone and
  // the reports would go on failing. "sending" is not in the list, so the worker can still claim
  // the item.
  ASSERT_TRUE(pm_test::sql_exec(db(),
                                "CREATE TABLE fail_reports(n INTEGER);"
                                "CREATE TRIGGER fail_report BEFORE UPDATE OF status ON outbox "
                                "WHEN NEW.status IN ('sent', 'pending', 'failed') AND (SELECT n FROM fail_reports) > 0 "
                                "BEGIN UPDATE fail_reports SET n = n - 1; SELECT RAISE(FAIL, 'base occupee'); END;"));
  struct Case {
    int failures;
    std::string status;
  };
  // With n = 1 the first report fails and the repeat succeeds, giving "sent". With n = 2 the
  // repeat fails as well and the row keeps "sending", although the server took the message.
  for (const Case& c : {Case{1, "sent"}, Case{2, "sending"}}) {
    server_.add_session(accepted());
    ASSERT_TRUE(pm_test::sql_exec(db(), "DELETE FROM fail_reports; INSERT INTO fail_reports VALUES (" +
                                            std::to_string(c.failures) + ")"));
    const auto queued = enqueue();
    pass();
    EXPECT_EQ(item(queued.id).status, c.status) << c.failures;
    // Zero shows that the repeat was really made: after a single report, n = 2 would have left 1.
    EXPECT_EQ(pm_test::sql_int(db(), "SELECT n FROM fail_reports"), 0);
  }
  // The same rule for reporting a failure. The account id is changed to one that does not exist,
  // so the item fails before any connection and needs no scripted session.
  for (const Case& c : {Case{1, "failed"}, Case{2, "sending"}}) {
    // Clears the row the previous round left stuck. The trigger does not react to "cancelled", so
    // this update passes whatever the counter holds.
    ASSERT_TRUE(pm_test::sql_exec(db(), "UPDATE outbox SET status = 'cancelled' WHERE status = 'sending'"));
    ASSERT_TRUE(pm_test::sql_exec(db(), "DELETE FROM fail_reports; INSERT INTO fail_reports VALUES (" +
                                            std::to_string(c.failures) + ")"));
    const auto queued = enqueue();
    ASSERT_TRUE(pm_test::sql_exec(db(), "PRAGMA foreign_keys=OFF; UPDATE outbox SET account_id = 'gone' WHERE id = '" +
                                            queued.id + "'"));
    pass();
    EXPECT_EQ(item(queued.id).status, c.status) << c.failures;
  }
  ASSERT_TRUE(server_.wait_done());
}

}  // namespace

namespace {

TEST_F(OutboxWorker, ExceptionsInAnItemAreItsFailureAndNeverResendIt) {
  // What is thrown, and where: before the server took the message (credentials)
  // the item waits for its retry with the text; after it (filing the copy) the
  // item counts as sent and is not submitted again.
  const struct {
    std::string name;
    bool in_auth;  // else while filing the sent copy
    std::function<void()> thrower;
    std::string status;
    std::optional<std::string> error;
  } cases[] = {
      {"allocation failure before sending", true, [] { throw std::bad_alloc(); }, "pending",
       "Erreur interne pendant l'envoi : m\u00e9moire insuffisante"},
      {"runtime error before sending", true, [] { throw std::runtime_error("session cass\u00e9e"); }, "pending",
       "Erreur interne pendant l'envoi : session cass\u00e9e"},
      {"not a std::exception before sending", true, [] { throw 42; }, "pending",
       "Erreur interne pendant l'envoi : exception inconnue"},
      {"allocation failure after sending", false, [] { throw std::bad_alloc(); }, "sent", std::nullopt},
  };
  for (const auto& c : cases) {
    // Only a failure after sending reaches the server. The cases that throw while resolving
    // credentials get no session, and the connection count below proves they needed none.
    if (!c.in_auth) server_.add_session(accepted());
    const auto queued = enqueue();
    // A copy, so that the throwing hook stays in this round and the later pass can run with the
    // normal hooks_.
    auto hooks = hooks_;
    if (c.in_auth) {
      hooks.resolve_auth = [&](const mail_v2::db::AccountDto&) -> util::Result<AccountAuth, std::string> {
        c.thrower();
        // Not reached, as each thrower throws; it is there to give the lambda its result.
        return util::err(std::string("unreachable"));
      };
    } else {
      hooks.append_sent = [&](const mail_v2::db::AccountDto&, const mail_v2::net::ImapAuth&, const std::string&,
                              std::string_view) -> util::Result<void, std::string> {
        c.thrower();
        return util::ok_void;
      };
    }
    const std::size_t connections = server_.connections();
    // The exception has to stay inside the pass. If it escaped, it would end the worker's loop and
    // with it the sending of the other items.
    ASSERT_NO_THROW(run_outbox_pass(app_, *state_, hooks, memory_)) << c.name;
    auto it = item(queued.id);
    EXPECT_EQ(it.status, c.status) << c.name;
    EXPECT_EQ(it.last_error_fr, c.error) << c.name;
    if (c.status == "pending") {
      EXPECT_EQ(it.attempts, 1) << c.name;
      EXPECT_EQ(it.next_retry_at, now_ + 15) << c.name;
      EXPECT_EQ(server_.connections(), connections) << c.name;
      // Out of the way of the next rows.
      ASSERT_TRUE(pm_test::sql_exec(db(), "UPDATE outbox SET status = 'cancelled' WHERE id = '" + queued.id + "'"));
    } else {
      ASSERT_TRUE(server_.wait_done()) << c.name;
      // The thrown error cost the filed copy but not the delivery: the item is "sent" and the flag
      // stays off.
      EXPECT_FALSE(it.appended_to_sent) << c.name;
      // An hour is longer than the longest retry delay of 1800 seconds, so an item wrongly left
      // for a retry would be sent again here.
      now_ += 3600;
      run_outbox_pass(app_, *state_, hooks_, memory_);
      EXPECT_EQ(server_.connections(), connections + 1) << c.name << ": sent twice";
    }
  }
  EXPECT_EQ(server_.problems(), "");
}

// Once the whole message is out, an answer that comes late is awaited; silence
// or a lost connection leaves the outcome unknown: the item fails with a text
// asking the user to check, and is never submitted again on its own.
TEST_F(OutboxWorker, TheEndOfTheDataIsOneDeliveryOrACheckBeforeResending) {
  struct Case {
    const char* what;
    Script after_data;
    std::string status;
    std::optional<std::string> error;
  };
  // The late answer takes 1200 ms, between the 400 ms allowed for a command and the minute allowed
  // for the end of the data. It arrives only if the longer limit is the one applied to that wait.
  const std::vector<Case> cases = {
      {"late answer", Script().pause(std::chrono::milliseconds(1200)).send("250 queued").then(fsmtp::quit()), "sent",
       std::nullopt},
      {"reset while waiting", Script().drop(), "failed", std::string(mail_v2::smtp_client::kSmtpOutcomeUnknownText)},
      {"no answer at all", Script().stall(), "failed", std::string(mail_v2::smtp_client::kSmtpOutcomeUnknownText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own server, because a dropped or stalled session ends it, and because the
    // count of connections then belongs to this case alone.
    FakeSmtpServer server(FakeSmtpServer::Mode::ImplicitTls);
    server.add_session(data_sent().then(c.after_data));
    ASSERT_TRUE(server.start().ok());
    ASSERT_TRUE(pm_test::sql_exec(db(), "UPDATE outbox SET status = 'cancelled'"));
    ASSERT_TRUE(pm_test::sql_exec(db(), "UPDATE accounts SET smtp_port = " + std::to_string(server.port())));
    // Commands get less than the late answer takes; the end of the data gets
    // far more, except where nothing will come.
    auto& limits = state_->inner().net_limits;
    limits.smtp_command = std::chrono::milliseconds(400);
    // The silent case gets a short limit so that the test does not wait a minute. The reset case
    // keeps the long one, so its failure comes from the lost connection and not from the clock.
    limits.smtp_data_end = std::string(c.what) == "no answer at all" ? std::chrono::milliseconds(400)
                                                                      : std::chrono::milliseconds(60'000);
    auto draft = db().save_draft(std::nullopt, "acc-1", std::nullopt, "new", {}, {}, {}, "d", "", "", {},
                                 std::nullopt);
    ASSERT_TRUE(draft.ok());
    const auto queued = enqueue(draft->id);
    pass();
    // Later passes, long after any retry delay, send nothing more.
    for (int i = 0; i < 3; ++i) {
      // More than the longest retry delay, three times over, so a retry left behind would come
      // due.
      now_ += 4000;
      pass();
    }
    server.stop();
    // One connection over four passes: an unknown outcome is not settled by sending the message a
    // second time.
    EXPECT_EQ(server.connections(), 1u);
    const auto it = item(queued.id);
    EXPECT_EQ(it.status, c.status);
    EXPECT_EQ(it.last_error_fr, c.error);
    // The draft stays until the message is known to be sent.
    EXPECT_EQ(pm_test::sql_int(db(), "SELECT COUNT(*) FROM drafts WHERE id = '" + draft->id + "'"),
              c.status == "sent" ? 0 : 1);
  }
}

// A draft saved again while its message waited in the outbox holds edits that
// did not go out: sending the queued version leaves it; an untouched draft goes.
TEST_F(OutboxWorker, SendingKeepsADraftEditedAfterQueueing) {
  struct Case {
    const char* what;
    bool edit_after_queueing;
  };
  for (const Case& c : {Case{"edited after queueing", true}, Case{"untouched", false}}) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(pm_test::sql_exec(db(), "UPDATE outbox SET status = 'cancelled'"));
    // The first session fails with a passing error. That keeps the item pending and opens the gap
    // in which the draft can be edited before the second session accepts it.
    server_.add_session(authed().expect("MAIL FROM:<alice@example.test>").send("451 4.3.0 Try later").expect_close());
    server_.add_session(accepted());
    auto draft = db().save_draft(std::nullopt, "acc-1", std::nullopt, "new", {{"Bob", "bob@example.test"}}, {}, {},
                                 "version 1", "", "version 1", {}, std::nullopt);
    ASSERT_TRUE(draft.ok());
    const auto queued = enqueue(draft->id);
    pass();
    ASSERT_EQ(item(queued.id).status, "pending");
    if (c.edit_after_queueing) {
      // Passing the existing id saves over the same draft instead of creating another, so the
      // queued item still refers to it.
      ASSERT_TRUE(db().save_draft(draft->id, "acc-1", std::nullopt, "new", {{"Bob", "bob@example.test"}}, {}, {},
                                  "version 2, prix corrige", "", "version 2", {}, std::nullopt)
                      .ok());
    }
    // Exactly the first retry delay, which makes the item due again.
    now_ += 15;
    pass();
    ASSERT_EQ(item(queued.id).status, "sent");
    if (c.edit_after_queueing) {
      EXPECT_EQ(pm_test::sql_text(db(), "SELECT subject FROM drafts WHERE id = '" + draft->id + "'"),
                "version 2, prix corrige");
    } else {
      EXPECT_EQ(pm_test::sql_int(db(), "SELECT COUNT(*) FROM drafts WHERE id = '" + draft->id + "'"), 0);
    }
  }
  ASSERT_TRUE(server_.wait_done());
  EXPECT_EQ(server_.problems(), "");
}

// The process killed at a step of a send: what a kill leaves on disk is copied
// at that step and a new run starts from it. A message the server accepted is
// completed (Sent copy, "sent") and never offered again; one killed before the
// server answered fails with the text asking the user to check.
TEST_F(OutboxWorker, AKillAfterTheServerAcceptedCompletesTheItemAtTheNextStart) {
  const fs::path data = fs::path(tmp_.path()) / "data";
  // Long enough that the unanswered send ends when the server is stopped and not through the time
  // limit.
  state_->inner().net_limits.smtp_data_end = std::chrono::milliseconds(60'000);
  struct Case {
    const char* what;
    bool kill_at_sent_copy;  // else during the wait for the end of the data
    std::string status;
    bool appended;
  };
  const std::vector<Case> cases = {
      {"killed while filing the Sent copy", true, "sent", true},
      {"killed before the server answered", false, "failed", false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path copy = fs::path(tmp_.path()) / ("killed-" + std::to_string(round++));
    // Copies the data folder as a kill -9 at this moment leaves it (committed
    // transactions are in the log file; the shared-memory index is rebuilt).
    auto kill_here = [&] {
      fs::create_directories(copy);
      for (const auto& e : fs::recursive_directory_iterator(data)) {
        const fs::path rel = fs::relative(e.path(), data);
        if (e.path().string().ends_with("-shm")) continue;
        if (e.is_directory()) fs::create_directories(copy / rel);
        else fs::copy_file(e.path(), copy / rel, fs::copy_options::overwrite_existing);
      }
    };
    // Cancels the item of the previous round; otherwise the pass and the copied store would hold
    // two.
    ASSERT_TRUE(pm_test::sql_exec(db(), "UPDATE outbox SET status = 'cancelled'"));
    FakeSmtpServer server(FakeSmtpServer::Mode::ImplicitTls);
    Script s = data_sent();
    if (c.kill_at_sent_copy) s.send("250 queued").then(fsmtp::quit());
    else s.stall();
    server.add_session(s);
    ASSERT_TRUE(server.start().ok());
    ASSERT_TRUE(pm_test::sql_exec(db(), "UPDATE accounts SET smtp_port = " + std::to_string(server.port())));
    const auto queued = enqueue();
    // A second thread is needed for the unanswered case, because pass() blocks until the
    // connection ends.
    std::thread killer;
    if (c.kill_at_sent_copy) {
      hooks_.append_sent = [&](const mail_v2::db::AccountDto&, const mail_v2::net::ImapAuth&, const std::string&,
                               std::string_view) {
        // This hook runs after the server has accepted the message. The copy is taken at that
        // moment, so whatever the first run writes afterwards is not part of what the next run
        // finds.
        kill_here();
        return util::Result<void, std::string>(util::err(std::string("tue")));
      };
    } else {
      // The server holds the whole message and has not answered yet; the
      // connection ends once the copy is made.
      killer = std::thread([&] {
        // Waits up to 500 times 5 ms for the data to be the last thing received, which means the
        // whole message is at the server.
        for (int i = 0; i < 500; ++i) {
          auto ss = server.sessions();
          if (!ss.empty() && !ss[0].received.empty() &&
              ss[0].received.back().kind == pm_test::Received::Kind::Data)
            break;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        kill_here();
        // Stopping comes after the copy: it makes the waiting pass() return, and the failure it
        // then records must not be in the copied folder.
        server.stop();
      });
    }
    pass();
    if (killer.joinable()) killer.join();
    server.stop();
    ASSERT_EQ(server.connections(), 1u);
    // Replaces the hook that refers to this round's kill_here. From here on appended_ counts what
    // the next run files, which is why it is cleared below.
    hooks_.append_sent = [this](const mail_v2::db::AccountDto&, const mail_v2::net::ImapAuth&, const std::string& f,
                                std::string_view) -> util::Result<void, std::string> {
      appended_.push_back(f);
      return util::ok_void;
    };
    appended_.clear();

    // The next run, on what the kill left.
    auto next = MailState::open_in_dir(copy);
    ASSERT_TRUE(next.ok()) << next.error();
    // The limits live in memory and not in the store, so the reopened state needs them set again.
    next->inner().net_limits = state_->inner().net_limits;
    auto stop = std::make_shared<util::StopSignal>();
    auto app = std::make_shared<platform::RecordingAppHandle>();
    spawn_outbox_worker(app, *next, hooks_, stop);
    auto status = [&] {
      return pm_test::sql_text(*next->main_db(), "SELECT status FROM outbox WHERE id = '" + queued.id + "'");
    };
    // Both cases start from a row marked "sending" in the copy. The loop waits up to 5 seconds for
    // the starting worker to complete it or to fail it.
    for (int i = 0; i < 500 && status() == "sending"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop->send();
    next->inner().outbox_notify->notify();
    EXPECT_EQ(status(), c.status);
    // The accepted message is filed once by the next run; the unanswered one must not appear in
    // the Sent folder.
    EXPECT_EQ(appended_.size(), c.appended ? 1u : 0u);
    if (!c.appended) {
      EXPECT_EQ(pm_test::sql_text(*next->main_db(), "SELECT last_error_fr FROM outbox WHERE id = '" + queued.id + "'"),
                "Envoi interrompu : verifiez le dossier Envoyes avant de renvoyer.");
    }
  }
}

}  // namespace

namespace {

// A power cut at a step of a send, simulated by a VFS that puts the store back
// to what its last sync left; the next run starts from that store, with a
// second server listening in the first one's place. Across both runs the
// message reaches a server exactly once: queued before the cut, the next run
// sends it; cut while the server held the whole message unanswered, it waits
// for the user's check; accepted or marked sent before the cut, it is
// completed, never submitted again. The draft it was queued from lives until
// the message is known to be sent.
TEST_F(OutboxWorker, APowerCutAtAnyStepOfASendDeliversExactlyOnce) {
  // The points of the cut in the order a send passes them. The first comes before any pass, the
  // next two strike while the pass runs, and the last comes after it has returned.
  enum class Cut { AfterQueueing, ServerHoldsTheMessage, AtTheSentCopy, AfterSent };
  struct Case {
    const char* what;
    Cut cut;
    std::string status;
    // Counts the copies filed by the second run alone. It is 0 after the item was marked sent,
    // because the first run had already filed the copy.
    size_t appended_by_next_run;
    int drafts_left;
  };
  const std::vector<Case> cases = {
      {"after queueing", Cut::AfterQueueing, "sent", 1, 0},
      {"the server holds the message, no answer yet", Cut::ServerHoldsTheMessage, "failed", 0, 1},
      {"while filing the Sent copy", Cut::AtTheSentCopy, "sent", 1, 0},
      {"after the item was marked sent", Cut::AfterSent, "sent", 0, 0},
  };
  const auto record_append = [this](const mail_v2::db::AccountDto&, const mail_v2::net::ImapAuth&,
                                    const std::string& f, std::string_view) -> util::Result<void, std::string> {
    appended_.push_back(f);
    return util::ok_void;
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path data = fs::path(tmp_.path()) / ("cut-" + std::to_string(round++));
    FakeSmtpServer first(FakeSmtpServer::Mode::ImplicitTls);
    // Only the unanswered case stalls. After queueing, the first server is not contacted at all
    // and its session stays unused.
    if (c.cut == Cut::ServerHoldsTheMessage) first.add_session(data_sent().stall());
    else first.add_session(accepted());
    ASSERT_TRUE(first.start().ok());
    std::string queued_id, draft_id;
    {
      // Created before the store is opened, so that the database files go through it, and declared
      // before st, so that it outlives their connections.
      pm_test::PowerCutVfs power;
      std::optional<MailState> st;
      {
        // The inner block ends the life of the opened result, so that st.reset() further down
        // gives up the last handle of this scope and the connections really close.
        auto opened = MailState::open_in_dir(data);
        ASSERT_TRUE(opened.ok()) << opened.error();
        st.emplace(std::move(*opened));
      }
      st->inner().net_limits = state_->inner().net_limits;
      st->inner().net_limits.smtp_data_end = std::chrono::milliseconds(60'000);
      auto& store = *st->main_db();
      pm_test::seed_account(store, "acc-1", "alice@example.test");
      ASSERT_TRUE(pm_test::sql_exec(store, "UPDATE accounts SET smtp_host = 'localhost', smtp_port = " +
                                               std::to_string(first.port()) + " WHERE id = 'acc-1'"));
      pm_test::seed_folder(store, "f-sent", "acc-1", "Envoyes", "sent");
      ASSERT_TRUE(st->vault()
                      .store("acc-1", mail_v2::credentials::PasswordCredential{
                                          mail_v2::credentials::SecretString("pw")})
                      .ok());
      // What the set-up wrote is on disk; only the send's own writes are at stake.
      ASSERT_TRUE(pm_test::sql_exec(store, "PRAGMA wal_checkpoint(TRUNCATE)"));
      auto draft = store.save_draft(std::nullopt, "acc-1", std::nullopt, "new", {{"Bob", "bob@example.test"}}, {}, {},
                                    "Objet", "", "Corps", {}, std::nullopt);
      ASSERT_TRUE(draft.ok()) << draft.error();
      draft_id = draft->id;
      auto built = mail_v2::smtp_client::build_mime_message({"Alice", "alice@example.test"},
                                                            {{"Bob", "bob@example.test"}}, {}, {}, "Objet", "Corps",
                                                            "", std::nullopt, {}, {});
      ASSERT_TRUE(built.ok());
      auto blob = st->blobs().put(std::string_view(built->raw));
      ASSERT_TRUE(blob.ok());
      auto item = store.enqueue_outbox("acc-1", draft_id, built->message_id, {{"Bob", "bob@example.test"}}, {}, {},
                                       "Objet", "", "Corps", std::nullopt, {}, {}, blob->relpath, 0);
      ASSERT_TRUE(item.ok()) << item.error();
      queued_id = item->id;

      OutboxWorkerHooks hooks = hooks_;
      hooks.append_sent = record_append;
      std::thread cutter;
      switch (c.cut) {
        case Cut::AfterQueueing:
          // The item must already be on disk when enqueue_outbox returns: the next run can send it
          // only if the cut did not take the row away.
          power.cut();
          break;
        case Cut::ServerHoldsTheMessage:
          // Once the whole message is at the server; then the connection ends.
          cutter = std::thread([&] {
            // Waits up to 2000 times 5 ms for the complete message to arrive; the pass is blocked
            // on the answer meanwhile.
            for (int i = 0; i < 2000; ++i) {
              auto ss = first.sessions();
              if (!ss.empty() && !ss[0].received.empty() &&
                  ss[0].received.back().kind == pm_test::Received::Kind::Data)
                break;
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // The cut comes before the stop. The lost connection makes the first run record a
            // failure, and that write has to be lost for the next run to find the item still
            // "sending".
            power.cut();
            first.stop();
          });
          break;
        case Cut::AtTheSentCopy:
          hooks.append_sent = [&](const mail_v2::db::AccountDto&, const mail_v2::net::ImapAuth&, const std::string&,
                                  std::string_view) -> util::Result<void, std::string> {
            // The server has accepted and the worker is filing the copy. The acceptance must have
            // been synced before this hook was called, or the next run would treat the send as
            // interrupted.
            power.cut();
            return util::err(std::string("courant coupe"));
          };
          break;
        case Cut::AfterSent:
          break;
      }
      if (c.cut != Cut::AfterQueueing) {
        // The event recorder and the memory belong to this run only; the second run gets new ones,
        // as a restarted process would.
        platform::RecordingAppHandle app;
        OutboxWorkerMemory memory;
        run_outbox_pass(app, *st, hooks, memory);
      }
      // The thread uses power and first by reference, so it has to end before the VFS goes out of
      // scope.
      if (cutter.joinable()) cutter.join();
      if (c.cut == Cut::AfterSent) power.cut();
      st.reset();  // the connections close after the cut, before the VFS goes
    }
    first.stop();
    const size_t first_connections = first.connections();

    // The next run, on what the cut left, with a server that would take a
    // second copy.
    FakeSmtpServer second(FakeSmtpServer::Mode::ImplicitTls);
    second.add_session(accepted());
    ASSERT_TRUE(second.start().ok());
    auto next = MailState::open_in_dir(data);
    ASSERT_TRUE(next.ok()) << next.error();
    next->inner().net_limits = state_->inner().net_limits;
    auto& store = *next->main_db();
    // The account on disk still names the first server's port. A new submission has to reach the
    // second server to be counted.
    ASSERT_TRUE(pm_test::sql_exec(store, "UPDATE accounts SET smtp_port = " + std::to_string(second.port())));
    appended_.clear();
    OutboxWorkerHooks hooks = hooks_;
    hooks.append_sent = record_append;
    platform::RecordingAppHandle app;
    OutboxWorkerMemory memory;
    // What the worker does when it starts, then passes long after any retry delay.
    ASSERT_TRUE(store.fail_interrupted_outbox_sends().ok());
    complete_accepted_outbox_sends(app, *next, hooks);
    for (int i = 0; i < 3; ++i) {
      run_outbox_pass(app, *next, hooks, memory);
      // Past the longest retry delay each time, so the second and third pass would expose an item
      // that is still waiting to be sent.
      now_ += 4000;
    }
    second.stop();

    // After queueing the sum is 0 + 1, since only the second run connects. In the three other
    // cases it is 1 + 0, and a resend would make it 2.
    EXPECT_EQ(first_connections + second.connections(), 1u);
    EXPECT_EQ(pm_test::sql_text(store, "SELECT status FROM outbox WHERE id = '" + queued_id + "'"), c.status);
    if (c.status == "failed") {
      // The text for an interrupted send, not the one for an unknown outcome: it shows that the
      // next run decided on the item, and that the first run's own verdict was lost in the cut.
      EXPECT_EQ(pm_test::sql_text(store, "SELECT last_error_fr FROM outbox WHERE id = '" + queued_id + "'"),
                "Envoi interrompu : verifiez le dossier Envoyes avant de renvoyer.");
    }
    EXPECT_EQ(appended_.size(), c.appended_by_next_run);
    // The draft remains only in the failed case, where the user may still need it to send again
    // after checking.
    EXPECT_EQ(pm_test::sql_int(store, "SELECT COUNT(*) FROM drafts WHERE id = '" + draft_id + "'"), c.drafts_left);
  }
}

}  // namespace
