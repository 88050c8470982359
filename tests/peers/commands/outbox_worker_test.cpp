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
#include "support/fake_server.hpp"
#include "support/mail_store.hpp"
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

class OutboxWorker : public testing::Test {
 protected:
  void SetUp() override {
    auto st = MailState::open_in_dir(fs::path(tmp_.path()) / "data");
    ASSERT_TRUE(st.ok()) << st.error();
    state_.emplace(*st);
    state_->inner().net_limits = mail_v2::net::NetLimits::all(std::chrono::milliseconds(3000));
    ASSERT_TRUE(server_.start().ok());
    pm_test::seed_account(db(), "acc-1", "alice@example.test");
    ASSERT_TRUE(pm_test::sql_exec(db(), "UPDATE accounts SET smtp_host = 'localhost', smtp_port = " +
                                            std::to_string(server_.port()) + " WHERE id = 'acc-1'"));
    pm_test::seed_folder(db(), "f-sent", "acc-1", "Envoyes", "sent");
    ASSERT_TRUE(state_->vault()
                    .store("acc-1", mail_v2::credentials::PasswordCredential{mail_v2::credentials::SecretString("pw")})
                    .ok());
    now_ = util::now_unix() + 5;
    hooks_.now = [this] { return now_.load(); };
    hooks_.append_sent = [this](const mail_v2::db::AccountDto& a, const mail_v2::net::ImapAuth& auth,
                                const std::string& folder, std::string_view raw) -> util::Result<void, std::string> {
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
    auto blob = state_->blobs().put(std::string_view(built->raw));
    EXPECT_TRUE(blob.ok());
    auto item = db().enqueue_outbox("acc-1", draft_id, built->message_id, to, cc, bcc, "Objet", "", "Corps",
                                    std::nullopt, {}, {}, blob->relpath, 0);
    EXPECT_TRUE(item.ok()) << item.error();
    return *item;
  }
  mail_v2::db::OutboxItemDto item(const std::string& id) {
    auto r = db().get_outbox_item(id);
    EXPECT_TRUE(r.ok() && *r);
    return **r;
  }
  void pass() { run_outbox_pass(app_, *state_, hooks_, memory_); }
  // The "item" of every outbox event, as JSON (null or the item).
  std::vector<Json> outbox_events() {
    std::vector<Json> out;
    for (auto& [name, payload] : app_.events())
      if (name == "mail:outbox-updated") out.push_back(Json::parse(payload)["item"]);
    return out;
  }

  static Script authed() {
    return fsmtp::greeting_and_ehlo({"AUTH PLAIN"})
        .expect("AUTH PLAIN " + util::base64_encode(std::string("\0alice@example.test\0pw", 22)))
        .send("235 ok");
  }
  static Script accepted(const std::vector<std::string>& rcpts = {"bob@example.test"}) {
    Script s = authed().expect("MAIL FROM:<alice@example.test>").send("250 ok");
    for (const auto& r : rcpts) s.expect("RCPT TO:<" + r + ">").send("250 ok");
    return s.expect("DATA").send("354 go").expect_data().send("250 queued").then(fsmtp::quit());
  }

  pm_test::TempDir tmp_;
  pm_test::ScopedEnv env_{{{"SSL_CERT_FILE", pm_test::shared_test_ca().ca_cert}, {"SSL_CERT_DIR", tmp_.path() + "/none"}}};
  FakeSmtpServer server_{FakeSmtpServer::Mode::ImplicitTls};
  std::optional<MailState> state_;
  platform::RecordingAppHandle app_;
  OutboxWorkerHooks hooks_;
  OutboxWorkerMemory memory_;
  std::atomic<std::int64_t> now_{0};
  std::vector<std::string> appended_;
  bool fail_append_ = false;
};

TEST_F(OutboxWorker, TransientFailuresBackOffThenFailAtTheFifth) {
  for (int i = 0; i < 5; ++i)
    server_.add_session(authed().expect("MAIL FROM:<alice@example.test>").send("451 4.3.0 Try later").expect_close());
  const auto queued = enqueue();
  const std::int64_t delays[] = {15, 60, 300, 900};
  for (int attempt = 0; attempt < 5; ++attempt) {
    pass();
    auto it = item(queued.id);
    EXPECT_EQ(it.attempts, attempt + 1);
    EXPECT_EQ(it.last_error_fr,
              "Envoi differe (reseau ou serveur temporairement indisponible) : transient error (451): 4.3.0 Try later");
    if (attempt == 4) {
      EXPECT_EQ(it.status, "failed");
      break;
    }
    EXPECT_EQ(it.status, "pending");
    EXPECT_EQ(it.next_retry_at, now_ + delays[attempt]);
    // Not due one second early.
    now_ += delays[attempt] - 1;
    pass();
    EXPECT_EQ(server_.connections(), static_cast<size_t>(attempt + 1));
    now_ += 1;
  }
  ASSERT_TRUE(server_.wait_done());
  EXPECT_EQ(server_.problems(), "");
  EXPECT_EQ(outbox_retry_delay_secs(4), 1800);
  EXPECT_EQ(outbox_retry_delay_secs(0), 15);
  // Each SMTP failure ends with the updated item in the event.
  auto ev = outbox_events();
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
  EXPECT_EQ(it.attempts, 1);
  EXPECT_EQ(it.last_error_fr,
            "Envoi refuse definitivement par le serveur SMTP (5xx) : permanent error (550): 5.1.1 User unknown");

  struct Case {
    const char* what;
    std::function<void(const mail_v2::db::OutboxItemDto&)> spoil;
    std::string text;
  };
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
    ASSERT_TRUE(pm_test::sql_exec(db(), "UPDATE outbox SET status = 'cancelled'"));
    const auto queued = enqueue(std::nullopt, {{"", "other@example.test"}});
    c.spoil(queued);
    const auto before = outbox_events().size();
    pass();
    it = item(queued.id);
    EXPECT_EQ(it.status, "failed");
    EXPECT_EQ(it.last_error_fr, c.text);
    auto ev = outbox_events();
    ASSERT_EQ(ev.size(), before + 2);
    EXPECT_EQ(ev[before]["status"], "sending");
    EXPECT_TRUE(ev.back().is_null());
  }
  EXPECT_EQ(server_.connections(), 1u);
}

TEST_F(OutboxWorker, SuccessDeletesTheDraftRecordsContactsAndFilesACopy) {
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
  EXPECT_TRUE(appended_[0].starts_with("Envoyes|pw|")) << appended_[0];
  EXPECT_EQ(pm_test::sql_int(db(), "SELECT COUNT(*) FROM drafts"), 0);
  EXPECT_EQ(pm_test::sql_int(db(), "SELECT COUNT(*) FROM contacts WHERE email IN ('bob@example.test','carol@example.test')"), 2);
  EXPECT_EQ(pm_test::sql_int(db(), "SELECT COUNT(*) FROM contacts WHERE email = 'dave@example.test'"), 0);
  std::vector<std::string> names;
  for (auto& [n, p] : app_.events()) names.push_back(n);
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
  EXPECT_TRUE(item(third.id).appended_to_sent);
  EXPECT_EQ(appended_.size(), 2u);
  ASSERT_TRUE(server_.wait_done());
  EXPECT_EQ(server_.problems(), "");
}

// Without a hook of its own the worker files the copy over IMAP, seen, in the
// account's Sent folder.
TEST_F(OutboxWorker, TheSentCopyGoesOverImapByDefault) {
  pm_test::FakeImapServer imap(pm_test::FakeImapServer::Mode::ImplicitTls);
  imap.add_session(pm_test::imap::greeting()
                       .then(pm_test::imap::login_ok("\"alice@example.test\" \"pw\""))
                       .expect("{tag} APPEND \"Envoyes\" (\\Seen) {any}")
                       .send("+ go")
                       .expect_literal()
                       .send("{tag} OK [APPENDUID 1 1] done")
                       .then(pm_test::imap::logout()));
  ASSERT_TRUE(imap.start().ok());
  ASSERT_TRUE(pm_test::sql_exec(db(), "UPDATE accounts SET imap_host = 'localhost', imap_port = " +
                                          std::to_string(imap.port()) + ", imap_security = 'implicit_tls', "
                                          "username = 'alice@example.test'"));
  server_.add_session(accepted());
  hooks_.append_sent = nullptr;
  const auto queued = enqueue();
  pass();
  EXPECT_EQ(item(queued.id).status, "sent");
  EXPECT_TRUE(item(queued.id).appended_to_sent);
  ASSERT_TRUE(imap.wait_done());
  EXPECT_EQ(imap.problems(), "");
  EXPECT_NE(imap.received_text(0).find("Subject: Objet"), std::string::npos);
}

TEST_F(OutboxWorker, DueItemsGoInOrderAndCredentialFailuresRetry) {
  const auto late = enqueue(std::nullopt, {{"", "late@example.test"}});
  const auto early = enqueue(std::nullopt, {{"", "early@example.test"}});
  ASSERT_TRUE(pm_test::sql_exec(db(), "UPDATE outbox SET next_retry_at = next_retry_at - 10 WHERE id = '" + early.id + "'"));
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
  EXPECT_EQ(it.status, "pending");
  EXPECT_EQ(it.next_retry_at, now_ + 15);
  EXPECT_EQ(it.last_error_fr, "Aucun identifiant trouve dans le coffre pour ce compte. Reconnectez-le.");
}

TEST_F(OutboxWorker, DemoModeFilesLocallyWithoutNetwork) {
  auto demo = mail_v2::db::MailDb::open(fs::path(tmp_.path()) / "data" / "mail-demo.sqlite3");
  ASSERT_TRUE(demo.ok());
  pm_test::seed_account(**demo, "acc-1", "alice@example.test");
  pm_test::seed_folder(**demo, "d-sent", "acc-1", "Sent", "sent");
  *state_->inner().demo_db.lock() = *demo;
  // Both queued in the demo store, sent within the same second.
  for (int i = 0; i < 2; ++i) {
    auto item = (*demo)->enqueue_outbox("acc-1", std::nullopt, "<m" + std::to_string(i) + "@x>",
                                        {{"Bob", "bob@example.test"}}, {{"", "carol@example.test"}}, {}, "Demo",
                                        "", "Texte", std::nullopt, {}, {}, "ab/none", 0);
    ASSERT_TRUE(item.ok());
  }
  pass();
  EXPECT_EQ(pm_test::sql_int(**demo, "SELECT COUNT(*) FROM outbox WHERE status = 'sent' AND appended_to_sent = 1"), 2);
  EXPECT_EQ(pm_test::sql_int(**demo, "SELECT COUNT(*) FROM messages WHERE folder_id = 'd-sent' AND is_unread = 0"), 2);
  EXPECT_EQ(pm_test::sql_int(**demo, "SELECT COUNT(DISTINCT imap_uid) FROM messages WHERE folder_id = 'd-sent'"), 2);
  EXPECT_EQ(pm_test::sql_int(**demo, "SELECT COUNT(*) FROM contacts WHERE email = 'bob@example.test'"), 1);
  EXPECT_EQ(pm_test::sql_int(**demo, "SELECT COUNT(*) FROM contacts WHERE email = 'carol@example.test'"), 0);
  EXPECT_EQ(server_.connections(), 0u);
  EXPECT_TRUE(appended_.empty());
}

TEST_F(OutboxWorker, InterruptedSendsFailAtStartAndAreNotResent) {
  const auto stuck = enqueue();
  ASSERT_TRUE(pm_test::sql_exec(db(), "UPDATE outbox SET status = 'sending'"));
  auto stop = std::make_shared<util::StopSignal>();
  auto app = std::make_shared<platform::RecordingAppHandle>();
  spawn_outbox_worker(app, *state_, hooks_, stop);
  for (int i = 0; i < 100 && item(stuck.id).status == "sending"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto it = item(stuck.id);
  EXPECT_EQ(it.status, "failed");
  EXPECT_EQ(it.last_error_fr, "Envoi interrompu : verifiez le dossier Envoyes avant de renvoyer.");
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
  ASSERT_TRUE(pm_test::sql_exec(db(),
                                "CREATE TABLE fail_reports(n INTEGER);"
                                "CREATE TRIGGER fail_report BEFORE UPDATE OF status ON outbox "
                                "WHEN NEW.status IN ('sent', 'pending', 'failed') AND (SELECT n FROM fail_reports) > 0 "
                                "BEGIN UPDATE fail_reports SET n = n - 1; SELECT RAISE(FAIL, 'base occupee'); END;"));
  struct Case {
    int failures;
    std::string status;
  };
  for (const Case& c : {Case{1, "sent"}, Case{2, "sending"}}) {
    server_.add_session(accepted());
    ASSERT_TRUE(pm_test::sql_exec(db(), "DELETE FROM fail_reports; INSERT INTO fail_reports VALUES (" +
                                            std::to_string(c.failures) + ")"));
    const auto queued = enqueue();
    pass();
    EXPECT_EQ(item(queued.id).status, c.status) << c.failures;
    EXPECT_EQ(pm_test::sql_int(db(), "SELECT n FROM fail_reports"), 0);
  }
  for (const Case& c : {Case{1, "failed"}, Case{2, "sending"}}) {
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
    if (!c.in_auth) server_.add_session(accepted());
    const auto queued = enqueue();
    auto hooks = hooks_;
    if (c.in_auth) {
      hooks.resolve_auth = [&](const mail_v2::db::AccountDto&) -> util::Result<AccountAuth, std::string> {
        c.thrower();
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
      EXPECT_FALSE(it.appended_to_sent) << c.name;
      now_ += 3600;
      run_outbox_pass(app_, *state_, hooks_, memory_);
      EXPECT_EQ(server_.connections(), connections + 1) << c.name << ": sent twice";
    }
  }
  EXPECT_EQ(server_.problems(), "");
}

}  // namespace
