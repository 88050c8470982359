/*
 * Starts real mail servers with a shell script in a temporary folder, reads their ports and
 * accounts from the env file found there, and works on them with doveadm and swaks. Tests normally
 * get a set through shared, which keeps it for the rest of the process, and MailPeersTest empties
 * the mailboxes before a set is used again. The message helpers build on uids, whose ascending
 * order store_message depends on. Failures come back as text with the tool's output, except in
 * wait_for_message, which answers only yes or no.
 */
#include "mail_peers.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "process.hpp"
#include "temp_dir.hpp"

#ifndef PM_SOURCE_DIR
#error "PM_SOURCE_DIR must be defined for the test support library"
#endif

namespace pm_test {

// The destructor body of MailPeers runs before its members are destroyed, so the stop script still
// has dir to work on. running tells whether that script is needed at all.
struct MailPeers::Private {
  std::unique_ptr<TempDir> dir;
  bool running = false;
};

namespace {

std::string script(const char* name) {
  return std::string(PM_SOURCE_DIR) + "/scripts/mail-peers/" + name;
}

std::string tail_of(const std::string& path, int lines) {
  std::ifstream in(path);
  if (!in) return {};
  std::vector<std::string> all;
  for (std::string line; std::getline(in, line);) all.push_back(line);
  std::string out;
  // With 10 lines in the file and 3 wanted, from is 7 and the last three are returned. A shorter
  // file is returned whole.
  size_t from = all.size() > static_cast<size_t>(lines) ? all.size() - lines : 0;
  for (size_t i = from; i < all.size(); ++i) out += all[i] + "\n";
  return out;
}

util::Result<std::map<std::string, std::string>, std::string> read_env(const std::string& path) {
  std::ifstream in(path);
  if (!in) return util::err("no environment file at " + path);
  std::map<std::string, std::string> kv;
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    // Only the first "=" splits, so a value may contain more of them: "A=b=c" gives key A and
    // value "b=c". When a key is repeated, the last line wins.
    if (eq == std::string::npos || line.empty() || line[0] == '#') continue;
    kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

// Answers 0 for a port that is missing, empty, not a number or above 65535, so "70000" gives 0.
// start relies on this to notice an incomplete environment.
std::uint16_t port_of(const std::map<std::string, std::string>& kv, const std::string& key) {
  auto it = kv.find(key);
  if (it == kv.end() || it->second.empty()) return 0;
  try {
    unsigned long v = std::stoul(it->second);
    return v <= 65535 ? static_cast<std::uint16_t>(v) : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace

util::Result<std::unique_ptr<MailPeers>, std::string> MailPeers::start(With with) {
  std::unique_ptr<MailPeers> peers(new MailPeers());
  peers->p_ = std::make_unique<Private>();
  peers->p_->dir = std::make_unique<TempDir>("pm-peers-");
  const std::string dir = peers->p_->dir->path();

  std::vector<std::string> argv = {"bash", script("start.sh"), dir, "--owner-pid",
                                   std::to_string(::getpid())};
  if (with == With::ImapOnly) argv.push_back("--imap-only");
  auto run = run_process(argv, {}, std::chrono::seconds(90));
  peers->p_->running = true;  // whatever got started is stopped by the destructor
  if (!run) return util::err("mail peers: " + run.error());
  if (run->exit_code != 0)
    return util::err("mail peers did not start (exit " + std::to_string(run->exit_code) +
                     "):\n" + run->err + run->out);

  auto kv = read_env(dir + "/env");
  if (!kv) return util::err(kv.error());
  // A missing key reads as an empty string, so only the values checked at the end of this function
  // are required.
  auto get = [&](const char* key) {
    auto it = kv->find(key);
    return it == kv->end() ? std::string() : it->second;
  };
  MailPeersEnv& e = peers->env_;
  e.dir = get("PM_PEERS_DIR");
  e.host = get("PM_PEERS_HOST");
  e.hostname = get("PM_PEERS_HOSTNAME");
  e.ca_cert = get("PM_PEERS_CA");
  e.domain = get("PM_PEERS_DOMAIN");
  e.imaps_port = port_of(*kv, "PM_IMAPS_PORT");
  e.imap_starttls_port = port_of(*kv, "PM_IMAP_STARTTLS_PORT");
  e.imap_strict_host = get("PM_IMAP_STRICT_HOST");
  e.smtps_port = port_of(*kv, "PM_SMTPS_PORT");
  e.submission_port = port_of(*kv, "PM_SUBMISSION_PORT");
  e.alice = {get("PM_USER_A"), get("PM_PASSWORD_A")};
  e.bob = {get("PM_USER_B"), get("PM_PASSWORD_B")};
  e.catchall = {get("PM_USER_CATCHALL"), get("PM_PASSWORD_CATCHALL")};
  e.dovecot_conf = get("PM_DOVECOT_CONF");
  e.postfix_conf = get("PM_POSTFIX_CONF");
  // The SMTP ports are demanded only when SMTP was asked for; an IMAP-only set may leave them at
  // 0.
  if (e.imaps_port == 0 || e.imap_starttls_port == 0 || e.alice.password.empty() ||
      (with == With::ImapAndSmtp && (e.smtps_port == 0 || e.submission_port == 0)))
    return util::err("mail peers: incomplete environment file in " + dir);
  return peers;
}

// Returns a pointer that the static list owns, so callers must not delete it. The lock is held
// during the start, so a second caller waits and then reuses the set instead of starting its own.
util::Result<const MailPeers*, std::string> MailPeers::shared(With with) {
  static std::mutex mutex;
  static std::vector<std::unique_ptr<MailPeers>> started;
  static std::string failure;
  std::lock_guard<std::mutex> lock(mutex);
  // A set with SMTP also serves an IMAP-only request, but not the reverse: asking for IMAP only
  // and then for both starts two sets, the other order just one. This search comes before the
  // failure check, so a running set stays usable after another start has failed.
  for (const auto& p : started)
    if (with == With::ImapOnly || p->has_smtp()) return p.get();
  // A failed start is not retried for every test of the process.
  if (!failure.empty()) return util::err(failure);
  auto p = start(with);
  if (!p) {
    failure = p.error();
    return util::err(failure);
  }
  started.push_back(std::move(*p));
  // The list holds pointers, so the objects stay in place when it grows and addresses given out
  // earlier remain valid.
  return started.back().get();
}

MailPeers::~MailPeers() {
  if (!p_ || !p_->running) return;
  auto run = run_process({"bash", script("stop.sh"), p_->dir->path()}, {},
                         std::chrono::seconds(60));
  // A destructor has no way to return an error, so trouble is printed. Text on the script's error
  // output is reported even when it exits with 0.
  if (!run || run->exit_code != 0 || !run->err.empty())
    std::fprintf(stderr, "mail peers: stop: %s\n",
                 run ? run->err.c_str() : run.error().c_str());
}

util::Result<std::string, std::string> MailPeers::doveadm(
    const std::vector<std::string>& args) const {
  // The -c option points doveadm at the configuration of these servers instead of the system's
  // own.
  std::vector<std::string> argv = {"doveadm", "-c", env_.dovecot_conf};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = run_process(argv, {}, std::chrono::seconds(30));
  if (!run) return util::err(run.error());
  if (run->exit_code != 0)
    return util::err("doveadm exit " + std::to_string(run->exit_code) + ": " + run->err);
  return std::move(run->out);
}

util::Result<void, std::string> MailPeers::store_message(const std::string& user,
                                                         const std::string& mailbox,
                                                         const std::string& raw,
                                                         const std::vector<std::string>& flags) const {
  std::vector<std::string> argv = {"doveadm", "-c", env_.dovecot_conf, "save", "-u", user, "-m",
                                   mailbox};
  // doveadm save reads the message from standard input, so raw is passed as the input of the
  // process.
  auto run = run_process(argv, raw, std::chrono::seconds(30));
  if (!run) return util::err(run.error());
  if (run->exit_code != 0)
    return util::err("doveadm save exit " + std::to_string(run->exit_code) + ": " + run->err);
  if (flags.empty()) return util::ok_void;
  // The flags need the UID of the new message, which is taken to be the highest one, since IMAP
  // gives later messages higher UIDs. With UIDs 3, 7 and 8 the flags go to 8, so nothing else may
  // be delivered to this mailbox between the two steps.
  auto all = uids(user, mailbox);
  if (!all) return util::err(all.error());
  if (all->empty()) return util::err("saved message not found in " + mailbox);
  std::string f;
  // The flags are joined with spaces because doveadm takes them as one argument.
  for (const auto& flag : flags) f += (f.empty() ? "" : " ") + flag;
  auto set = doveadm({"flags", "add", "-u", user, f, "mailbox", mailbox, "uid",
                      std::to_string(all->back())});
  if (!set) return util::err(set.error());
  return util::ok_void;
}

// Sends over the submission port with STARTTLS and a login, so the message takes the servers'
// delivery path, while store_message puts it straight into a mailbox. Success means that the
// server accepted it, not that it has arrived; wait_for_message covers that.
util::Result<void, std::string> MailPeers::submit(const MailUser& from, const std::string& to,
                                                  const std::string& subject) const {
  auto run = run_process({"swaks", "--server", env_.hostname, "--port", std::to_string(env_.submission_port), "--tls",
                          "--tls-verify", "--tls-ca-path", env_.ca_cert, "--auth", "PLAIN", "--auth-user", from.address,
                          "--auth-password", from.password, "--from", from.address, "--to", to, "--header",
                          "Subject: " + subject},
                         {}, std::chrono::seconds(60));
  if (!run) return util::err(run.error());
  if (run->exit_code != 0) return util::err("swaks exit " + std::to_string(run->exit_code) + ": " + run->out + run->err);
  return util::ok_void;
}

util::Result<std::vector<std::uint32_t>, std::string> MailPeers::uids(
    const std::string& user, const std::string& mailbox,
    const std::vector<std::string>& query) const {
  std::vector<std::string> args = {"search", "-u", user, "mailbox", mailbox};
  args.insert(args.end(), query.begin(), query.end());
  auto out = doveadm(args);
  if (!out) return util::err(out.error());
  std::vector<std::uint32_t> result;
  std::istringstream lines(*out);
  // doveadm search prints a mailbox GUID and a UID for each match, so words are read in pairs. The
  // lines "ab12 7" and "ab12 3" give 3 and 7 after sorting. No output gives an empty list, which
  // is not an error.
  for (std::string guid, uid; lines >> guid >> uid;) {
    try {
      result.push_back(static_cast<std::uint32_t>(std::stoul(uid)));
    } catch (...) {
      return util::err("unexpected doveadm search output: " + *out);
    }
  }
  std::sort(result.begin(), result.end());
  return result;
}

bool MailPeers::wait_for_message(const std::string& user, const std::string& mailbox,
                                 const std::vector<std::string>& query, int seconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The mailbox is searched at least once, even when seconds is 0.
  do {
    // An error counts as not found yet, so a lasting one shows up only as false once the time is
    // over.
    auto found = uids(user, mailbox, query);
    if (found && !found->empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

util::Result<void, std::string> MailPeers::reset_mailboxes() const {
  // Sessions are ended before the files go, so that none keeps working on a mailbox that is being
  // removed.
  for (const MailUser* u : {&env_.alice, &env_.bob, &env_.catchall}) {
    // "kick" answers non-zero when the user had no session: not an error here.
    (void)run_process({"doveadm", "-c", env_.dovecot_conf, "kick", u->address}, {},
                      std::chrono::seconds(30));
    std::error_code ec;
    // remove_all reports no error for a folder that does not exist, so a user who never got mail
    // passes.
    std::filesystem::remove_all(env_.dir + "/mail/" + u->address, ec);
    if (ec) return util::err("cannot empty the mailboxes of " + u->address + ": " + ec.message());
  }
  return util::ok_void;
}

std::string MailPeers::log_tail(int lines) const {
  // A log that cannot be opened adds nothing below its heading.
  std::string out = "--- dovecot\n" + tail_of(env_.dir + "/dovecot/dovecot.log", lines);
  if (has_smtp()) out += "--- postfix\n" + tail_of(env_.dir + "/postfix/postfix.log", lines);
  return out;
}

void MailPeersTest::SetUp() {
  auto s = MailPeers::shared(with());
  ASSERT_TRUE(s.ok()) << s.error();
  servers_ = *s;
  // Fresh servers have empty mailboxes; later tests of the same process get
  // them emptied.
  static std::mutex mutex;
  // Shared by all tests built on this fixture. The insert fails when the set was used before, so
  // the first test skips the reset and each later one does it. The addresses can serve as keys
  // because shared keeps its sets until the process ends.
  static std::set<const MailPeers*> used;
  std::lock_guard<std::mutex> lock(mutex);
  if (!used.insert(servers_).second) {
    auto reset = servers_->reset_mailboxes();
    ASSERT_TRUE(reset.ok()) << reset.error();
  }
}

}  // namespace pm_test
