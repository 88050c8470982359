// The connection test's answers that need no server (the empty password, the
// security texts, the result record) and the provider help command.
#include <gtest/gtest.h>

#include "mail_v2/engine/connection_test.hpp"
#include "mail_v2/discovery/presets.hpp"
#include "support/ipc_host.hpp"
#include "support/temp_dir.hpp"

using namespace mail_v2::commands;

namespace {

// Fixes all but the password and the two security texts, so a differing answer can be traced to
// one of these three values.
ConnectionTestInput form(std::string password, std::string imap_security, std::string smtp_security) {
  ConnectionTestInput in;
  in.email = "alice@example.test";
  in.password = mail_v2::credentials::SecretString(password);
  // Nothing listens on port 9 of this loopback address: a test that got past
  // the checks would fail fast, never reach a real server.
  in.imap_host = "127.0.0.9";
  in.imap_port = 9;
  in.imap_security = std::move(imap_security);
  in.smtp_host = "127.0.0.9";
  in.smtp_port = 9;
  in.smtp_security = std::move(smtp_security);
  return in;
}

}  // namespace

// The rows overlap on purpose to prove the order of the checks. An empty password wins although
// "none" is also refused as a mode, and with "none" and "bogus" together the IMAP text is the one
// reported. A single space counts as a password. "SSL" and " starttls " get past the IMAP check,
// since those rows end in the SMTP message.
TEST(ConnectionTest, PasswordFirstThenImapThenSmtpSecurity) {
  const struct {
    const char* password;
    const char* imap;
    const char* smtp;
    const char* validation;  // empty: the empty-password answer
  } cases[] = {
      {"", "none", "none", ""},
      {"", "implicit_tls", "starttls", ""},
      {"pw", "none", "bogus", "Mode TLS IMAP invalide (implicit_tls ou starttls requis)."},
      {" ", "", "starttls", "Mode TLS IMAP invalide (implicit_tls ou starttls requis)."},
      {"pw", "SSL", "none", "Mode TLS SMTP invalide (implicit_tls ou starttls requis)."},
      {"pw", " starttls ", "plain", "Mode TLS SMTP invalide (implicit_tls ou starttls requis)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.imap) + " / " + c.smtp);
    auto r = mail_test_connection(form(c.password, c.imap, c.smtp));
    if (*c.validation == '\0') {
      // An empty password is an answered call, not a failed one: the result is ok while the record
      // inside says "ok":false. An invalid security mode takes the error path instead.
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->body(),
                R"({"ok":false,"imap_ok":false,"smtp_ok":false,"message_fr":"Indiquez le mot de passe du compte mail.",)"
                R"("resolved_imap_port":null,"resolved_imap_security":null,"resolved_smtp_port":null,)"
                R"("resolved_smtp_security":null,"auth_failed":false})");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), mail_v2::MailErrorDto::validation(c.validation));
    }
  }
}

// The body is compared as one whole string, so a moved, renamed or missing key fails the test even
// when the values are right.
TEST(ConnectionTest, ResultRecordKeepsItsKeyOrder) {
  ConnectionTestResultDto r;
  r.ok = r.imap_ok = r.smtp_ok = true;
  r.message_fr = "Connexion chiffree validee (reception 993, envoi 465).";
  r.resolved_imap_port = 993;
  r.resolved_imap_security = "implicit_tls";
  r.resolved_smtp_port = 465;
  r.resolved_smtp_security = "implicit_tls";
  EXPECT_EQ(r.body(),
            R"({"ok":true,"imap_ok":true,"smtp_ok":true,"message_fr":"Connexion chiffree validee (reception 993, envoi 465).",)"
            R"("resolved_imap_port":993,"resolved_imap_security":"implicit_tls","resolved_smtp_port":465,)"
            R"("resolved_smtp_security":"implicit_tls","auth_failed":false})");
}

// Through the IPC host: its recording opener stands in for the browser.
TEST(ConnectionCommands, ProviderHelpOpensTheKnownPagesOnly) {
  pm_test::TempDir dir("pm-conn-cmds-");
  pm_test::IpcHostSession host(dir.path() + "/data");
  // Taken from the same table the command reads its pages from, so the test follows the table when
  // an address changes.
  const std::string google(*mail_v2::autodiscover::provider_help_url("gmail"));
  // The id is trimmed and its case ignored: " GMAIL " reaches the gmail page.
  EXPECT_EQ(host.value("mail_open_provider_help", {{"provider_id", " GMAIL "}}).dump(), R"({"ok":true})");
  for (const char* id : {"imap", "srv", "autoconfig", ""}) {
    EXPECT_EQ(host.error("mail_open_provider_help", {{"provider_id", id}}).dump(),
              R"({"code":"VALIDATION","message_fr":"Page d'aide fournisseur inconnue.","retryable":false})")
        << id;
  }
  // A single address in the list shows that the four refused ids above opened nothing.
  EXPECT_EQ(host.test_line({{"test", "opened_urls"}}), util::Json::array({google}));

  // From here on the opener reports a failure; its text is expected at the end of the message, and
  // the error is retryable, unlike the one for an unknown provider.
  host.test_line({{"test", "opener_fail"}, {"error", "aucun navigateur"}});
  EXPECT_EQ(host.error("mail_open_provider_help", {{"provider_id", "yahoo"}}).dump(),
            R"({"code":"INTERNAL","message_fr":"Ouverture du navigateur echouee : aucun navigateur","retryable":true})");
  // A missing argument is refused with a bare JSON string, whereas errors from the command itself
  // are objects with a code.
  EXPECT_TRUE(host.error("mail_open_provider_help", util::Json::object()).is_string());

  // The connection test's answers that come before any connection.
  util::Json form = {{"email", "a@example.test"}, {"password", ""},         {"imap_host", "127.0.0.9"},
                     {"imap_port", 9},            {"imap_security", "x"}, {"smtp_host", "127.0.0.9"},
                     {"smtp_port", 9},            {"smtp_security", "y"}};
  // Both security texts are invalid here too, so this shows the password check coming first
  // through the host as well.
  EXPECT_EQ(host.value("mail_test_connection", form)["message_fr"], "Indiquez le mot de passe du compte mail.");
  form["password"] = "s3cret-value";
  auto refused = host.error("mail_test_connection", form);
  EXPECT_EQ(refused["message_fr"], "Mode TLS IMAP invalide (implicit_tls ou starttls requis).");
  // The refusal must not repeat the password that came with the request.
  EXPECT_EQ(refused.dump().find("s3cret-value"), std::string::npos);
  // 70000 is above 65535, the highest port number. The string answer shows that the arguments were
  // refused before the security check, which would have answered with an object.
  form["imap_port"] = 70000;
  EXPECT_TRUE(host.error("mail_test_connection", form).is_string());
}
