// The private Dovecot and Postfix that the protocol tests run against: TLS
// with the test CA on every port, TLS required before any login, delivery
// from one user to another, nothing leaving the machine, clean stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/line_client.hpp"
#include "support/mail_peers.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;

namespace {

// Fixture with two helpers. swaks() hands back the transcript without judging the exit code,
// because the refusal test expects a nonzero one; it reports only a run that gave no result.
// imaps_login() hands back a client already signed in over implicit TLS. Both record failures with
// EXPECT and not ASSERT, since the ASSERT macros return without a value and so compile only in
// void functions.
class MailPeers : public pm_test::MailPeersTest {
 protected:
  // swaks submission; returns its transcript (the test checks the outcome).
  pm_test::ProcessResult swaks(const std::vector<std::string>& extra) {
    const auto& p = peers();
    std::vector<std::string> argv = {"swaks", "--server", p.hostname, "--tls-verify",
                                     "--tls-ca-path", p.ca_cert, "--auth", "PLAIN",
                                     "--auth-user", p.alice.address, "--auth-password",
                                     p.alice.password, "--from", p.alice.address};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = pm_test::run_process(argv, {}, 60s);
    EXPECT_TRUE(r.ok()) << r.error();
    return r ? *r : pm_test::ProcessResult{};
  }

  pm_test::LineClient imaps_login() {
    const auto& p = peers();
    pm_test::LineClient c;
    EXPECT_TRUE(c.connect(p.host, p.imaps_port).ok());
    // On the imaps port TLS comes before the first protocol byte, so the greeting arrives
    // encrypted. It has to be read before LOGIN to keep later reads in step with their commands.
    auto tls = c.start_tls(p.ca_cert, p.hostname);
    EXPECT_TRUE(tls.ok()) << tls.error();
    EXPECT_TRUE(c.read_line().ok());
    EXPECT_TRUE(c.send_line("a LOGIN " + p.alice.address + " " + p.alice.password).ok());
    // Untagged lines may come ahead of the tagged reply, and the result holds them as well, which
    // is why the outcome is searched for rather than compared.
    auto ok = c.read_until("a ");
    EXPECT_TRUE(ok.ok() && ok->find("a OK") != std::string::npos) << (ok ? *ok : ok.error());
    return c;
  }
};

// True when a process whose command line names `dir` listens on `port`.
// (Asking by connecting alone could be fooled by another test program that
// was given the same free port right after the stop.)
bool run_listens(const std::string& dir, std::uint16_t port) {
  // The filter leaves only listening TCP sockets on this source port, without a header line and
  // with their processes. When ss itself can't be run the answer is true, so a test that waits for
  // a port to fall silent can't pass by accident.
  auto ss = pm_test::run_process({"ss", "-Hltnp", "sport = :" + std::to_string(port)});
  EXPECT_TRUE(ss.ok());
  if (!ss.ok()) return true;
  // A socket may be shared by several processes, so each "pid=" is looked at. For "pid=1234,fd=7"
  // the digits start 4 characters after the match and stop at the comma, giving "1234".
  for (size_t at = ss->out.find("pid="); at != std::string::npos; at = ss->out.find("pid=", at + 4)) {
    std::string pid = ss->out.substr(at + 4, ss->out.find_first_not_of("0123456789", at + 4) - at - 4);
    auto cmd = pm_test::run_process({"cat", "/proc/" + pid + "/cmdline"});
    // The slash after the folder keeps one run from matching another whose folder name merely
    // begins the same, such as /tmp/x1 and /tmp/x12. A process that has gone since ss ran gives no
    // match and the loop moves on.
    if (cmd.ok() && cmd->out.find(dir + "/") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

TEST_F(MailPeers, OpensslVerifiesChainAndHostNameOnBothImapPorts) {
  const auto& p = peers();
  struct Case {
    std::uint16_t port;
    bool starttls;
    std::string verify_opt, name;
    bool good;
  };
  // The good rows check the name and the address form on both ports. The bad rows ask for a name
  // or an address that the certificate must not cover, which shows that the check can fail at all.
  const Case cases[] = {
      {p.imaps_port, false, "-verify_hostname", "localhost", true},
      {p.imaps_port, false, "-verify_ip", "127.0.0.1", true},
      {p.imap_starttls_port, true, "-verify_hostname", "localhost", true},
      {p.imap_starttls_port, true, "-verify_ip", "127.0.0.1", true},
      {p.imaps_port, false, "-verify_hostname", "mail.example.org", false},
      {p.imap_starttls_port, true, "-verify_ip", "127.0.0.2", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                     "127.0.0.1:" + std::to_string(c.port), "-CAfile", p.ca_cert,
                                     c.verify_opt, c.name, "-verify_return_error", "-brief"};
    if (c.starttls) argv.insert(argv.end(), {"-starttls", "imap"});
    // The text on stdin ends the IMAP session with LOGOUT, so a connection that verified closes by
    // itself. -verify_return_error makes a failed check end the handshake, which is what turns the
    // bad rows into a nonzero exit code.
    auto r = pm_test::run_process(argv, "a LOGOUT\r\n", 30s, {"SSL_CERT_FILE=", "SSL_CERT_DIR="});
    ASSERT_TRUE(r.ok()) << r.error();
    SCOPED_TRACE(std::to_string(c.port) + " " + c.name);
    if (c.good) {
      EXPECT_EQ(r->exit_code, 0) << r->err;
      EXPECT_NE(r->err.find("Verification: OK"), std::string::npos) << r->err;
    } else {
      EXPECT_NE(r->exit_code, 0);
      EXPECT_NE(r->err.find("mismatch"), std::string::npos) << r->err;
    }
  }
}

TEST_F(MailPeers, ImapOffersTheExtensionsAndSpecialUseMailboxes) {
  auto c = imaps_login();
  ASSERT_TRUE(c.send_line("b CAPABILITY").ok());
  auto caps = c.read_until("b ");
  ASSERT_TRUE(caps.ok()) << caps.error();
  // The leading space keeps a name from matching as the tail of a longer one.
  for (const char* cap : {" IDLE", " MOVE", " UIDPLUS", " CONDSTORE", " SPECIAL-USE"})
    EXPECT_NE(caps->find(cap), std::string::npos) << cap << " in " << *caps;
  ASSERT_TRUE(c.send_line("c LIST \"\" \"*\" RETURN (SPECIAL-USE)").ok());
  auto list = c.read_until("c ");
  ASSERT_TRUE(list.ok()) << list.error();
  for (const char* box : {"(\\Drafts) \"/\" Drafts", "(\\Sent) \"/\" Sent", "(\\Trash) \"/\" Trash",
                          "(\\Junk) \"/\" Junk", "(\\Archive) \"/\" Archive", "INBOX"})
    EXPECT_NE(list->find(box), std::string::npos) << box << " in " << *list;
}

TEST_F(MailPeers, ImapLoginWithoutTlsIsRefusedWhereTheConnectionIsNotLocalToItself) {
  const auto& p = peers();
  pm_test::LineClient c;
  ASSERT_TRUE(c.connect(p.imap_strict_host, p.imap_starttls_port).ok());
  auto greeting = c.read_line();
  ASSERT_TRUE(greeting.ok());
  EXPECT_NE(greeting->find("LOGINDISABLED"), std::string::npos) << *greeting;
  ASSERT_TRUE(c.send_line("a LOGIN " + p.alice.address + " " + p.alice.password).ok());
  auto refused = c.read_until("a ");
  ASSERT_TRUE(refused.ok());
  EXPECT_NE(refused->find("a NO [PRIVACYREQUIRED]"), std::string::npos) << *refused;
  ASSERT_TRUE(c.send_line("b AUTHENTICATE PLAIN").ok());
  auto refused2 = c.read_until("b ");
  ASSERT_TRUE(refused2.ok());
  EXPECT_NE(refused2->find("b NO"), std::string::npos) << *refused2;

  // The same connection after STARTTLS signs in.
  ASSERT_TRUE(c.send_line("c STARTTLS").ok());
  ASSERT_NE(c.read_until("c ")->find("c OK"), std::string::npos);
  // After STARTTLS the server sends no second greeting, unlike on the imaps port, so LOGIN follows
  // the handshake directly.
  auto tls = c.start_tls(p.ca_cert, p.hostname);
  ASSERT_TRUE(tls.ok()) << tls.error();
  ASSERT_TRUE(c.send_line("d LOGIN " + p.alice.address + " " + p.alice.password).ok());
  EXPECT_NE(c.read_until("d ")->find("d OK"), std::string::npos);
}

TEST_F(MailPeers, SubmissionWithAuthPlainOverStartTlsReachesTheOtherUsersInbox) {
  const auto& p = peers();
  auto r = swaks({"--port", std::to_string(p.submission_port), "--tls", "--to", p.bob.address,
                  "--header", "Subject: peers delivery check"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // swaks succeeds once Postfix has accepted the message; delivery into the mailbox happens
  // afterwards, so the test has to wait for it.
  EXPECT_TRUE(servers().wait_for_message(p.bob.address, "INBOX",
                                         {"SUBJECT", "peers delivery check"}))
      << servers().log_tail();
  // Implicit TLS on the other port, to an outside address: the catch-all gets it.
  r = swaks({"--port", std::to_string(p.smtps_port), "--tlsc", "--to", "someone@example.com",
             "--header", "Subject: outside address"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(servers().wait_for_message(p.catchall.address, "INBOX",
                                         {"SUBJECT", "outside address"}))
      << servers().log_tail();
}

TEST_F(MailPeers, IdleSessionIsToldOfMailSubmittedThroughPostfix) {
  const auto& p = peers();
  pm_test::LineClient c;
  ASSERT_TRUE(c.connect(p.host, p.imaps_port).ok());
  ASSERT_TRUE(c.start_tls(p.ca_cert, p.hostname).ok());
  ASSERT_TRUE(c.read_line().ok());
  ASSERT_TRUE(c.send_line("a LOGIN " + p.bob.address + " " + p.bob.password).ok());
  ASSERT_NE(c.read_until("a ")->find("a OK"), std::string::npos);
  ASSERT_TRUE(c.send_line("b SELECT INBOX").ok());
  ASSERT_NE(c.read_until("b ")->find("b OK"), std::string::npos);
  ASSERT_TRUE(c.send_line("c IDLE").ok());
  // Reading the "+" first makes sure that IDLE is in force before any mail is sent, so the next
  // line read on this connection is the push.
  ASSERT_EQ(c.read_line()->substr(0, 1), "+");
  auto r = swaks({"--port", std::to_string(p.submission_port), "--tls", "--to", p.bob.address,
                  "--header", "Subject: wake up"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto pushed = c.read_line(30s);
  ASSERT_TRUE(pushed.ok()) << pushed.error() << "\n" << servers().log_tail();
  // The count is 1 only if the inbox was empty at SELECT, so this test relies on starting with
  // empty mailboxes.
  EXPECT_EQ(*pushed, "* 1 EXISTS");
  ASSERT_TRUE(c.send_line("DONE").ok());
  EXPECT_NE(c.read_until("c ")->find("c OK"), std::string::npos);
}

TEST_F(MailPeers, UnknownUserOfTheDomainIsRefusedAtRcpt) {
  const auto& p = peers();
  auto r = swaks({"--port", std::to_string(p.smtps_port), "--tlsc", "--to",
                  "nobody-here@" + p.domain});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.out.find("550 5.1.1"), std::string::npos) << r.out;
}

TEST_F(MailPeers, SmtpAuthWithoutTlsIsRefused) {
  const auto& p = peers();
  pm_test::LineClient c;
  ASSERT_TRUE(c.connect(p.host, p.submission_port).ok());
  ASSERT_TRUE(c.read_until("220 ").ok());
  ASSERT_TRUE(c.send_line("EHLO client.test").ok());
  // Continuation lines of the reply start with "250-" and the last one with "250 ", so reading up
  // to "250 " collects the whole extension list.
  auto ehlo = c.read_until("250 ");
  ASSERT_TRUE(ehlo.ok());
  EXPECT_EQ(ehlo->find("AUTH"), std::string::npos) << *ehlo;
  EXPECT_NE(ehlo->find("STARTTLS"), std::string::npos) << *ehlo;
  // AUTH PLAIN with alice's real credentials, in the clear.
  std::string creds = std::string("\0", 1) + p.alice.address + std::string("\0", 1) + p.alice.password;
  static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string enc;
  // Base64: three bytes become four characters of 6 bits each, and bytes missing from the last
  // group become "=". The two bytes 0x4D 0x61 give v = 0x4D6100, whose 6-bit groups are 19, 22 and
  // 4, so the output is "TWE=".
  for (size_t i = 0; i < creds.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(creds[i]) << 16;
    if (i + 1 < creds.size()) v |= static_cast<unsigned char>(creds[i + 1]) << 8;
    if (i + 2 < creds.size()) v |= static_cast<unsigned char>(creds[i + 2]);
    enc += b64[(v >> 18) & 63];
    enc += b64[(v >> 12) & 63];
    enc += i + 1 < creds.size() ? b64[(v >> 6) & 63] : '=';
    enc += i + 2 < creds.size() ? b64[v & 63] : '=';
  }
  ASSERT_TRUE(c.send_line("AUTH PLAIN " + enc).ok());
  auto reply = c.read_line();
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->substr(0, 4), "530 ") << *reply;
  // Leaving AUTH out and going straight to MAIL must meet the same 530, or a message could be
  // submitted without TLS.
  ASSERT_TRUE(c.send_line("MAIL FROM:<" + p.alice.address + ">").ok());
  EXPECT_EQ(c.read_line()->substr(0, 4), "530 ");
}

TEST_F(MailPeers, MessagesCanBeStoredDirectlyWithFlags) {
  const auto& p = peers();
  auto& s = servers();
  // One message has CRLF line ends and the other bare LF, so both forms are covered. The UIDs 1
  // and 2 below need an Archive that starts empty.
  ASSERT_TRUE(s.store_message(p.alice.address, "Archive", "Subject: one\r\n\r\nbody\r\n").ok());
  auto stored = s.store_message(p.alice.address, "Archive", "Subject: two\n\nbody\n", {"\\Seen", "\\Flagged"});
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(*s.uids(p.alice.address, "Archive"), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(*s.uids(p.alice.address, "Archive", {"SEEN", "FLAGGED"}), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(*s.uids(p.alice.address, "Archive", {"SUBJECT", "one"}), (std::vector<std::uint32_t>{1}));
}

TEST_F(MailPeers, ResetGivesEmptyMailboxesWithUidsFromOneAgain) {
  const auto& p = peers();
  auto& s = servers();
  ASSERT_TRUE(s.store_message(p.bob.address, "INBOX", "Subject: a\n\nx\n").ok());
  ASSERT_TRUE(s.store_message(p.bob.address, "INBOX", "Subject: b\n\nx\n").ok());
  auto reset = s.reset_mailboxes();
  ASSERT_TRUE(reset.ok()) << reset.error();
  EXPECT_EQ(*s.uids(p.bob.address, "INBOX"), std::vector<std::uint32_t>{});
  ASSERT_TRUE(s.store_message(p.bob.address, "INBOX", "Subject: c\n\nx\n").ok());
  // Deleting the messages alone would not do: IMAP does not reuse UIDs within a mailbox, so this
  // message would get 3. Getting 1 shows that the mailbox was made anew.
  EXPECT_EQ(*s.uids(p.bob.address, "INBOX"), (std::vector<std::uint32_t>{1}));
  auto boxes = s.doveadm({"mailbox", "list", "-u", p.bob.address});
  ASSERT_TRUE(boxes.ok()) << boxes.error();
  for (const char* box : {"Drafts", "Sent", "Trash", "Junk", "Archive"})
    EXPECT_NE(boxes->find(box), std::string::npos) << *boxes;
}

TEST(MailPeersLifecycle, StopLeavesNoPortListeningAndNothingRunning) {
  auto started = pm_test::MailPeers::start(pm_test::MailPeers::With::ImapAndSmtp);
  ASSERT_TRUE(started.ok()) << started.error();
  // env is a copy, so the ports and the folder can still be read after the object is gone.
  auto env = (*started)->env();
  std::vector<std::uint16_t> ports = {env.imaps_port, env.imap_starttls_port, env.smtps_port,
                                      env.submission_port};
  for (auto port : ports) {
    pm_test::LineClient c;
    EXPECT_TRUE(c.connect("127.0.0.1", port).ok()) << port;
  }
  // Finding the listeners while they run proves that the lookup works; without this, a lookup that
  // never matches would pass the negative check below.
  for (auto port : ports) EXPECT_TRUE(run_listens(env.dir, port)) << port;
  started->reset();  // runs the stop script
  for (auto port : ports) EXPECT_FALSE(run_listens(env.dir, port)) << port << " still listens";
  auto ps = pm_test::run_process({"ps", "-eo", "args"});
  ASSERT_TRUE(ps.ok());
  EXPECT_EQ(ps->out.find(env.dir + "/"), std::string::npos) << ps->out;
}

// A test process that dies without stopping its servers: the watcher started
// with them stops them.
TEST(MailPeersLifecycle, ServersStopWhenTheOwningProcessDies) {
  pm_test::TempDir dir("pm-peers-");
  pid_t owner = -1;
  const char* argv[] = {"sleep", "600", nullptr};
  // The sleep process plays the owner. It lasts longer than the start, which may take up to 90
  // seconds, so its death comes from the kill below.
  ASSERT_EQ(::posix_spawnp(&owner, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  auto r = pm_test::run_process({"bash", std::string(PM_SOURCE_DIR) + "/scripts/mail-peers/start.sh",
                                 dir.path(), "--imap-only", "--owner-pid", std::to_string(owner)},
                                {}, 90s);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->exit_code, 0) << r->err;
  auto env = pm_test::run_process({"bash", "-c", ". " + dir.path() + "/env; echo $PM_IMAPS_PORT"});
  ASSERT_TRUE(env.ok());
  auto port = static_cast<std::uint16_t>(std::stoul(env->out));
  pm_test::LineClient before;
  EXPECT_TRUE(before.connect("127.0.0.1", port).ok());
  before.close();

  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  // The owner has been reaped as well as killed: until waitpid a dead child remains as a zombie
  // and its pid still exists. The loop then gives the watcher 300 tries with 100 ms between them,
  // about 30 seconds plus the time of the lookups.
  bool stopped = false;
  for (int i = 0; i < 300 && !stopped; ++i) {
    stopped = !run_listens(dir.path(), port);
    if (!stopped) std::this_thread::sleep_for(100ms);
  }
  // EXPECT and not ASSERT, so the stop script below runs even when the watcher failed.
  EXPECT_TRUE(stopped);
  // Whatever happened, leave nothing behind.
  (void)pm_test::run_process({"bash", std::string(PM_SOURCE_DIR) + "/scripts/mail-peers/stop.sh",
                              dir.path()});
}
