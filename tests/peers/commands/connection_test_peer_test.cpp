// The connection test against the real Dovecot and Postfix on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "mail_v2/engine/connection_test.hpp"
#include "support/ipc_host.hpp"
#include "support/mail_peers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/utf8.hpp"

using namespace mail_v2::commands;

namespace {

// A file that cannot be opened reads as an empty text, so a log not yet written simply counts zero
// matches.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Overlapping matches count, since the search resumes one character after each hit: "aa" occurs
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class ConnectionTestPeers : public pm_test::MailPeersTest {
 protected:
  pm_test::TempDir dir{"pm-conn-test-"};
  std::unique_ptr<pm_test::ScopedEnv> env;

  void SetUp() override {
    MailPeersTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function only; without this check the
    // lines below would use peers that never came up.
    if (HasFatalFailure()) return;
    env = std::make_unique<pm_test::ScopedEnv>(std::vector<pm_test::ScopedEnv::Entry>{
        {"SSL_CERT_FILE", peers().ca_cert}, {"SSL_CERT_DIR", dir.path() + "/none"}});
  }

  // The security words are deliberately not in canonical form: "SSL" has to resolve to
  // "implicit_tls", and " starttls " to "starttls" once its spaces are trimmed.
  ConnectionTestInput form(const std::string& password) const {
    ConnectionTestInput in;
    in.email = peers().alice.address;
    in.password = mail_v2::credentials::SecretString(password);
    in.imap_host = peers().hostname;
    in.imap_port = peers().imaps_port;
    in.imap_security = "SSL";
    in.smtp_host = peers().hostname;
    in.smtp_port = peers().submission_port;
    in.smtp_security = " starttls ";
    return in;
  }

  // The log is read again on each call because the running servers keep appending to it.
  std::string dovecot_log() const { return file_text(peers().dir + "/dovecot/dovecot.log"); }
  std::string postfix_log() const { return file_text(peers().dir + "/postfix/postfix.log"); }
};

}  // namespace

TEST_F(ConnectionTestPeers, RightPasswordResolvesBothServers) {
  const auto& p = peers();
  auto r = mail_test_connection(form(p.alice.password));
  ASSERT_TRUE(r.ok()) << r.error().message_fr;
  EXPECT_TRUE(r->ok) << r->message_fr << "\n" << servers().log_tail();
  EXPECT_TRUE(r->imap_ok);
  EXPECT_TRUE(r->smtp_ok);
  EXPECT_FALSE(r->auth_failed);
  EXPECT_EQ(r->resolved_imap_port, p.imaps_port);
  EXPECT_EQ(r->resolved_imap_security, "implicit_tls");
  EXPECT_EQ(r->resolved_smtp_port, p.submission_port);
  EXPECT_EQ(r->resolved_smtp_security, "starttls");
  EXPECT_EQ(r->message_fr, "Connexion chiffree validee (reception " + std::to_string(p.imaps_port) + ", envoi " +
                               std::to_string(p.submission_port) + ").");

  // A blank user name: the address, trimmed and lower-cased, signs in; the
  // same through the IPC host on the implicit-TLS ports.
  pm_test::IpcHostSession host(dir.path() + "/host");
  // The address is upper-cased and padded with a space and a tab, so the sign-in depends on its
  // being normalised. "TLS" on the implicit-TLS port must resolve to "implicit_tls".
  const util::Json args = {{"email", " " + util::ascii_upper(p.alice.address) + "\t"},
                           {"username", "   "},
                           {"password", p.alice.password},
                           {"imap_host", p.hostname},
                           {"imap_port", p.imaps_port},
                           {"imap_security", "implicit_tls"},
                           {"smtp_host", p.hostname},
                           {"smtp_port", p.smtps_port},
                           {"smtp_security", "TLS"}};
  auto answer = host.value("mail_test_connection", args);
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["resolved_smtp_port"], p.smtps_port);
  EXPECT_EQ(answer["resolved_smtp_security"], "implicit_tls");
  // The whole serialised answer is searched, so the password may not come back in any field, error
  // text included.
  EXPECT_EQ(answer.dump().find(p.alice.password), std::string::npos);
}

TEST_F(ConnectionTestPeers, WrongPasswordStopsAtTheFirstImapAttempt) {
  // The logs may already hold lines from earlier connections, so both counts are taken before the
  // attempt and only the difference matters.
  const std::size_t imap_before = count(dovecot_log(), "imap-login: ");
  const std::size_t smtp_before = count(postfix_log(), " connect from ");
  auto r = mail_test_connection(form("not-" + peers().alice.password));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->ok);
  EXPECT_FALSE(r->imap_ok);
  EXPECT_FALSE(r->smtp_ok);
  EXPECT_TRUE(r->auth_failed);
  EXPECT_EQ(r->resolved_imap_port, std::nullopt);
  EXPECT_TRUE(r->message_fr.starts_with("Identifiant ou mot de passe refuse par le serveur IMAP")) << r->message_fr;
  // The password sent is "not-" followed by the real one, so finding neither in the message takes
  // just this one search.
  EXPECT_EQ(r->message_fr.find(peers().alice.password), std::string::npos);
  // Dovecot writes one line when the refused connection ends.
  std::size_t imap_lines = 0;
  // Polls up to 50 times at 20 ms, about one second in all, and stops at the first new line,
  // because the log may lag behind the client's answer.
  for (int i = 0; i < 50 && imap_lines == 0; ++i) {
    imap_lines = count(dovecot_log(), "imap-login: ") - imap_before;
    if (imap_lines == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Exactly one line means that the refusal was not followed by a try on another IMAP pair; the
  // unchanged Postfix count below shows that SMTP was not contacted either.
  EXPECT_EQ(imap_lines, 1u) << dovecot_log();
  EXPECT_EQ(count(postfix_log(), " connect from "), smtp_before);
}
