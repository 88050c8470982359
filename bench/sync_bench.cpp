// Incremental synchronisation against the private Dovecot of the tests, side by
// side with mbsync (Debian isync) pulling the same folder into a fresh Maildir
// in the same run. Messages are generated, about 20 KB each (text, HTML with two
// cid: images and a remote one, a PDF attachment on every third).
//
// Scenarios: the first run on a folder of 120 messages; on a folder of 10,000,
// its first run, which keeps the newest 120 (the first-run cap), beside mbsync
// keeping the same newest 120 (MaxMessages); then, both sides holding the
// folder, runs that each bring the same new messages (1,000 by default).
// For each: messages, seconds, messages/s, MB/s of raw message, CPU (user
// and system) per message in ms and KB written to the disk per message (the
// process's I/O counters: pages it made dirty), ours and mbsync's, and the
// ratio of messages/s. The Dovecot server's own CPU counts on neither side. The small folder then runs with nothing
// new, grows to 300, and runs after each of three rounds in which another client
// flagged 100 of its messages (each side's flagged count is printed: 100, 200,
// 300). Ours counts the older mail of the window it fetches after a first run
// and the flags it brought in. Ours parses, sanitises, stores blobs and
// indexes for full-text search; mbsync writes each message to a Maildir file.
// The folders are filled by writing the messages into Dovecot's Maildir and
// letting it index them, not by APPEND, so that large folders fill quickly.
// The file systems are synced, untimed, after each fill and before each
// side's run, so that neither side's syncs wait for the setup's writes or for
// what the other side left dirty.
//
// Needs root (Dovecot drops privileges) and mbsync. PM_SYNC_BENCH_LARGE sets the
// size of the large folder (10000), PM_SYNC_BENCH_ROUNDS the number of rounds (3),
// PM_SYNC_BENCH_NEW the new messages of each round (1000);
// PM_SYNC_BENCH_PERF_CTL, see Bench::profiler; PM_SYNC_BENCH_MIX=1 gives a
// quarter of the messages a text body only and a quarter an HTML body only;
// PM_SYNC_BENCH_KEEP=DIR copies our store of the large folder to DIR at the
// end, to compare what two builds stored; PM_SYNC_BENCH_SYSTEM_ROOTS=1 makes
// our side trust the system's public roots beside the test CA;
// PM_SYNC_BENCH_PROBE=1 has another thread call the store (its settings, one
// call every 5 ms) while our run lasts and prints the longest of those calls,
// which wait for the store's lock whenever the run holds it. Not a Google Benchmark
// program: every scenario runs once, in order.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core_v2/blob_store.hpp"
#include "mail_v2/db/mail_db.hpp"
#include "mail_v2/imap/connect.hpp"
#include "mail_v2/imap/folders.hpp"
#include "mail_v2/imap/sync.hpp"
#include "message_gen.hpp"
#include "support/mail_peers.hpp"
#include "support/mail_store.hpp"
#include "support/process.hpp"
#include "util/stage_clock.hpp"

namespace fs = std::filesystem;
using namespace mail_v2;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  std::size_t messages = 0;
  double seconds = 0;
  double megabytes = 0;
  double cpu_seconds = 0;  // user + system
  double written_bytes = 0;  // what the process sent to the disk, read from its I/O counters
  double rate() const { return seconds > 0 ? static_cast<double>(messages) / seconds : 0; }
  double mb_rate() const { return seconds > 0 ? megabytes / seconds : 0; }
  double cpu_ms_per_message() const { return messages > 0 ? cpu_seconds * 1000 / static_cast<double>(messages) : 0; }
  double written_kb_per_message() const { return messages > 0 ? written_bytes / 1e3 / static_cast<double>(messages) : 0; }
};

// User and system CPU seconds of this process (all its threads) or of its
// waited-for children.
double process_cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// Bytes this process (all its threads) or its waited-for children wrote to
// the disk: pages they made dirty, blocks of 512 bytes in the kernel's count.
double process_written_bytes(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_oublock) * 512.0;
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sync_bench: %s\n", what.c_str());
  std::exit(1);
}

class Bench {
 public:
  Bench() {
    auto started = pm_test::MailPeers::start(pm_test::MailPeers::With::ImapOnly);
    if (!started) die("Dovecot: " + started.error());
    peers_ = std::move(*started);
    const auto& p = peers_->env();
    char tmpl[] = "/tmp/pm-sync-bench-XXXXXX";
    work_ = ::mkdtemp(tmpl);
    setenv("SSL_CERT_FILE", trust_file().c_str(), 1);
    auth_ = net::ImapAuth::password(p.alice.address, credentials::SecretString(p.alice.password));
    write_mbsync_config();
  }
  ~Bench() {
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  imap::Session session() {
    const auto& p = peers_->env();
    auto s = imap::connect_and_authenticate(p.hostname, p.imaps_port, net::TransportSecurity::ImplicitTls, auth_);
    if (!s) die("connexion : " + s.error().text);
    return std::move(*s);
  }

  // Puts messages [from, to) in the folder (created when missing); answers
  // their bytes. The files go straight into Dovecot's Maildir (lines ending in
  // LF, as Dovecot stores an APPEND, with the sizes in the name as it writes
  // them), named so that Dovecot numbers them in index order; one resync then
  // indexes them all. Both sides then read the same folder over IMAP, as after
  // one APPEND per message, which took too long for a folder of 50,000.
  double fill(const std::string& folder, std::uint32_t from, std::uint32_t to) {
    const auto& p = peers_->env();
    imap::Session s = session();
    imap::Command create("CREATE");
    create.mailbox(folder);
    (void)s.run(create, net::Deadline::in(std::chrono::seconds(10)));
    imap::timeout_logout(std::move(s));
    auto where = peers_->doveadm({"mailbox", "path", "-u", p.alice.address, "-t", "mailbox", folder});
    if (!where) die("doveadm mailbox path : " + where.error());
    std::string dir = *where;
    while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r' || dir.back() == ' ')) dir.pop_back();
    const fs::path fresh = fs::path(dir) / "new";
    const std::int64_t held = messages_in(folder);
    struct stat owner{};
    if (::stat(fresh.c_str(), &owner) != 0) die("dossier Maildir introuvable : " + fresh.string());
    double bytes = 0;
    std::string lf;
    for (std::uint32_t i = from; i < to; ++i) {
      const std::string raw = pm_bench::generate_message_20k(i, i % 3 == 0, bodies_of(i));
      bytes += static_cast<double>(raw.size());
      lf.clear();
      for (std::size_t k = 0; k < raw.size(); ++k) {
        if (raw[k] == '\r' && k + 1 < raw.size() && raw[k + 1] == '\n') continue;
        lf += raw[k];
      }
      // Dovecot numbers new files in the order of the time in their name.
      const std::string name = std::to_string(1700000000u + i) + ".M0P1.pmbench,S=" + std::to_string(lf.size()) + ",W=" + std::to_string(raw.size());
      const fs::path file = fresh / name;
      {
        std::ofstream out(file, std::ios::binary);
        out.write(lf.data(), static_cast<std::streamsize>(lf.size()));
        if (!out) die("ecriture Maildir : " + file.string());
      }
      if (::chown(file.c_str(), owner.st_uid, owner.st_gid) != 0) die("chown : " + file.string());
    }
    auto synced = pm_test::run_process({"doveadm", "-c", p.dovecot_conf, "force-resync", "-u", p.alice.address, folder},
                                       "", std::chrono::minutes(10));
    if (!synced || synced->exit_code != 0) die("doveadm force-resync : " + (synced ? synced->err : synced.error()));
    if (messages_in(folder) != held + (to - from)) die("Dovecot n'a pas indexe les messages de " + folder);
    settle();
    return bytes;
  }

  // What our side trusts: the test CA alone, or with PM_SYNC_BENCH_SYSTEM_ROOTS=1
  // the system's bundle of public roots followed by the test CA, as on a
  // user's machine (mbsync loads the system's roots beside its
  // CertificateFile in either case).
  std::string trust_file() const {
    const std::string ca = peers_->env().ca_cert;
    if (env_int("PM_SYNC_BENCH_SYSTEM_ROOTS", 0) == 0) return ca;
    const fs::path roots = work_ / "roots.pem";
    std::ofstream out(roots, std::ios::binary);
    for (const char* from : {"/etc/ssl/certs/ca-certificates.crt", ca.c_str()}) {
      std::ifstream in(from, std::ios::binary);
      if (!in) die(std::string("racines illisibles : ") + from);
      out << in.rdbuf() << "\n";
    }
    if (!out) die("ecriture des racines : " + roots.string());
    return roots.string();
  }

  // With PM_SYNC_BENCH_MIX=1, a quarter of the messages have only a text body
  // and a quarter only an HTML body; otherwise all have both.
  static pm_bench::Bodies bodies_of(std::uint32_t i) {
    if (env_int("PM_SYNC_BENCH_MIX", 0) == 0) return pm_bench::Bodies::TextAndHtml;
    return i % 4 == 2 ? pm_bench::Bodies::TextOnly : i % 4 == 3 ? pm_bench::Bodies::HtmlOnly : pm_bench::Bodies::TextAndHtml;
  }

  // The folder's message count as Dovecot gives it.
  std::int64_t messages_in(const std::string& folder) const {
    auto status = peers_->doveadm({"mailbox", "status", "-u", peers_->env().alice.address, "-t", "messages", folder});
    if (!status) die("doveadm mailbox status : " + status.error());
    // "messages=N"
    const auto eq = status->find('=');
    if (eq == std::string::npos) die("doveadm mailbox status : " + *status);
    return std::atoll(status->c_str() + eq + 1);
  }

  // Our side: a store of its own per folder (kept across rounds).
  struct Local {
    std::shared_ptr<db::MailDb> db;
    std::unique_ptr<core_v2::blob_store::BlobStore> blobs;
    db::FolderDto folder;
  };
  Local local(const std::string& name) {
    Local l;
    const fs::path dir = work_ / ("ours-" + name);
    fs::create_directories(dir / "blobs");
    l.db = pm_test::open_store((dir / "mail.sqlite3").string());
    l.blobs = std::make_unique<core_v2::blob_store::BlobStore>(dir / "blobs");
    pm_test::seed_account(*l.db, "acc", peers_->env().alice.address);
    imap::Session s = session();
    auto folders = imap::sync_folders_from_session(s, *l.db, "acc");
    if (!folders) die(folders.error());
    for (const auto& f : *folders)
      if (f.remote_name == name) l.folder = f;
    imap::timeout_logout(std::move(s));
    return l;
  }

  // Copies our store of `name` (database and blobs) to `to`, to compare two builds.
  void keep(Local& l, const std::string& name, const fs::path& to) {
    l.db.reset();
    l.blobs.reset();
    fs::create_directories(to);
    fs::copy(work_ / ("ours-" + name), to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }

  // Writes what the file systems hold dirty to disk before a timed run: the
  // messages just written into Dovecot's Maildir, Dovecot's indexes and the
  // other side's leftovers. Either side's syncs would otherwise wait for them
  // (a sync of the file system waits for every dirty page of it), so a side
  // paid for the setup, or for what the side run before it left behind.
  static void settle() { ::sync(); }

  Figures ours(Local& l) {
    db::AccountDto account;
    account.id = "acc";
    const auto before = raw_bytes(l);
    settle();
    const double cpu0 = process_cpu_seconds(RUSAGE_SELF);
    const double written0 = process_written_bytes(RUSAGE_SELF);
    profiler("enable");
    // Another caller of the store while the run lasts: its longest call.
    std::atomic<bool> probing{env_int("PM_SYNC_BENCH_PROBE", 0) != 0};
    double longest_call = 0;
    std::size_t calls = 0;
    std::thread probe;
    if (probing) {
      probe = std::thread([&] {
        while (probing.load()) {
          const auto c0 = Clock::now();
          (void)l.db->get_settings();
          const double took = std::chrono::duration<double>(Clock::now() - c0).count();
          longest_call = std::max(longest_call, took);
          // Beside the run's stage clocks (PM_SYNC_TIMELINE), to tell what the call waited for.
          util::StageClock::mark("probe", static_cast<long long>(took * 1e6));
          ++calls;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
    }
    const auto t0 = Clock::now();
    imap::Session s = session();
    auto report = imap::sync_folder_incremental(s, *l.db, *l.blobs, account, l.folder);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (probe.joinable()) {
      probing = false;
      probe.join();
      std::printf("    (ours: longest of %zu calls of another caller of the store during the run: %.1f ms)\n", calls,
                  longest_call * 1000);
    }
    profiler("disable");
    const double cpu = process_cpu_seconds(RUSAGE_SELF) - cpu0;
    if (!report) die("synchronisation : " + report.error());
    imap::timeout_logout(std::move(s));
    // The store's copy of the log back into its file may go on after the run;
    // it ends here, untimed, so that the other side's run does not share the
    // disk with it. Its writes count in ours.
    const auto copy0 = Clock::now();
    l.db->wait_for_log_copy();
    const double lingered = std::chrono::duration<double>(Clock::now() - copy0).count();
    if (lingered >= 0.001) std::printf("    (ours: the log's copy back went on %.0f ms after the run)\n", lingered * 1000);
    const double written = process_written_bytes(RUSAGE_SELF) - written0;
    // New mail, older mail of the window fetched after a first run, and flags
    // changed or messages expunged elsewhere all count as messages brought in.
    return {report->latest_message_ids.size() + report->backfilled + report->flags_changed + report->expunged, seconds,
            (raw_bytes(l) - before) / 1e6, cpu, written};
  }

  // With PM_SYNC_BENCH_PERF_CTL naming the control FIFO of `perf record
  // --control fifo:...`, the profile covers only our synchronisations.
  static void profiler(const char* command) {
    const char* fifo = std::getenv("PM_SYNC_BENCH_PERF_CTL");
    if (fifo == nullptr || *fifo == '\0') return;
    std::ofstream(fifo) << command << "\n";
  }

  // Another client's flag changes: \Flagged added to n UIDs from first_uid.
  void flag_elsewhere(const std::string& folder, std::uint32_t first_uid, std::uint32_t n) {
    auto r = peers_->doveadm({"flags", "add", "-u", peers_->env().alice.address, "\\Flagged", "mailbox", folder, "uid",
                              std::to_string(first_uid) + ":" + std::to_string(first_uid + n - 1)});
    if (!r) die("doveadm flags : " + r.error());
  }

  // Flagged messages of our copy and of mbsync's (a Maildir file whose info
  // part ":2,..." holds F).
  static std::int64_t flagged_ours(Local& l) {
    return pm_test::sql_int(*l.db, "SELECT count(*) FROM messages WHERE is_starred = 1");
  }
  std::int64_t flagged_mbsync(const std::string& channel) const {
    std::int64_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(work_ / ("mbsync-" + channel))) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().filename().string();
      const auto info = name.rfind(":2,");
      if (info != std::string::npos && name.find('F', info) != std::string::npos) ++n;
    }
    return n;
  }

  // Runs the channel `channel` (see add_channel) and counts the files it added.
  Figures mbsync(const std::string& channel) {
    const fs::path maildir = work_ / ("mbsync-" + channel);
    fs::create_directories(maildir);
    const double before = dir_bytes(maildir);
    const std::size_t files_before = file_count(maildir);
    settle();
    const double cpu0 = process_cpu_seconds(RUSAGE_CHILDREN);
    const double written0 = process_written_bytes(RUSAGE_CHILDREN);
    const auto t0 = Clock::now();
    auto r = pm_test::run_process({"mbsync", "-q", "-c", (work_ / "mbsyncrc").string(), "pull-" + channel}, "",
                                  std::chrono::minutes(30));
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = process_cpu_seconds(RUSAGE_CHILDREN) - cpu0;
    const double written = process_written_bytes(RUSAGE_CHILDREN) - written0;
    if (!r || r->exit_code != 0) die("mbsync a echoue : " + (r ? r->err : r.error()));
    return {file_count(maildir) - files_before, seconds, (dir_bytes(maildir) - before) / 1e6, cpu, written};
  }

  // A channel pulling the server's `folder` into a Maildir of its own; with
  // `newest` above 0 it keeps only that many of the newest messages, unread
  // ones included, as our first run does.
  void add_channel(const std::string& channel, const std::string& folder, int newest = 0) {
    std::ofstream c(work_ / "mbsyncrc", std::ios::app);
    const fs::path maildir = work_ / ("mbsync-" + channel);
    c << "MaildirStore near-" << channel << "\nPath " << maildir.string() << "/\nInbox " << maildir.string()
      << "/INBOX\n\n"
      << "Channel pull-" << channel << "\nFar :far:\"" << folder << "\"\nNear :near-" << channel
      << ":INBOX\nSync Pull\nCreate Near\nExpunge None\nSyncState *\n";
    if (newest > 0) c << "MaxMessages " << newest << "\nExpireUnread yes\n";
    c << "\n";
  }

 private:
  void write_mbsync_config() {
    const auto& p = peers_->env();
    const fs::path pass = work_ / "pass";
    { std::ofstream(pass) << p.alice.password; }
    ::chmod(pass.c_str(), 0600);
    std::ofstream c(work_ / "mbsyncrc");
    c << "IMAPAccount bench\nHost " << p.hostname << "\nPort " << p.imaps_port << "\nUser " << p.alice.address
      << "\nPassCmd \"cat " << pass.string() << "\"\nSSLType IMAPS\nCertificateFile " << p.ca_cert << "\n\n"
      << "IMAPStore far\nAccount bench\n\n";
  }
  static double raw_bytes(Local& l) {
    return static_cast<double>(pm_test::sql_int(*l.db, "SELECT coalesce(sum(size_bytes), 0) FROM messages"));
  }
  static double dir_bytes(const fs::path& d) {
    double total = 0;
    for (const auto& e : fs::recursive_directory_iterator(d))
      if (e.is_regular_file() && e.path().filename().string()[0] != '.') total += static_cast<double>(e.file_size());
    return total;
  }
  static std::size_t file_count(const fs::path& d) {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(d)) {
      const auto parent = e.path().parent_path().filename();
      if (e.is_regular_file() && (parent == "cur" || parent == "new")) ++n;
    }
    return n;
  }

  std::unique_ptr<pm_test::MailPeers> peers_;
  fs::path work_;
  net::ImapAuth auth_;
};

// How many times as fast ours is: messages/s over messages/s, or, when
// neither side had anything to bring in, their seconds over ours.
double ratio(const Figures& a, const Figures& b) {
  if (a.messages == 0 && b.messages == 0) return a.seconds > 0 ? b.seconds / a.seconds : 0.0;
  return b.rate() > 0 ? a.rate() / b.rate() : 0.0;
}

void row(const std::string& name, const Figures& a, const Figures& b) {
  std::printf("%-34s %7zu %8.2f %9.1f %7.2f %6.2f %6.1f | %7zu %8.2f %9.1f %7.2f %6.2f %6.1f | %6.2f\n", name.c_str(),
              a.messages, a.seconds, a.rate(), a.mb_rate(), a.cpu_ms_per_message(), a.written_kb_per_message(),
              b.messages, b.seconds, b.rate(), b.mb_rate(), b.cpu_ms_per_message(), b.written_kb_per_message(),
              ratio(a, b));
  std::fflush(stdout);
}

}  // namespace

// Messages our first run keeps of a folder (the first-run cap).
constexpr int kFirstRunCap = 120;

int main() {
  const int large = env_int("PM_SYNC_BENCH_LARGE", 10000);
  const int rounds = env_int("PM_SYNC_BENCH_ROUNDS", 3);
  const int fresh = env_int("PM_SYNC_BENCH_NEW", 1000);
  Bench bench;
  bench.add_channel("Petit", "Petit");
  bench.add_channel("Grand", "Grand");
  bench.add_channel("GrandFirst", "Grand", kFirstRunCap);

  std::printf("%-34s %7s %8s %9s %7s %6s %6s | %7s %8s %9s %7s %6s %6s | %6s\n", "", "ours", "s", "msg/s", "MB/s",
              "cpu/m", "KBw/m", "mbsync", "s", "msg/s", "MB/s", "cpu/m", "KBw/m", "ratio");
  bench.fill("Petit", 0, 120);
  auto petit = bench.local("Petit");
  row("folder of 120, first run", bench.ours(petit), bench.mbsync("Petit"));
  row("  nothing new", bench.ours(petit), bench.mbsync("Petit"));
  bench.fill("Petit", 120, 300);
  row("  + 180 new", bench.ours(petit), bench.mbsync("Petit"));
  // Three rounds of another client flagging 100 messages; both copies must
  // then hold 100, 200 and 300 flagged messages.
  for (std::uint32_t round = 0; round < 3; ++round) {
    bench.flag_elsewhere("Petit", 1 + round * 100, 100);
    auto ours = bench.ours(petit);
    auto theirs = bench.mbsync("Petit");
    theirs.messages = 100;  // mbsync copies no message here: it brings the same 100 changes
    row("  + 100 flagged elsewhere, round " + std::to_string(round + 1), ours, theirs);
    std::printf("    flagged: ours %lld, mbsync %lld\n", static_cast<long long>(Bench::flagged_ours(petit)),
                static_cast<long long>(bench.flagged_mbsync("Petit")));
    std::fflush(stdout);
  }

  bench.fill("Grand", 100000, 100000 + static_cast<std::uint32_t>(large));
  auto grand = bench.local("Grand");
  row("folder of " + std::to_string(large) + ", first run", bench.ours(grand), bench.mbsync("GrandFirst"));
  // mbsync's own copy of the whole folder, so that its rounds below bring only
  // the new messages, as ours do; not compared.
  const Figures whole = bench.mbsync("Grand");
  std::printf("  (mbsync, whole folder of %zu, not compared: %.2f s, %.1f msg/s)\n", whole.messages, whole.seconds,
              whole.rate());
  std::uint32_t next = 100000 + static_cast<std::uint32_t>(large);
  for (int r = 0; r < rounds; ++r) {
    bench.fill("Grand", next, next + static_cast<std::uint32_t>(fresh));
    next += static_cast<std::uint32_t>(fresh);
    row("  + " + std::to_string(fresh) + " new, run " + std::to_string(r + 1), bench.ours(grand),
        bench.mbsync("Grand"));
  }
  if (const char* keep = std::getenv("PM_SYNC_BENCH_KEEP"); keep != nullptr && *keep != '\0') bench.keep(grand, "Grand", keep);
  return 0;
}
