// The readers of the stored transport and sign-in settings, and the
// credential values handed to the clients.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mail_v2/net/account_settings.hpp"

using namespace mail_v2::net;

namespace {
// This is the UTF-8 form of U+00A0, the no-break space. Rows wrapped in it show that the readers
// trim more than ASCII blanks.
const std::string nbsp = "\xC2\xA0";
}

// Trimming touches only the ends and lower-casing comes before the comparison, so "  STARTTLS  "
// becomes "starttls" and matches. A blank inside the text stays, so "start tls" is refused.
// Unknown text gives an empty optional rather than a default, which leaves the caller to handle
// it.
TEST(AccountSettings, TransportSecurityReaderTrimsLowersAndMatchesExactly) {
  const std::optional<TransportSecurity> none;
  const struct {
    std::string text;
    std::optional<TransportSecurity> want;
  } cases[] = {
      {"implicit_tls", TransportSecurity::ImplicitTls},
      {"SSL", TransportSecurity::ImplicitTls},
      {"Tls", TransportSecurity::ImplicitTls},
      {"implicit_TLS", TransportSecurity::ImplicitTls},
      {"  STARTTLS  ", TransportSecurity::StartTls},
      {"StartTLS", TransportSecurity::StartTls},
      {"\tstarttls\n", TransportSecurity::StartTls},
      {nbsp + "ssl" + nbsp, TransportSecurity::ImplicitTls},
      {"\xE2\x80\x83tls\xE3\x80\x80", TransportSecurity::ImplicitTls},  // em space, ideographic space
      {"start_tls", none},
      {"start tls", none},
      {"none", none},
      {"plain", none},
      {"", none},
      {" \t ", none},
      {"\xC4\xB0mplicit_tls", none},  // only ASCII letters are lower-cased
      {"ssl\xFF", none},
  };
  for (const auto& c : cases) EXPECT_EQ(transport_security_from_db_str(c.text), c.want) << "'" << c.text << "'";
  // Several spellings are read but one is written per value: "SSL" reads as ImplicitTls and goes
  // back as "implicit_tls".
  EXPECT_EQ(to_db_str(TransportSecurity::ImplicitTls), "implicit_tls");
  EXPECT_EQ(to_db_str(TransportSecurity::StartTls), "starttls");
}

// Each row feeds one text to both readers. The mode reader falls back to password for text it does
// not know, while the loose one returns empty. "GMail" therefore means password to the first and
// Google to the second.
TEST(AccountSettings, SignInReadersKnowDifferentSpellings) {
  using P = OAuthProvider;
  const std::optional<P> none;
  const struct {
    std::string text;
    AuthMode mode;            // AuthMode::from_db_str
    std::optional<P> loose;   // OAuthProvider::from_str_loose
  } cases[] = {
      {"oauth2_google", AuthMode::oauth2(P::Google), P::Google},
      {"Google", AuthMode::oauth2(P::Google), P::Google},
      {nbsp + "GOOGLE\n", AuthMode::oauth2(P::Google), P::Google},
      {"GMail", AuthMode::password(), P::Google},
      {"oauth2_microsoft", AuthMode::oauth2(P::Microsoft), P::Microsoft},
      {"\tMicrosoft", AuthMode::oauth2(P::Microsoft), P::Microsoft},
      {"outlook", AuthMode::password(), P::Microsoft},
      {"Office365", AuthMode::password(), P::Microsoft},
      {" HOTMAIL", AuthMode::password(), P::Microsoft},
      {"live", AuthMode::password(), P::Microsoft},
      {"m365", AuthMode::password(), P::Microsoft},
      {"password", AuthMode::password(), none},
      {"", AuthMode::password(), none},
      {"yahoo", AuthMode::password(), none},
      {"oauth2", AuthMode::password(), none},
      {"oauth2-google", AuthMode::password(), none},
      {"office 365", AuthMode::password(), none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AuthMode::from_db_str(c.text), c.mode) << "'" << c.text << "'";
    EXPECT_EQ(oauth_provider_from_str_loose(c.text), c.loose) << "'" << c.text << "'";
  }
  // These three outputs are also rows in the table above, so a written mode reads back as the same
  // mode.
  EXPECT_EQ(AuthMode::password().to_db_str(), "password");
  EXPECT_EQ(AuthMode::oauth2(P::Google).to_db_str(), "oauth2_google");
  EXPECT_EQ(AuthMode::oauth2(P::Microsoft).to_db_str(), "oauth2_microsoft");
}

TEST(AccountSettings, CredentialValuesOwnTheirSecretAndReadBadUtf8AsEmpty) {
  using mail_v2::credentials::SecretString;
  SecretString stored("mot de passe");
  // The copy has to come before the move on the next line; in the other order it would be taken
  // from a moved-from secret.
  auto imap = ImapAuth::password("", stored);
  auto smtp = SmtpAuth::password("", std::move(stored));
  EXPECT_EQ(imap.username, "");
  EXPECT_EQ(imap.secret.expose_secret(), "mot de passe");
  EXPECT_EQ(smtp.secret.expose_secret(), "mot de passe");
  // Different addresses prove two separate buffers, so wiping one credential cannot blank the
  // other.
  EXPECT_NE(imap.secret.bytes().data(), smtp.secret.bytes().data());
  imap.secret.wipe();
  EXPECT_EQ(smtp.secret.expose_secret(), "mot de passe");

  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte. The text view is then
  // empty, while bytes() still returns all five bytes. The user name keeps its blanks and
  // capitals.
  auto token = ImapAuth::xoauth2(" Alice@Example.test ", SecretString("tok\xC3\x28"));
  EXPECT_EQ(token.kind, ImapAuth::Kind::XOAuth2);
  EXPECT_EQ(token.username, " Alice@Example.test ");
  EXPECT_EQ(token.secret.expose_secret(), "");
  EXPECT_EQ(token.secret.bytes(), "tok\xC3\x28");
}
