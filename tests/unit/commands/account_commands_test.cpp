// Adding a password account and removing an account, run in the command frame
// on a real state in a temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "mail_v2/commands/args.hpp"
#include "mail_v2/engine/credential_resolution.hpp"
#include "mail_v2/engine/oauth_signin.hpp"
#include "mail_v2/engine/state.hpp"
#include "mail_v2/discovery/presets.hpp"
#include "support/ipc_host.hpp"
#include "support/mail_store.hpp"
#include "support/command_state.hpp"
#include "support/temp_dir.hpp"

using namespace mail_v2::commands;
namespace fs = std::filesystem;
using util::Json;

namespace {

using Answer = pm_test::CommandAnswer;

// Runs account commands against the state that the base fixture builds. The function that starts
// an account's watcher is replaced by one that records the id, so a test can tell which accounts
// would have been watched without any connection being made by a watcher.
class AccountCommands : public pm_test::CommandStateTest {
 protected:
  void SetUp() override {
    CommandStateTest::SetUp();
    // A fatal assertion in the base SetUp ends just that function, so this check keeps the rest
    // from working on a half-built fixture.
    if (HasFatalFailure()) return;
    set_account_watcher_starter([this](const MailState&, const std::shared_ptr<platform::AppHandle>&,
                                       const std::string& id) { started_.push_back(id); });
  }
  // The recorder captures this fixture, so it must be taken out before the fixture dies; a later
  // account start would otherwise call into a destroyed object.
  void TearDown() override { set_account_watcher_starter({}); }
  Answer call(const std::string& name, const Json& args) {
    auto [ok, answer] = pm_test::run_command(*services_, name, args);
    return {ok, answer.dump()};
  }
  // A complete, valid argument set for adding an account, so that a test names just the fields it
  // cares about.
  static Json form(Json extra = Json::object()) {
    Json a = {{"email", "alice@example.test"}, {"password", "pw"},
              {"imap_host", "imap.example.test"}, {"imap_port", 993},
              {"imap_security", "implicit_tls"}, {"smtp_host", "smtp.example.test"},
              {"smtp_port", 465}, {"smtp_security", "implicit_tls"}};
    // A key in extra replaces the default or is added to it. A null value stays in the arguments
    // as null and does not remove the key, which the wrong-type cases rely on.
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }
  std::string password_of(const std::string& id) {
    auto got = state_->vault().get(id);
    if (!got.ok() || !*got) return "<none>";
    auto* p = std::get_if<mail_v2::credentials::PasswordCredential>(&**got);
    return p ? std::string(p->password.bytes()) : "<oauth>";
  }
  void enter_demo() {
    auto a = call("mail_enter_demo_mode", Json::object());
    ASSERT_TRUE(a.resolved) << a.json;
    ASSERT_TRUE(state_->is_demo_mode());
  }
  // Counts in the ordinary store. In demo mode the commands work on active_db() instead, so this
  // shows whether the real accounts were left alone.
  std::int64_t accounts() { return pm_test::sql_int(db(), "SELECT count(*) FROM accounts"); }

  std::vector<std::string> started_;
  // Removals started from inside a refresh request. They are kept here because destroying a future
  // from std::async waits for its task, and that task is itself waiting for the refresh.
  std::vector<std::future<Answer>> removals_;
};

// The order is address, password, IMAP security, SMTP security. Several rows break two fields at
// once to prove it: an empty password together with the IMAP mode "none" must give the password
// message.
TEST_F(AccountCommands, ChecksRunInOrderAndTheFirstFaultAnswers) {
  const struct {
    Json change;
    const char* message;
  } cases[] = {
      {{{"email", "   "}, {"password", ""}}, "Adresse e-mail invalide."},
      {{{"email", "alice.example.test"}}, "Adresse e-mail invalide."},
      {{{"password", ""}, {"imap_security", "none"}}, "Mot de passe requis."},
      {{{"imap_security", "plain"}, {"smtp_security", "plain"}}, "Mode de chiffrement IMAP invalide."},
      {{{"imap_security", ""}}, "Mode de chiffrement IMAP invalide."},
      {{{"smtp_security", "ssl/tls"}}, "Mode de chiffrement SMTP invalide."},
  };
  for (const auto& c : cases) {
    auto a = call("mail_add_account", form(c.change));
    ASSERT_FALSE(a.resolved) << c.change.dump();
    EXPECT_EQ(a.value(), (Json{{"code", "VALIDATION"}, {"message_fr", c.message}, {"retryable", false}}))
        << c.change.dump();
  }
  // Checked once after the whole table: no refused form may leave a row or start a watcher.
  EXPECT_EQ(accounts(), 0);
  EXPECT_TRUE(started_.empty());
  // The frame refuses wrong types and out-of-range ports before any step.
  for (const Json& bad : {form({{"imap_port", 70000}}), form({{"password", nullptr}}), form({{"smtp_port", "25"}})}) {
    auto a = call("mail_add_account", bad);
    EXPECT_FALSE(a.resolved);
    // A refusal by the frame is a plain JSON string, whereas a refusal by the command's own checks
    // is an object with a code. The type of the answer therefore tells which layer stopped the
    // call.
    EXPECT_TRUE(a.value().is_string()) << a.json;
  }
}

// Covers the clean-up of each field in one call: the address is trimmed and lower-cased, a blank
// display name falls back to the address, and security modes are trimmed, matched without regard
// to case and mapped, so " SSL " is stored as "implicit_tls".
TEST_F(AccountCommands, AddsANormalisedAccountWithItsPasswordAndWatcher) {
  auto a = call("mail_add_account", form({{"email", " Alice@Example.ORG "},
                                          {"password", "  mot de passe  "},
                                          {"imap_security", " SSL "},
                                          {"smtp_security", "STARTTLS"},
                                          {"imap_host", " imap.example.org "},
                                          {"display_name", "   "}}));
  ASSERT_TRUE(a.resolved) << a.json;
  Json acc = a.value();
  EXPECT_EQ(acc["email"], "alice@example.org");
  EXPECT_EQ(acc["display_name"], "alice@example.org");
  EXPECT_EQ(acc["username"], "alice@example.org");
  EXPECT_EQ(acc["provider_id"], "imap");
  EXPECT_EQ(acc["auth_mode"], "password");
  EXPECT_EQ(acc["imap_host"], "imap.example.org");
  EXPECT_EQ(acc["imap_security"], "implicit_tls");
  EXPECT_EQ(acc["smtp_security"], "starttls");
  EXPECT_EQ(acc["badge_color"], "#123A63");
  EXPECT_EQ(acc["sync_status"], "syncing");
  EXPECT_EQ(acc["auto_save_sent_by_server"], false);
  const std::string id = acc["id"];
  EXPECT_EQ(id.size(), 36u);
  // In the 36-character UUID form, index 14 is the version digit: 8 digits, a dash, 4 digits and a
  // dash come before it. A '4' means a random UUID.
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(password_of(id), "  mot de passe  ");  // as typed, not trimmed
  EXPECT_EQ(started_, std::vector<std::string>{id});
  // The account starts with its six folders in place, before any synchronisation.
  EXPECT_EQ(pm_test::sql_int(db(), "SELECT count(*) FROM folders WHERE account_id = '" + id + "'"), 6);
  EXPECT_TRUE(app_->events().empty());  // no counts or status event of its own

  // The same address again, whatever its case and spacing.
  auto dup = call("mail_add_account", form({{"email", "ALICE@example.org  "}}));
  ASSERT_FALSE(dup.resolved);
  EXPECT_EQ(dup.value()["message_fr"], "Ce compte e-mail est deja configure dans Pellmora Mail.");

  // A port the store refuses leaves no account behind.
  auto zero = call("mail_add_account", form({{"email", "bob@example.test"}, {"imap_port", 0}}));
  ASSERT_FALSE(zero.resolved);
  // Port 0 gets past the frame and the command's checks and fails in the store, hence INTERNAL and
  // retryable instead of VALIDATION.
  EXPECT_EQ(zero.value()["code"], "INTERNAL");
  EXPECT_EQ(zero.value()["retryable"], true);
  // Still the single account and the single watcher of the first call; neither the duplicate nor
  // the failed insert added one.
  EXPECT_EQ(accounts(), 1);
  EXPECT_EQ(started_.size(), 1u);
}

// The provider id is matched exactly, so "Gmail" does not count as "gmail", while the host name is
// matched in any case, so "imap.GMAIL.com" does. A known provider is enough even when the host
// says nothing.
TEST_F(AccountCommands, SentCopyRuleFollowsTheProviderThenTheImapHost) {
  const struct {
    std::optional<std::string> provider;
    std::string imap_host;
    bool server_files;
  } cases[] = {
      {"gmail", "mail.example.test", true},
      {"outlook", "mail.example.test", true},
      {"Gmail", "mail.example.test", false},
      {std::nullopt, "imap.GMAIL.com", true},
      {"imap", "outlook.OFFICE365.COM", true},
      {"", "imap.example.test", false},
      {std::nullopt, "imap.example.test", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The rule is checked first on its own and then through the command, which must pass it the
    // same provider and host and store the outcome.
    EXPECT_EQ(mail_v2::autodiscover::server_files_sent_copy(c.provider.value_or("imap"), c.imap_host),
              c.server_files)
        << c.provider.value_or("<none>") << " " << c.imap_host;
    // Each row needs its own address, as a repeated one would be refused as a duplicate.
    Json args = form({{"email", "u" + std::to_string(++n) + "@example.test"}, {"imap_host", c.imap_host}});
    // Only a missing provider leaves the key out and yields "imap". The row with an empty string
    // does send it, and the account is expected to keep it as it is.
    if (c.provider) args["provider_id"] = *c.provider;
    auto a = call("mail_add_account", args);
    ASSERT_TRUE(a.resolved) << a.json;
    EXPECT_EQ(a.value()["auto_save_sent_by_server"], c.server_files) << c.imap_host;
    EXPECT_EQ(a.value()["provider_id"], c.provider.value_or("imap"));
  }
}

TEST_F(AccountCommands, DemoModeIsLeftOnlyOnceTheChecksPassed) {
  enter_demo();
  // A form that fails the checks must not cost the user the demo: the mode and its database file
  // both stay.
  ASSERT_FALSE(call("mail_add_account", form({{"email", "no-at-sign"}})).resolved);
  EXPECT_TRUE(state_->is_demo_mode());
  EXPECT_TRUE(fs::exists(data_dir() / "mail-demo.sqlite3"));

  // Seeded into the ordinary store while the demo store is the active one. The duplicate can be
  // found there once demo mode has been left, so this call fails and yet has ended the demo and
  // deleted its file.
  pm_test::seed_account(db(), "acc-1", "alice@example.test");
  auto dup = call("mail_add_account", form());
  ASSERT_FALSE(dup.resolved);
  EXPECT_EQ(dup.value()["message_fr"], "Ce compte e-mail est deja configure dans Pellmora Mail.");
  EXPECT_FALSE(state_->is_demo_mode());
  EXPECT_FALSE(fs::exists(data_dir() / "mail-demo.sqlite3"));
}

// A new password is taken when the account's status is reauth_required and the mode asked for,
// "password" if none is given, equals the stored mode. The other rows must get the usual duplicate
// answer with nothing changed.
TEST_F(AccountCommands, OnlyARefusedAccountOfTheSameSignInTakesANewPassword) {
  const struct {
    const char* status;
    const char* stored_mode;
    std::optional<std::string> asked_mode;
    bool renewed;
  } cases[] = {
      {"reauth_required", "password", std::nullopt, true},
      {"reauth_required", "password", "password", true},
      {"reauth_required", "oauth2_google", std::nullopt, false},  // a password never replaces a sign-in
      {"reauth_required", "oauth2_google", "oauth2_google", true},
      {"connected", "password", std::nullopt, false},
      {"offline", "password", std::nullopt, false},
      {"syncing", "password", std::nullopt, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "acc-" + std::to_string(++n);
    const std::string email = "user" + std::to_string(n) + "@example.test";
    pm_test::seed_account(db(), id, email);
    // The sync time 77 is a marker: a renewal has to keep it, whereas an account created anew
    // would lose it.
    ASSERT_TRUE(pm_test::sql_exec(db(), std::string("UPDATE accounts SET auth_mode = '") + c.stored_mode +
                                            "', last_sync_at = 77 WHERE id = '" + id + "'"));
    ASSERT_TRUE(db().set_account_sync_status(id, c.status, "Identifiants refuses", std::nullopt).ok());
    // Every row starts with a password in the vault, even those marked as OAuth2, so one
    // comparison of "old" with "new" shows whether the credential was replaced.
    ASSERT_TRUE(state_->vault().store(id, mail_v2::credentials::PasswordCredential{
                                              mail_v2::credentials::SecretString(std::string("old"))}).ok());
    const std::string inbox = pm_test::seed_folder(db(), "f-" + id, id, "INBOX", "inbox");
    pm_test::seed_message(db(), "m-" + id, id, inbox, 1, "Garde-moi");
    // Events pile up over the whole loop, so each row looks just at those after this position.
    const auto events_before = app_->events().size();
    started_.clear();

    // The spaces around the address show that the existing account is found after trimming. The
    // different IMAP host must be ignored, which the check on row.imap_host confirms.
    Json args = form({{"email", " " + email + " "}, {"password", "new"}, {"imap_host", "other.example.test"}});
    if (c.asked_mode) args["auth_mode"] = *c.asked_mode;
    auto a = call("mail_add_account", args);
    const std::string label = std::string(c.status) + " " + c.stored_mode + " " + c.asked_mode.value_or("-");
    // Read back from the store after the command, so that the checks cover what was saved and not
    // just what was answered.
    auto row = **db().get_account(id);
    if (c.renewed) {
      ASSERT_TRUE(a.resolved) << label << " " << a.json;
      EXPECT_EQ(a.value()["id"], id) << label;
      EXPECT_EQ(a.value()["sync_status"], "syncing") << label;
      EXPECT_TRUE(a.value()["last_error_fr"].is_null()) << label;
      EXPECT_EQ(password_of(id), "new") << label;
      EXPECT_EQ(row.sync_status, "syncing") << label;
      EXPECT_FALSE(row.last_error_fr) << label;
      EXPECT_EQ(row.last_sync_at, 77) << label;
      EXPECT_EQ(row.imap_host, "imap.test") << label;  // only the credentials change
      EXPECT_EQ(started_, std::vector<std::string>{id}) << label;
      auto events = app_->events();
      ASSERT_GT(events.size(), events_before) << label;
      // The status event has to be the first one of the renewal; more may follow it.
      EXPECT_EQ(events[events_before].first, "mail:sync-status") << label;
    } else {
      ASSERT_FALSE(a.resolved) << label;
      EXPECT_EQ(a.value(), (Json{{"code", "VALIDATION"},
                                 {"message_fr", "Ce compte e-mail est deja configure dans Pellmora Mail."},
                                 {"retryable", false}}))
          << label;
      EXPECT_EQ(password_of(id), "old") << label;
      EXPECT_EQ(row.sync_status, c.status) << label;
      EXPECT_TRUE(started_.empty()) << label;
      EXPECT_EQ(app_->events().size(), events_before) << label;
    }
    // The message survives in both outcomes, so a renewal updates the account in place and does
    // not delete and recreate it.
    EXPECT_EQ(pm_test::sql_int(db(), "SELECT count(*) FROM messages WHERE account_id = '" + id + "'"), 1) << label;
  }
  EXPECT_EQ(accounts(), static_cast<std::int64_t>(std::size(cases)));
}

TEST_F(AccountCommands, RemovingCascadesKeepsContactsAndAlwaysRecounts) {
  auto added = call("mail_add_account", form());
  ASSERT_TRUE(added.resolved) << added.json;
  const std::string id = added.value()["id"];
  // Uses the inbox that adding the account created, so the cascade is tested on folders made by
  // the command itself.
  pm_test::seed_message(db(), "m1", id, pm_test::sql_text(db(), "SELECT id FROM folders WHERE account_id = '" + id +
                                                                    "' AND special_use = 'inbox'"),
                        1, "Bonjour");
  ASSERT_TRUE(db().upsert_contact(std::nullopt, id, "bob@example.test", "Bob", "", "", "", "manual", false, false).ok());

  // The flag must be a real boolean. "yes" and 1 are refused by the frame, and the checks after
  // the loop show that the account and its password are still there.
  for (const Json& flag : {Json("yes"), Json(1)}) {
    auto refused = call("mail_remove_account", {{"account_id", id}, {"delete_local_cache", flag}});
    EXPECT_FALSE(refused.resolved);
    EXPECT_TRUE(refused.value().is_string());
  }
  EXPECT_EQ(accounts(), 1);
  EXPECT_EQ(password_of(id), "pw");

  // Even with delete_local_cache set to false, the account's folders and messages go.
  auto removed = call("mail_remove_account", {{"account_id", id}, {"delete_local_cache", false}});
  ASSERT_TRUE(removed.resolved) << removed.json;
  EXPECT_EQ(removed.value(), (Json{{"ok", true}}));
  EXPECT_EQ(accounts(), 0);
  EXPECT_EQ(pm_test::sql_int(db(), "SELECT count(*) FROM folders"), 0);
  EXPECT_EQ(pm_test::sql_int(db(), "SELECT count(*) FROM messages"), 0);
  // The contact is kept but loses its link to the account: its account_id becomes null.
  EXPECT_EQ(pm_test::sql_int(db(), "SELECT count(*) FROM contacts WHERE account_id IS NULL"), 1);
  EXPECT_EQ(password_of(id), "<none>");

  // An unknown id, and one the vault refuses as a key: ok, and one counts event each.
  for (const char* unknown : {"nobody", "a b"}) {
    const std::size_t before = app_->events().size();
    auto a = call("mail_remove_account", {{"account_id", unknown}});
    EXPECT_TRUE(a.resolved) << a.json;
    auto events = app_->events();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().first, "mail:folder-counts");
  }
}

TEST_F(AccountCommands, RemovingInDemoModeTouchesOnlyTheDemoStore) {
  auto added = call("mail_add_account", form());
  ASSERT_TRUE(added.resolved);
  const std::string id = added.value()["id"];
  enter_demo();
  // An id present in both stores: only the demo store loses it.
  pm_test::seed_account(*state_->active_db(), id, "double@example.test");
  auto a = call("mail_remove_account", {{"account_id", id}});
  ASSERT_TRUE(a.resolved) << a.json;
  EXPECT_EQ(pm_test::sql_int(*state_->active_db(), "SELECT count(*) FROM accounts WHERE id = '" + id + "'"), 0);
  EXPECT_EQ(accounts(), 1);
  // The vault entry belongs to the real account of the same id, so a removal in demo mode must
  // leave it alone.
  EXPECT_EQ(password_of(id), "pw");
}

// Removing an OAuth2 account while its token is being refreshed: the removal
// wins, and no token of the account stays in the vault.
TEST_F(AccountCommands, RemovingDuringATokenRefreshLeavesNoTokenBehind) {
  using mail_v2::credentials::OAuth2Tokens;
  using mail_v2::credentials::SecretString;
  // One way for an account to disappear in the middle of a refresh. Both cases must end in the
  // same state, with no row and no credential.
  struct Case {
    const char* what;
    // Runs inside the refresh request, with the account id.
    std::function<void(const std::string&)> during;
  };
  const std::vector<Case> cases = {
      {"the removal command arrives while the request is out",
       [this](const std::string& id) {
         // Runs on a second thread because the command waits for the refresh that is calling this
         // very function; run here directly, the two would block each other.
         auto removal = std::async(std::launch::async, [this, id] { return call("mail_remove_account", {{"account_id", id}}); });
         // The removal waits for the refresh to end; it may not finish here.
         (void)removal.wait_for(std::chrono::milliseconds(500));
         // Handed to the fixture so that this function can return and let the refresh finish. The
         // loop collects the answer afterwards.
         removals_.push_back(std::move(removal));
       }},
      {"the account went between the refresh's first read and its lock",
       [this](const std::string& id) {
         // Removes the row and the credential directly, without the command, so the refresh comes
         // back with new tokens for an account that is already gone.
         ASSERT_TRUE(pm_test::sql_exec(db(), "DELETE FROM accounts WHERE id = '" + id + "'"));
         ASSERT_TRUE(state_->vault().remove(id).ok());
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "acc-oauth-" + std::to_string(n++);
    pm_test::seed_account(db(), id, id + "@example.test");
    ASSERT_TRUE(state_->vault()
                    .store(id, OAuth2Tokens{SecretString("ancien"), SecretString("rafraichir"), 1})
                    .ok());
    // The hooks replace the client id, the token request and the clock, so no provider is
    // contacted and the time is the same on each run.
    auto hooks = std::make_shared<CredentialHooks>();
    hooks->client_id = [](mail_v2::net::OAuthProvider) { return std::optional<std::string>("client"); };
    hooks->refresh = [&c, id](mail_v2::net::OAuthProvider, std::string_view, const SecretString&)
        -> util::Result<mail_v2::oauth_loopback::TokenRefreshAnswer, mail_v2::oauth_loopback::OAuthError> {
      // The removal starts before the new tokens are handed back, so a refresh that stored them
      // without another look would put a credential back for a removed account.
      c.during(id);
      return mail_v2::oauth_loopback::TokenRefreshAnswer{SecretString("nouveau"), SecretString("nouveau-r"), 3600};
    };
    hooks->now = [] { return std::int64_t{1'800'000'000}; };
    state_->inner().credential_hooks = hooks;
    mail_v2::db::AccountDto account;
    account.id = id;
    account.username = id;
    account.auth_mode = "oauth2_google";
    (void)state_->resolve_auth_for_account(*app_, account);
    // Waits for the pending removals before looking at the vault; checking earlier could catch a
    // state that is still changing.
    for (auto& r : removals_) {
      auto a = r.get();
      EXPECT_TRUE(a.resolved) << a.json;
    }
    removals_.clear();
    EXPECT_EQ(password_of(id), "<none>");
    EXPECT_EQ(pm_test::sql_int(db(), "SELECT count(*) FROM accounts WHERE id = '" + id + "'"), 0);
  }
  // The refresh hook refers to the local case table, so it must not stay installed after this test
  // returns.
  state_->inner().credential_hooks = nullptr;
}

}  // namespace
