// Folder discovery and the server operations: wire-exact against scripted
// servers (millisecond limits), end to end against Dovecot.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mail_v2/imap/folders.hpp"
#include "mail_v2/imap/operations.hpp"
#include "support/fake_server.hpp"
#include "support/mail_peers.hpp"
#include "support/mail_store.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

using namespace std::chrono_literals;
using namespace mail_v2::imap;
using mail_v2::credentials::SecretString;
using mail_v2::db::AccountDto;
using mail_v2::net::ImapAuth;
using pm_test::Script;
using pm_test::ScriptedServer;

namespace {

// Checks which commands the IMAP operations put on the wire, at which step they stop, and which
// text they return when the server refuses. For the scripted tests, a test queues one script per
// expected connection, starts the server, makes its calls in the same order, and lets expect_clean
// ask whether the scripts were followed. ImapOperationsFake holds the server, the TLS settings and
// the short limits these tests share. ImapOperationsDovecot runs the operations as one long
// scenario in which later steps build on the mailbox state left by earlier ones, with separate
// server queries checking the results.
const ImapAuth kAlice = ImapAuth::password("alice", SecretString("pw"));

Script opening() { return Script().then(pm_test::imap::greeting()).then(pm_test::imap::login_ok("\"alice\" \"pw\"")); }

// The name goes between the quotes unescaped, so this suits plain names only. The count becomes
// the EXISTS answer, and 0 is what leads the emptying test down its short path.
Script selected(const std::string& name, int exists) {
  return Script()
      .expect("{tag} SELECT \"" + name + "\"")
      .send("* " + std::to_string(exists) + " EXISTS")
      .send("* OK [UIDVALIDITY 9] UIDs valid")
      .send("{tag} OK [READ-WRITE] SELECT completed");
}

// Reads the port from the server, and the tests call it only after start(). The default security
// matches the server's ImplicitTls mode; another value is passed to provoke a configuration error.
AccountDto account_for(const ScriptedServer& server, std::string security = "implicit_tls") {
  AccountDto a;
  a.id = "acc-1";
  a.imap_host = "localhost";
  a.imap_port = server.port();
  a.imap_security = std::move(security);
  return a;
}

// Member order matters: env's initialiser calls dir.file(), so dir has to be declared first.
// Members are destroyed in reverse order, so env goes before the directory its values point into.
class ImapOperationsFake : public ::testing::Test {
 protected:
  pm_test::TempDir dir{"pm-imap-ops-"};
  // Certificate lookup is pointed at the test CA file and at a directory path that the fixture
  // does not create, so the host's own certificate store plays no part in the handshake.
  pm_test::ScopedEnv env{{{"SSL_CERT_FILE", pm_test::shared_test_ca().ca_cert}, {"SSL_CERT_DIR", dir.file("none")}}};
  ScriptedServer server{ScriptedServer::Mode::ImplicitTls};
  ConnectOptions options;

  void SetUp() override {
    // all() assigns the whole limits object, so the shorter command limit has to be set after it
    // or it would be overwritten.
    options.limits = mail_v2::net::NetLimits::all(2s);
    options.limits.imap_command = 500ms;
  }
  // Sessions are queued before the server starts, in the order in which the connections will come.
  // A failing ASSERT here returns only from this helper, not from the test that called it.
  void start(std::vector<Script> sessions) {
    for (auto& s : sessions) server.add_session(std::move(s));
    ASSERT_TRUE(server.start().ok());
  }
  std::string sent(size_t session = 0) const { return server.received_text(session); }
  void expect_clean() {
    // Waits for the scripts to finish before reading the problems, since a mismatch can still be
    // recorded while the server is running. Both checks are EXPECT, so a timeout does not hide the
    // recorded problem.
    EXPECT_TRUE(server.wait_done());
    EXPECT_EQ(server.problems(), "");
  }
};

}  // namespace

TEST_F(ImapOperationsFake, MoveSendsTheUidsAscendingOnceAndAnswersTheCopyUidMapping) {
  // The COPYUID code comes in an untagged OK ahead of the tagged completion, so the operation has
  // to collect it while it reads the response, not from the final line.
  start({opening()
             .then(selected("INBOX", 3))
             .expect("{tag} UID MOVE 3,7 \"Archive\"")
             .send("* OK [COPYUID 44 7,3 20:21] Moved")
             .send("* 2 EXPUNGE")
             .send("{tag} OK Move completed")
             .then(pm_test::imap::logout())});
  // The input is unsorted and holds 7 twice; the script accepts only the set 3,7.
  auto r = imap_move_uids(account_for(server), kAlice, "INBOX", {7, 3, 7}, "Archive", options);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->copyuid.has_value());
  EXPECT_EQ(r->copyuid->uid_validity, 44u);
  // COPYUID pairs its two sets by position, in the server's order: 7,3 against 20:21 gives 7 to 20
  // and 3 to 21. Sorting the source set first would swap the two targets.
  EXPECT_EQ(r->copyuid->moved, (std::vector<std::pair<Uid, Uid>>{{7, 20}, {3, 21}}));
  expect_clean();
}

TEST_F(ImapOperationsFake, MoveFallsBackToCopyFlagAndExpungeOfItsOwnUids) {
  // Common to the three sessions below. BAD on UID MOVE starts the fallback, and COPY must succeed
  // before STORE marks the originals, so no message is flagged for deletion without a copy. Here
  // COPYUID sits in the tagged OK, unlike in the MOVE answer of the previous test. The neighbours
  // 5 and 6 are sent as the range 5:6.
  const Script fallback = Script()
                              .expect("{tag} UID MOVE 5:6 \"Trash\"")
                              .send("{tag} BAD Unknown command")
                              .expect("{tag} UID COPY 5:6 \"Trash\"")
                              .send("{tag} OK [COPYUID 8 5:6 1:2] Copied")
                              .expect("{tag} UID STORE 5:6 +FLAGS.SILENT (\\Deleted)")
                              .send("* 1 FETCH (FLAGS (\\Deleted))")
                              .send("{tag} OK Store completed");
  // A plain EXPUNGE removes every message marked \Deleted in the mailbox, not just the moved ones.
  // That is why the search result decides: 6 5 is the same set as the moved UIDs in another order,
  // so EXPUNGE may go, while 5 6 9 holds a foreign UID and rules it out.
  start({
      // UID EXPUNGE works.
      opening().then(selected("INBOX", 2)).then(fallback).expect("{tag} UID EXPUNGE 5:6").send("{tag} OK done")
          .then(pm_test::imap::logout()),
      // No UIDPLUS: only this move's messages are \Deleted, so EXPUNGE goes.
      opening().then(selected("INBOX", 2)).then(fallback).expect("{tag} UID EXPUNGE 5:6").send("{tag} BAD no UIDPLUS")
          .expect("{tag} UID SEARCH DELETED").send("* SEARCH 6 5").send("{tag} OK done")
          .expect("{tag} EXPUNGE").send("* 1 EXPUNGE").send("{tag} OK done").then(pm_test::imap::logout()),
      // Another client's \Deleted message 9: no EXPUNGE, still a success.
      opening().then(selected("INBOX", 3)).then(fallback).expect("{tag} UID EXPUNGE 5:6").send("{tag} BAD no UIDPLUS")
          .expect("{tag} UID SEARCH DELETED").send("* SEARCH 5 6 9").send("{tag} OK done")
          .then(pm_test::imap::logout()),
  });
  // Each pass opens a new connection and so meets the next script. The result must be the same in
  // all three, because the mapping comes from COPY and not from how the originals are removed.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto r = imap_move_uids(account_for(server), kAlice, "INBOX", {5, 6}, "Trash", options);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->copyuid.has_value());
    EXPECT_EQ(r->copyuid->moved, (std::vector<std::pair<Uid, Uid>>{{5, 1}, {6, 2}}));
  }
  expect_clean();
}

TEST_F(ImapOperationsFake, FailuresCarryTheirTextsAndStopBeforeLaterSteps) {
  // One session per call below, in the same order. A NO to UID MOVE leads to the COPY fallback
  // just as BAD does. In the CREATE line the quotes inside the folder name are escaped with
  // backslashes. The APPEND literal is announced as 14 bytes: ten for "Subject: x" and four for
  // the two line ends. The server refuses at that point, so the message body is never asked for.
  start({
      opening().then(selected("INBOX", 2)).expect("{tag} UID MOVE 5 \"Gone\"").send("{tag} NO no")
          .expect("{tag} UID COPY 5 \"Gone\"").send("{tag} NO [TRYCREATE] Mailbox doesn't exist: Gone")
          .expect_close(),
      opening().expect("{tag} SELECT \"Missing\"").send("{tag} NO [NONEXISTENT] Mailbox doesn't exist: Missing")
          .expect_close(),
      opening().expect("{tag} CREATE \"Projets/\\\"2024\\\"\"").send("{tag} NO [ALREADYEXISTS] Mailbox exists")
          .expect_close(),
      opening().expect("{tag} APPEND \"Sent\" (\\Seen) {14}").send("{tag} NO [OVERQUOTA] Quota exceeded")
          .expect_close(),
  });
  auto move = imap_move_uids(account_for(server), kAlice, "INBOX", {5}, "Gone", options);
  ASSERT_FALSE(move.ok());
  // The text names COPY, the last step tried, and not the MOVE that was refused before it.
  EXPECT_EQ(move.error(), "Erreur IMAP UID COPY : [TRYCREATE] Mailbox doesn't exist: Gone");
  auto flags = imap_update_flags(account_for(server), kAlice, "Missing", {1}, kAddSeen, options);
  ASSERT_FALSE(flags.ok());
  // The refusal comes from SELECT, so the error carries the folder name and no STORE is sent.
  EXPECT_EQ(flags.error(), "SELECT Missing echoue : [NONEXISTENT] Mailbox doesn't exist: Missing");
  auto create = imap_create_remote_folder(account_for(server), kAlice, "Projets/\"2024\"", options);
  ASSERT_FALSE(create.ok());
  EXPECT_EQ(create.error(), "Creation dossier IMAP refusee : [ALREADYEXISTS] Mailbox exists");
  auto append = imap_append_sent(account_for(server), kAlice, "Sent", "Subject: x\r\n\r\n", options);
  ASSERT_FALSE(append.ok());
  EXPECT_EQ(append.error(), "Copie IMAP dans Sent echouee : [OVERQUOTA] Quota exceeded");
  expect_clean();  // no STORE after the refused COPY, no LOGOUT after a failure

  // Nothing reaches the network: an empty UID list, an unreadable security,
  // a folder name with a line end.
  EXPECT_TRUE(imap_move_uids(account_for(server), kAlice, "INBOX", {}, "Archive", options).ok());
  EXPECT_TRUE(imap_update_flags(account_for(server), kAlice, "INBOX", {}, kAddSeen, options).ok());
  EXPECT_TRUE(imap_delete_uids_permanent(account_for(server), kAlice, "INBOX", {}, options).ok());
  // The value "none" is rejected as a configuration error instead of leading to an unencrypted
  // connection.
  auto insecure = imap_append_sent(account_for(server, "none"), kAlice, "Sent", "x", options);
  ASSERT_FALSE(insecure.ok());
  EXPECT_EQ(insecure.error(), "Securite IMAP invalide");
  // Still the four connections of the refused calls above: the empty lists and the invalid
  // security returned before connecting.
  EXPECT_EQ(server.connections(), 4u);
}

TEST_F(ImapOperationsFake, EmptyingAFolderThatHoldsNothingSendsSelectAndLogoutOnly) {
  // The first session reports 0 EXISTS, so no STORE follows even though the caller passes UIDs.
  // The second holds messages and gets STORE and then UID EXPUNGE. In the third the refused STORE
  // ends the run before any expunge.
  start({
      opening().then(selected("Trash", 0)).then(pm_test::imap::logout()),
      opening().then(selected("Trash", 2)).expect("{tag} UID STORE 3:4 +FLAGS.SILENT (\\Deleted)").send("{tag} OK done")
          .expect("{tag} UID EXPUNGE 3:4").send("* 1 EXPUNGE").send("* 1 EXPUNGE").send("{tag} OK done")
          .then(pm_test::imap::logout()),
      opening().then(selected("Trash", 2)).expect("{tag} UID STORE 3:4 +FLAGS.SILENT (\\Deleted)")
          .send("{tag} NO [CANNOT] read-only").expect_close(),
  });
  // The UIDs are given as 4, 3 and must reach the server as 3:4 in the second session.
  EXPECT_TRUE(imap_empty_remote_folder(account_for(server), kAlice, "Trash", {4, 3}, options).ok());
  EXPECT_TRUE(imap_empty_remote_folder(account_for(server), kAlice, "Trash", {4, 3}, options).ok());
  auto refused = imap_empty_remote_folder(account_for(server), kAlice, "Trash", {3, 4}, options);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "STORE \\Deleted echoue : [CANNOT] read-only");
  expect_clean();
}

// The archive row is written whether the server accepted CREATE or not; a
// LIST that stalls ends through the inactivity bound.
TEST_F(ImapOperationsFake, ArchiveFolderIsStoredEvenWhenCreateIsRefusedAndAStalledListEnds) {
  auto db = pm_test::open_store(dir.file("mail.sqlite3"));
  pm_test::seed_account(*db, "acc-1", "alice@example.test");
  // One connection serves the whole test. CREATE and SUBSCRIBE are scripted twice because each
  // ensure_archive_folder call sends both, including the one that finds the row already stored.
  // The LIST then delivers one line and never its tagged completion.
  start({opening()
             .expect("{tag} CREATE \"Archive\"").send("{tag} NO [ALREADYEXISTS] exists")
             .expect("{tag} SUBSCRIBE \"Archive\"").send("{tag} OK done")
             .expect("{tag} CREATE \"Archive\"").send("{tag} NO [ALREADYEXISTS] exists")
             .expect("{tag} SUBSCRIBE \"Archive\"").send("{tag} OK done")
             .expect("{tag} LIST \"\" \"*\"").send("* LIST (\\HasNoChildren) \"/\" INBOX").stall()});
  // Has to be set before connecting, since the options are handed over there.
  options.limits.inactivity = 200ms;
  auto session = connect_and_authenticate("localhost", server.port(), mail_v2::net::TransportSecurity::ImplicitTls,
                                          kAlice, options);
  ASSERT_TRUE(session.ok()) << session.error().text;
  auto archive = ensure_archive_folder(*db, *session, "acc-1");
  ASSERT_TRUE(archive.ok()) << archive.error();
  // The remote name, the displayed name and the role are three separate values: the server knows
  // "Archive", the user sees "Archives", and the code looks for "archive".
  EXPECT_EQ(archive->remote_name, "Archive");
  EXPECT_EQ(archive->display_name, "Archives");
  EXPECT_EQ(archive->delimiter, "/");
  EXPECT_EQ(archive->special_use, "archive");
  EXPECT_EQ(pm_test::sql_text(*db, "SELECT attributes_json FROM folders WHERE id = '" + archive->id + "'"),
            "[\"Archive\"]");
  auto again = ensure_archive_folder(*db, *session, "acc-1");  // found in the store: same row
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->id, archive->id);

  auto listed = sync_folders_from_session(*session, *db, "acc-1");
  ASSERT_FALSE(listed.ok());
  // rfind with position 0 tests for a prefix. The rest of the text describes the stream failure
  // and is left open.
  EXPECT_EQ(listed.error().rfind("Erreur lecture flux IMAP LIST : ", 0), 0u) << listed.error();
  // The server side is still stalled in the LIST, so the client closes the stream before
  // expect_clean waits for the script to end.
  session->stream().close();
  expect_clean();
}

class ImapOperationsDovecot : public pm_test::ImapPeersTest {
 protected:
  pm_test::TempDir dir{"pm-imap-ops-"};
  // Held by pointer because the CA path is known only once the base SetUp has run, which is after
  // the members are constructed.
  std::unique_ptr<pm_test::ScopedEnv> env;
  AccountDto account;
  ImapAuth alice;

  void SetUp() override {
    // The base SetUp comes first: peers(), read on the next line, supplies the host, port, CA and
    // account used below.
    pm_test::ImapPeersTest::SetUp();
    const auto& p = peers();
    env = std::make_unique<pm_test::ScopedEnv>(
        std::vector<pm_test::ScopedEnv::Entry>{{"SSL_CERT_FILE", p.ca_cert}, {"SSL_CERT_DIR", dir.file("none")}});
    account.id = "acc-1";
    account.imap_host = p.hostname;
    account.imap_port = p.imaps_port;
    account.imap_security = "implicit_tls";
    alice = ImapAuth::password(p.alice.address, SecretString(p.alice.password));
  }
  // The subject also forms the Message-ID, so distinct subjects give distinct messages, and a
  // subject used here should contain no spaces.
  std::string raw(const std::string& subject) {
    return "From: bob@example.test\r\nTo: alice@example.test\r\nSubject: " + subject +
           "\r\nMessage-ID: <" + subject + "@example.test>\r\n\r\nbody\r\n";
  }
};

TEST_F(ImapOperationsDovecot, DiscoversFlagsMovesAppendsCreatesAndEmpties) {
  const auto& p = peers();
  const std::string user = p.alice.address;
  auto db = pm_test::open_store(dir.file("mail.sqlite3"));
  pm_test::seed_account(*db, "acc-1", user);

  // Discovery: the six special folders with their French names.
  {
    auto session = connect_and_authenticate(account.imap_host, account.imap_port,
                                            mail_v2::net::TransportSecurity::ImplicitTls, alice);
    ASSERT_TRUE(session.ok()) << session.error().text;
    auto folders = sync_folders_from_session(*session, *db, "acc-1");
    ASSERT_TRUE(folders.ok()) << folders.error();
    std::map<std::string, std::string> by_use;
    // Keyed by role, so a role that was not discovered reads back as an empty string and fails its
    // check below.
    for (const auto& f : *folders) by_use[f.special_use] = f.remote_name + "|" + f.display_name;
    EXPECT_EQ(by_use["inbox"], "INBOX|Boîte de réception");
    EXPECT_EQ(by_use["sent"], "Sent|Envoyés");
    EXPECT_EQ(by_use["drafts"], "Drafts|Brouillons");
    EXPECT_EQ(by_use["trash"], "Trash|Corbeille");
    EXPECT_EQ(by_use["junk"], "Junk|Indésirables");
    EXPECT_EQ(by_use["archive"], "Archive|Archives");
    EXPECT_NE(pm_test::sql_text(*db, "SELECT attributes_json FROM folders WHERE remote_name = 'Sent'").find("\"Sent\""),
              std::string::npos);
    // Takes the session by move; the operations below open connections of their own from the
    // account.
    timeout_logout(std::move(*session));
  }

  for (auto s : {"one", "two", "three"}) ASSERT_TRUE(servers().store_message(user, "INBOX", raw(s)).ok());
  auto uids = servers().uids(user, "INBOX");
  ASSERT_TRUE(uids.ok()) << uids.error();
  // An ASSERT, because the steps below index the list up to element 2.
  ASSERT_EQ(uids->size(), 3u);

  auto flagged = imap_update_flags(account, alice, "INBOX", {(*uids)[0]}, kAddSeen);
  ASSERT_TRUE(flagged.ok()) << flagged.error();
  auto seen = servers().uids(user, "INBOX", {"SEEN"});
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(*seen, std::vector<std::uint32_t>{(*uids)[0]});

  // Passed highest first, so the request order differs from the mailbox order. Message "one" stays
  // behind for the delete step.
  auto moved = imap_move_uids(account, alice, "INBOX", {(*uids)[2], (*uids)[1]}, "Archive");
  ASSERT_TRUE(moved.ok()) << moved.error();
  auto in_archive = servers().uids(user, "Archive");
  ASSERT_TRUE(in_archive.ok());
  ASSERT_EQ(in_archive->size(), 2u);
  ASSERT_TRUE(moved->copyuid.has_value());
  std::vector<std::uint32_t> mapped;
  // Only the new UIDs are gathered and sorted here, which proves that the set is right but not
  // which source belongs to which copy. The search for "three" below settles that.
  for (auto [from, to] : moved->copyuid->moved) mapped.push_back(to);
  std::sort(mapped.begin(), mapped.end());
  EXPECT_EQ(mapped, *in_archive);
  auto three = servers().uids(user, "Archive", {"SUBJECT", "three"});
  ASSERT_TRUE(three.ok());
  // The server lists the pairs in its own order; each source maps to its copy.
  auto& pairs = moved->copyuid->moved;
  // "three" was stored last, so its old UID is element 2. It must be paired with the UID that the
  // server now gives for that subject in Archive.
  EXPECT_NE(std::find(pairs.begin(), pairs.end(), std::make_pair((*uids)[2], three->at(0))), pairs.end());
  EXPECT_EQ(servers().uids(user, "INBOX")->size(), 1u);

  ASSERT_TRUE(imap_append_sent(account, alice, "Sent", raw("sent-copy")).ok());
  // Searching for SEEN together with the subject proves in one query that the copy arrived and
  // that it is marked read.
  auto sent_seen = servers().uids(user, "Sent", {"SEEN", "SUBJECT", "sent-copy"});
  ASSERT_TRUE(sent_seen.ok());
  EXPECT_EQ(sent_seen->size(), 1u);

  ASSERT_TRUE(imap_create_remote_folder(account, alice, "Projets 2024").ok());
  // The -s option lists subscribed mailboxes only, so this checks the SUBSCRIBE as well as the
  // CREATE.
  auto subscribed = servers().doveadm({"mailbox", "list", "-u", user, "-s"});
  ASSERT_TRUE(subscribed.ok()) << subscribed.error();
  EXPECT_NE(subscribed->find("Projets 2024"), std::string::npos) << *subscribed;

  ASSERT_TRUE(imap_delete_uids_permanent(account, alice, "INBOX", {(*uids)[0]}).ok());
  EXPECT_TRUE(servers().uids(user, "INBOX")->empty());
  // The UIDs are read from the server just before the call, since the move gave the messages new
  // ones in Archive.
  ASSERT_TRUE(imap_empty_remote_folder(account, alice, "Archive", *servers().uids(user, "Archive")).ok());
  EXPECT_TRUE(servers().uids(user, "Archive")->empty());
  ASSERT_TRUE(imap_empty_remote_folder(account, alice, "Archive", {}).ok());  // already empty
}
