// Real mail servers for tests labelled "peers": a private Dovecot (IMAP with
// implicit TLS and with STARTTLS, LMTP, SASL) and a private Postfix (submission
// with implicit TLS and with mandatory STARTTLS, delivering into Dovecot), all
// on 127.0.0.1 with free ports and a throwaway test CA. See
// scripts/mail-peers/start.sh for the set-up itself.
//
//   class ImapTest : public pm_test::MailPeersTest {};      // Dovecot + Postfix
//   TEST_F(ImapTest, Logs_in) {
//     const auto& p = peers();
//     connect("localhost", p.imaps_port, ..., p.ca_cert, p.alice.address, p.alice.password);
//   }
//
// The servers are started once per test process (the first test that asks)
// and stopped when the process exits; they are also stopped by a watcher when
// the process dies without exiting. Each test process has its own servers,
// users and mailboxes, so test programs can run in parallel.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace pm_test {

struct MailUser {
  std::string address;   // also the login name
  std::string password;  // random, fresh for every start
};

struct MailPeersEnv {
  std::string dir;                    // the run folder (configurations, logs, mailboxes)
  std::string host = "127.0.0.1";
  std::string hostname = "localhost"; // the name the certificates carry (with 127.0.0.1)
  std::string ca_cert;                // PEM file of the test CA: the only anchor to trust
  std::string domain;                 // the users' mail domain
  std::uint16_t imaps_port = 0;       // IMAP, TLS from the first byte
  std::uint16_t imap_starttls_port = 0;  // IMAP, plain until STARTTLS (LOGIN refused before)
  // Dovecot counts a connection whose two ends share an address as secure and
  // would accept a plaintext login there; connections from 127.0.0.1 to this
  // address (same ports) are not, so "TLS required" can be tested on it.
  std::string imap_strict_host;
  std::uint16_t smtps_port = 0;       // submission, TLS from the first byte (0: not started)
  std::uint16_t submission_port = 0;  // submission, STARTTLS required before anything else
  MailUser alice, bob;
  MailUser catchall;                  // receives every message for an outside domain
  std::string dovecot_conf;
  std::string postfix_conf;           // empty when only Dovecot runs
};

// One started set of servers; stopping happens in the destructor.
class MailPeers {
 public:
  enum class With { ImapOnly, ImapAndSmtp };

  // Starts the servers in a new private folder. The error text includes the
  // tail of the servers' logs.
  static util::Result<std::unique_ptr<MailPeers>, std::string> start(With with);

  // The process-wide servers, started on first use (ImapAndSmtp also when an
  // earlier caller asked only for ImapOnly: Postfix is then added by starting
  // a full set anew). Stopped at process exit.
  static util::Result<const MailPeers*, std::string> shared(With with);

  ~MailPeers();
  MailPeers(const MailPeers&) = delete;
  MailPeers& operator=(const MailPeers&) = delete;

  const MailPeersEnv& env() const { return env_; }
  bool has_smtp() const { return !env_.postfix_conf.empty(); }

  // doveadm against this Dovecot, e.g. {"search", "-u", user, "mailbox", "INBOX", "ALL"};
  // the answer is its standard output. A non-zero exit is an error (with stderr).
  util::Result<std::string, std::string> doveadm(const std::vector<std::string>& args) const;

  // Stores a raw message (CRLF or LF lines) into a user's mailbox directly,
  // without IMAP or SMTP; flags like "\\Seen" are optional.
  util::Result<void, std::string> store_message(const std::string& user,
                                                const std::string& mailbox,
                                                const std::string& raw,
                                                const std::vector<std::string>& flags = {}) const;

  // Submits a message from `from` to `to` through Postfix's submission port
  // (STARTTLS, authenticated as `from`) with swaks; delivery into Dovecot
  // follows asynchronously (see wait_for_message).
  util::Result<void, std::string> submit(const MailUser& from, const std::string& to,
                                         const std::string& subject) const;

  // UIDs of the messages of a mailbox that match a doveadm search query
  // (e.g. {"ALL"}, {"SUBJECT", "hello"}), ascending.
  util::Result<std::vector<std::uint32_t>, std::string> uids(
      const std::string& user, const std::string& mailbox,
      const std::vector<std::string>& query = {"ALL"}) const;

  // Waits (at most `seconds`) until a message matching `query` is in the
  // mailbox: delivery through Postfix is asynchronous. False on time-out.
  bool wait_for_message(const std::string& user, const std::string& mailbox,
                        const std::vector<std::string>& query, int seconds = 30) const;

  // Gives alice, bob and catchall empty mailboxes again, as after the start
  // (new UIDVALIDITY, UIDs from 1): their sessions are ended and their mail
  // folders removed. The fixture does this before every test but the first of
  // the process, so tests also run independently when one program runs them all.
  util::Result<void, std::string> reset_mailboxes() const;

  // The last lines of the Dovecot and Postfix logs, for failure messages.
  std::string log_tail(int lines = 40) const;

 private:
  MailPeers() = default;
  struct Private;
  std::unique_ptr<Private> p_;
  MailPeersEnv env_;
};

// Fixture: every test gets the process-wide Dovecot + Postfix (peers()) with
// empty mailboxes, or fails at once with the start error.
class MailPeersTest : public ::testing::Test {
 protected:
  void SetUp() override;
  virtual MailPeers::With with() const { return MailPeers::With::ImapAndSmtp; }
  const MailPeersEnv& peers() const { return servers_->env(); }
  const MailPeers& servers() const { return *servers_; }

 private:
  const MailPeers* servers_ = nullptr;
};

// The same with Dovecot only (faster to start, for IMAP-only tests).
class ImapPeersTest : public MailPeersTest {
 protected:
  MailPeers::With with() const override { return MailPeers::With::ImapOnly; }
};

}  // namespace pm_test
