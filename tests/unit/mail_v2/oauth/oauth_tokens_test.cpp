/*
 * Pins the exact text that the OAuth helpers return: client settings read from environment
 * variables, form bodies for the code exchange and the token refresh, and the address taken from
 * an ID token. Bodies are compared as whole strings, so field order and encoding count as well as
 * content. The settings test works on the process environment through scoped objects; the other
 * tests pass literals and need no set-up.
 */
#include "mail_v2/oauth/oauth_tokens.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/scoped_env.hpp"
#include "util/base64.hpp"

namespace ol = mail_v2::oauth_loopback;
using mail_v2::net::OAuthProvider;

namespace {


TEST(ClientSettings, EnvironmentTrimmedElseBuildDefault) {
  // A plain build has no defaults: blank and unset both mean "not configured".
  {
    // Leading spaces and the trailing space and tab are cut, so the id comes back as
    // gid.apps.example.
    pm_test::ScopedEnv g({{std::string(ol::kGoogleClientIdVar), "  gid.apps.example \t"}});
    // U+00A0 counts as white space here: a trim limited to ASCII would leave its two bytes and
    // report Microsoft as configured.
    pm_test::ScopedEnv m({{std::string(ol::kMicrosoftClientIdVar), " \u00a0 "}});
    EXPECT_EQ(ol::oauth_client_id(OAuthProvider::Google), "gid.apps.example");
    EXPECT_EQ(ol::oauth_client_id(OAuthProvider::Microsoft), std::nullopt);
    EXPECT_EQ(ol::OAuthReadiness::current(), (ol::OAuthReadiness{true, false}));
    EXPECT_EQ(ol::OAuthReadiness::current().body(), "{\"google_oauth_ready\":true,\"microsoft_oauth_ready\":false}");
  }
  {
    pm_test::ScopedEnv g({{std::string(ol::kGoogleClientIdVar), "\xff\xfe"}});  // not UTF-8: unset
    pm_test::ScopedEnv m({{std::string(ol::kMicrosoftClientIdVar), "mid"}});
    pm_test::ScopedEnv s({{std::string(ol::kGoogleClientSecretVar), " sec "}});
    EXPECT_EQ(ol::oauth_client_id(OAuthProvider::Google), std::nullopt);
    EXPECT_EQ(ol::oauth_client_id(OAuthProvider::Microsoft), "mid");
    EXPECT_EQ(ol::oauth_google_client_secret(), "sec");
    // The Google secret is set but its id is unusable, so Google stays not ready: readiness
    // follows the id, not the secret.
    EXPECT_EQ(ol::OAuthReadiness::current().body(), "{\"google_oauth_ready\":false,\"microsoft_oauth_ready\":true}");
  }
  pm_test::ScopedEnv s({{std::string(ol::kGoogleClientSecretVar), std::nullopt}});
  EXPECT_EQ(ol::oauth_google_client_secret(), std::nullopt);
}

TEST(FormBodies, GoogleAndMicrosoft) {
  const std::string redirect = "http://127.0.0.1:5555/oauth2/callback";
  // The secret is trimmed before encoding, so no '+' surrounds s3cr%2Bt. In the code the slash
  // becomes %2F and the space '+'; of the verifier's marks only '~' is escaped.
  EXPECT_EQ(ol::build_token_exchange_body(OAuthProvider::Google, "gid", std::string_view(" s3cr+t "), "4/0A b",
                                          redirect, "ver-_.~"),
            "grant_type=authorization_code&client_id=gid&code=4%2F0A+b"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%2Foauth2%2Fcallback&code_verifier=ver-_.%7E"
            "&client_secret=s3cr%2Bt");
  // A secret of blanks leaves the client_secret field out instead of sending it empty.
  EXPECT_EQ(ol::build_token_exchange_body(OAuthProvider::Google, "gid", std::string_view("  "), "c", redirect, "v"),
            "grant_type=authorization_code&client_id=gid&code=c"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%2Foauth2%2Fcallback&code_verifier=v");
  const std::string ms_scope =
      "scope=offline_access+openid+email+profile+https%3A%2F%2Foutlook.office.com%2FIMAP.AccessAsUser.All"
      "+https%3A%2F%2Foutlook.office.com%2FSMTP.Send";
  // Microsoft ignores the secret it is given and ends with the scope list instead.
  EXPECT_EQ(ol::build_token_exchange_body(OAuthProvider::Microsoft, "mid", std::string_view("never"), "c", redirect,
                                          "v"),
            "grant_type=authorization_code&client_id=mid&code=c"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%2Foauth2%2Fcallback&code_verifier=v&" + ms_scope);
  EXPECT_EQ(ol::build_refresh_token_body(OAuthProvider::Microsoft, "mid", std::nullopt, "r/t"),
            "grant_type=refresh_token&client_id=mid&refresh_token=r%2Ft&" + ms_scope);
  EXPECT_EQ(ol::build_refresh_token_body(OAuthProvider::Google, "gid", std::string_view("s"), "rt"),
            "grant_type=refresh_token&client_id=gid&refresh_token=rt&client_secret=s");
  // Encoding works on UTF-8 bytes: é is C3 A9 and gives two escapes.
  EXPECT_EQ(ol::build_refresh_token_body(OAuthProvider::Google, "gid", std::nullopt, "é"),
            "grant_type=refresh_token&client_id=gid&refresh_token=%C3%A9");
}

std::string jwt_payload(std::string_view json) { return util::base64url_encode(json); }

// The token is trimmed and must split into exactly three segments; the middle one is decoded and
// its claims are tried in turn. In the row with a blank inside email, preferred_username is passed
// over too, having no at sign, which leaves upn.
TEST(IdToken, EmailClaims) {
  const std::string email = jwt_payload(R"({"email":" Bob@Example.ORG "})");
  const struct {
    std::string name;
    std::string token;
    std::optional<std::string> expected;
  } cases[] = {
      {"three segments", "h." + email + ".s", "bob@example.org"},
      {"blanks around the token", " \n h." + email + ".s \t", "bob@example.org"},
      {"header and signature not checked", "." + email + ".", "bob@example.org"},
      {"two segments", "h." + email, std::nullopt},
      {"four segments", "h." + email + ".s.x", std::nullopt},
      {"empty payload", "h..s", std::nullopt},
      {"padded payload", "h." + util::base64_encode(std::string_view(R"({"email":"a@b.ch"})")) + ".s", "a@b.ch"},
      {"standard alphabet", "h.+/" + email + ".s", std::nullopt},
      {"not JSON", "h." + jwt_payload("not json") + ".s", std::nullopt},
      {"claim order: email first",
       "h." + jwt_payload(R"({"upn":"u@x.ch","preferred_username":"p@x.ch","email":"e@x.ch"})") + ".s", "e@x.ch"},
      {"blank inside email, upn used",
       "h." + jwt_payload(R"({"email":"a b@x.ch","preferred_username":"nope","upn":"U@X.CH"})") + ".s", "u@x.ch"},
      {"number claim passed over", "h." + jwt_payload(R"({"email":42,"upn":"u@x.ch"})") + ".s", "u@x.ch"},
      {"nothing before the at sign", "h." + jwt_payload(R"({"email":"@x.ch"})") + ".s", std::nullopt},
      {"nothing after the at sign", "h." + jwt_payload(R"({"email":"a@"})") + ".s", std::nullopt},
      {"two at signs", "h." + jwt_payload(R"({"email":"a@b@c.ch"})") + ".s", std::nullopt},
      {"control character", "h." + jwt_payload("{\"email\":\"a\\u0001@b.ch\"}") + ".s", std::nullopt},
      {"no claim", "h." + jwt_payload(R"({"sub":"1"})") + ".s", std::nullopt},
      {"not an object", "h." + jwt_payload(R"(["a@b.ch"])") + ".s", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ol::extract_email_from_id_token(c.token), c.expected) << c.name;
  }
}

}  // namespace
