// The engine's manual synchronisation against Dovecot and scripted servers:
// the fold of the accounts' outcomes, the status each failure leaves, demo
// mode, the folder choice, the inbox-only announcement and the prune. The
// folder synchronisation itself is replaced by a recording stub, so these cases
// are about the engine's steps around it.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <new>

#include "mail_v2/engine/manual_sync.hpp"
#include "mail_v2/engine/state.hpp"
#include "mail_v2/db/mail_db.hpp"
#include "support/fake_server.hpp"
#include "support/mail_peers.hpp"
#include "support/mail_store.hpp"
#include "support/ports.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/json_record.hpp"
#include "util/uuid.hpp"

using namespace mail_v2::commands;
using util::Json;
namespace db = mail_v2::db;

namespace {

// Runs mail_sync_now on a fresh store whose accounts log in to real or scripted IMAP servers,
// while a hook decides what each folder brings. A case adds accounts, fills script_, calls sync(),
// then checks the result, the account and cursor rows and the recorded events. The hook notes each
// folder it is called for in synced_, which shows how far the engine got. Rows, events and script
// entries last through a case, so later steps build on earlier ones. The clock is fixed at this
// value, so stored times can be compared exactly.
constexpr std::int64_t kNow = 1'800'000'000;

// Only the clock and the folder step are replaced through hooks_. Connecting, logging in, choosing
// folders and writing statuses are the engine's own work.
class ManualSync : public pm_test::ImapPeersTest {
 protected:
  void SetUp() override {
    // The base goes first because peers(), read on the next lines, belongs to it.
    ImapPeersTest::SetUp();
    // Points TLS at the test authority alone: the directory entry names a path that is not created
    // here, so system certificates do not join in. env_ holds the setting for the whole case.
    env_ = std::make_unique<pm_test::ScopedEnv>(std::vector<pm_test::ScopedEnv::Entry>{
        {"SSL_CERT_FILE", peers().ca_cert}, {"SSL_CERT_DIR", tmp_.path() + "/none"}});
    auto st = MailState::open_in_dir(tmp_.path() + "/data");
    ASSERT_TRUE(st.ok()) << st.error();
    state_.emplace(*st);
    // A peer that never answers must fail within seconds instead of holding up the run.
    state_->inner().net_limits = mail_v2::net::NetLimits::all(std::chrono::milliseconds(3000));
    hooks_.now = [] { return kNow; };
    // Notes the folder before looking at the script, so a folder that fails or throws still
    // appears in synced_. It captures this, so it is valid only while the fixture lives.
    hooks_.sync_folder = [this](mail_v2::imap::Session&, const db::AccountDto& a, const db::FolderDto& f)
        -> util::Result<FolderSyncSummary, std::string> {
      // The engine holds the folder's lock around this call.
      EXPECT_FALSE(state_->folder_sync_lock(a.id, f.id)->try_lock()) << f.remote_name;
      // Covers both synced_ and the lookup in script_, should the hook be entered from more than
      // one thread.
      std::lock_guard<std::mutex> g(mu_);
      // The two keys differ: synced_ uses the remote name, as in "address:INBOX", while script_
      // uses the special use, as in "address:inbox".
      synced_.push_back(a.email + ":" + f.remote_name);
      auto it = script_.find(a.email + ":" + f.special_use);
      // A folder without a script entry succeeds and brings nothing, so cases list only the
      // folders that matter.
      if (it == script_.end()) return FolderSyncSummary{};
      // Two distinct failures: an error value, which the engine treats as the folder's, and an
      // exception, which it treats as the account's. The cases below expect different statuses for
      // them.
      if (it->second.fail) return util::err(std::string("dossier en panne"));
      if (it->second.throws) throw std::bad_alloc();
      FolderSyncSummary s;
      // Only the ids carry the amount, so the engine's counts come from the length of this list: n
      // = 2 gives m0 and m1, and a count of 2.
      for (int i = 0; i < it->second.n; ++i) s.latest_message_ids.push_back("m" + std::to_string(i));
      s.latest_sender = "Bob";
      s.latest_subject = "Nouvelles";
      s.initial_sync = it->second.initial;
      return s;
    };
  }

  // An account with its password in the vault; the Dovecot user by default.
  std::string add(const pm_test::MailUser& user, std::uint16_t port, std::string password = "",
                  std::string security = "implicit_tls") {
    db::NewAccountRecord r;
    r.id = util::uuid_v4();
    r.email = user.address;
    r.display_name = user.address;
    r.provider_id = "imap";
    r.auth_mode = "password";
    r.username = user.address;
    r.imap_host = "localhost";
    r.imap_port = port;
    r.imap_security = security;
    r.smtp_host = "localhost";
    r.smtp_port = 465;
    r.smtp_security = "implicit_tls";
    r.badge_color = "#123A63";
    // A starting value that a finished synchronisation replaces, so a row still at "syncing"
    // proves the engine left the account alone.
    r.sync_status = "syncing";
    // Inserting an account also creates its special-use folders: cases look up the inbox id before
    // any synchronisation has run.
    EXPECT_TRUE(db().insert_account(r).ok());
    // An empty argument means the user's own password, so a case that wants a rejected login must
    // pass a wrong, non-empty one.
    if (password.empty()) password = user.password;
    EXPECT_TRUE(state_->vault()
                    .store(r.id, mail_v2::credentials::PasswordCredential{mail_v2::credentials::SecretString(password)})
                    .ok());
    return r.id;
  }
  // Shares its name with the namespace alias without a clash: before "::" the language looks only
  // for namespaces and types, so db::MailDb still resolves inside the class.
  db::MailDb& db() { return *state_->main_db(); }
  // Without an account every enabled one is visited; without a folder, the special-use folders of
  // each.
  util::Result<SyncNowResultDto, mail_v2::MailErrorDto> sync(
      std::optional<std::string> account = std::nullopt, std::optional<std::string> folder = std::nullopt) {
    return mail_sync_now(app_, *state_, account, folder, hooks_);
  }
  // Reads the row by SQL, past the engine's own types. A NULL comes back as the text "<null>",
  // which is how a cleared error is recognised.
  std::pair<std::string, std::string> status_of(const std::string& id) {
    return {pm_test::sql_text(db(), "SELECT sync_status FROM accounts WHERE id = '" + id + "'"),
            pm_test::sql_text(db(), "SELECT last_error_fr FROM accounts WHERE id = '" + id + "'")};
  }
  // Keeps the order of emission, so back() is the latest event of that name. Events pile up over a
  // case and are not reset by sync().
  std::vector<std::pair<std::string, Json>> events(const std::string& name) {
    std::vector<std::pair<std::string, Json>> out;
    for (auto& [n, p] : app_.events())
      if (n == name) out.emplace_back(n, Json::parse(p));
    return out;
  }

  // The order of fields matters because cases fill it by position: {4, true} is four messages on a
  // first run, {0, false, true} a failing folder.
  struct Planned {
    int n = 0;
    bool initial = false;
    bool fail = false;
    bool throws = false;  // the folder's synchronisation runs out of memory
  };
  // Declared before the state so that the directory is removed only after the state is gone.
  pm_test::TempDir tmp_;
  std::unique_ptr<pm_test::ScopedEnv> env_;
  std::optional<MailState> state_;
  platform::RecordingAppHandle app_;
  ManualSyncHooks hooks_;
  std::mutex mu_;
  std::map<std::string, Planned> script_;  // "address:special_use" -> what the folder brings
  std::vector<std::string> synced_;
  // An account never expected to log in: one case gives it a closed port, another disables it.
  pm_test::MailUser nobody_{"nobody@example.test", "x"};
};

// A failure becomes the answer only when no account brought new mail, and among several failures
// the last one wins. The order in which accounts are added therefore decides which text is
// expected.
TEST_F(ManualSync, AccountsFoldIntoNewMailOrTheLastFailure) {
  const auto& p = peers();
  // Nothing listens on this port, so the connection is refused at once and does not wait for a
  // time limit.
  const std::string dead = add(nobody_, pm_test::closed_port());
  const std::string alice = add(p.alice, p.imaps_port);
  const std::string refused = "Connexion TCP impossible vers localhost:" ;

  // First unreachable, second with nothing new: the first one's text.
  auto r = sync();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "NETWORK");
  EXPECT_TRUE(r.error().retryable);
  // rfind with position 0 tests for a prefix; the port that follows it changes from run to run.
  EXPECT_EQ(r.error().message_fr.rfind(refused, 0), 0u) << r.error().message_fr;
  EXPECT_NE(r.error().message_fr.find("Connection refused"), std::string::npos);
  EXPECT_EQ(status_of(dead), (std::pair<std::string, std::string>{"offline", r.error().message_fr}));
  EXPECT_EQ(status_of(alice).first, "connected");
  EXPECT_EQ(pm_test::sql_int(db(), "SELECT last_sync_at FROM accounts WHERE id = '" + alice + "'"), kNow);

  // Three new in the second account's archive: a result, the failure dropped.
  script_[p.alice.address + ":archive"] = {3};
  r = sync();
  ASSERT_TRUE(r.ok()) << r.error().message_fr;
  EXPECT_EQ(r->new_count, 3u);
  EXPECT_EQ(r->synced_at, kNow);
  EXPECT_TRUE(events("mail:new-messages").empty());  // not the inbox

  // Every account failing: the last one's text.
  const std::string wrong = add(p.bob, p.imaps_port, "pas le bon");
  // Alice's archive is still scripted to bring three messages, so she must be out of the run for
  // it to count as failing everywhere.
  ASSERT_TRUE(pm_test::sql_exec(db(), "UPDATE accounts SET is_enabled = 0 WHERE id = '" + alice + "'"));
  r = sync();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message_fr, status_of(wrong).second);
  // A rejected password asks the user to act, unlike the unreachable host above, which is only
  // "offline".
  EXPECT_EQ(status_of(wrong).first, "reauth_required");
}

// One run meets four causes: a rejected password, a refused STARTTLS, a silent server and an
// account without a stored secret. Only the first asks for a new login.
TEST_F(ManualSync, EveryFailureLeavesAStatusWithItsText) {
  const auto& p = peers();
  // The server offers STARTTLS, then refuses it. The account must stop there and not go on without
  // encryption.
  pm_test::FakeImapServer no_tls(pm_test::FakeImapServer::Mode::Plain);
  no_tls.add_session(pm_test::Script()
                         .then(pm_test::imap::greeting("IMAP4rev1 STARTTLS"))
                         .expect("{tag} STARTTLS")
                         .send("{tag} NO STARTTLS refuse ici"));
  // Accepts the connection and sends nothing, so only a time limit can end the attempt.
  pm_test::FakeImapServer silent(pm_test::FakeImapServer::Mode::Plain);
  silent.add_session(pm_test::Script().stall());
  ASSERT_TRUE(no_tls.start().ok());
  ASSERT_TRUE(silent.start().ok());
  state_->inner().net_limits.greeting = std::chrono::milliseconds(200);

  pm_test::MailUser u1{"u1@example.test", "x"}, u2{"u2@example.test", "x"}, u4{"u4@example.test", "x"};
  // Braced entries are evaluated from first to last, so the accounts are inserted in table order
  // and rows[3] is the last to fail.
  const struct {
    std::string id;
    std::string status;
    std::string text_start;
  } rows[] = {
      {add(p.alice, p.imaps_port, "faux"), "reauth_required", ""},
      {add(u1, no_tls.port(), "", "starttls"), "offline", "Le serveur IMAP localhost:"},
      {add(u2, silent.port()), "offline", ""},
      {add(u4, p.imaps_port), "offline", "Aucun identifiant"},
  };
  // add() stores a secret for every account, so this one is taken out again afterwards. The server
  // is reachable; the absent secret alone causes the failure.
  ASSERT_TRUE(state_->vault().remove(rows[3].id).ok());
  auto r = sync();
  ASSERT_FALSE(r.ok());
  for (const auto& row : rows) {
    auto [status, text] = status_of(row.id);
    EXPECT_EQ(status, row.status) << row.id << " " << text;
    EXPECT_NE(text, "<null>");
    EXPECT_EQ(text.rfind(row.text_start, 0), 0u) << text;
    // The pages heard the same end state.
    bool told = false;
    // All events are searched because an account may announce earlier states too; one of them must
    // carry the id, status and text together.
    for (auto& [n, payload] : events("mail:sync-status"))
      told = told || (payload["account_id"] == row.id && payload["status"] == row.status && payload["error_fr"] == text);
    EXPECT_TRUE(told) << row.id;
  }
  EXPECT_EQ(r.error().message_fr, status_of(rows[3].id).second);
  // None of the four accounts got as far as a folder.
  EXPECT_TRUE(synced_.empty());
}

// Here the login works and one folder fails, so the account ends as "error" and not "offline". The
// error counter lives in the folder's cursor row and rises by one with each failing run: 1, then
// 2.
TEST_F(ManualSync, AFolderThatCannotBeBroughtInIsCountedAndShownNotReportedAsSuccess) {
  const auto& p = peers();
  const std::string alice = add(p.alice, p.imaps_port);
  const std::string inbox_id =
      pm_test::sql_text(db(), "SELECT id FROM folders WHERE account_id = '" + alice + "' AND special_use = 'inbox'");
  const std::string expected = "Synchronisation du dossier INBOX interrompue : dossier en panne";
  // Every column is read as text, hence the comparison of the counter with "1".
  auto cursor = [&](const std::string& column) {
    return pm_test::sql_text(db(), "SELECT " + column + " FROM sync_cursors WHERE folder_id = '" + inbox_id + "'");
  };

  // Nothing new anywhere: the failure is the answer.
  script_[p.alice.address + ":inbox"] = {0, false, /*fail=*/true};
  auto r = sync();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "NETWORK");
  EXPECT_EQ(r.error().message_fr, expected);
  EXPECT_EQ(status_of(alice), (std::pair<std::string, std::string>{"error", expected}));
  EXPECT_EQ(cursor("consecutive_errors"), "1");
  // The cursor keeps the folder's bare text; the account's text wraps it with the folder's name,
  // as in expected.
  EXPECT_EQ(cursor("last_error_fr"), "dossier en panne");
  // A run in which a folder failed does not count as a synchronisation, so the time stays unset.
  EXPECT_EQ(pm_test::sql_text(db(), "SELECT last_sync_at FROM accounts WHERE id = '" + alice + "'"), "<null>");
  auto told = events("mail:sync-status");
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back().second["status"], "error");
  EXPECT_EQ(told.back().second["error_fr"], expected);

  // New mail in another folder: the count is answered, the failure still shows.
  script_[p.alice.address + ":sent"] = {2};
  r = sync();
  ASSERT_TRUE(r.ok()) << r.error().message_fr;
  EXPECT_EQ(r->new_count, 2u);
  EXPECT_EQ(status_of(alice).first, "error");
  EXPECT_EQ(cursor("consecutive_errors"), "2");

  // The folder works again: connected, error cleared.
  script_.erase(p.alice.address + ":inbox");
  // With its entry erased the inbox brings nothing and succeeds. The sent folder still brings two,
  // but it is the clean inbox that lets the status return to "connected".
  r = sync();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(status_of(alice), (std::pair<std::string, std::string>{"connected", "<null>"}));
}

// The exception must stay inside the account it came from: the run goes on, the folder's lock is
// released and the cursor keeps its position.
TEST_F(ManualSync, AnExceptionInAFolderIsThatAccountsFailure) {
  const auto& p = peers();
  const std::string alice = add(p.alice, p.imaps_port);
  const std::string bob = add(p.bob, p.imaps_port);
  ASSERT_TRUE(sync().ok());
  auto inbox = db().get_folder_by_special_use(alice, "inbox");
  ASSERT_TRUE(inbox.ok() && *inbox);
  const std::string inbox_id = (**inbox).id;
  // Planted after a clean run, so that run cannot overwrite it. The 40 is read back below as
  // last_uid.
  ASSERT_TRUE(db().upsert_sync_cursor(inbox_id, alice, 7, 40, 3, std::nullopt).ok());

  script_[p.alice.address + ":inbox"] = {0, false, false, true};
  script_[p.bob.address + ":archive"] = {2};
  auto r = sync();
  ASSERT_TRUE(r.ok()) << r.error().message_fr;  // the other account still brought its mail
  EXPECT_EQ(r->new_count, 2u);
  const std::string text = "Erreur interne de synchronisation : m\u00e9moire insuffisante";
  // An exception leaves "offline", where a folder's error value leaves "error".
  EXPECT_EQ(status_of(alice), (std::pair<std::string, std::string>{"offline", text}));
  EXPECT_EQ(status_of(bob).first, "connected");
  // The folder keeps its position and says why it stopped.
  EXPECT_EQ(pm_test::sql_text(db(), "SELECT last_error_fr FROM sync_cursors WHERE folder_id = '" + inbox_id + "'"), text);
  // Recording the failure may change the error text but not the position; a lost last_uid would
  // make the folder forget how far it had read.
  EXPECT_EQ(pm_test::sql_int(db(), "SELECT last_uid FROM sync_cursors WHERE folder_id = '" + inbox_id + "'"), 40);
  bool told = false;
  for (auto& [n, payload] : events("mail:sync-status"))
    told = told || (payload["account_id"] == alice && payload["status"] == "offline" && payload["error_fr"] == text);
  EXPECT_TRUE(told);

  // Alone, the account's failure is the answer.
  r = sync(alice);
  ASSERT_FALSE(r.ok());
  // Alice's inbox still throws, and this run leaves out bob, whose two messages hid the failure
  // before.
  EXPECT_EQ(r.error().message_fr, text);
  // The lock of the folder was given back: the next run can take it.
  EXPECT_TRUE(state_->folder_sync_lock(alice, inbox_id)->try_lock());
  // Gives back the lock that the check itself has just taken.
  state_->folder_sync_lock(alice, inbox_id)->unlock();
}

// Alice is a working account, so her untouched status and the empty event list show that the
// engine returned before reaching any account.
TEST_F(ManualSync, DemoModeAnswersAtOnceAndOnlyWakesTheOutbox) {
  const std::string alice = add(peers().alice, peers().imaps_port);
  { *state_->inner().demo_db.lock() = pm_test::open_store(tmp_.path() + "/demo.sqlite3"); }
  (void)state_->inner().outbox_notify->wait_for(std::chrono::milliseconds(0));  // drop any earlier permit
  auto r = sync();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->new_count, 0u);
  EXPECT_EQ(r->synced_at, kNow);
  // A zero wait only asks whether a permit is present. Earlier ones were drained above, so this
  // one comes from the sync() call.
  EXPECT_TRUE(state_->inner().outbox_notify->wait_for(std::chrono::milliseconds(0)));
  EXPECT_TRUE(app_.events().empty());
  EXPECT_TRUE(synced_.empty());
  EXPECT_EQ(status_of(alice).first, "syncing");
}

// Counting and announcing are separate: bob's first run adds to the total, 2 + 4 = 6, but raises
// no event or notification.
TEST_F(ManualSync, FolderChoiceAndTheInboxOnlyAnnouncement) {
  const auto& p = peers();
  const std::string alice = add(p.alice, p.imaps_port);
  const std::string bob = add(p.bob, p.imaps_port);
  script_[p.alice.address + ":inbox"] = {2};
  script_[p.bob.address + ":inbox"] = {4, /*initial=*/true};

  auto r = sync();
  ASSERT_TRUE(r.ok()) << r.error().message_fr;
  EXPECT_EQ(r->new_count, 6u);
  // Every special-use folder of both accounts, none other; only alice's
  // inbox (not a first run) is announced.
  EXPECT_EQ(synced_.size(), 12u);
  auto announced = events("mail:new-messages");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].second["account_id"], alice);
  EXPECT_EQ(announced[0].second["count"], 2);
  EXPECT_EQ(announced[0].second["latest_message_ids"], (Json{"m0", "m1"}));
  ASSERT_EQ(app_.notifications().size(), 1u);
  EXPECT_EQ(app_.notifications()[0].second, "2 nouveaux messages recus");

  // A folder id without an account: both accounts connect, list and are
  // marked connected; only the folder's owner synchronises it.
  ASSERT_TRUE(pm_test::sql_exec(db(), "UPDATE accounts SET sync_status = 'offline'"));
  synced_.clear();
  // Seeded without a special use, so the default choice would pass it over; naming its id is what
  // brings it in.
  const std::string custom = pm_test::seed_folder(db(), "f-custom", bob, "Projets");
  r = sync(std::nullopt, custom);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(synced_, std::vector<std::string>{p.bob.address + ":Projets"});
  EXPECT_EQ(status_of(alice).first, "connected");
  EXPECT_EQ(status_of(bob).first, "connected");

  // An unknown account id: nothing written, no event.
  const auto before = app_.events().size();
  r = sync(std::string("personne"));
  // An unknown account is an empty success, not an error.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->new_count, 0u);
  EXPECT_EQ(app_.events().size(), before);
}

// The prune is not tied to the accounts being synchronised: only alice is asked for, yet the old
// message goes from an account that is disabled.
TEST_F(ManualSync, PruneReachesEveryAccountWithTheSettingsWindow) {
  const auto& p = peers();
  const std::string alice = add(p.alice, p.imaps_port);
  const std::string other = add(nobody_, p.imaps_port);
  ASSERT_TRUE(pm_test::sql_exec(db(), "UPDATE accounts SET is_enabled = 0 WHERE id = '" + other + "'"));
  db::AppSettingsPatch patch;
  patch.sync_window_days = 10;
  ASSERT_TRUE(db().update_settings(patch).ok());
  const std::string inbox = pm_test::sql_text(db(), "SELECT id FROM folders WHERE account_id = '" + other +
                                                        "' AND special_use = 'inbox'");
  // With a window of 10 days the cut-off is 1'800'000'000 - 864'000 = 1'799'136'000. Eleven days
  // back gives 1'799'049'600, before it; nine days back gives 1'799'222'400, after it.
  pm_test::seed_message(db(), "old", other, inbox, 1, "Ancien", "", kNow - 11 * 86400);
  pm_test::seed_message(db(), "recent", other, inbox, 2, "Recent", "", kNow - 9 * 86400);

  auto r = sync(alice);
  ASSERT_TRUE(r.ok()) << r.error().message_fr;
  EXPECT_EQ(pm_test::sql_int(db(), "SELECT count(*) FROM messages WHERE id = 'old'"), 0);
  EXPECT_EQ(pm_test::sql_int(db(), "SELECT count(*) FROM messages WHERE id = 'recent'"), 1);
}

}  // namespace
