/*
 * Exercises the frame between the page's calls and the command bodies. A call arrives as a name
 * and a JSON text; the frame decodes the arguments, runs the body and answers through a callback.
 * Most tests call the frame directly and get the answer before it returns, while the last two go
 * through the dispatcher and wait on a condition variable. Refusals are JSON strings, failures of
 * a command are error objects, and commands that need the state are refused or held until it is
 * there.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "mail_v2/commands/args.hpp"
#include "mail_v2/engine/state.hpp"
#include "support/temp_dir.hpp"

using namespace mail_v2::commands;

namespace {

// The flag tells a result from a refusal or failure; the text is JSON in both cases.
struct Answer {
  bool resolved = false;
  std::string json;
};

// Runs a call through the frame synchronously and returns its answer.
Answer call(const CommandEntry& e, const Services& s, std::string name, std::string args, bool raw = false) {
  Answer a;
  // A call must be answered exactly once: with no answer the page would wait for ever, and a
  // second one would overwrite the first here unnoticed.
  int answers = 0;
  Invocation inv{std::move(name), std::move(args), raw, [&](bool ok, const std::string& j) {
                   a = {ok, j};
                   ++answers;
                 }};
  run_in_frame(e, s, inv);
  EXPECT_EQ(answers, 1);
  return a;
}

// A command with the argument shapes of a list command: limit?/offset? u32, view? text.
CommandEntry listing(int* ran) {
  // Holds a pointer to the caller's counter, which must outlive the entry; the counter shows
  // whether the body got past decoding.
  return {[ran](CommandCall& c) {
            std::optional<std::string> view;
            std::optional<std::uint32_t> limit;
            c.args.opt("view", view);
            c.args.opt("limit", limit);
            // The text given here is empty, yet the tests find the key's name in the answer: it
            // comes from the failed decoding recorded in the arguments.
            if (!c.args.ok()) return Outcome::refused("");
            ++*ran;
            // Defaults apply to absent and null values only. An empty view is a value and is
            // returned as it is.
            util::Json out = {{"view", view.value_or("unified")}, {"limit", limit.value_or(200)}};
            return Outcome::resolved(util::dump_json(out));
          },
          false};
}

}  // namespace

// An unknown key is ignored and null counts as absent. Numbers must be written as plain integers:
// 5.0 and 1e2 are refused although both are whole. 4294967296 is 2 to the power 32, one more than
// the type can hold.
TEST(CommandFrame, ArgumentDecodingRules) {
  Services s(std::make_shared<platform::RecordingAppHandle>());
  int ran = 0;
  auto e = listing(&ran);
  struct Case {
    const char* args;
    bool resolved;
    const char* expect;  // the whole answer when resolved, else a piece of the refusal
  } cases[] = {
      {"{}", true, R"({"view":"unified","limit":200})"},
      {R"({"limit":null})", true, R"({"view":"unified","limit":200})"},
      {R"({"limit":10,"unknown":[1]})", true, R"({"view":"unified","limit":10})"},
      {R"({"view":""})", true, R"({"view":"","limit":200})"},
      {R"({"limit":"10"})", false, "`limit`"},
      {R"({"limit":5.0})", false, "`limit`"},
      {R"({"limit":1e2})", false, "`limit`"},
      {R"({"limit":-1})", false, "`limit`"},
      {R"({"limit":4294967296})", false, "`limit`"},
      {R"({"view":3})", false, "`view`"},
  };
  for (const auto& c : cases) {
    // The counter runs on through all rows, so each row compares with its value just before the
    // call.
    int before = ran;
    auto a = call(e, s, "mail_list_messages", c.args);
    EXPECT_EQ(a.resolved, c.resolved) << c.args;
    if (c.resolved) {
      EXPECT_EQ(a.json, c.expect);
      EXPECT_EQ(ran, before + 1);
    } else {
      // The opening quote tells a refusal from a command's own error, which is an object.
      EXPECT_EQ(a.json.front(), '"') << "refusals are JSON strings: " << a.json;
      EXPECT_NE(a.json.find(c.expect), std::string::npos) << a.json;
      EXPECT_EQ(ran, before) << "the body must not run: " << c.args;
    }
  }
}

TEST(CommandFrame, RequiredKeysRawBodiesAndFailures) {
  Services s(std::make_shared<platform::RecordingAppHandle>());
  CommandEntry thread{[](CommandCall& c) {
                        std::string id;
                        c.args.req("thread_id", id);
                        if (!c.args.ok()) return Outcome::refused("");
                        // Stands for a command that decodes well and then fails, to compare that
                        // answer with the refusals.
                        if (id == "boom") return Outcome::failed(mail_v2::MailErrorDto::internal("no such table: folders"));
                        return Outcome::resolved("[]");
                      },
                      false};
  // Keys are matched as written: threadId is not taken for thread_id, and the refusal names the
  // missing key.
  auto camel = call(thread, s, "mail_get_thread", R"({"threadId":"t"})");
  EXPECT_FALSE(camel.resolved);
  EXPECT_NE(camel.json.find("missing required key thread_id"), std::string::npos) << camel.json;
  // For a required key null is refused, where an optional one would take it as not given.
  auto null_req = call(thread, s, "mail_get_thread", R"({"thread_id":null})");
  EXPECT_FALSE(null_req.resolved);
  // A raw body has no keys to read, so the first required argument is refused by name.
  auto raw = call(thread, s, "mail_get_thread", "bytes", true);
  EXPECT_FALSE(raw.resolved);
  EXPECT_NE(raw.json.find("`thread_id`"), std::string::npos);
  auto failed = call(thread, s, "mail_get_thread", R"({"thread_id":"boom"})");
  EXPECT_FALSE(failed.resolved);
  EXPECT_EQ(failed.json, R"({"code":"INTERNAL","message_fr":"no such table: folders","retryable":true})");
  EXPECT_TRUE(call(thread, s, "mail_get_thread", R"({"thread_id":"t"})").resolved);
}

// A password is read into a secret buffer; the decoded JSON string and the
// request text are wiped, so the secret lives on only there.
TEST(CommandFrame, SecretsAreReadOnceAndWipedFromTheRequest) {
  Services s(std::make_shared<platform::RecordingAppHandle>());
  std::string secret, reread;
  CommandEntry login{[&](CommandCall& c) {
                       std::string email;
                       mail_v2::credentials::SecretString password;
                       c.args.req("email", email);
                       c.args.req_secret("password", password);
                       if (!c.args.ok()) return Outcome::refused("");
                       secret = std::string(password.bytes());
                       // Reads the same key again after the secret was taken; the empty result
                       // shows that the decoded string was wiped and not just copied.
                       c.args.req("password", reread);
                       return Outcome::resolved("{}");
                     },
                     false};
  Invocation inv{"mail_test_connection", R"({"email":"a@b.test","password":"mot de passe \u00e9 \"x\""})", false,
                 [](bool, const std::string&) {}};
  // Run without the helper above, because the invocation itself is inspected afterwards.
  run_in_frame(login, s, inv);
  EXPECT_EQ(secret, "mot de passe \xc3\xa9 \"x\"");
  EXPECT_EQ(reread, "");
  EXPECT_TRUE(inv.args_json.empty());
  // Emptying a string leaves its old bytes in the buffer. The view spans the whole capacity, so
  // any byte of the request that was not overwritten with zero would be found.
  const std::string_view spare(inv.args_json.data(), inv.args_json.capacity());
  EXPECT_EQ(spare.find_first_not_of('\0'), std::string_view::npos);

  const struct {
    const char* args;
    const char* refusal;
  } refused[] = {
      {R"({"email":"a@b.test"})", "missing required key password"},
      {R"({"email":"a@b.test","password":null})", "`password`"},
      {R"({"email":"a@b.test","password":42})", "`password`"},
      {R"({"password":"pw"})", "missing required key email"},
  };
  // An optional secret: absent and null are not given, a string is taken and wiped.
  std::optional<mail_v2::credentials::SecretString> token;
  CommandEntry config{[&](CommandCall& c) {
                        c.args.opt_secret("kesto_cloud_token", token);
                        if (!c.args.ok()) return Outcome::refused("");
                        return Outcome::resolved("{}");
                      },
                      false};
  EXPECT_TRUE(call(config, s, "mail_set_kesto_config", R"({"kesto_cloud_token":null})").resolved);
  EXPECT_FALSE(token);
  Invocation with_token{"mail_set_kesto_config", R"({"kesto_cloud_token":"jeton"})", false,
                        [](bool, const std::string&) {}};
  run_in_frame(config, s, with_token);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->bytes(), "jeton");
  EXPECT_TRUE(with_token.args_json.empty());
  // An array is no string and is refused, even though the text inside it would do.
  EXPECT_FALSE(call(config, s, "mail_set_kesto_config", R"({"kesto_cloud_token":["jeton"]})").resolved);

  for (const auto& r : refused) {
    // A marker: if the body went on after a failed read, it would replace this text.
    secret = "untouched";
    auto a = call(login, s, "mail_test_connection", r.args);
    EXPECT_FALSE(a.resolved) << r.args;
    EXPECT_NE(a.json.find(r.refusal), std::string::npos) << a.json;
    // The last row sends a valid password with no email, and the refusal must not repeat it.
    EXPECT_EQ(a.json.find("pw"), std::string::npos) << a.json;
    EXPECT_EQ(secret, "untouched");
  }
}

// The entry says that it needs the state, but none was set or announced. The frame refuses before
// the body runs, so a body with that flag can count on having a state.
TEST(CommandFrame, MissingStateIsRefusedBeforeTheBody) {
  Services s(std::make_shared<platform::RecordingAppHandle>());
  bool ran = false;
  CommandEntry needs{[&](CommandCall&) {
                       ran = true;
                       return Outcome::resolved("[]");
                     },
                     true};
  auto a = call(needs, s, "mail_list_accounts", "{}");
  EXPECT_FALSE(a.resolved);
  EXPECT_FALSE(ran);
  EXPECT_NE(a.json.find("MailState"), std::string::npos);
}

TEST(CommandFrame, DispatcherTakesOnlyBuiltCommandsOfTheTable) {
  Registry r;
  auto services = std::make_shared<Services>(std::make_shared<platform::RecordingAppHandle>());
  // The dispatcher may answer on another thread, so the slot is guarded and the test waits for it.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Answer> got;
  r.add("mail_list_rules", {[](CommandCall&) { return Outcome::resolved("[]"); }, false});
  r.add("mail_not_in_table", {[](CommandCall&) { return Outcome::resolved("[]"); }, false});
  auto respond = [&](bool ok, const std::string& j) {
    std::lock_guard<std::mutex> g(mu);
    got = Answer{ok, j};
    cv.notify_all();
  };
  // Being registered is not enough: a name outside the fixed table is refused. The next call shows
  // the reverse, a name in the table with nothing registered for it.
  EXPECT_FALSE(invoke_handler_mail(r, services, Invocation{"mail_not_in_table", "{}", false, respond}));
  EXPECT_FALSE(invoke_handler_mail(r, services, Invocation{"mail_list_accounts", "{}", false, respond}))
      << "a name of the table whose command is not built is refused like an unknown one";
  // True means only that the call was accepted; the answer comes through the callback.
  ASSERT_TRUE(invoke_handler_mail(r, services, Invocation{"mail_list_rules", "{}", false, respond}));
  std::unique_lock<std::mutex> lk(mu);
  // The condition also covers an answer that arrived before the wait began, and the limit turns a
  // lost answer into a failure instead of a hang.
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return got.has_value(); }));
  EXPECT_TRUE(got->resolved);
  EXPECT_EQ(got->json, "[]");
}

// While the store is being opened (the setup step opens it beside the page's
// loading), a call that needs the state waits for it and gets the answer it
// would have had with the state there; the calls that need none answer at once.
TEST(CommandFrame, CallsMadeWhileTheStateIsOpenedWaitForIt) {
  // How the wait ends: the state arrives, it is given up, or it was not announced, in which case
  // there is nothing to wait for.
  enum class Then { Managed, NotComing, NeverExpected };
  struct Case {
    const char* name;
    Then then;
    bool resolved;
    const char* json_has;
  };
  const Case cases[] = {
      {"state registered after the call", Then::Managed, true, "ran with state"},
      {"state given up after the call", Then::NotComing, false, "MailState"},
      {"no state expected", Then::NeverExpected, false, "MailState"},
  };
  pm_test::TempDir tmp;
  // Opened once and handed to the one case that registers it; the cases differ in when the state
  // is known, not in its content.
  auto opened = MailState::open_in_dir(tmp.path() + "/data");
  ASSERT_TRUE(opened.ok()) << opened.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r;
    r.add("mail_list_accounts", {[](CommandCall& call) {
                                   return Outcome::resolved(call.state ? "\"ran with state\"" : "\"ran without\"");
                                 },
                                 true});
    r.add("mail_list_rules", {[](CommandCall&) { return Outcome::resolved("[]"); }, false});
    auto services = std::make_shared<Services>(std::make_shared<platform::RecordingAppHandle>());
    // Announced before the calls are made. A call that finds no state and no announcement is
    // refused at once, as the third case shows.
    if (c.then != Then::NeverExpected) services->expect_state();
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Answer> needs, free;
    // Builds a callback for one of the two slots. They share the mutex and the condition variable,
    // so each wait below tests its own slot.
    auto into = [&](std::optional<Answer>& slot) {
      return [&](bool ok, const std::string& j) {
        std::lock_guard<std::mutex> g(mu);
        slot = Answer{ok, j};
        cv.notify_all();
      };
    };
    // Accepted at once in all three cases, even where the answer has to wait for the state.
    ASSERT_TRUE(invoke_handler_mail(r, services, Invocation{"mail_list_accounts", "{}", false, into(needs)}));
    ASSERT_TRUE(invoke_handler_mail(r, services, Invocation{"mail_list_rules", "{}", false, into(free)}));
    {
      // Waiting for the free call first, with the state still unsettled, proves that it was not
      // held back. The scope then releases the mutex, which the other callback needs when the
      // state is settled below.
      std::unique_lock<std::mutex> lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return free.has_value(); }))
          << "a call that needs no state does not wait for it";
    }
    if (c.then == Then::Managed) services->manage(*opened);
    // Giving up must release the waiting call with a refusal; otherwise it would stay unanswered
    // when the store cannot be opened.
    if (c.then == Then::NotComing) services->state_not_coming();
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return needs.has_value(); }));
    EXPECT_EQ(needs->resolved, c.resolved);
    EXPECT_NE(needs->json.find(c.json_has), std::string::npos) << needs->json;
  }
}
