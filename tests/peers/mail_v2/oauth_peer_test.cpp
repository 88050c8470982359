// The OAuth2 loopback listener with curl as the browser, and the token requests
// against a local HTTPS stub with a throwaway CA. No provider is ever contacted.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mail_v2/oauth/oauth_loopback.hpp"
#include "mail_v2/oauth/oauth_tokens.hpp"
#include "support/http_test_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/scoped_env.hpp"
#include "util/clock.hpp"

namespace ol = mail_v2::oauth_loopback;
using Kind = ol::OAuthError::Kind;
using mail_v2::net::OAuthProvider;
using namespace std::chrono_literals;

namespace {

// The local addresses ("127.0.0.1:1234") of the TCP sockets listening on a port.
std::vector<std::string> listening_addresses(std::uint16_t port) {
  // Without -H the header row would be parsed as a socket, and without -n the port could appear as
  // a service name and no longer match the digits the tests compare.
  auto r = pm_test::run_process({"ss", "-Hltn", "sport = :" + std::to_string(port)});
  EXPECT_TRUE(r.ok());
  std::vector<std::string> out;
  // A failed run gives an empty list, which port_listens reads as a closed port. The EXPECT above
  // still fails the test in that case.
  if (!r.ok()) return out;
  std::istringstream lines(r->out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream cols(line);
    std::string state, recv_q, send_q, local;
    if (cols >> state >> recv_q >> send_q >> local) out.push_back(local);
  }
  return out;
}

// True for a listener on any local address, not only loopback, so a false result means the port is
// free of listeners altogether.
bool port_listens(std::uint16_t port) { return !listening_addresses(port).empty(); }

// curl as the browser: status line, headers and body of the answer.
pm_test::ProcessResult browse(const std::string& url) {
  // With -i the status line comes first in the output, so tests can match it at offset 0.
  // --noproxy keeps a proxy set in the environment from taking the loopback request, and
  // --max-time ends curl if no answer comes.
  auto r = pm_test::run_process({"curl", "-sS", "-i", "--noproxy", "*", "--max-time", "20", url});
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : pm_test::ProcessResult{};
}

// The whole successful path: bind, build the redirect address from the bound port, answer one
// browser request, then close the port.
TEST(LoopbackListener, CurlAsTheBrowser) {
  auto listener = ol::LoopbackListener::bind_ephemeral();
  ASSERT_TRUE(listener) << listener.error().debug();
  const std::uint16_t port = listener->port();
  ASSERT_NE(port, 0);
  // Comparing the whole list means that a second socket on the same port, such as a wildcard or
  // IPv6 one, fails the test too.
  EXPECT_EQ(listening_addresses(port), std::vector<std::string>{"127.0.0.1:" + std::to_string(port)});

  auto attempt = ol::LoopbackOAuthSession::create(OAuthProvider::Google, port);
  ASSERT_TRUE(attempt);
  // accept_one_callback blocks until the browser has called, so it needs its own thread.
  // std::launch::async forces one; a deferred call would start only at get(), after browse had
  // already waited for its answer. The lambda refers to listener and attempt, which must outlive
  // the future.
  auto waiter = std::async(std::launch::async, [&] { return listener->accept_one_callback(attempt->state, 5s, 20s); });
  auto page = browse(attempt->redirect_uri + "?state=" + attempt->state + "&code=4%2F0Abc");
  auto result = waiter.get();
  ASSERT_TRUE(result) << result.error().debug();
  // The code comes back percent-decoded: "4%2F0Abc" in the query becomes "4/0Abc".
  EXPECT_EQ(result->code, "4/0Abc");
  // rfind with position 0 can match only at the start, so this is a prefix test; the same form is
  // used on the other answers.
  EXPECT_EQ(page.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page.out;
  EXPECT_NE(page.out.find("<h1>Connexion confirmee</h1>"), std::string::npos);
  // The listener object still exists here, so it is the finished callback that closed the port,
  // not the destructor.
  EXPECT_FALSE(port_listens(port));
  EXPECT_FALSE(listener->is_open());
}

// The state matches, so the refusal comes from the error parameter alone. The browser still gets a
// page, while the caller gets the provider's code; the description is None because the query
// carries no error_description.
TEST(LoopbackListener, ConsentRefusedAnswers400) {
  auto listener = ol::LoopbackListener::bind_ephemeral();
  ASSERT_TRUE(listener);
  const std::string url = "http://127.0.0.1:" + std::to_string(listener->port()) +
                          "/oauth2/callback?state=s1&error=access_denied";
  auto waiter = std::async(std::launch::async, [&] { return listener->accept_one_callback("s1", 5s, 20s); });
  auto page = browse(url);
  auto result = waiter.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().debug(), "ProviderError { code: \"access_denied\", description: None }");
  EXPECT_EQ(page.out.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
  EXPECT_NE(page.out.find("La verification de securite OAuth2 a echoue."), std::string::npos);
}

TEST(LoopbackListener, AcceptLimitClosesThePort) {
  auto listener = ol::LoopbackListener::bind_ephemeral();
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->port();
  // The second argument limits reading a request, the third the wait for a connection. No browser
  // connects here, so the 150 ms limit is the one that ends the call.
  auto result = listener->accept_one_callback("s", 1s, 150ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().debug(), "Io(\"Connection timed out\")");
  EXPECT_FALSE(port_listens(port));
}

TEST(LoopbackListener, SilentBrowserEndsWithIoAndNoAnswer) {
  auto listener = ol::LoopbackListener::bind_ephemeral();
  ASSERT_TRUE(listener);
  // A client that connects and sends nothing: the read limit ends the wait.
  auto nc = std::async(std::launch::async, [port = listener->port()] {
    // With a telnet URL curl opens the TCP connection without sending an HTTP request. It stays
    // for up to 3 s, well past the 200 ms read limit below.
    return pm_test::run_process({"curl", "-sS", "--noproxy", "*", "--max-time", "3",
                                 "telnet://127.0.0.1:" + std::to_string(port)},
                                {}, 10s);
  });
  // The connection is accepted long before the 10 s limit, so the 200 ms read limit decides the
  // outcome.
  auto result = listener->accept_one_callback("s", 200ms, 10s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Io);
  (void)nc.get();
}

// Bytes waiting in the receive queues of the accepted (server-side) connections
// of a port; none once the listener has read everything sent so far.
std::size_t server_side_unread(std::uint16_t port) {
  // Without -l, ss leaves out the listening socket, whose Recv-Q counts pending connections and
  // not bytes. The filter on the source port keeps the listener's ends; the browser's ends have
  // this port as their destination.
  auto r = pm_test::run_process({"ss", "-Htn", "sport = :" + std::to_string(port)});
  std::size_t total = 0;
  if (!r.ok()) return total;
  std::istringstream lines(r->out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream cols(line);
    std::string state;
    std::size_t recv_q = 0;
    // Recv-Q is the second column and counts bytes the process has not yet taken from the socket.
    if (cols >> state >> recv_q) total += recv_q;
  }
  return total;
}

// A browser that writes its request in several TCP segments: each segment is sent
// only once the listener has read the previous one, so no read can see two of
// them at once; with `end_after`, the browser then ends its side. Gives what the
// listener answered (empty when it answered nothing).
std::string send_in_segments(std::uint16_t port, const std::vector<std::string>& segments, bool end_after) {
  // server_side_unread starts ss while this socket is open. SOCK_CLOEXEC keeps the child from
  // inheriting it, since an inherited copy would hold the connection open after close().
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  // Turns off Nagle's algorithm, so a small segment leaves at once instead of waiting to be merged
  // with the next one.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // After 20 s without data recv fails and the loop below ends, so a listener that never answers
  // cannot hang the test.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  for (const auto& seg : segments) {
    // The listener may answer and close before the last segment, as it can with an oversized head.
    // MSG_NOSIGNAL turns the broken connection into an error return instead of SIGPIPE, and the
    // break goes on to read the answer.
    if (::send(fd, seg.data(), seg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(seg.size())) break;
    // The limit starts afresh for each segment. If the listener stops reading, sending goes on
    // after 20 s and the test fails on its outcome instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (server_side_unread(port) > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  }
  // Ends the sending direction only, so the listener sees the end of input but can still send its
  // answer.
  if (end_after) ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  // The answer is complete when the listener closes (0); a timeout or a reset (-1) ends the loop
  // too and keeps what has arrived.
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

TEST(LoopbackListener, RequestSplitOverSegments) {
  const std::string line = "GET /oauth2/callback?state=s1&code=c-42 HTTP/1.1\r\n";
  const std::string head = line + "Host: 127.0.0.1\r\nUser-Agent: test\r\n\r\n";
  // One filler line is 10 + 3000 + 2 = 3012 bytes. The 50-byte request line and three fillers make
  // 9086 bytes without the blank line that ends a head.
  const std::string filler = "X-Filler: " + std::string(3000, 'f') + "\r\n";
  // The splits fall where a parser working on one read at a time would miss something. "GET
  // /oauth2/cal" is 15 bytes, so head.substr(15) goes on with "lback". Cutting off the last byte
  // leaves the head ending in CR LF CR, and the end is complete only with the final LF.
  const struct {
    std::string name;
    std::vector<std::string> segments;
    std::string outcome;  // "ok", or the error's debug form
    std::string status;   // status line start of the answer
    // Only the last case sets this: its head has no blank line, and the end of input takes its
    // place, so the request is still accepted.
    bool end_after = false;
  } cases[] = {
      {"split inside the request line", {"GET /oauth2/cal", head.substr(15)}, "ok", "HTTP/1.1 200"},
      {"split between two header lines", {line + "Host: 127.0.0.1\r\n", "User-Agent: test\r\n\r\n"}, "ok",
       "HTTP/1.1 200"},
      {"split inside the blank line", {head.substr(0, head.size() - 1), "\n"}, "ok", "HTTP/1.1 200"},
      {"one byte per segment at first", {"G", "E", "T", " ", head.substr(4)}, "ok", "HTTP/1.1 200"},
      {"head without end that fills the buffer over segments", {line, filler, filler, filler}, "RequestTooLarge",
       "HTTP/1.1 400"},
      {"closed before the head ends", {"GET /oauth2/callback?state=s1&code=c-42 HTTP/1.1\r\nHost: x"}, "ok",
       "HTTP/1.1 200", true},
  };
  for (const auto& c : cases) {
    // A listener serves a single callback and then closes its port, so each case binds a new one.
    auto listener = ol::LoopbackListener::bind_ephemeral();
    ASSERT_TRUE(listener);
    // Both limits are generous because send_in_segments runs ss at least once per segment; a slow
    // machine must not turn a case into a timeout.
    auto waiter = std::async(std::launch::async, [&] { return listener->accept_one_callback("s1", 30s, 30s); });
    const std::string answer = send_in_segments(listener->port(), c.segments, c.end_after);
    auto result = waiter.get();
    if (c.outcome == "ok") {
      ASSERT_TRUE(result) << c.name << ": " << result.error().debug();
      EXPECT_EQ(result->code, "c-42") << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().debug(), c.outcome) << c.name;
    }
    // Checked for failures as well: an oversized head is answered with 400, not just dropped.
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.name << ": " << answer.substr(0, 80);
  }
}

TEST(LoopbackListener, DrippingBrowserIsHeldToOneTimeLimit) {
  // A head that never ends, one segment at a time: the time limit covers the
  // whole read, not each segment, and nothing is answered.
  auto listener = ol::LoopbackListener::bind_ephemeral();
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->port();
  // Only the 300 ms read limit is meant to expire; the 30 s accept limit stays out of reach.
  auto waiter = std::async(std::launch::async, [&] { return listener->accept_one_callback("s1", 300ms, 30s); });
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  (void)::send(fd, "GET /oauth2/callback?state=s1&code=c HTTP/1.1\r\n", 47, MSG_NOSIGNAL);
  // The wait is both the pause between segments and the exit test. At 50 ms each, a limit that
  // restarted with every segment would never reach 300 ms and this loop would not end.
  while (waiter.wait_for(50ms) != std::future_status::ready) {
    (void)::send(fd, "X: y\r\n", 6, MSG_NOSIGNAL);
  }
  auto result = waiter.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().debug(), "Io(\"Connection timed out\")");
  char c;
  // 0 is an orderly close and -1 a reset, which happens when the listener closes with unread
  // bytes. Both mean no answer; a single received byte would give 1.
  EXPECT_LE(::recv(fd, &c, 1, 0), 0);  // closed with no answer
  ::close(fd);
}


// Gives each test its own HTTPS server and an endpoint set that points both providers at it. Tests
// register a route first and then call the token functions, which take the endpoints as an
// argument.
class TokenStub : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can use server_
    // without checking it.
    auto srv = pm_test::start_trusted_https_server(dir_.path(), {});
    ASSERT_TRUE(srv.ok()) << srv.error();
    server_ = std::move(srv->server);
    endpoints_.google_token = server_->https_url("/token");
    endpoints_.microsoft_token = server_->https_url("/common/oauth2/v2.0/token");
  }

  void answer(const std::string& path, int status, const std::string& json) {
    server_->route({{"path", path}, {"status", status}, {"type", "application/json"}, {"body", json}});
  }

  // Registers the answer, then runs one exchange with fixed arguments.
  // GoogleExchangeBodyHeadersAndResult compares the posted body with these exact values, so change
  // them together.
  util::Result<ol::TokenExchangeResult, ol::OAuthError> exchange_google(const std::string& json, int status = 200) {
    answer("/token", status, json);
    return ol::exchange_authorization_code_with_oidc(OAuthProvider::Google, "gid", "code-1",
                                                     "http://127.0.0.1:5555/oauth2/callback", "verifier", endpoints_);
  }

  // Members are destroyed in reverse order, so the server goes before the directory it was started
  // with.
  pm_test::TempDir dir_{"pm-oauth-"};
  std::unique_ptr<pm_test::HttpTestServer> server_;
  ol::OAuthEndpoints endpoints_;
};

TEST_F(TokenStub, GoogleExchangeBodyHeadersAndResult) {
  // The spaces around the secret, and those around id_token below, must be gone in the results:
  // both values are trimmed.
  pm_test::ScopedEnv secret({{std::string(ol::kGoogleClientSecretVar), " gsecret "}});
  const auto before = static_cast<std::uint64_t>(util::now_unix());
  auto r = exchange_google(R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":120,)"
                           R"("id_token":"  h.p.s  ","token_type":"Bearer","scope":null})");
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->tokens.access_token.bytes(), "at-1");
  EXPECT_EQ(r->tokens.refresh_token.bytes(), "rt-1");
  // The request happens between two clock readings, so the expiry must lie between the first plus
  // 120 and the second plus 120. An exact value would fail whenever the second changes in between.
  EXPECT_GE(r->tokens.expires_at_unix, before + 120);
  EXPECT_LE(r->tokens.expires_at_unix, static_cast<std::uint64_t>(util::now_unix()) + 120);
  EXPECT_EQ(r->id_token, "h.p.s");
  // The whole body is compared, so parameter order and encoding count too: ":" becomes %3A and "/"
  // becomes %2F in the redirect address.
  EXPECT_EQ(server_->posted("/token"),
            "grant_type=authorization_code&client_id=gid&code=code-1"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%2Foauth2%2Fcallback&code_verifier=verifier"
            "&client_secret=gsecret");
  auto headers = server_->stats()["headers"]["/token"];
  EXPECT_EQ(headers["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(headers["user-agent"], "PellmoraMail/2.0.1");
}

TEST_F(TokenStub, MicrosoftNeverSendsTheSecret) {
  // The secret is set on purpose: its absence from the body then shows that the provider decides,
  // not an empty environment.
  pm_test::ScopedEnv secret({{std::string(ol::kGoogleClientSecretVar), "gsecret"}});
  answer("/common/oauth2/v2.0/token", 200, R"({"access_token":"at"})");
  auto r = ol::exchange_authorization_code_with_oidc(OAuthProvider::Microsoft, "mid", "c", "http://127.0.0.1:1/oauth2/callback",
                                                     "v", endpoints_);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->tokens.refresh_token.bytes(), "");  // none given
  EXPECT_EQ(r->id_token, std::nullopt);
  const std::string body = server_->posted("/common/oauth2/v2.0/token");
  EXPECT_EQ(body.find("client_secret"), std::string::npos) << body;
  // The scope is the last parameter, form-encoded: spaces become "+", while ":" and "/" are
  // percent-encoded.
  EXPECT_TRUE(body.ends_with("&scope=offline_access+openid+email+profile+https%3A%2F%2Foutlook.office.com%2FIMAP."
                             "AccessAsUser.All+https%3A%2F%2Foutlook.office.com%2FSMTP.Send"))
      << body;
}

TEST_F(TokenStub, AnswersAndTheirOutcomes) {
  pm_test::ScopedEnv secret({{std::string(ol::kGoogleClientSecretVar), std::nullopt}});
  // Read once before the table, so the upper bound below allows 5 s for all the cases up to the
  // one being checked, not for a single request.
  const auto now = static_cast<std::uint64_t>(util::now_unix());
  const struct {
    std::string name;
    int status;
    std::string body;
    // "Io" is a third form: only the kind and the start of the text are checked, because the rest
    // is detail about the parse failure.
    std::string error;      // debug form, or empty for success
    // Seconds added to the current time. A missing or null expires_in gives 3600, while an
    // explicit 0 is kept as 0.
    std::uint64_t lifetime;  // for success
  } cases[] = {
      {"400 invalid_grant", 400, R"({"error":"invalid_grant","error_description":"Bad Request"})",
       "ProviderError { code: \"invalid_grant\", description: Some(\"Bad Request\") }", 0},
      {"error beside a token", 200, R"({"access_token":"a","error":"x"})",
       "ProviderError { code: \"x\", description: None }", 0},
      {"empty access token", 200, R"({"access_token":"","expires_in":10})", "MissingCode", 0},
      {"no access token", 200, R"({"token_type":"Bearer"})", "MissingCode", 0},
      {"no expires_in", 200, R"({"access_token":"a"})", "", 3600},
      {"expires_in null", 200, R"({"access_token":"a","expires_in":null})", "", 3600},
      {"expires_in 0", 200, R"({"access_token":"a","expires_in":0})", "", 0},
      {"expires_in a string", 200, R"({"access_token":"a","expires_in":"3600"})", "Io", 0},
      {"expires_in negative", 200, R"({"access_token":"a","expires_in":-1})", "Io", 0},
      {"expires_in a fraction", 200, R"({"access_token":"a","expires_in":1.5})", "Io", 0},
      {"expires_in repeated", 200, R"({"access_token":"a","expires_in":1,"expires_in":2})", "Io", 0},
      {"access token repeated", 200, R"({"access_token":"a","access_token":"b"})", "Io", 0},
      {"HTML page of a proxy", 502, "<html><body>Bad gateway</body></html>", "Io", 0},
      {"redirect not followed", 302, R"({"error":"moved"})", "ProviderError { code: \"moved\", description: None }",
       0},
  };
  for (const auto& c : cases) {
    // Each case registers /token again, so the newest answer has to replace the previous one. The
    // body decides more than the status does: JSON with an error gives ProviderError at 200, 302
    // and 400 alike.
    auto r = exchange_google(c.body, c.status);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().debug();
      EXPECT_GE(r->tokens.expires_at_unix, now + c.lifetime) << c.name;
      EXPECT_LE(r->tokens.expires_at_unix, now + c.lifetime + 5) << c.name;
    } else if (c.error == "Io") {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, Kind::Io) << c.name;
      EXPECT_TRUE(r.error().text.starts_with("reponse token invalide : ")) << c.name << ": " << r.error().text;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().debug(), c.error) << c.name;
    }
  }
  // The body never reaches an error text.
  auto r = exchange_google(R"({"access_token":"secret-token-value","expires_in":"x"})");
  // The token is readable in this answer and only expires_in is malformed, so an error text that
  // quoted the body would reveal it.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.find("secret-token-value"), std::string::npos) << r.error().text;
}

TEST_F(TokenStub, RefreshKeepsOrReplacesTheRefreshToken) {
  // With no secret in the environment, the posted body checked below ends at the refresh token.
  pm_test::ScopedEnv secret({{std::string(ol::kGoogleClientSecretVar), std::nullopt}});
  const mail_v2::credentials::SecretString old_rt("rt-old");
  answer("/token", 200, R"({"access_token":"a1"})");
  auto kept = ol::refresh_oauth2_token(OAuthProvider::Google, "gid", old_rt, endpoints_);
  ASSERT_TRUE(kept) << kept.error().debug();
  EXPECT_EQ(kept->access_token.bytes(), "a1");
  EXPECT_EQ(kept->refresh_token.bytes(), "rt-old");
  EXPECT_EQ(server_->posted("/token"), "grant_type=refresh_token&client_id=gid&refresh_token=rt-old");

  // An empty refresh token counts as none: the old one is kept, not overwritten with an empty
  // value.
  answer("/token", 200, R"({"access_token":"a2","refresh_token":""})");
  EXPECT_EQ(ol::refresh_oauth2_token(OAuthProvider::Google, "gid", old_rt, endpoints_)->refresh_token.bytes(), "rt-old");
  answer("/token", 200, R"({"access_token":"a3","refresh_token":"rt-new"})");
  EXPECT_EQ(ol::refresh_oauth2_token(OAuthProvider::Google, "gid", old_rt, endpoints_)->refresh_token.bytes(), "rt-new");
  answer("/token", 200, R"({"access_token":"a","expires_in":[]})");
  auto bad = ol::refresh_oauth2_token(OAuthProvider::Google, "gid", old_rt, endpoints_);
  ASSERT_FALSE(bad);
  // Same failure as in the exchange, but the prefix says "refresh" instead of "token", which tells
  // the two calls apart.
  EXPECT_TRUE(bad.error().text.starts_with("reponse refresh invalide : ")) << bad.error().text;

  // Clears the request count left by the calls above, so the zero checked at the end speaks for
  // the next call alone.
  server_->reset();
  auto empty = ol::refresh_oauth2_token(OAuthProvider::Google, "gid", mail_v2::credentials::SecretString(""), endpoints_);
  ASSERT_FALSE(empty);
  // An empty token is refused locally, with the invalid_grant code a provider uses for a refresh
  // token it no longer accepts, so callers can handle both the same way.
  EXPECT_EQ(empty.error().debug(),
            "ProviderError { code: \"invalid_grant\", description: Some(\"Jeton de rafraichissement absent.\") }");
  EXPECT_EQ(server_->total_requests(), 0);
}

TEST_F(TokenStub, OnlyHttpsAndTransportFailuresAreIo) {
  // A copy, so that only the token address differs and the fixture's endpoints stay usable.
  ol::OAuthEndpoints plain = endpoints_;
  plain.google_token = server_->http_url("/token");
  auto r = ol::exchange_authorization_code_with_oidc(OAuthProvider::Google, "gid", "c", "r", "v", plain);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Io);
  // The count shows that the http address was refused before anything was sent, so neither code
  // nor verifier left in plain text.
  EXPECT_EQ(server_->total_requests(), 0);

  server_->route({{"path", "/slow"}, {"stall", true}});
  ol::OAuthEndpoints slow = endpoints_;
  slow.google_token = server_->https_url("/slow");
  // Shortened so that the stalled answer ends the call after 300 ms.
  slow.token_timeout = 300ms;
  auto timed_out = ol::exchange_authorization_code_with_oidc(OAuthProvider::Google, "gid", "c", "r", "v", slow);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, Kind::Io);
}

TEST_F(TokenStub, EndlessAnswerIsCutAtTheCap) {
  // A token endpoint that streams without end: the read stops at 1 MiB and the
  // grant fails as an unreadable answer, for the exchange and the refresh alike.
  server_->route({{"path", "/token"}, {"endless", true}});
  auto exchanged = ol::exchange_authorization_code_with_oidc(OAuthProvider::Google, "gid", "c",
                                                             "http://127.0.0.1:5555/oauth2/callback", "v", endpoints_);
  ASSERT_FALSE(exchanged);
  EXPECT_EQ(exchanged.error().debug(),
            "Io(\"reponse token invalide : reponse HTTP trop volumineuse : plus de 1048576 octets\")");
  // Empty while the endpoint is still writing, so a value shows that the client dropped the
  // connection instead of only ignoring the rest.
  auto written = server_->endless_written("/token");
  ASSERT_TRUE(written) << "the endpoint never stopped writing";
  // The server can write more than the 1 MiB the client accepts, because data also collects in
  // socket buffers. The bound is loose for that reason and only rules out an unbounded read.
  EXPECT_LT(*written, 32u * 1024 * 1024);

  // Separates the two halves: the write count checked at the end must come from the refresh. The
  // endless route has to survive the reset, as it is not registered again.
  server_->reset();
  const mail_v2::credentials::SecretString rt("refresh-1");
  auto refreshed = ol::refresh_oauth2_token(OAuthProvider::Google, "gid", rt, endpoints_);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().debug(),
            "Io(\"reponse refresh invalide : reponse HTTP trop volumineuse : plus de 1048576 octets\")");
  EXPECT_TRUE(server_->endless_written("/token"));
}

}  // namespace
