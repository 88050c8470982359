/*
 * Follows a loopback OAuth sign-in from end to end: encoding and PKCE values first, then the
 * redirect address and session, the authorization URL, the callback request, and the page sent
 * back to the browser. The session ties these together, since its state and challenge go out in
 * the URL and the callback must return that same state. Fixed inputs are compared with literal
 * output, while generated values are checked for length and for being different. Failures are
 * compared by error kind, so the order of the checks is part of what is tested.
 */
#include "mail_v2/oauth/oauth_loopback.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail_v2/oauth/oauth_tokens.hpp"
#include "util/url.hpp"

namespace ol = mail_v2::oauth_loopback;
using Kind = ol::OAuthError::Kind;
using mail_v2::net::OAuthProvider;

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Three bytes make four characters. With no padding, one leftover byte gives two characters and
// two leftover bytes give three.
TEST(Base64Url, EncodesWithoutPadding) {
  EXPECT_EQ(ol::base64url_encode(bytes_of("")), "");
  EXPECT_EQ(ol::base64url_encode(bytes_of("f")), "Zg");
  EXPECT_EQ(ol::base64url_encode(bytes_of("fo")), "Zm8");
  EXPECT_EQ(ol::base64url_encode(bytes_of("foo")), "Zm9v");
  // The 24 bits split into the values 62, 63, 63, 62, the two places where the URL alphabet has -
  // and _ instead of + and /.
  EXPECT_EQ(ol::base64url_encode(std::vector<std::uint8_t>{0xfb, 0xff, 0xfe}), "-__-");
  // 32 bytes are ten full groups, 40 characters, plus two bytes that give 3 more. The lengths of
  // 43 checked further down have the same origin.
  EXPECT_EQ(ol::base64url_encode(std::vector<std::uint8_t>(32, 0)).size(), 43u);
}

// With S256 the challenge is the unpadded base64url of the SHA-256 of the verifier text, so the
// known pair checks hash and encoding together.
TEST(Pkce, Rfc7636AppendixBAndFreshPairs) {
  auto p = ol::PkcePair::from_verifier("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(p.challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(p.method, "S256");
  auto a = ol::PkcePair::generate();
  auto b = ol::PkcePair::generate();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->verifier.size(), 43u);
  EXPECT_EQ(a->challenge.size(), 43u);
  EXPECT_NE(a->verifier, b->verifier);
  // Deriving the challenge again from the generated verifier proves that the two halves of a pair
  // belong together.
  EXPECT_EQ(ol::PkcePair::from_verifier(a->verifier).challenge, a->challenge);
}

TEST(RedirectUri, PortRules) {
  EXPECT_EQ(ol::build_loopback_redirect_uri(0).error().kind, Kind::InvalidPort);
  EXPECT_EQ(*ol::build_loopback_redirect_uri(1), "http://127.0.0.1:1/oauth2/callback");
  EXPECT_EQ(*ol::build_loopback_redirect_uri(65535), "http://127.0.0.1:65535/oauth2/callback");
  // The session refuses port 0 with the same error as the address builder, so no session exists
  // without a usable redirect address.
  EXPECT_EQ(ol::LoopbackOAuthSession::create(OAuthProvider::Google, 0).error().kind, Kind::InvalidPort);
  auto s = ol::LoopbackOAuthSession::create(OAuthProvider::Microsoft, 4242);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->redirect_uri, "http://127.0.0.1:4242/oauth2/callback");
  EXPECT_EQ(s->state.size(), 43u);
  // The state travels openly in the authorization URL, whereas the verifier must stay private
  // there, so one value must not serve as both.
  EXPECT_NE(s->state, s->pkce.verifier);
}

// Returns the decoded pairs in a vector, which keeps their order and any repeated name; a map
// would hide both.
std::vector<std::pair<std::string, std::string>> query_pairs(const std::string& url) {
  auto parsed = util::parse_url(url);
  EXPECT_TRUE(parsed.ok()) << url;
  return util::form_urlencoded_parse(parsed->query().value_or(""));
}

TEST(AuthorizationUrl, PairsInOrderForBothProviders) {
  // The session is filled by hand instead of through create, because random state and verifier
  // values would rule out a literal comparison.
  ol::LoopbackOAuthSession g;
  g.redirect_uri = "http://127.0.0.1:5555/oauth2/callback";
  g.state = "st";
  g.pkce = ol::PkcePair::from_verifier("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  g.provider = OAuthProvider::Google;
  // The blanks around the client id are gone in the expected URL. Those between scopes become +,
  // and reserved characters such as : and / are percent-encoded.
  auto url = g.build_authorization_url("  gid.apps  ", ol::scopes_for(OAuthProvider::Google), std::nullopt);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url,
            "https://accounts.google.com/o/oauth2/v2/auth?client_id=gid.apps"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%2Foauth2%2Fcallback&response_type=code"
            "&scope=https%3A%2F%2Fmail.google.com%2F+openid+email+profile&state=st"
            "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256"
            "&access_type=offline&prompt=consent");
  // A blank hint adds nothing; a hint is trimmed and comes last.
  EXPECT_EQ(*g.build_authorization_url("gid", ol::scopes_for(OAuthProvider::Google), " \t "),
            *g.build_authorization_url("gid", ol::scopes_for(OAuthProvider::Google), std::nullopt));
  auto hinted = query_pairs(*g.build_authorization_url("gid", ol::scopes_for(OAuthProvider::Google), " bob+x@a.ch "));
  // Nine parameters as in the URL above, plus login_hint.
  ASSERT_EQ(hinted.size(), 10u);
  // Form decoding turns a bare + into a blank, so getting "bob+x" back shows that the plus was
  // sent percent-encoded.
  EXPECT_EQ(hinted.back(), (std::pair<std::string, std::string>{"login_hint", "bob+x@a.ch"}));

  // The copy keeps state, challenge and redirect address, so differences in the query come from
  // the provider and the arguments. Here response_mode takes the place of access_type and prompt.
  ol::LoopbackOAuthSession m = g;
  m.provider = OAuthProvider::Microsoft;
  auto pairs = query_pairs(*m.build_authorization_url("mid", ol::scopes_for(OAuthProvider::Microsoft), "a@b.ch"));
  std::vector<std::string> names;
  for (auto& [n, v] : pairs) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope", "state",
                                             "code_challenge", "code_challenge_method", "response_mode",
                                             "login_hint"}));
  // Indexes 3 and 7 are the places of scope and response_mode in the name list just checked.
  EXPECT_EQ(pairs[3].second,
            "offline_access openid email profile https://outlook.office.com/IMAP.AccessAsUser.All "
            "https://outlook.office.com/SMTP.Send");
  EXPECT_EQ(pairs[7].second, "query");
  EXPECT_TRUE(m.build_authorization_url("", {}, std::nullopt).error().kind == Kind::EmptyClientId);
  // The id is trimmed before the emptiness check, and the no-break space counts as blank.
  EXPECT_TRUE(m.build_authorization_url(" \u00a0", {}, std::nullopt).error().kind == Kind::EmptyClientId);
  EXPECT_TRUE(
      url->starts_with(ol::default_endpoints().google_authorization + "?"));  // the endpoint is a parameter
  ol::OAuthEndpoints local;
  local.microsoft_authorization = "https://127.0.0.1:9/common/oauth2/v2.0/authorize";
  EXPECT_TRUE(m.build_authorization_url("mid", {}, std::nullopt, local)->starts_with(local.microsoft_authorization));
}

// Builds a small but complete request: request line, Host header and the blank line that ends the
// headers.
std::string get(const std::string& target, const std::string& version = "HTTP/1.1") {
  return "GET " + target + " " + version + "\r\nHost: 127.0.0.1\r\n\r\n";
}

// The checks run in this order: request line and version, method, path, state, provider error,
// code. Rows with two faults pin it down: POST with HTTP/2 is an invalid request, not a wrong
// method. An error under a wrong state is a mismatch, so a provider error is reported only once
// the state has matched. An error also wins over a code in the same query.
TEST(ParseCallback, ChecksInOrder) {
  // Mixed case and digits allow near misses: one row drops the last character, another changes the
  // 3 to a 4.
  const std::string st = "abcDEF123";
  using R = util::Result<ol::OAuthCallbackResult, ol::OAuthError>;
  auto ok = [&](std::string code) { return R(ol::OAuthCallbackResult{std::move(code), st}); };
  auto fail = [](Kind k) { return R(util::err(ol::OAuthError::of(k))); };
  // Ends right after the state, so rows add further parameters starting with &.
  const std::string cb = "/oauth2/callback?state=" + st;
  const struct {
    std::string name;
    std::string request;
    R expected;
  } cases[] = {
      {"HTTP/1.1", get(cb + "&code=c1"), ok("c1")},
      {"HTTP/1.0", get(cb + "&code=c1", "HTTP/1.0"), ok("c1")},
      {"no line feed at all", "GET " + cb + "&code=c1 HTTP/1.1", ok("c1")},
      {"HTTP/2", get(cb + "&code=c1", "HTTP/2"), fail(Kind::InvalidHttpRequest)},
      {"HTTP/1", get(cb + "&code=c1", "HTTP/1"), fail(Kind::InvalidHttpRequest)},
      {"version before method", "POST " + cb + " HTTP/2\r\n\r\n", fail(Kind::InvalidHttpRequest)},
      {"empty", "", fail(Kind::InvalidHttpRequest)},
      {"two spaces", "GET  " + cb + " HTTP/1.1\r\n", fail(Kind::InvalidHttpRequest)},
      {"space at the end", "GET " + cb + " HTTP/1.1 \r\n", fail(Kind::InvalidHttpRequest)},
      {"lower-case get", "get " + cb + "&code=c HTTP/1.1\r\n", fail(Kind::WrongMethod)},
      {"POST", "POST " + cb + "&code=c HTTP/1.1\r\n", fail(Kind::WrongMethod)},
      {"favicon", get("/favicon.ico"), fail(Kind::WrongPath)},
      {"slash at the end", get("/oauth2/callback/?state=" + st + "&code=c"), fail(Kind::WrongPath)},
      {"absolute target", get("http://127.0.0.1/oauth2/callback?state=" + st + "&code=c"), fail(Kind::WrongPath)},
      {"no state", get("/oauth2/callback?code=c"), fail(Kind::MissingState)},
      {"error with a wrong state", get("/oauth2/callback?state=x&error=access_denied"), fail(Kind::StateMismatch)},
      {"state one shorter", get("/oauth2/callback?state=abcDEF12&code=c"), fail(Kind::StateMismatch)},
      {"last character differs", get("/oauth2/callback?state=abcDEF124&code=c"), fail(Kind::StateMismatch)},
      {"consent refused", get(cb + "&error=access_denied"),
       R(util::err(ol::OAuthError::provider("access_denied", std::nullopt)))},
      {"error with description", get(cb + "&error=server_error&error_description=Try+later%21&code=c"),
       R(util::err(ol::OAuthError::provider("server_error", std::string("Try later!"))))},
      {"no code", get(cb), fail(Kind::MissingCode)},
      {"blank code", get(cb + "&code=%20%20"), fail(Kind::MissingCode)},
      {"plus is a space", get(cb + "&code=a+b"), ok("a b")},
      {"code not trimmed", get(cb + "&code=+x+"), ok(" x ")},
      {"last of two codes", get("/oauth2/callback?code=first&state=" + st + "&code=second"), ok("second")},
      {"other names ignored", get(cb + "&scope=email&code=c9"), ok("c9")},
  };
  for (const auto& c : cases) {
    auto r = ol::parse_loopback_http_callback(c.request, st);
    // Both sides must agree on success before either is opened, since the branches below read the
    // value or the error of both. A mismatch ends the test at that row.
    ASSERT_EQ(r.ok(), c.expected.ok()) << c.name;
    if (r) {
      EXPECT_EQ(*r, *c.expected) << c.name;
    } else {
      EXPECT_EQ(r.error(), c.expected.error()) << c.name << ": " << r.error().debug();
    }
  }
  // An empty expected state does not switch the check off: the request's "abcDEF123" is still a
  // mismatch.
  EXPECT_EQ(ol::parse_loopback_http_callback(get(cb + "&code=c"), "").error().kind, Kind::StateMismatch);
}

// The limit counts the whole request and includes 8192 itself. Head and tail take 40 and 13 bytes,
// leaving 8139 for the padding, which sits in a parameter the parser ignores.
TEST(ParseCallback, SizeLimit) {
  const std::string head = "GET /oauth2/callback?state=s&code=c&pad=";
  const std::string tail = " HTTP/1.1\r\n\r\n";
  std::string exact = head + std::string(8192 - head.size() - tail.size(), 'p') + tail;
  ASSERT_EQ(exact.size(), 8192u);
  EXPECT_TRUE(ol::parse_loopback_http_callback(exact, "s").ok());
  // The extra byte comes after the blank line, so the request line and headers are still well
  // formed and size alone decides.
  EXPECT_EQ(ol::parse_loopback_http_callback(exact + "x", "s").error().kind, Kind::RequestTooLarge);
}

TEST(LoopbackResponse, ByteForByte) {
  const std::string style =
      "body{font-family:system-ui,sans-serif;background:#F5F5F1;color:#0B1B2B;margin:0;display:grid;place-items:"
      "center;min-height:100vh;padding:24px}main{background:#FFFFFF;border:1px solid #D6D8D2;border-radius:6px;"
      "padding:24px;max-width:440px}h1{font-size:20px;margin:0 0 8px}p{margin:0;color:#33414F;line-height:1.5}";
  // Title and message go in as given, so callers must pass text that is already escaped.
  auto page = [&](const std::string& title, const std::string& msg) {
    return "<!doctype html><html lang=\"fr-CH\"><head><meta charset=\"utf-8\"><title>Pellmora Mail</title><style>" +
           style + "</style></head><body><main><h1>" + title + "</h1><p>" + msg + "</p></main></body></html>";
  };
  // Content-Length is counted in bytes, not characters: é takes two in UTF-8, and a smaller count
  // would cut off the end of the page. The policy blocks everything but the inline style, and
  // no-store keeps the page out of caches.
  auto answer = [](const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Security-Policy: default-src 'none'; style-src "
           "'unsafe-inline'\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // The flag picks both the status line and the title; the message is passed separately.
  EXPECT_EQ(ol::loopback_http_response(true, ol::kCallbackSuccessMessage),
            answer("200 OK", page("Connexion confirmee", "Vous pouvez fermer cet onglet et revenir dans Pellmora Mail.")));
  // The ampersand has to be escaped before or together with the other characters, otherwise <
  // would end up as &amp;lt;. The é stays as it is because the header declares UTF-8.
  const std::string escaped = "a &amp; &lt;b&gt; &quot;c&quot; &#39;d&#39; é";
  EXPECT_EQ(ol::loopback_http_response(false, "a & <b> \"c\" 'd' é"),
            answer("400 Bad Request", page("Connexion interrompue", escaped)));
}

// Plain kinds print their bare name, while kinds with text print it in quotes with escapes, so one
// error stays on one line.
TEST(OAuthError, DebugForms) {
  EXPECT_EQ(ol::OAuthError::of(Kind::StateMismatch).debug(), "StateMismatch");
  EXPECT_EQ(ol::OAuthError::of(Kind::InvalidPort).debug(), "InvalidPort");
  EXPECT_EQ(ol::OAuthError::io("Connection timed out").debug(), "Io(\"Connection timed out\")");
  EXPECT_EQ(ol::OAuthError::entropy("a \"b\" \\ c\n\t\x01").debug(), "Entropy(\"a \\\"b\\\" \\\\ c\\n\\t\\u{1}\")");
  EXPECT_EQ(ol::OAuthError::provider("access_denied", std::nullopt).debug(),
            "ProviderError { code: \"access_denied\", description: None }");
  // A description that is present is wrapped in Some and escaped like the other text, while an
  // absent one prints None, so it differs from an empty string.
  EXPECT_EQ(ol::OAuthError::provider("invalid_grant", std::string("Jeton \"expire\"")).debug(),
            "ProviderError { code: \"invalid_grant\", description: Some(\"Jeton \\\"expire\\\"\") }");
}

}  // namespace
