// The OAuth2 sign-in end to end: curl is the browser on the attempt's redirect
// URI, the token endpoint a local HTTPS stub, the watcher start a recorded seam,
// and the commands run through the IPC host with its recording opener.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "mail_v2/engine/oauth_signin.hpp"
#include "mail_v2/db/mail_db.hpp"
#include "mail_v2/oauth/oauth_tokens.hpp"
#include "support/http_test_server.hpp"
#include "support/ipc_host.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/url.hpp"

namespace ol = mail_v2::oauth_loopback;
namespace fs = std::filesystem;
using mail_v2::commands::MailState;
using mail_v2::net::OAuthProvider;
using namespace std::chrono_literals;

namespace {

// Drives whole sign-ins and checks what each leaves behind: the result event, the account row, the
// vault entry, the watcher start and the browser page. A test first sets the token endpoint's
// answer, then sign_in binds a listener, runs the completion on a second thread, plays the
// redirect through browse and joins the thread before reading the last event. The fixture shares
// one data directory, one event recorder and one options object across all sign-ins of a test, so
// later attempts meet the accounts stored by earlier ones. The last test uses an IPC host with its
// own directory instead of the fixture's state.
std::string id_token_with(const std::string& claims) { return "h." + util::base64url_encode(claims) + ".s"; }

// curl as the browser: the answer's status line and body.
std::string browse(const std::string& url) {
  // -i puts the status line into the output, which is what the "200 OK" and "400 Bad Request"
  // searches rely on. --noproxy "*" keeps a proxy set in the environment from catching the
  // loopback address, and --max-time stops a listener that never answers from hanging the test.
  auto r = pm_test::run_process({"curl", "-sS", "-i", "--noproxy", "*", "--max-time", "20", url});
  return r.ok() ? r->out : "";
}

// -H drops the header line and -l lists only listening sockets, so any output at all means that
// something still holds the port.
bool port_listens(std::uint16_t port) {
  auto r = pm_test::run_process({"ss", "-Hltn", "sport = :" + std::to_string(port)});
  return r.ok() && !r->out.empty();
}

class OAuthSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server has to run before the options are filled in, because the endpoint URLs below are
    // taken from it.
    auto srv = pm_test::start_trusted_https_server(dir_.path() + "/ca", {});
    ASSERT_TRUE(srv.ok()) << srv.error();
    server_ = std::move(srv->server);
    auto st = MailState::open_in_dir(fs::path(dir_.path()) / "data");
    ASSERT_TRUE(st.ok()) << st.error();
    state_.emplace(std::move(*st));
    options_.endpoints.google_token = server_->https_url("/token");
    options_.endpoints.microsoft_token = server_->https_url("/common/oauth2/v2.0/token");
    options_.io_limit = 5s;
    options_.accept_limit = 20s;
    // Only notes the account id, so watchers_ shows which accounts had a start requested and in
    // what order; a renewed account appears in it twice.
    options_.start_watcher = [this](const MailState&, const std::shared_ptr<platform::AppHandle>&,
                                    const std::string& id) { watchers_.push_back(id); };
  }

  // The path "*" makes one answer serve both providers' token paths. A later call replaces the
  // answer for the sign-ins that follow, which is how a test hands out at-1 and then at-2.
  void token_answer(const std::string& json) {
    server_->route({{"path", "*"}, {"status", 200}, {"type", "application/json"}, {"body", json}});
  }

  // One attempt: the task runs while curl follows the redirect with `query`
  // (the attempt's state is added unless the query sets its own).
  util::Json sign_in(OAuthProvider provider, std::optional<std::string> hint, std::string query = "code=c-1") {
    // The listener comes first because the session needs its port to build the redirect URI. The
    // port must also be read before the listener is moved into the attempt.
    auto listener = ol::LoopbackListener::bind_ephemeral();
    EXPECT_TRUE(listener);
    auto session = ol::LoopbackOAuthSession::create(provider, listener->port());
    mail_v2::commands::OAuthSignInAttempt attempt{provider, "cid", session->redirect_uri, session->pkce.verifier,
                                                  session->state, std::move(*listener), std::move(hint)};
    // std::launch::async is required: a deferred task would not start until get(), while browse
    // below is already waiting for its answer. The references captured here stay valid because
    // sign_in joins the task before it returns.
    auto task = std::async(std::launch::async, [&, a = std::move(attempt)]() mutable {
      mail_v2::commands::run_oauth2_completion(*state_, app_, std::move(a), options_);
    });
    // The default query becomes "code=c-1&state=" followed by the session's state;
    // "error=access_denied" gets the state in the same way.
    if (query.find("state=") == std::string::npos) query += "&state=" + session->state;
    page_ = browse(session->redirect_uri + "?" + query);
    // Joining before the events are read makes the last event the one of this attempt, and lets an
    // exception from the task surface here.
    task.get();
    return last_event();
  }

  // Expects the result to be the last event of a sign-in, after any status events. With no event
  // it records a failure and returns a null value instead of calling back() on an empty list.
  util::Json last_event() {
    auto events = app_->events();
    EXPECT_FALSE(events.empty());
    if (events.empty()) return {};
    EXPECT_EQ(events.back().first, "mail:oauth-result");
    return util::Json::parse(events.back().second);
  }

  // Declared first and so destroyed last: the server and the mail state are gone before the
  // directory that holds their files.
  pm_test::TempDir dir_{"pm-oauth-signin-"};
  std::unique_ptr<pm_test::HttpTestServer> server_;
  // Optional because the state comes from open_in_dir, which can fail, and so can only be filled
  // in by SetUp.
  std::optional<MailState> state_;
  std::shared_ptr<platform::RecordingAppHandle> app_ = std::make_shared<platform::RecordingAppHandle>();
  mail_v2::commands::OAuthSignInOptions options_;
  std::vector<std::string> watchers_;
  std::string page_;
};

TEST_F(OAuthSignIn, GoogleAccountFromTheIdTokenClaim) {
  token_answer(R"({"access_token":"at-g","refresh_token":"rt-g","expires_in":3600,"id_token":")" +
               id_token_with(R"({"email":" Ann@GMAIL.com "})") + R"("})");
  auto ev = sign_in(OAuthProvider::Google, "other@hint.ch");
  ASSERT_EQ(ev["ok"], true) << ev.dump();
  // The 14 characters are the opening brace, the 12 of the quoted key and the colon.
  EXPECT_EQ(app_->events().back().second.substr(0, 14), R"({"account_id":)");  // keys in byte order
  EXPECT_EQ(ev["email"], "ann@gmail.com");
  EXPECT_NE(page_.find("200 OK"), std::string::npos);
  auto account = state_->main_db()->get_account(ev["account_id"].get<std::string>());
  // Two layers are checked: the lookup can fail, or succeed without finding a row. The double
  // dereference below needs both to hold.
  ASSERT_TRUE(account.ok() && account->has_value());
  const auto& a = **account;
  EXPECT_EQ(a.provider_id, "gmail");
  EXPECT_EQ(a.auth_mode, "oauth2_google");
  EXPECT_EQ(a.imap_port, 993);
  EXPECT_EQ(a.imap_security, "implicit_tls");
  EXPECT_EQ(a.smtp_port, 465);
  EXPECT_EQ(a.smtp_security, "implicit_tls");
  EXPECT_TRUE(a.auto_save_sent_by_server);
  EXPECT_EQ(a.sync_status, "syncing");
  EXPECT_EQ(a.username, "ann@gmail.com");
  auto cred = state_->vault().get(a.id);
  ASSERT_TRUE(cred.ok() && cred->has_value());
  const auto& tokens = std::get<mail_v2::credentials::OAuth2Tokens>(**cred);
  EXPECT_EQ(tokens.access_token.bytes(), "at-g");
  EXPECT_EQ(tokens.refresh_token.bytes(), "rt-g");
  EXPECT_EQ(watchers_, std::vector<std::string>{a.id});
  // The code from the browser's redirect has to turn up in the form posted to the token endpoint.
  EXPECT_NE(server_->posted("/token").find("code=c-1"), std::string::npos);
}

TEST_F(OAuthSignIn, MicrosoftAccountFromTheHintAndNoAddressAtAll) {
  // The claim has no "@", so it does not count as an address and the hint is used, trimmed and
  // lowercased. The answer also carries no refresh token, and the sign-in still succeeds.
  token_answer(R"({"access_token":"at-m","id_token":")" + id_token_with(R"({"email":"no address"})") + R"("})");
  auto ev = sign_in(OAuthProvider::Microsoft, " Bob@Example.ORG ");
  ASSERT_EQ(ev["ok"], true) << ev.dump();
  EXPECT_EQ(ev["email"], "bob@example.org");
  auto a = **state_->main_db()->get_account(ev["account_id"].get<std::string>());
  EXPECT_EQ(a.provider_id, "outlook");
  EXPECT_EQ(a.smtp_port, 587);
  EXPECT_EQ(a.smtp_security, "starttls");
  EXPECT_EQ(a.imap_security, "implicit_tls");

  // Neither a claim nor a hint with "@": nothing is stored.
  auto none = sign_in(OAuthProvider::Microsoft, "bob");
  EXPECT_EQ(none.dump(), R"({"error_fr":"Adresse e-mail du compte OAuth2 introuvable. Indiquez-la puis reessayez.","ok":false})");
  EXPECT_EQ(state_->main_db()->list_accounts()->size(), 1u);
}

TEST_F(OAuthSignIn, SecondSignInToTheSameMailboxLeavesTheFirstUntouched) {
  token_answer(R"({"access_token":"at-1","refresh_token":"rt-1"})");
  auto first = sign_in(OAuthProvider::Google, "same@gmail.com");
  ASSERT_EQ(first["ok"], true);
  const auto vault_file = fs::path(dir_.path()) / "data" / "vault.pmvlt";
  const auto size_before = fs::file_size(vault_file);
  token_answer(R"({"access_token":"at-2","refresh_token":"rt-2"})");
  // Differs from the first address only in case, and still counts as the same mailbox.
  auto second = sign_in(OAuthProvider::Google, "Same@gmail.com");
  ASSERT_EQ(second["ok"], false);
  EXPECT_EQ(second["error_fr"], "Ce compte e-mail est deja configure dans Pellmora Mail.") << second.dump();
  EXPECT_EQ(fs::file_size(vault_file), size_before);  // its own entry was removed again
  auto cred = state_->vault().get(first["account_id"].get<std::string>());
  EXPECT_EQ(std::get<mail_v2::credentials::OAuth2Tokens>(**cred).access_token.bytes(), "at-1");
  // The refused sign-in asked for no watcher; the single entry belongs to the first one.
  EXPECT_EQ(watchers_.size(), 1u);
}

TEST_F(OAuthSignIn, ARefusedAccountTakesTheTokensOfTheSameProviderOnly) {
  token_answer(R"({"access_token":"at-1","refresh_token":"rt-1"})");
  auto first = sign_in(OAuthProvider::Google, "renew@gmail.com");
  ASSERT_EQ(first["ok"], true) << first.dump();
  const std::string id = first["account_id"];
  auto& store = *state_->main_db();
  // Puts the account into the state in which a new sign-in may replace its tokens. The 55 is the
  // last sync time, checked again after the renewal to show that it is kept.
  ASSERT_TRUE(store.set_account_sync_status(id, "reauth_required",
                                            "Session OAuth2 expiree : veuillez reconnecter ce compte.", 55).ok());
  // Reads the vault anew on each call, so the same check works before and after a renewal.
  auto tokens = [&] {
    auto cred = state_->vault().get(id);
    return std::string(std::get<mail_v2::credentials::OAuth2Tokens>(**cred).access_token.bytes());
  };

  // Another provider for the same address stays refused, tokens untouched.
  token_answer(R"({"access_token":"at-ms","refresh_token":"rt-ms"})");
  auto other = sign_in(OAuthProvider::Microsoft, "Renew@gmail.com");
  EXPECT_EQ(other.dump(), R"({"error_fr":"Ce compte e-mail est deja configure dans Pellmora Mail.","ok":false})");
  EXPECT_EQ(tokens(), "at-1");
  EXPECT_EQ((**store.get_account(id)).sync_status, "reauth_required");

  // The same sign-in renews the account in place: same id, new tokens, status
  // back to "syncing" without its error, its watcher started again.
  token_answer(R"({"access_token":"at-2","refresh_token":"rt-2"})");
  // The list also holds the results of the earlier sign-ins, so the renewal's events are found by
  // their offset from this count.
  const auto events_before = app_->events().size();
  auto again = sign_in(OAuthProvider::Google, "renew@gmail.com");
  ASSERT_EQ(again["ok"], true) << again.dump();
  EXPECT_EQ(again["account_id"], id);
  EXPECT_EQ(again["email"], "renew@gmail.com");
  EXPECT_EQ(tokens(), "at-2");
  auto account = **store.get_account(id);
  EXPECT_EQ(account.sync_status, "syncing");
  EXPECT_FALSE(account.last_error_fr);
  EXPECT_EQ(account.last_sync_at, 55);
  EXPECT_EQ(store.list_accounts()->size(), 1u);
  // One start from the first sign-in and one from the renewal; the refused Microsoft attempt added
  // none.
  EXPECT_EQ(watchers_, (std::vector<std::string>{id, id}));
  auto events = app_->events();
  ASSERT_EQ(events.size(), events_before + 3);  // status, state, result
  EXPECT_EQ(events[events_before].first, "mail:sync-status");

  // Once renewed it is an ordinary account again: a further sign-in is refused.
  token_answer(R"({"access_token":"at-3","refresh_token":"rt-3"})");
  // The status is now "syncing" and no longer "reauth_required", so the ordinary duplicate rule
  // applies and at-3 is not stored.
  EXPECT_EQ(sign_in(OAuthProvider::Google, "renew@gmail.com")["ok"], false);
  EXPECT_EQ(tokens(), "at-2");
}

TEST_F(OAuthSignIn, RefusedConsentAndRefusedExchange) {
  // The redirect carries an error in place of a code, so the attempt ends before any exchange: the
  // browser gets a 400 and the token endpoint sees no request.
  auto refused = sign_in(OAuthProvider::Google, std::nullopt, "error=access_denied");
  EXPECT_EQ(refused["error_fr"],
            "Authentification OAuth2 interrompue : ProviderError { code: \"access_denied\", description: None }");
  EXPECT_NE(page_.find("400 Bad Request"), std::string::npos);
  EXPECT_EQ(server_->total_requests(), 0);
  server_->route({{"path", "*"}, {"status", 400}, {"type", "application/json"}, {"body", R"({"error":"invalid_grant"})"}});
  auto exchange = sign_in(OAuthProvider::Google, "a@b.ch");
  EXPECT_EQ(exchange["error_fr"],
            "Echange de jetons OAuth2 refuse : ProviderError { code: \"invalid_grant\", description: None }");
  // One result event for each attempt, so a failure is reported just as a success is.
  EXPECT_EQ(app_->events().size(), 2u);
}

TEST_F(OAuthSignIn, DemoModeIsLeftAlsoWhenTheInsertFails) {
  // Creates the demo database file and puts it into the state's slot, which is what switches demo
  // mode on. The lock is a temporary and is released at the end of that statement, before
  // is_demo_mode is called.
  auto open_demo = [&] {
    auto demo = mail_v2::db::MailDb::open(fs::path(dir_.path()) / "data" / "mail-demo.sqlite3");
    ASSERT_TRUE(demo.ok());
    *state_->inner().demo_db.lock() = *demo;
  };
  token_answer(R"({"access_token":"at"})");
  open_demo();
  ASSERT_TRUE(state_->is_demo_mode());
  ASSERT_EQ(sign_in(OAuthProvider::Google, "demo@gmail.com")["ok"], true);
  EXPECT_FALSE(state_->is_demo_mode());
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / "data" / "mail-demo.sqlite3"));

  open_demo();
  // The first half stored this address in the main database, so the insert fails, yet demo mode
  // must end and its file must go all the same.
  ASSERT_EQ(sign_in(OAuthProvider::Google, "demo@gmail.com")["ok"], false);  // the address exists
  EXPECT_FALSE(state_->is_demo_mode());
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / "data" / "mail-demo.sqlite3"));
}

TEST_F(OAuthSignIn, AbandonedSignInFreesItsPort) {
  auto listener = ol::LoopbackListener::bind_ephemeral();
  ASSERT_TRUE(listener);
  const auto port = listener->port();
  // No browser comes in this test, so the short limit ends the wait. The completion can therefore
  // run directly on the test's thread.
  options_.accept_limit = 200ms;
  mail_v2::commands::OAuthSignInAttempt attempt{OAuthProvider::Google, "cid", "r", "v", "s", std::move(*listener),
                                                std::nullopt};
  mail_v2::commands::run_oauth2_completion(*state_, app_, std::move(attempt), options_);
  EXPECT_EQ(last_event()["error_fr"], "Authentification OAuth2 interrompue : Io(\"Connection timed out\")");
  // The local attempt is still in scope here, so the port must have been released by the
  // completion call and not by the end of the test.
  EXPECT_FALSE(port_listens(port));
}

TEST_F(OAuthSignIn, TwoAttemptsSideBySide) {
  token_answer(R"({"access_token":"at"})");
  // Both listeners wait at once; the second browser comes back first.
  auto l1 = ol::LoopbackListener::bind_ephemeral();
  auto l2 = ol::LoopbackListener::bind_ephemeral();
  ASSERT_TRUE(l1 && l2);
  auto s1 = ol::LoopbackOAuthSession::create(OAuthProvider::Google, l1->port());
  auto s2 = ol::LoopbackOAuthSession::create(OAuthProvider::Google, l2->port());
  // Copies the session's strings into the attempt, so the task does not depend on the session
  // objects.
  auto run = [&](ol::LoopbackListener l, const ol::LoopbackOAuthSession& s, std::string hint) {
    mail_v2::commands::OAuthSignInAttempt a{OAuthProvider::Google, "cid", s.redirect_uri, s.pkce.verifier, s.state,
                                            std::move(l), std::move(hint)};
    // This lambda outlives the call to run, so it may use only its own attempt and the fixture's
    // members; l and hint are parameters that are gone once run returns.
    return std::async(std::launch::async, [&, a = std::move(a)]() mutable {
      mail_v2::commands::run_oauth2_completion(*state_, app_, std::move(a), options_);
    });
  };
  auto t1 = run(std::move(*l1), *s1, "one@gmail.com");
  auto t2 = run(std::move(*l2), *s2, "two@gmail.com");
  // The first attempt is still waiting at this point, so this redirect can only be answered if the
  // two waits do not block each other. Each browser call pairs a port with the state of its own
  // session.
  browse(s2->redirect_uri + "?code=b&state=" + s2->state);
  browse(s1->redirect_uri + "?code=a&state=" + s1->state);
  t1.get();
  t2.get();
  EXPECT_EQ(app_->events().size(), 2u);
  EXPECT_EQ(state_->main_db()->list_accounts()->size(), 2u);
}

// The commands through the IPC host and its recording opener.
TEST_F(OAuthSignIn, CommandsThroughTheIpcHost) {
  const std::string file = dir_.path() + "/endpoints.json";
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the host starts and reads it.
  std::ofstream(file) << util::Json{{"google_token", server_->https_url("/token")},
                                    {"microsoft_token", server_->https_url("/common/oauth2/v2.0/token")}}
                             .dump();
  // Must be set before the host starts. Google has no client id and so is not ready; " mid "
  // counts as set and appears trimmed as "mid" in the authorization URL.
  pm_test::ScopedEnv ids({{"PELLMORA_MAIL_GOOGLE_CLIENT_ID", std::nullopt},
                          {"PELLMORA_MAIL_MICROSOFT_CLIENT_ID", std::string(" mid ")}});
  pm_test::IpcHostSession host(dir_.path() + "/host", {"--test-endpoints", file});
  EXPECT_EQ(host.value("mail_oauth_status").dump(), R"({"google_oauth_ready":false,"microsoft_oauth_ready":true})");
  EXPECT_EQ(host.error("mail_start_oauth2_flow", {{"provider", "yahoo"}}).dump(),
            R"({"code":"VALIDATION","message_fr":"Fournisseur OAuth2 inconnu (google ou microsoft).","retryable":false})");
  // "gmail" is accepted as a name for Google, so this fails on the missing client id and not on
  // validation. No browser may have been opened by then.
  auto google = host.error("mail_start_oauth2_flow", {{"provider", "gmail"}});
  EXPECT_EQ(google["code"], "OAUTH_NOT_CONFIGURED");
  EXPECT_EQ(google["retryable"], false);
  EXPECT_EQ(host.test_line({{"test", "opened_urls"}}).size(), 0u);

  // A failing opener: INTERNAL, the port free, no event.
  host.test_line({{"test", "opener_fail"}, {"error", "pas de navigateur"}});
  auto failed = host.error("mail_start_oauth2_flow", {{"provider", "outlook"}});
  EXPECT_EQ(failed.dump(),
            R"({"code":"INTERNAL","message_fr":"Ouverture navigateur systeme echouee : pas de navigateur","retryable":true})");
  // Without an error text the request clears the failure set above, so the next opening succeeds.
  host.test_line({{"test", "opener_fail"}});

  token_answer(R"({"access_token":"at","refresh_token":"rt","id_token":")" +
               id_token_with(R"({"preferred_username":"Carl@Contoso.example"})") + R"("})");
  // The provider name is trimmed and matched without regard to case; "OFFICE365" stands for
  // Microsoft.
  auto started = host.value("mail_start_oauth2_flow", {{"provider", " OFFICE365 "}, {"email_hint", " c@x.ch "}});
  std::vector<std::string> keys;
  for (auto& [k, v] : started.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "auth_url", "redirect_uri", "message_fr", "account"}));
  // The command answers before the browser has come back, so there is no account to return yet.
  EXPECT_EQ(started["account"], nullptr);
  const std::string auth_url = started["auth_url"];
  auto opened = host.test_line({{"test", "opened_urls"}});
  ASSERT_EQ(opened.size(), 2u);  // the failed attempt was recorded too
  EXPECT_EQ(opened[1], auth_url);
  // The failed attempt returned only an error, so the URL recorded by the opener is the one place
  // to learn which port it had used.
  auto failed_url = util::parse_url(opened[0].get<std::string>());
  auto pairs = util::form_urlencoded_parse(failed_url->query().value_or(""));
  for (auto& [k, v] : pairs) {
    if (k == "redirect_uri") {
      EXPECT_FALSE(port_listens(util::parse_url(v)->port().value_or(0)));
    }
  }
  auto url = util::parse_url(auth_url);
  ASSERT_TRUE(url.ok());
  std::string state;
  // The test needs the state from the URL to build a redirect that the waiting listener accepts.
  for (auto& [k, v] : util::form_urlencoded_parse(url->query().value_or(""))) {
    if (k == "state") state = v;
    if (k == "client_id") {
      EXPECT_EQ(v, "mid");
    }
    if (k == "login_hint") {
      EXPECT_EQ(v, "c@x.ch");
    }
  }
  // The endpoints file replaces only the token URLs; the authorization page stays the provider's
  // own. It is not visited: the test goes straight to the redirect URI.
  EXPECT_TRUE(url->href().starts_with(ol::default_endpoints().microsoft_authorization));
  EXPECT_NE(browse(started["redirect_uri"].get<std::string>() + "?code=abc&state=" + state).find("200 OK"),
            std::string::npos);
  // The event arrives with the next answer.
  util::Json accounts;
  // The account may not be stored yet when the browser has its page, so this polls for up to 50
  // times 100 ms, about 5 seconds plus the calls themselves.
  for (int i = 0; i < 50; ++i) {
    accounts = host.value("mail_list_accounts");
    if (!accounts.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0]["email"], "carl@contoso.example");
  auto events = host.take_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "mail:oauth-result");
  EXPECT_EQ(events.back().payload["ok"], true);
  // The new account's server is the provider's, outside this machine: the test
  // host starts no watcher for it, so nothing connects out (no status either).
  EXPECT_NE(accounts[0]["imap_host"], "localhost");
  EXPECT_EQ(host.test_line({{"test", "idle_watchers"}}).dump(), "{}");
  for (const auto& e : host.take_events()) EXPECT_NE(e.name, "mail:sync-status");
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
