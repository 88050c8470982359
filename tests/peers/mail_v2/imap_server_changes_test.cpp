// Changes made on the server by other clients reach the store with the next
// synchronisation: flags and expunges (wire-exact against scripted servers with
// and without CONDSTORE; end to end against Dovecot, where doveadm plays the
// other client), and mail of the synchronisation window the folder lacks.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core_v2/blob_store.hpp"
#include "mail_v2/db/mail_db.hpp"
#include "mail_v2/imap/connect.hpp"
#include "mail_v2/imap/folders.hpp"
#include "mail_v2/imap/server_changes.hpp"
#include "mail_v2/imap/sync.hpp"
#include "support/fake_server.hpp"
#include "support/mail_peers.hpp"
#include "support/mail_store.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "util/clock.hpp"

using namespace std::chrono_literals;
using namespace mail_v2::imap;
using mail_v2::credentials::SecretString;
using mail_v2::db::AccountDto;
using mail_v2::db::FolderDto;
using mail_v2::net::ImapAuth;
using pm_test::Script;
using pm_test::ScriptedServer;

namespace {

// Runs the incremental folder synchronisation after the server's mailbox has changed and compares
// the rows, flags and cursor left in the store. The scripted tests start from a store with known
// UIDs and a chosen mod-sequence, run one synchronisation and check both the questions asked and
// the state kept. The Dovecot tests alter the real mailbox, synchronise, and compare two strings
// of the same form, one built from the server and one from the database. In both groups a fresh
// store has to be made first, because it also sets the inbox row that the other helpers use. A
// separate table test covers the compact UID sets used in the queries.
const ImapAuth kAlice = ImapAuth::password("alice", SecretString("pw"));
// Offers neither CONDSTORE nor QRESYNC, so the client cannot ask for changes since a mod-sequence.
constexpr const char* kPlainCaps = "IMAP4rev1 AUTH=PLAIN IDLE MOVE UIDPLUS";

std::string message(const std::string& subject, const std::string& id) {
  return "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: " + subject + "\r\nMessage-ID: <" + id +
         "@example.test>\r\n\r\nCorps de " + subject + "\r\n";
}

// UIDVALIDITY 1 equals the value fresh_store puts in the cursor, so the known UIDs stay valid.
// HIGHESTMODSEQ is sent whatever the capabilities are, and so the cursor can reach 77 even in the
// case without CONDSTORE.
Script select_inbox(std::uint64_t highest_modseq) {
  return Script()
      .expect("{tag} SELECT \"INBOX\"")
      .send("* 4 EXISTS")
      .send("* OK [UIDVALIDITY 1] UIDs valid")
      .send("* OK [HIGHESTMODSEQ " + std::to_string(highest_modseq) + "] Highest")
      .send("{tag} OK [READ-WRITE] SELECT completed");
}

}  // namespace

TEST(UidRanges, ConsecutiveUidsBecomeRangesInPiecesOfBoundedLength) {
  struct Case {
    const char* name;
    std::vector<Uid> uids;
    std::size_t max_chars;
    std::vector<std::string> want;
  };
  // In the cut case "1:3,5" takes five characters, and adding ",7:8" would make nine against a
  // bound of 6, so a new piece starts. A range is never split: "10:12" stays whole although it
  // exceeds a bound of 2. The value 4294967295 is the largest 32-bit number, where looking for a
  // following UID must not wrap round.
  const std::vector<Case> cases = {
      {"nothing", {}, 100, {}},
      {"one", {7}, 100, {"7"}},
      {"a run", {1, 2, 3, 4}, 100, {"1:4"}},
      {"runs and single ones", {1, 2, 3, 5, 7, 8, 4294967295u}, 100, {"1:3,5,7:8,4294967295"}},
      {"cut between ranges", {1, 2, 3, 5, 7, 8}, 6, {"1:3,5", "7:8"}},
      {"a range longer than the bound stays whole", {10, 11, 12}, 2, {"10:12"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uid_ranges(c.uids, c.max_chars), c.want);
  }
  // A large selection of UIDs with gaps: every piece within the bound, together the same UIDs.
  std::vector<Uid> odd;
  // Odd numbers only, 20,000 of them, so no two are consecutive and none can join a range.
  for (Uid u = 1; u < 40'000; u += 2) odd.push_back(u);
  const auto pieces = uid_ranges(odd);
  // Makes sure the list really was split; with a single piece the loop below would show nothing
  // about cutting.
  ASSERT_GT(pieces.size(), 1u);
  std::size_t total = 0;
  for (const auto& p : pieces) {
    EXPECT_LE(p.size(), kMaxUidSetChars);
    // With no ranges present, a piece holds one UID more than it has commas, so the sum counts
    // UIDs.
    total += static_cast<std::size_t>(std::count(p.begin(), p.end(), ',')) + 1;
  }
  EXPECT_EQ(total, odd.size());
}

// ---------------------------------------------------------------------------
// Scripted servers: what is asked, and what the store keeps of the answers.

namespace {

// The database and inbox members are empty until fresh_store fills them, so a test calls it before
// it synchronises or reads the state.
class ServerChangesFake : public ::testing::Test {
 protected:
  pm_test::TempDir dir{"pm-imap-changes-"};
  pm_test::ScopedEnv env{{{"SSL_CERT_FILE", pm_test::shared_test_ca().ca_cert}, {"SSL_CERT_DIR", dir.file("none")}}};
  std::shared_ptr<mail_v2::db::MailDb> db;
  core_v2::blob_store::BlobStore blobs{dir.file("blobs")};
  AccountDto account;
  FolderDto inbox;
  ConnectOptions options;

  void SetUp() override {
    // The blob store was constructed with this path already, but the directory itself is made only
    // here, before any message is written.
    std::filesystem::create_directories(dir.file("blobs"));
    options.limits = mail_v2::net::NetLimits::all(2s);
    options.limits.imap_command = 500ms;
    options.limits.inactivity = 500ms;
    account.id = "acc-1";
  }
  // A fresh store: UIDs 1, 2, 3 and 5 unread in the inbox, cursor at UID 5 with
  // the given mod-sequence, the window filled.
  void fresh_store(const std::string& name, std::uint64_t cursor_modseq) {
    // The name becomes the file name, so each table case gets a database of its own with no rows
    // from the case before.
    db = pm_test::open_store(dir.file(name + ".sqlite3"));
    pm_test::seed_account(*db, "acc-1", "alice@example.test");
    auto f = db->upsert_folder("acc-1", "INBOX", "INBOX", "/", "inbox", "[]");
    ASSERT_TRUE(f.ok());
    inbox = *f;
    // UID 4 is left out on purpose: the gap makes the known set 1:3,5, the form that the scripts
    // expect.
    for (int uid : {1, 2, 3, 5}) {
      pm_test::seed_message(*db, "m" + std::to_string(uid), "acc-1", inbox.id, uid, "Message", "", util::now_unix());
    }
    // Starting from all unread means an "r" in the later state can only come from a synchronised
    // flag.
    ASSERT_TRUE(pm_test::sql_exec(*db, "UPDATE messages SET is_unread = 1"));
    ASSERT_TRUE(db->upsert_sync_cursor(inbox.id, "acc-1", 1, 5, cursor_modseq, std::nullopt).ok());
    // The scripts contain no search for older mail, so the window has to be recorded as filled
    // before the run.
    ASSERT_TRUE(db->record_sync_window(inbox.id, 0, true).ok());
  }
  // One entry per message in UID order: the UID, u or r for unread or read, then s if starred and
  // a if answered. UID 2 unread with both flags gives "2:usa".
  std::string state() {
    return pm_test::sql_text(*db, "SELECT group_concat(s, ' ') FROM (SELECT imap_uid || ':' || "
                                  "(CASE WHEN is_unread THEN 'u' ELSE 'r' END) || (CASE WHEN is_starred THEN 's' ELSE '' END) "
                                  "|| (CASE WHEN is_answered THEN 'a' ELSE '' END) AS s FROM messages ORDER BY imap_uid)");
  }
  std::int64_t cursor_modseq() {
    return pm_test::sql_int(*db, "SELECT highest_modseq FROM sync_cursors WHERE folder_id = '" + inbox.id + "'");
  }
};

}  // namespace

TEST_F(ServerChangesFake, FlagsAndExpungesOfKnownMessagesAreAskedAndApplied) {
  // The script part covers only what differs between cases. Greeting, login, SELECT and the
  // closing search for new mail are added around it in the loop.
  struct Case {
    const char* name;
    const char* caps;
    std::uint64_t cursor_modseq;
    Script after_select;  // up to the search for new mail
    const char* state;
    std::int64_t modseq_after;
  };
  // Asks which of the known UIDs still exist. The answer leaves out 3, so UID 3 must disappear
  // from the store.
  const Script present_125 = Script().expect("{tag} UID SEARCH UID 1:3,5").send("* SEARCH 1 2 5").send("{tag} OK done");
  // A message without a FETCH answer keeps its flags, as UIDs 1 and 5 do in the second case. With
  // QRESYNC an expunge also raises the mod-sequence, so an unchanged value lets both queries be
  // skipped. After a refused flag query the line already received for UID 2 is dropped and the
  // cursor stays at 70, so the next run asks again. After a refused search the partial answer "1"
  // must not count, or 2, 3 and 5 would be deleted.
  const std::vector<Case> cases = {
      {"no CONDSTORE: every flag of the known messages",
       kPlainCaps, 0,
       Script().expect("{tag} UID FETCH 1:3,5 (UID FLAGS)")
           .send("* 1 FETCH (UID 1 FLAGS (\\Seen))")
           .send("* 2 FETCH (UID 2 FLAGS (\\Flagged \\Answered \\Recent))")
           .send("* 3 FETCH (UID 3 FLAGS ())")
           .send("* 4 FETCH (UID 5 FLAGS ())")
           .send("* 9 FETCH (UID 90 FLAGS (\\Seen))")  // not a known message
           .send("{tag} OK done").then(present_125),
       "1:r 2:usa 5:u", 77},
      {"CONDSTORE: only what changed since the cursor",
       "IMAP4rev1 AUTH=PLAIN CONDSTORE", 70,
       Script().expect("{tag} UID FETCH 1:3,5 (UID FLAGS) (CHANGEDSINCE 70)")
           .send("* 2 FETCH (UID 2 MODSEQ (75) FLAGS (\\Seen))")
           .send("{tag} OK done").then(present_125),
       "1:u 2:r 5:u", 77},
      {"CONDSTORE without a mod-sequence in the cursor: every flag",
       "IMAP4rev1 AUTH=PLAIN CONDSTORE", 0,
       Script().expect("{tag} UID FETCH 1:3,5 (UID FLAGS)")
           .send("* 1 FETCH (UID 1 MODSEQ (3) FLAGS (\\Flagged))")
           .send("{tag} OK done").then(present_125),
       "1:us 2:u 5:u", 77},
      {"QRESYNC, mod-sequence unchanged: nothing to ask",
       "IMAP4rev1 AUTH=PLAIN CONDSTORE QRESYNC", 77, Script(), "1:u 2:u 3:u 5:u", 77},
      {"QRESYNC, mod-sequence moved: flags and expunges",
       "IMAP4rev1 AUTH=PLAIN CONDSTORE QRESYNC", 76,
       Script().expect("{tag} UID FETCH 1:3,5 (UID FLAGS) (CHANGEDSINCE 76)").send("{tag} OK done")
           .then(present_125),
       "1:u 2:u 5:u", 77},
      {"flag query refused: expunges still, the mod-sequence stays for the next run",
       "IMAP4rev1 AUTH=PLAIN CONDSTORE", 70,
       Script().expect("{tag} UID FETCH 1:3,5 (UID FLAGS) (CHANGEDSINCE 70)")
           .send("* 2 FETCH (UID 2 MODSEQ (75) FLAGS (\\Seen))")
           .send("{tag} BAD not now").then(present_125),
       "1:u 2:u 5:u", 70},
      {"search refused: nothing is taken for expunged",
       kPlainCaps, 0,
       Script().expect("{tag} UID FETCH 1:3,5 (UID FLAGS)").send("* 1 FETCH (UID 1 FLAGS (\\Seen))")
           .send("{tag} OK done").expect("{tag} UID SEARCH UID 1:3,5").send("* SEARCH 1").send("{tag} NO busy"),
       "1:r 2:u 3:u 5:u", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case index names the database. The subtraction works because the loop variable is a
    // reference into the vector; a copy would have an unrelated address.
    fresh_store(std::to_string(&c - cases.data()), c.cursor_modseq);
    ScriptedServer server(ScriptedServer::Mode::ImplicitTls);
    // The star stands for the highest UID in the mailbox, so 6:* also matches UID 5 when nothing
    // newer exists. The answer 5 is therefore normal and must not be taken for new mail.
    server.add_session(Script().then(pm_test::imap::greeting(c.caps)).then(pm_test::imap::login_ok("\"alice\" \"pw\""))
                           .then(select_inbox(77)).then(c.after_select)
                           .expect("{tag} UID SEARCH UID 6:*").send("* SEARCH 5").send("{tag} OK done"));
    ASSERT_TRUE(server.start().ok());
    auto session = connect_and_authenticate("localhost", server.port(), mail_v2::net::TransportSecurity::ImplicitTls,
                                            kAlice, options);
    ASSERT_TRUE(session.ok()) << session.error().text;
    auto r = sync_folder_incremental(*session, *db, blobs, account, inbox);
    ASSERT_TRUE(r.ok()) << r.error();
    // Confirms that the 5 returned by the search for new mail was filtered out.
    EXPECT_TRUE(r->latest_message_ids.empty());
    EXPECT_EQ(state(), c.state);
    EXPECT_EQ(cursor_modseq(), c.modseq_after);
    // The folder's stored unread counter must follow both flag changes and deletions, so it is
    // compared with a fresh count of the rows.
    EXPECT_EQ(pm_test::sql_int(*db, "SELECT unread_count FROM folders WHERE id = '" + inbox.id + "'"),
              pm_test::sql_int(*db, "SELECT count(*) FROM messages WHERE is_unread = 1"));
    EXPECT_TRUE(server.wait_done());
    EXPECT_EQ(server.problems(), "");
  }
}

// The connection failing in the middle of the flag query fails the run; the
// store keeps what it had and the cursor does not move.
TEST_F(ServerChangesFake, AConnectionLostDuringTheFlagQueryFailsTheRunAndChangesNothing) {
  fresh_store("lost", 70);
  ScriptedServer server(ScriptedServer::Mode::ImplicitTls);
  // The line for UID 2 arrives complete before the connection drops. Unlike a refused query, which
  // lets the run continue, a broken stream has to end it.
  server.add_session(Script().then(pm_test::imap::greeting("IMAP4rev1 AUTH=PLAIN CONDSTORE"))
                         .then(pm_test::imap::login_ok("\"alice\" \"pw\"")).then(select_inbox(77))
                         .expect("{tag} UID FETCH 1:3,5 (UID FLAGS) (CHANGEDSINCE 70)")
                         .send("* 2 FETCH (UID 2 MODSEQ (75) FLAGS (\\Seen))").drop());
  ASSERT_TRUE(server.start().ok());
  auto session = connect_and_authenticate("localhost", server.port(), mail_v2::net::TransportSecurity::ImplicitTls,
                                          kAlice, options);
  ASSERT_TRUE(session.ok()) << session.error().text;
  auto r = sync_folder_incremental(*session, *db, blobs, account, inbox);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Erreur flux IMAP UID FETCH : ", 0), 0u) << r.error();
  // UID 2 is still unread although its \Seen flag was received, so flags are not applied before
  // the query has completed. UID 3 remains too, since the search for existing UIDs was never
  // reached.
  EXPECT_EQ(state(), "1:u 2:u 3:u 5:u");
  // With the cursor still at 70, the next run can ask for the same changes again.
  EXPECT_EQ(cursor_modseq(), 70);
}

// ---------------------------------------------------------------------------
// Dovecot, with doveadm as the other client.

namespace {

// The fixture keeps one current store in db and inbox, which fresh() replaces between rounds. Each
// action on the mailbox uses its own short session or a doveadm call, so no connection stays open
// across the changes made in between.
class ServerChangesDovecot : public pm_test::ImapPeersTest {
 protected:
  pm_test::TempDir dir{"pm-imap-changes-"};
  std::unique_ptr<pm_test::ScopedEnv> env;
  std::shared_ptr<mail_v2::db::MailDb> db;
  std::unique_ptr<core_v2::blob_store::BlobStore> blobs;
  AccountDto account;
  ImapAuth alice;
  FolderDto inbox;

  void SetUp() override {
    pm_test::ImapPeersTest::SetUp();
    const auto& p = peers();
    env = std::make_unique<pm_test::ScopedEnv>(
        std::vector<pm_test::ScopedEnv::Entry>{{"SSL_CERT_FILE", p.ca_cert}, {"SSL_CERT_DIR", dir.file("none")}});
    std::filesystem::create_directories(dir.file("blobs"));
    // Created here and not as a plain member because its directory is made on the line above.
    blobs = std::make_unique<core_v2::blob_store::BlobStore>(dir.file("blobs"));
    account.id = "acc-1";
    alice = ImapAuth::password(p.alice.address, SecretString(p.alice.password));
  }
  // A fresh store and empty server mailboxes (several rounds in one test).
  void fresh(const std::string& name) {
    ASSERT_TRUE(servers().reset_mailboxes().ok());
    db = pm_test::open_store(dir.file(name + ".sqlite3"));
    pm_test::seed_account(*db, "acc-1", peers().alice.address);
    Session s = open(true);
    auto folders = sync_folders_from_session(s, *db, "acc-1");
    ASSERT_TRUE(folders.ok()) << folders.error();
    // The folder row belongs to the new database, so inbox is replaced in every round. An id from
    // an earlier store would not fit the queries on this one.
    for (const auto& f : *folders)
      if (f.remote_name == "INBOX") inbox = f;
    timeout_logout(std::move(s));
  }
  // A session; without CONDSTORE it behaves as a server that never offered it.
  Session open(bool condstore) {
    auto s = connect_and_authenticate(peers().hostname, peers().imaps_port, mail_v2::net::TransportSecurity::ImplicitTls,
                                      alice);
    // EXPECT and not ASSERT: a fatal assertion needs a function returning void, and this one
    // returns a session.
    EXPECT_TRUE(s.ok()) << s.error().text;
    if (!condstore) {
      s->forget_capabilities();
      // Guards the second variant of the tests. If the capability were still known, the run
      // without CONDSTORE would quietly repeat the first one.
      EXPECT_FALSE(s->has_capability("CONDSTORE"));
    }
    // The session sits inside the result object, so it has to be moved out explicitly.
    return std::move(*s);
  }
  // Messages [from, to) into the inbox, received `days_ago` days back.
  void append(int from, int to, int days_ago = 0) {
    Session s = open(true);
    // An IMAP date-time with its quotes, fixed at noon UTC of the wanted day. The long long factor
    // keeps the multiplication in 64 bits.
    const std::string date = "\"" + format_imap_since_date(util::now_unix() - days_ago * 86400ll) + " 12:00:00 +0000\"";
    for (int i = from; i < to; ++i) {
      Command c("APPEND");
      c.mailbox("INBOX");
      // The date belongs between the mailbox and the literal. Without it the server stamps the
      // message with the current time.
      if (days_ago > 0) c.raw(date);
      // The number also forms the Message-ID. In a freshly reset mailbox message 0 gets UID 1, so
      // append(0, 8) yields UIDs 1 to 8.
      c.literal(message("Message " + std::to_string(i), "m" + std::to_string(i)));
      ASSERT_TRUE(s.run(c, mail_v2::net::Deadline::in(10s)).ok());
    }
    timeout_logout(std::move(s));
  }
  util::Result<FolderSyncReport, std::string> sync(bool condstore) {
    Session s = open(condstore);
    auto r = sync_folder_incremental(s, *db, *blobs, account, inbox);
    // Logs out before the result is returned, whether the synchronisation succeeded or not.
    timeout_logout(std::move(s));
    return r;
  }
  void doveadm(const std::vector<std::string>& args) {
    auto r = servers().doveadm(args);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  // "uid:flags" of every message, as the server has it and as the store has it.
  std::string server_state() {
    auto out = servers().doveadm({"fetch", "-u", peers().alice.address, "uid flags", "mailbox", "INBOX", "all"});
    EXPECT_TRUE(out.ok()) << out.error();
    std::map<std::uint32_t, std::string> rows;
    std::istringstream in(out.ok() ? *out : std::string());
    std::string line;
    // Kept across lines because doveadm prints the UID and the flags of a message on separate
    // lines; the flags line is stored under the UID read before it.
    std::uint32_t uid = 0;
    while (std::getline(in, line)) {
      if (line.rfind("uid: ", 0) == 0) uid = static_cast<std::uint32_t>(std::stoul(line.substr(5)));
      // The prefix has no trailing space, so a message without flags is still recorded, as a plain
      // "u".
      if (line.rfind("flags:", 0) == 0) {
        std::string f;
        f += line.find("\\Seen") == std::string::npos ? 'u' : 'r';
        if (line.find("\\Flagged") != std::string::npos) f += 's';
        if (line.find("\\Answered") != std::string::npos) f += 'a';
        rows[uid] = f;
      }
    }
    std::string s;
    // The map iterates in ascending UID order, the same order as the ORDER BY in store_state, so
    // the two strings can be compared directly.
    for (const auto& [u, f] : rows) s += (s.empty() ? "" : " ") + std::to_string(u) + ":" + f;
    return s;
  }
  std::string store_state() {
    // group_concat over no rows gives NULL; coalesce turns that into an empty string, which is
    // also what server_state returns for an empty mailbox.
    return pm_test::sql_text(*db, "SELECT coalesce(group_concat(s, ' '), '') FROM (SELECT imap_uid || ':' || "
                                  "(CASE WHEN is_unread THEN 'u' ELSE 'r' END) || (CASE WHEN is_starred THEN 's' ELSE '' END) "
                                  "|| (CASE WHEN is_answered THEN 'a' ELSE '' END) AS s FROM messages "
                                  "WHERE folder_id = '" + inbox.id + "' ORDER BY imap_uid)");
  }
  void flags(const char* op, const char* flag, const std::string& uids) {
    doveadm({"flags", op, "-u", peers().alice.address, flag, "mailbox", "INBOX", "uid", uids});
  }
  void expunge(const std::string& uids) {
    doveadm({"expunge", "-u", peers().alice.address, "mailbox", "INBOX", "uid", uids});
  }
  // Only the window is set in the patch. The next sync reads the setting from the store, so this
  // has to be called before it.
  void window(std::uint32_t days) {
    mail_v2::db::AppSettingsPatch patch;
    patch.sync_window_days = days;
    ASSERT_TRUE(db->update_settings(patch).ok());
  }
};

}  // namespace

// Both variants go through the same changes and must end in the same state: CONDSTORE may alter
// how much is asked, never what is stored.
TEST_F(ServerChangesDovecot, FlagsAndExpungesMadeElsewhereArriveWithTheNextSync) {
  for (bool condstore : {true, false}) {
    SCOPED_TRACE(condstore ? "CONDSTORE" : "without CONDSTORE");
    fresh(condstore ? "with" : "without");
    append(0, 8);
    ASSERT_TRUE(sync(condstore).ok());
    // Checks the starting point, so a later difference can be blamed on the changes made after it.
    ASSERT_EQ(store_state(), server_state());

    // Three rounds of another client's changes, new mail in between.
    flags("add", "\\Seen", "1:3");
    flags("add", "\\Flagged", "2,4");
    expunge("5");
    // The expected string is written out as well as compared with the server, so that an error in
    // both state readers cannot cancel out. UID 2 was marked read and flagged, giving "2:rs"; UID
    // 4 was only flagged, giving "4:us"; UID 5 is gone.
    auto first = sync(condstore);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(store_state(), "1:r 2:rs 3:r 4:us 6:u 7:u 8:u");
    EXPECT_EQ(store_state(), server_state());

    flags("remove", "\\Seen", "1");
    flags("add", "\\Answered", "3");
    expunge("7:8");
    // UIDs are not reused, so the new message gets 9 although 7 and 8 were just expunged. One run
    // has to handle removed flags, expunges and new mail together.
    append(8, 9);
    auto second = sync(condstore);
    ASSERT_TRUE(second.ok()) << second.error();
    // Only the appended message counts as new; changed flags on known ones do not put them in this
    // list.
    EXPECT_EQ(second->latest_message_ids.size(), 1u);
    EXPECT_EQ(store_state(), "1:u 2:rs 3:ra 4:us 6:u 9:u");
    EXPECT_EQ(store_state(), server_state());

    flags("remove", "\\Flagged", "2,4");
    // Every message is now read, which is what makes the unread count of 0 below the right value.
    flags("add", "\\Seen", "1:*");
    auto third = sync(condstore);
    ASSERT_TRUE(third.ok()) << third.error();
    EXPECT_EQ(store_state(), server_state());

    expunge("1");  // an expunge alone
    auto fourth = sync(condstore);
    ASSERT_TRUE(fourth.ok()) << fourth.error();
    // No flag changed in this round, so the run has to notice the expunge by itself.
    EXPECT_EQ(fourth->expunged, 1u);
    EXPECT_EQ(store_state(), "2:r 3:ra 4:r 6:r 9:r");
    EXPECT_EQ(store_state(), server_state());
    EXPECT_EQ(pm_test::sql_int(*db, "SELECT unread_count FROM folders WHERE id = '" + inbox.id + "'"), 0);
    // Rows were deleted in several rounds, and the full-text index has to have lost the same
    // messages.
    EXPECT_TRUE(pm_test::fts_integrity(*db));
  }
}

// Mail pruned by a smaller window comes back when the window grows again; a
// folder first filled for a small window gets the rest of a larger one.
TEST_F(ServerChangesDovecot, MailOfAWindowThatGrowsAgainComesBack) {
  // One change of the window in days, and the number of messages that must remain after
  // synchronising and pruning with it.
  struct Step {
    std::uint32_t window;
    std::int64_t stored;
  };
  struct Case {
    const char* name;
    bool star_the_oldest;  // a starred message outlives every prune
    std::vector<Step> steps;
  };
  // The messages are 40, 20 and 1 days old. A window of 90 holds all three, 30 holds the last two
  // and 7 only the newest. With the oldest starred, 7 keeps two: the newest, and the starred one
  // that pruning spares. That case leaves a gap in the middle, so the oldest stored message does
  // not show how far back the folder is complete.
  const std::vector<Case> cases = {
      {"90, 7, 90", false, {{90, 3}, {7, 1}, {90, 3}}},
      {"7, then 30, then 90", false, {{7, 1}, {30, 2}, {90, 3}}},
      {"90, 7, 90 with the oldest starred", true, {{90, 3}, {7, 2}, {90, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(std::to_string(&c - cases.data()));
    // Appended oldest first, so the oldest message has UID 1, the one starred below.
    append(0, 1, 40);
    append(1, 2, 20);
    append(2, 3, 1);
    if (c.star_the_oldest) flags("add", "\\Flagged", "1");
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.window);
      // The setting is changed before the sync, which must then fetch what the larger window is
      // missing, even though those UIDs lie below the cursor.
      window(step.window);
      auto r = sync(true);
      ASSERT_TRUE(r.ok()) << r.error();
      // As after a manual synchronisation.
      ASSERT_TRUE(db->prune_rolling_cache(util::now_unix(), step.window).ok());
      // Counted after the prune, so a message that was fetched but lies outside the window would
      // already be gone again.
      EXPECT_EQ(pm_test::sql_int(*db, "SELECT count(*) FROM messages WHERE folder_id = '" + inbox.id + "'"), step.stored);
    }
    EXPECT_EQ(store_state(), server_state());
    // Together with the stored count of 3, three distinct Message-IDs show that mail which came
    // back was not stored twice.
    EXPECT_EQ(pm_test::sql_int(*db, "SELECT count(DISTINCT message_id_hdr) FROM messages"), 3);
  }
}
