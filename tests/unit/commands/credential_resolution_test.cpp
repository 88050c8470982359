// Credential resolution: passwords as stored, OAuth2 tokens reused while
// valid and refreshed under the account's lock otherwise, with a stub
// provider and a fixed clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "mail_v2/engine/credential_resolution.hpp"
#include "support/mail_store.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace mail_v2::commands;
using mail_v2::credentials::OAuth2Tokens;
using mail_v2::credentials::PasswordCredential;
using mail_v2::credentials::SecretString;
using mail_v2::credentials::StoredCredential;
using mail_v2::net::OAuthProvider;
using mail_v2::oauth_loopback::OAuthError;
using mail_v2::oauth_loopback::TokenRefreshAnswer;

namespace {

// A fixed present makes expiry times exact: a lifetime of 60 must be stored as kNow + 60, with no
// tolerance for elapsed time.
constexpr std::int64_t kNow = 1'800'000'000;

// Shared between the hooks and the test: the test sets the answers and reads back what the refresh
// was given. The call counter is atomic because one test resolves from two threads.
struct Stub {
  std::atomic<int> calls{0};
  std::optional<OAuthProvider> last_provider;
  std::string last_refresh;
  util::Result<TokenRefreshAnswer, OAuthError> answer = TokenRefreshAnswer{SecretString("new-access"), std::nullopt, 3600};
  // Without a value, the client id hook reports that none is configured.
  std::optional<std::string> client = std::string("client-1");
  std::function<void()> during;  // runs inside the refresh request
};

// Members are destroyed in reverse order, so the state goes before the temporary directory that
// holds its files; keep tmp declared first.
class CredentialResolution : public ::testing::Test {
 protected:
  pm_test::TempDir tmp{"pm-cred-res-"};
  std::optional<MailState> state;
  platform::RecordingAppHandle app;
  std::shared_ptr<Stub> stub = std::make_shared<Stub>();
  mail_v2::db::AccountDto account;

  void SetUp() override {
    auto st = MailState::open_in_dir(fs::path(tmp.path()) / "data");
    ASSERT_TRUE(st.ok()) << st.error();
    state.emplace(std::move(*st));
    auto hooks = std::make_shared<CredentialHooks>();
    // A local copy of the pointer, captured by value, lets the hooks own a share of the stub
    // instead of depending on the fixture's lifetime.
    auto s = stub;
    hooks->client_id = [s](OAuthProvider) { return s->client; };
    hooks->refresh = [s](OAuthProvider p, std::string_view, const SecretString& refresh) {
      ++s->calls;
      s->last_provider = p;
      s->last_refresh = std::string(refresh.bytes());
      // Runs after the resolver has picked the old refresh token and before it gets an answer, the
      // moment at which tests break the vault or hold the first task.
      if (s->during) s->during();
      return s->answer;
    };
    hooks->now = [] { return kNow; };
    // Installed once per test; later changes go through the stub, whose fields the hooks read at
    // call time.
    state->inner().credential_hooks = hooks;
    pm_test::seed_account(*state->main_db(), "acc-1", "alice@example.test");
    account.id = "acc-1";
    // The trailing space is deliberate: the login name must come out unchanged.
    account.username = "Alice ";
    account.auth_mode = "oauth2_microsoft";
  }
  // The assertion ends only this helper when it fails; the calling test runs on.
  void store_tokens(std::string access, std::string refresh, std::uint64_t expires) {
    ASSERT_TRUE(state->vault()
                    .store("acc-1", StoredCredential(OAuth2Tokens{SecretString(access), SecretString(refresh), expires}))
                    .ok());
  }
  // Two layers are opened here: the result of the read and the optional credential in it. std::get
  // throws if the vault holds a password instead of tokens.
  OAuth2Tokens vault_tokens() {
    auto got = state->vault().get("acc-1");
    EXPECT_TRUE(got.ok() && *got);
    return std::get<OAuth2Tokens>(**got);
  }
  std::string status() { return pm_test::sql_text(*state->main_db(), "SELECT sync_status FROM accounts WHERE id = 'acc-1'"); }
};

}  // namespace

TEST_F(CredentialResolution, PasswordsAreHandedOutAsStoredWithoutRefreshOrLock) {
  ASSERT_TRUE(state->vault().store("acc-1", StoredCredential(PasswordCredential{SecretString("mot de passe")})).ok());
  // An empty username is passed on as it is and does not stop the resolution.
  account.username = "";
  auto r = state->resolve_auth_for_account(app, account);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->imap.kind, mail_v2::net::ImapAuth::Kind::Password);
  EXPECT_EQ(r->smtp.kind, mail_v2::net::SmtpAuth::Kind::Password);
  EXPECT_EQ(r->imap.username, "");
  EXPECT_EQ(r->imap.secret.expose_secret(), "mot de passe");
  EXPECT_EQ(r->smtp.secret.expose_secret(), "mot de passe");
  // Different addresses prove that IMAP and SMTP each hold their own copy of the secret, not a
  // view of a shared buffer.
  EXPECT_NE(r->imap.secret.bytes().data(), r->smtp.secret.bytes().data());
  EXPECT_EQ(stub->calls, 0);
  // No entry in the lock table means that the password path did not even create a lock for the
  // account.
  EXPECT_TRUE(state->inner().oauth_locks.lock()->empty());

  // With the credential gone, the same call must fail with a text that tells the user to
  // reconnect.
  ASSERT_TRUE(state->vault().remove("acc-1").ok());
  auto none = state->resolve_auth_for_account(app, account);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text, "Aucun identifiant trouve dans le coffre pour ce compte. Reconnectez-le.");
}

// Tokens need more than 120 s left: 121 s reuses the old one, exactly 120 s refreshes. A missing
// lifetime counts as 3600 s, and a sum past UINT64_MAX stops at UINT64_MAX. The provider follows
// auth_mode, trimmed and without regard to case; modes that name no known provider, such as
// "password" or "oauth2_yahoo", fall to Google.
TEST_F(CredentialResolution, TokensAreReusedOrRefreshedByTheirExpiry) {
  using Refresh = std::optional<std::string>;  // the refresh token the provider sends back, if any
  const struct {
    std::string name;
    std::uint64_t expires;
    std::string auth_mode;
    Refresh answer_refresh;
    std::optional<std::uint64_t> expires_in;
    bool refreshed;
    OAuthProvider provider;
    // Read only for refreshed rows; a reused token must keep the expiry it was stored with.
    std::uint64_t new_expiry;
  } rows[] = {
      {"valid for 121 s", kNow + 121, "oauth2_google", "x", 60, false, OAuthProvider::Google, 0},
      {"valid for 120 s", kNow + 120, "oauth2_microsoft", "rotated", 60, true, OAuthProvider::Microsoft, kNow + 60},
      {"expired, empty refresh token back", kNow - 5, "microsoft", "", 7200, true, OAuthProvider::Microsoft,
       kNow + 7200},
      {"no refresh token and no lifetime back", 0, " OAUTH2_MICROSOFT ", std::nullopt, std::nullopt, true,
       OAuthProvider::Microsoft, kNow + 3600},
      {"lifetime past the end of time", 0, "oauth2_google", std::nullopt, UINT64_MAX - 5, true,
       OAuthProvider::Google, UINT64_MAX},
      {"password mode holding tokens", 0, "password", std::nullopt, 3600, true, OAuthProvider::Google, kNow + 3600},
      {"unknown mode", 0, "oauth2_yahoo", std::nullopt, 3600, true, OAuthProvider::Google, kNow + 3600},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Stored anew for each row, because a refresh in the row before has replaced the tokens in the
    // vault.
    store_tokens("old-access", "old-refresh", row.expires);
    stub->calls = 0;
    TokenRefreshAnswer answer{SecretString("new-access"), std::nullopt, row.expires_in};
    if (row.answer_refresh) answer.refresh_token = SecretString(*row.answer_refresh);
    stub->answer = std::move(answer);
    account.auth_mode = row.auth_mode;
    auto r = state->resolve_auth_for_account(app, account);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->imap.kind, mail_v2::net::ImapAuth::Kind::XOAuth2);
    EXPECT_EQ(r->smtp.kind, mail_v2::net::SmtpAuth::Kind::XOAuth2);
    EXPECT_EQ(r->imap.username, "Alice ");
    const std::string access = row.refreshed ? "new-access" : "old-access";
    EXPECT_EQ(r->imap.secret.expose_secret(), access);
    EXPECT_EQ(r->smtp.secret.expose_secret(), access);
    EXPECT_NE(r->imap.secret.bytes().data(), r->smtp.secret.bytes().data());
    EXPECT_EQ(stub->calls, row.refreshed ? 1 : 0);
    // Read back from the vault, to show that the refreshed tokens were saved and not merely handed
    // to the caller.
    auto kept = vault_tokens();
    EXPECT_EQ(kept.access_token.bytes(), access);
    if (row.refreshed) {
      EXPECT_EQ(stub->last_provider, row.provider);
      EXPECT_EQ(stub->last_refresh, "old-refresh");
      // An absent and an empty refresh token are treated alike: the old one stays, since
      // overwriting it with nothing would make the next refresh impossible.
      EXPECT_EQ(kept.refresh_token.bytes(), row.answer_refresh.value_or("").empty() ? "old-refresh" : *row.answer_refresh);
      EXPECT_EQ(kept.expires_at_unix, row.new_expiry);
    } else {
      EXPECT_EQ(kept.expires_at_unix, row.expires);
    }
  }
  // Neither reuse nor a successful refresh tells the page anything.
  EXPECT_TRUE(app.events().empty());
}

TEST_F(CredentialResolution, RefusedRefreshMarksTheAccountOnTheMainStoreEvenInDemoMode) {
  // The demo store holds an account with the same id, so a mark written to the wrong store would
  // find a row and show up below.
  auto demo = pm_test::open_store(tmp.file("demo.sqlite3"));
  pm_test::seed_account(*demo, "acc-1", "alice@example.test");
  *state->inner().demo_db.lock() = demo;
  ASSERT_TRUE(state->is_demo_mode());
  const std::string text = "Session OAuth2 expiree : veuillez reconnecter ce compte.";

  // The provider refuses the grant (code in capitals), or there is no refresh token to send.
  for (bool empty_refresh : {false, true}) {
    SCOPED_TRACE(empty_refresh);
    // Expiry 10 lies far before kNow, so both rounds need a refresh.
    store_tokens("old-access", empty_refresh ? "" : "old-refresh", 10);
    // Puts the status back to connected, since the first round leaves reauth_required behind; 1234
    // is the sync time that must survive the marking.
    ASSERT_TRUE(state->main_db()->set_account_sync_status("acc-1", "connected", std::nullopt, 1234).ok());
    stub->calls = 0;
    // The code in capitals must be recognised just like the lower-case form.
    stub->answer = util::err(OAuthError::provider("INVALID_GRANT", "Token has been expired or revoked."));
    // The recorder keeps the events of both rounds, so the checks below count from here.
    const auto before = app.events().size();
    auto r = state->resolve_auth_for_account(app, account);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, text);
    EXPECT_TRUE(r.error().wrote_reauth_required);
    // Without a refresh token no request is sent, yet the outcome is the same as for a refused
    // grant.
    EXPECT_EQ(stub->calls, empty_refresh ? 0 : 1);
    EXPECT_EQ(status(), "reauth_required");
    EXPECT_EQ(pm_test::sql_text(*state->main_db(), "SELECT last_error_fr FROM accounts WHERE id = 'acc-1'"), text);
    EXPECT_EQ(pm_test::sql_int(*state->main_db(), "SELECT last_sync_at FROM accounts WHERE id = 'acc-1'"), 1234);
    EXPECT_NE(pm_test::sql_text(*demo, "SELECT sync_status FROM accounts WHERE id = 'acc-1'"), "reauth_required");
    auto events = app.events();
    // One status change goes out under two event names, hence two more events.
    ASSERT_EQ(events.size(), before + 2);
    EXPECT_EQ(events[before].first, "mail:sync-status");
    EXPECT_EQ(events[before + 1].first, "mail:sync-state");
    EXPECT_NE(events[before].second.find("\"reauth_required\""), std::string::npos);
    EXPECT_EQ(vault_tokens().access_token.bytes(), "old-access");  // the tokens stay
  }
}

// Only a refused grant asks the user to reconnect. Another provider error, a network error and a
// missing client id must leave the account, the events and the vault as they were.
TEST_F(CredentialResolution, OtherFailuresWriteNothing) {
  store_tokens("old-access", "old-refresh", 10);
  ASSERT_TRUE(state->main_db()->set_account_sync_status("acc-1", "connected", std::nullopt, 1).ok());

  stub->answer = util::err(OAuthError::provider("invalid_client", std::nullopt));
  auto r = state->resolve_auth_for_account(app, account);
  ASSERT_FALSE(r.ok());
  // The text carries the error in a structured form with its variant and fields, and an absent
  // description is written as None.
  EXPECT_EQ(r.error().text, "Rafraichissement OAuth2 echoue : ProviderError { code: \"invalid_client\", description: None }");
  EXPECT_FALSE(r.error().wrote_reauth_required);

  stub->answer = util::err(OAuthError::io("Connection refused"));
  r = state->resolve_auth_for_account(app, account);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "Rafraichissement OAuth2 echoue : Io(\"Connection refused\")");

  stub->client.reset();
  stub->calls = 0;
  r = state->resolve_auth_for_account(app, account);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "Identifiant client OAuth2 non configure sur cette version.");
  // The missing client id is noticed before any request goes out.
  EXPECT_EQ(stub->calls, 0);

  // Checked once at the end, which covers the three failures together.
  EXPECT_EQ(status(), "connected");
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(vault_tokens().access_token.bytes(), "old-access");
}

// The vault cannot be written while the provider answers: the new token is
// still used for this call.
TEST_F(CredentialResolution, AFailedVaultWriteStillUsesTheNewToken) {
  store_tokens("old-access", "old-refresh", 10);
  const fs::path vault = fs::path(tmp.path()) / "data" / "vault.pmvlt";
  // A directory in place of the vault file makes the write fail. It must happen inside the
  // refresh, because the old tokens have to be readable first.
  stub->during = [vault] {
    fs::remove(vault);
    fs::create_directory(vault);
  };
  auto r = state->resolve_auth_for_account(app, account);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->imap.secret.expose_secret(), "new-access");
  // Confirms that the vault really refuses writes; otherwise the test would also pass with a
  // working vault and prove nothing.
  EXPECT_FALSE(state->vault().store("acc-1", StoredCredential(PasswordCredential{SecretString("x")})).ok());
}

// The second task waits for the account's lock, then finds the token the first one saved and uses
// it. If it relied on what it had read before the lock, it would send a second request and the
// counter would be 2.
TEST_F(CredentialResolution, TwoTasksOnOneStaleAccountSendOneRefresh) {
  store_tokens("old-access", "old-refresh", 10);
  std::atomic<bool> inside{false};
  // Captures a local by reference, which holds because both calls have returned before the test
  // ends.
  stub->during = [&] {
    inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the second task reaches the lock meanwhile
  };
  // Starts as an error, so a call that did not happen could not pass for a success.
  util::Result<AccountAuth, AuthResolutionError> second = util::err(AuthResolutionError{"not run", false});
  std::thread first_task([&] {
    auto r = state->resolve_auth_for_account(app, account);
    EXPECT_TRUE(r.ok());
  });
  while (!inside) std::this_thread::yield();
  second = state->resolve_auth_for_account(app, account);
  // Joined before the assertions: an early return with the thread still joinable would end the
  // whole process.
  first_task.join();
  ASSERT_TRUE(second.ok()) << second.error().text;
  EXPECT_EQ(second->smtp.secret.expose_secret(), "new-access");
  EXPECT_EQ(stub->calls, 1);
}

// The margin is strict: with a clock of 1000, 1121 leaves 121 s and is valid, while 1120 leaves
// exactly 120 s and is not.
TEST(CredentialValidity, TokenIsValidOnlyBeyondTheMargin) {
  EXPECT_TRUE(token_is_valid(1121, 1000));
  EXPECT_FALSE(token_is_valid(1120, 1000));
  EXPECT_FALSE(token_is_valid(0, 1000));
  EXPECT_TRUE(token_is_valid(121, -50));  // a clock before 1970 counts as 0
  EXPECT_FALSE(token_is_valid(120, -50));
  // At both upper limits the comparison must not wrap: INT64_MAX plus 120 still fits in 64
  // unsigned bits and lies below UINT64_MAX.
  EXPECT_TRUE(token_is_valid(UINT64_MAX, INT64_MAX));
}
