// Peak memory of the IMAP client against hostile servers: a LIST answered with
// folders without end, and a UID FETCH answered with unsolicited FETCH data
// without end, beside a sound LIST and FETCH as the baseline. Each case runs in
// a child process of its own, with the program's read bounds as shipped; the
// deadline of long reads is cut to `seconds` (default 10, the program's is 60)
// so the endless FETCH ends sooner. Prints the peak RSS, how long the case ran
// and the error the client ended with. A probe, not a test: nothing is asserted.
//
//   sync_hostile_bench [seconds]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core_v2/blob_store.hpp"
#include "mail_v2/imap/connect.hpp"
#include "mail_v2/imap/folders.hpp"
#include "mail_v2/imap/sync.hpp"
#include "support/fake_server.hpp"
#include "support/mail_store.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

using namespace std::chrono_literals;
using namespace mail_v2::imap;
using pm_test::Script;
using pm_test::ScriptedServer;

namespace {

enum class Case { SoundList, EndlessList, SoundFetch, EndlessFetch };

const char* name(Case c) {
  switch (c) {
    case Case::SoundList: return "sound LIST (20 folders)";
    case Case::EndlessList: return "endless LIST";
    case Case::SoundFetch: return "sound UID FETCH (1 message)";
    case Case::EndlessFetch: return "endless unsolicited FETCH";
  }
  return "?";
}

std::string body() {
  return "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: Sonde\r\nMessage-ID: "
         "<sonde@example.test>\r\n\r\nCorps\r\n";
}

// Runs one case in this (child) process; prints its outcome on stdout.
int run_case(Case c, long seconds) {
  pm_test::TempDir dir("pm-hostile-bench-");
  pm_test::ScopedEnv env({{"SSL_CERT_FILE", pm_test::shared_test_ca().ca_cert}, {"SSL_CERT_DIR", dir.file("none")}});
  std::filesystem::create_directories(dir.file("blobs"));
  auto db = pm_test::open_store(dir.file("mail.sqlite3"));
  core_v2::blob_store::BlobStore blobs(dir.file("blobs"));
  pm_test::seed_account(*db, "acc-1", "alice@example.test");
  auto inbox = db->upsert_folder("acc-1", "INBOX", "INBOX", "/", "inbox", "[]");
  if (!inbox) return 2;
  (void)db->upsert_sync_cursor(inbox->id, "acc-1", 9, 42, 0, std::nullopt);
  mail_v2::db::AccountDto account;
  account.id = "acc-1";

  Script s = Script().then(pm_test::imap::greeting()).then(pm_test::imap::login_ok("\"alice\" \"pw\""));
  const bool list = c == Case::SoundList || c == Case::EndlessList;
  if (list) {
    s.expect("{tag} LIST \"\" \"*\"");
    if (c == Case::SoundList) {
      for (int i = 0; i < 20; ++i) s.send("* LIST (\\HasNoChildren) \"/\" \"Dossier " + std::to_string(i) + "\"");
      s.send("{tag} OK done").stall();
    } else {
      s.flood("* LIST (\\HasNoChildren) \"/\" \"Dossier {n}\"\r\n");
    }
  } else {
    s.expect("{tag} SELECT \"INBOX\"").send("* 5 EXISTS").send("* OK [UIDVALIDITY 9] ok").send("{tag} OK done")
        .expect("{tag} UID SEARCH UID 43:*").send("* SEARCH 43").send("{tag} OK done").expect("{tag} UID FETCH 43 {any}");
    const std::string b = body();
    s.send_raw("* 1 FETCH (UID 43 FLAGS () BODY[] {" + std::to_string(b.size()) + "}\r\n" + b + ")\r\n");
    if (c == Case::SoundFetch) s.send("{tag} OK done").stall();
    else s.flood("* 7 FETCH (UID {n}000 FLAGS (\\Seen))\r\n");  // never UID 43
  }
  ScriptedServer server(ScriptedServer::Mode::ImplicitTls);
  server.add_session(s);
  if (!server.start()) return 2;
  ConnectOptions options;
  options.limits.long_read_base = std::chrono::seconds(seconds);
  auto session = connect_and_authenticate("localhost", server.port(), mail_v2::net::TransportSecurity::ImplicitTls,
                                          mail_v2::net::ImapAuth::password("alice", mail_v2::credentials::SecretString("pw")),
                                          options);
  if (!session) {
    std::printf("  connect: %s\n", session.error().text.c_str());
    return 1;
  }
  std::string outcome;
  if (list) {
    auto r = sync_folders_from_session(*session, *db, "acc-1");
    outcome = r ? "ok, " + std::to_string(r->size()) + " folders" : r.error();
  } else {
    auto r = sync_folder_incremental(*session, *db, blobs, account, *inbox);
    outcome = r ? "ok, " + std::to_string(r->latest_message_ids.size()) + " stored" : r.error();
  }
  session->stream().close();
  std::printf("  %s\n", outcome.c_str());
  std::fflush(stdout);
  server.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long seconds = argc > 1 ? std::atol(argv[1]) : 10;
  std::printf("IMAP client against hostile servers: peak RSS per case (default read bounds, long reads %ld s)\n",
              seconds);
  for (Case c : {Case::SoundList, Case::EndlessList, Case::SoundFetch, Case::EndlessFetch}) {
    std::printf("%s\n", name(c));
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) _exit(run_case(c, seconds));
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("  peak RSS %.1f MB, %.1f s, exit %d\n", usage.ru_maxrss / 1024.0, took,
                WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return 0;
}
