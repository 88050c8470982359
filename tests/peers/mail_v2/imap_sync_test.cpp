// Incremental folder synchronisation: wire-exact against scripted servers
// (millisecond limits), end to end against Dovecot.
#include "mail_v2/imap/sync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core_v2/blob_store.hpp"
#include "mail_v2/imap/connect.hpp"
#include "mail_v2/imap/folders.hpp"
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

// Every session script here logs in with the quoted pair "alice" "pw" in login_ok(), so a change
// to these credentials has to be made in the scripts as well.
const ImapAuth kAlice = ImapAuth::password("alice", SecretString("pw"));

// An empty subject leaves the Subject header out altogether instead of sending it blank. The
// Message-ID falls back to the subject when no id is given, so messages that share a subject, or
// have none, need an id of their own to stay distinct.
std::string message(const std::string& subject, const std::string& from = "Bob <bob@example.test>",
                    const std::string& id = "") {
  std::string m = "From: " + from + "\r\nTo: alice@example.test\r\n";
  if (!subject.empty()) m += "Subject: " + subject + "\r\n";
  m += "Message-ID: <" + (id.empty() ? subject : id) + "@example.test>\r\n\r\nCorps de " + subject + "\r\n";
  return m;
}

// "* n FETCH (UID u FLAGS (...) INTERNALDATE ... BODY[] {len}" + body + ")"
std::string fetch_response(unsigned uid, const std::string& flags, const std::string& body) {
  // The UID doubles as the sequence number, which keeps the scripts short. Both the RFC822.SIZE
  // and the literal length come from body.size(): the client reads exactly that many bytes before
  // it looks for the closing parenthesis, so a wrong count would throw it out of step with the
  // stream.
  return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " FLAGS (" + flags +
         ") INTERNALDATE \"05-Mar-2026 10:00:00 +0100\" RFC822.SIZE " + std::to_string(body.size()) + " BODY[] {" +
         std::to_string(body.size()) + "}\r\n" + body + ")\r\n";
}

// The tests lean on these fixed answers: 5 EXISTS is the size against which later announcements
// are measured, 77 is the modseq expected in the cursor, and uid_validity decides whether a stored
// cursor still holds. The name must be the quoted form the client sends.
Script select(const std::string& name, unsigned uid_validity) {
  return Script()
      .expect("{tag} SELECT \"" + name + "\"")
      .send("* 5 EXISTS")
      .send("* OK [UIDVALIDITY " + std::to_string(uid_validity) + "] UIDs valid")
      .send("* OK [HIGHESTMODSEQ 77] Highest")
      .send("{tag} OK [READ-WRITE] SELECT completed");
}

// Runs the synchronisation against a scripted TLS server with a real store in a temporary
// directory. A test normally calls cursor() to fake an earlier run, then run() with the rest of
// the dialogue, then reads the report and the tables. Without cursor() the folder counts as never
// synchronised and the client searches by date. The members are declared in order of need: dir
// comes first because env, db and blobs take paths from it, and it is destroyed after them.
class ImapSyncFake : public ::testing::Test {
 protected:
  pm_test::TempDir dir{"pm-imap-sync-"};
  // SSL_CERT_FILE names the test CA that the client needs to accept the scripted server, and
  // SSL_CERT_DIR is pointed into the temporary directory so that certificates installed on the
  // machine play no part.
  pm_test::ScopedEnv env{{{"SSL_CERT_FILE", pm_test::shared_test_ca().ca_cert}, {"SSL_CERT_DIR", dir.file("none")}}};
  ScriptedServer server{ScriptedServer::Mode::ImplicitTls};
  std::shared_ptr<mail_v2::db::MailDb> db = pm_test::open_store(dir.file("mail.sqlite3"));
  core_v2::blob_store::BlobStore blobs{dir.file("blobs")};
  AccountDto account;
  FolderDto inbox;
  ConnectOptions options;

  // The general limits are set first because all() yields the whole set, and the two shorter ones
  // are then written over it. The 500 ms values are what end the tests whose server stalls, so
  // raising them lengthens those tests. The account is seeded before the folder that refers to it.
  void SetUp() override {
    std::filesystem::create_directories(dir.file("blobs"));
    options.limits = mail_v2::net::NetLimits::all(2s);
    options.limits.imap_command = 500ms;
    options.limits.inactivity = 500ms;
    pm_test::seed_account(*db, "acc-1", "alice@example.test");
    inbox = folder("INBOX", "inbox");
    account.id = "acc-1";
  }
  FolderDto folder(const std::string& remote, const std::string& use) {
    auto f = db->upsert_folder("acc-1", remote, remote, "/", use, "[]");
    // EXPECT is used because ASSERT can return only from a function without a result.
    EXPECT_TRUE(f.ok());
    return *f;
  }
  // A folder synchronised before, with every message of its window stored.
  void cursor(unsigned uid_validity, unsigned last_uid) {
    // The inbox is marked as synchronised up to last_uid under uid_validity. With cursor(9, 42)
    // the next run is expected to ask for UID 43:*, provided the SELECT answers UIDVALIDITY 9.
    ASSERT_TRUE(db->upsert_sync_cursor(inbox.id, "acc-1", uid_validity, last_uid, 0, std::nullopt).ok());
    // This marks the window as completely stored. Without it the run would go on, after the new
    // mail, to search UID 1:42 SINCE a date for older messages, and scripts that end with the new
    // mail would not match.
    ASSERT_TRUE(db->record_sync_window(inbox.id, 0, true).ok());
  }
  // Plays one whole session: greeting, login, then the given script. It starts the fixture's own
  // server, so a test calls it once; tests that loop over cases or need the session afterwards
  // build their own. A failed connection comes back as an error with the prefix "connect: ", which
  // keeps it apart from the texts of the synchronisation itself. The session ends with this
  // function, before the caller waits for the server.
  util::Result<FolderSyncReport, std::string> run(Script script, const FolderDto& f) {
    server.add_session(Script().then(pm_test::imap::greeting()).then(pm_test::imap::login_ok("\"alice\" \"pw\"")).then(script));
    EXPECT_TRUE(server.start().ok());
    auto session = connect_and_authenticate("localhost", server.port(), mail_v2::net::TransportSecurity::ImplicitTls,
                                            kAlice, options);
    if (!session) return util::err("connect: " + session.error().text);
    return sync_folder_incremental(*session, *db, blobs, account, f);
  }
  // The condition goes into the SQL as it stands, so "1" or "1 = 1" counts the whole table.
  std::int64_t count(const std::string& where) { return pm_test::sql_int(*db, "SELECT count(*) FROM messages WHERE " + where); }
  // Read from the table instead of the report, since the stored cursor is what the next run starts
  // from.
  std::int64_t last_uid() { return pm_test::sql_int(*db, "SELECT last_uid FROM sync_cursors WHERE folder_id = '" + inbox.id + "'"); }
  std::string sent() const { return server.received_text(0); }
};

}  // namespace

TEST_F(ImapSyncFake, ElevenNewUidsComeInTwoFetchesWithTheirFlags) {
  cursor(9, 42);
  // Eleven UIDs are one more than a fetch takes, so the client must split them into 43 to 52 and
  // 53 alone. BODY.PEEK[] is part of the expected text because a plain BODY[] would set \Seen on
  // the server.
  Script s = select("INBOX", 9).expect("{tag} UID SEARCH UID 43:*").send("* SEARCH 43 44 45 46 47 48 49 50 51 52 53")
                 .send("{tag} OK Search completed")
                 .expect("{tag} UID FETCH 43,44,45,46,47,48,49,50,51,52 (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[])");
  std::string first;
  for (unsigned uid = 43; uid <= 52; ++uid) {
    // UID 43 covers the two flags that map to columns, \Seen and \Flagged. UID 44 carries three
    // others, which must leave it unread and without a star. The remaining messages have no flags.
    const std::string flags = uid == 43 ? "\\Seen \\Flagged" : uid == 44 ? "\\Deleted \\Draft \\Answered" : "";
    // UID 43 has no subject, so the ids "m43" to "m52" are given explicitly instead of being taken
    // from the subject.
    first += fetch_response(uid, flags, message(uid == 43 ? "" : "Sujet " + std::to_string(uid), "Bob <bob@example.test>",
                                                "m" + std::to_string(uid)));
  }
  // send_raw() is used because fetch_response() already ends its lines and holds a literal whose
  // bytes must go out exactly as counted.
  s.send_raw(first).send("{tag} OK Fetch completed")
      .expect("{tag} UID FETCH 53 (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[])")
      .send_raw(fetch_response(53, "", message("Dernier"))).send("{tag} OK Fetch completed");
  auto r = run(s, inbox);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->initial_sync);
  EXPECT_EQ(r->latest_message_ids.size(), 11u);
  // The first message has no subject: the report names the second.
  EXPECT_EQ(r->latest_sender, "Bob");
  EXPECT_EQ(r->latest_subject, "Sujet 44");
  EXPECT_EQ(count("imap_uid = 43 AND is_unread = 0 AND is_starred = 1"), 1);
  EXPECT_EQ(count("imap_uid = 44 AND is_unread = 1 AND is_starred = 0"), 1);
  EXPECT_EQ(count("imap_uid = 45 AND is_unread = 1"), 1);
  EXPECT_EQ(count("folder_id = '" + inbox.id + "'"), 11);
  // The INTERNALDATE of fetch_response() is 10:00 at +0100, thus 09:00 UTC on 5 March 2026, which
  // is 1772701200. A zone that was ignored would give a value 3600 higher.
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT received_at FROM messages WHERE imap_uid = 45"), 1772701200);
  EXPECT_EQ(last_uid(), 53);
  // The 77 comes from the HIGHESTMODSEQ line of select().
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT highest_modseq FROM sync_cursors WHERE folder_id = '" + inbox.id + "'"), 77);
  // Ten of eleven: only UID 43 came with \Seen.
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT unread_count FROM folders WHERE id = '" + inbox.id + "'"), 10);
  // The wait comes before problems() so that the list is read once the script has run to its end.
  EXPECT_TRUE(server.wait_done());
  EXPECT_EQ(server.problems(), "");
}

TEST_F(ImapSyncFake, FirstRunSearchesTheSettingsWindowAndRecordsTheCursor) {
  mail_v2::db::AppSettingsPatch patch;
  patch.sync_window_days = 7;
  ASSERT_TRUE(db->update_settings(patch).ok());
  // No cursor() call precedes this, so the run is a first one and searches by date. The seven days
  // of the setting are turned into the same date text the client has to send.
  const std::string since = format_imap_since_date(util::now_unix() - 7 * 86400);
  // An empty SEARCH answer must lead to no FETCH, so the script ends here.
  auto r = run(select("INBOX", 9).expect("{tag} UID SEARCH SINCE " + since).send("* SEARCH").send("{tag} OK done"),
               inbox);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->initial_sync);
  EXPECT_TRUE(r->latest_message_ids.empty());
  EXPECT_EQ(r->latest_sender, "");
  // The cursor row is written although nothing was found: UIDVALIDITY 9 with last_uid 0.
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT uid_validity FROM sync_cursors WHERE folder_id = '" + inbox.id + "'"), 9);
  EXPECT_EQ(last_uid(), 0);
  EXPECT_TRUE(server.wait_done());
  EXPECT_EQ(server.problems(), "");
}

TEST_F(ImapSyncFake, NoNewMailFetchesNothingAndKeepsTheCursor) {
  cursor(9, 42);
  // In IMAP the star stands for the highest UID in the mailbox and a range may run either way, so
  // 43:* with 42 as the highest means 42:43 and matches 42. The client has to drop UIDs at or
  // below its cursor itself, or it would fetch the last message again on each quiet run.
  auto r = run(select("INBOX", 9).expect("{tag} UID SEARCH UID 43:*").send("* SEARCH 42").send("{tag} OK done"), inbox);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->initial_sync);
  EXPECT_EQ(last_uid(), 42);
  EXPECT_TRUE(server.wait_done());
  EXPECT_EQ(server.problems(), "");  // no FETCH was sent
}

// The SELECT said 5 messages. Mail the server announces later in the run (with
// the answer to the run's own commands) may have missed the search: the report
// says so, since the server will not announce it again.
TEST_F(ImapSyncFake, MailAnnouncedAfterTheSelectIsReportedAsPending) {
  // after_search holds the untagged lines sent between the SEARCH result and its tagged OK, so
  // they reach the client as part of a command already in flight.
  struct Case {
    const char* name;
    std::vector<std::string> after_search;
    bool pending;
  };
  // The count to beat is the SELECT's 5, lowered by one for each EXPUNGE. So 6 is more than 5 and
  // pending, and 5 is not; after one EXPUNGE the count is 4, so 5 EXISTS means that a message
  // arrived although the size looks unchanged. An EXPUNGE alone brings no mail.
  const std::vector<Case> cases = {
      {"nothing", {}, false},
      {"one more", {"* 6 EXISTS"}, true},
      {"the same size again", {"* 5 EXISTS"}, false},
      {"one gone, one come", {"* 2 EXPUNGE", "* 5 EXISTS"}, true},
      {"one gone", {"* 2 EXPUNGE"}, false},
  };
  // Set once for all cases: the search finds only 42, so no run moves the cursor and each case
  // starts from the same state.
  cursor(9, 42);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer one(ScriptedServer::Mode::ImplicitTls);
    Script s = Script().then(pm_test::imap::greeting()).then(pm_test::imap::login_ok("\"alice\" \"pw\""))
                   .then(select("INBOX", 9)).expect("{tag} UID SEARCH UID 43:*").send("* SEARCH 42");
    for (const auto& line : c.after_search) s.send(line);
    // The tagged OK goes last, after the extra lines, because it ends the command and with it the
    // run's last reading from the server.
    one.add_session(s.send("{tag} OK done"));
    ASSERT_TRUE(one.start().ok());
    auto session = connect_and_authenticate("localhost", one.port(), mail_v2::net::TransportSecurity::ImplicitTls,
                                            kAlice, options);
    ASSERT_TRUE(session.ok()) << session.error().text;
    auto r = sync_folder_incremental(*session, *db, blobs, account, inbox);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->more_pending, c.pending);
    EXPECT_TRUE(one.wait_done());
    EXPECT_EQ(one.problems(), "");
  }
}

TEST_F(ImapSyncFake, ChangedUidValidityWipesTheFolderFirst) {
  // The stored cursor belongs to UIDVALIDITY 5 while the SELECT below answers 9. UIDs are
  // comparable only under one UIDVALIDITY, so neither the cursor nor the stored message 40 means
  // anything any more.
  cursor(5, 42);
  pm_test::seed_message(*db, "old", "acc-1", inbox.id, 40, "Ancien");
  // The search must go back to the date form of a first run. A search from 43 would miss UID 3,
  // which is new under the new numbering though lower than the old cursor.
  auto r = run(select("INBOX", 9).expect("{tag} UID SEARCH SINCE {any}").send("* SEARCH 3").send("{tag} OK done")
                   .expect("{tag} UID FETCH 3 {any}").send_raw(fetch_response(3, "\\Seen", message("Neuf")))
                   .send("{tag} OK done"),
               inbox);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->initial_sync);
  EXPECT_EQ(count("id = 'old'"), 0);
  EXPECT_EQ(count("imap_uid = 3 AND uid_validity = 9"), 1);
  // The cursor goes down from 42 to 3, which is right only because the UIDVALIDITY changed with
  // it.
  EXPECT_EQ(last_uid(), 3);
}

TEST_F(ImapSyncFake, ResponsesOfOneUidAreMergedAndUnsolicitedOnesMoveNoCursor) {
  cursor(9, 42);
  const std::string body = message("Scinde");
  // A server may split what it says about one message over several FETCH responses and may add
  // responses nobody asked for. The client therefore has to collect by UID, and to let only the
  // UIDs it requested, 43 and 44, count for storage and cursor.
  auto r = run(select("INBOX", 9).expect("{tag} UID SEARCH UID 43:*").send("* SEARCH 43 44").send("{tag} OK done")
                   .expect("{tag} UID FETCH 43,44 {any}")
                   // 43: flags and body in two responses; 44: a body that is no message.
                   .send("* 1 FETCH (UID 43 FLAGS (\\Seen \\Flagged))")
                   .send_raw("* 1 FETCH (UID 43 BODY[] {" + std::to_string(body.size()) + "}\r\n" + body + ")\r\n")
                   .send_raw("* 2 FETCH (UID 44 FLAGS () BODY[] {7}\r\ngarbage)\r\n")
                   // A flag change of a message that came after the SEARCH.
                   .send("* 9 FETCH (UID 90 FLAGS (\\Seen))")
                   .send("{tag} OK done"),
               inbox);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->latest_message_ids.size(), 1u);
  EXPECT_EQ(count("imap_uid = 43 AND is_unread = 0 AND is_starred = 1"), 1);
  // Passing an unreadable message keeps it from being fetched again on every later run.
  EXPECT_EQ(count("imap_uid = 44"), 0);  // skipped, yet passed
  // A cursor at 90 would make the next search start at 91, and messages 45 to 89 would never be
  // looked for.
  EXPECT_EQ(last_uid(), 44);             // not 90
}

TEST_F(ImapSyncFake, FetchErrorsCarryTheirTextsAndWriteNoCursor) {
  cursor(9, 42);
  // The server promises a literal of 500 bytes and then falls silent in the middle of it, so the
  // run ends through the 500 ms limits set in SetUp().
  auto r = run(select("INBOX", 9).expect("{tag} UID SEARCH UID 43:*").send("* SEARCH 43").send("{tag} OK done")
                   .expect("{tag} UID FETCH 43 {any}").send("* 1 FETCH (UID 43 BODY[] {500}").stall(),
               inbox);
  ASSERT_FALSE(r.ok());
  // rfind() with position 0 is a test for the prefix; the rest of the text is left open.
  EXPECT_EQ(r.error().rfind("Erreur flux IMAP UID FETCH : ", 0), 0u) << r.error();
  // The cursor stays at 42, so the next run asks for message 43 again.
  EXPECT_EQ(last_uid(), 42);
  // The script is still stalling, so the server is stopped instead of waited for.
  server.stop();
}

// Without rules the fetches of later chunks go ahead of the chunk being read.
// Tags here: a1 LOGIN, a2 SELECT, a3 UID SEARCH, then the fetches from a4 on.
// However the server orders the answers of the commands in flight, each
// message lands once and the cursor passes only what was stored.
TEST_F(ImapSyncFake, FetchesSentAheadTakeTheAnswersInAnyOrder) {
  const std::string first_fetch =
      "UID FETCH 43,44,45,46,47,48,49,50,51,52 (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[])";
  const std::string second_fetch = "UID FETCH 53 (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[])";
  // Builds the untagged answers for the UIDs from and to inclusive, so data(53, 53) is one
  // message. The tagged line is left to the caller, since its place is what the cases vary.
  auto data = [](unsigned from, unsigned to) {
    std::string out;
    for (unsigned uid = from; uid <= to; ++uid)
      out += fetch_response(uid, "", message("Sujet " + std::to_string(uid), "Bob <bob@example.test>",
                                              "m" + std::to_string(uid)));
    return out;
  };
  struct Case {
    const char* name;
    std::string answers;
  };
  // In the second case message 53 arrives while a4 is still open, and in the third a5 is complete
  // before a4 has any data. A client that gave each response to the oldest open command, or
  // expected completions in the order sent, would lose or misplace message 53.
  const Case cases[] = {
      {"in order", data(43, 52) + "a4 OK done\r\n" + data(53, 53) + "a5 OK done\r\n"},
      {"data of both chunks interleaved", data(43, 45) + data(53, 53) + data(46, 52) + "a4 OK done\r\na5 OK done\r\n"},
      {"the second chunk completed first", data(53, 53) + "a5 OK done\r\n" + data(43, 52) + "a4 OK done\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the same UIDs. Messages left by the case before would count as already known
    // and would not be reported, and its cursor at 53 would leave nothing to fetch.
    ASSERT_TRUE(pm_test::sql_exec(*db, "DELETE FROM messages"));
    ASSERT_TRUE(pm_test::sql_exec(*db, "DELETE FROM sync_cursors"));
    cursor(9, 42);
    ScriptedServer fresh{ScriptedServer::Mode::ImplicitTls};
    // Both fetches are expected before a single byte of answer is sent, so a client that waited
    // for a4 before sending a5 would get stuck here. The tags are written out because the answers
    // name two commands in flight, not just the latest.
    fresh.add_session(Script()
                          .then(pm_test::imap::greeting())
                          .then(pm_test::imap::login_ok("\"alice\" \"pw\""))
                          .then(select("INBOX", 9))
                          .expect("{tag} UID SEARCH UID 43:*")
                          .send("* SEARCH 43 44 45 46 47 48 49 50 51 52 53")
                          .send("{tag} OK Search completed")
                          .expect("a4 " + first_fetch)
                          .expect("a5 " + second_fetch)
                          .send_raw(c.answers));
    ASSERT_TRUE(fresh.start().ok());
    auto session = connect_and_authenticate("localhost", fresh.port(), mail_v2::net::TransportSecurity::ImplicitTls,
                                            kAlice, options);
    ASSERT_TRUE(session.ok()) << session.error().text;
    auto r = sync_folder_incremental(*session, *db, blobs, account, inbox);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->latest_message_ids.size(), 11u);
    EXPECT_EQ(count("folder_id = '" + inbox.id + "'"), 11);
    EXPECT_EQ(last_uid(), 53);
    EXPECT_TRUE(fresh.wait_done());
    EXPECT_EQ(fresh.problems(), "");
  }
}

// Thirty-five chunks: parsed several at a time and stored in groups (those
// handed while a sync runs wait together, more than one transaction's worth,
// and go in several transactions), they still reach the store, the report and
// the cursor in UID order, every one of them, also when the first message of
// each chunk takes far longer to parse than the messages after it (and than
// the next chunks).
TEST_F(ImapSyncFake, ManyChunksAreStoredAndReportedInUidOrder) {
  cursor(9, 42);
  // 387 - 43 + 1 = 345, which makes 34 chunks of ten and one of five.
  constexpr unsigned kFirst = 43, kLast = 387;  // 345 messages, the last chunk of five
  std::vector<std::vector<unsigned>> chunks;
  std::string found = "* SEARCH";
  for (unsigned uid = kFirst; uid <= kLast; ++uid) {
    // A new chunk starts at 43, 53, 63 and so on, following the client's own limit of ten UIDs per
    // fetch; the expected commands below are built from these chunks.
    if ((uid - kFirst) % 10 == 0) chunks.emplace_back();
    chunks.back().push_back(uid);
    found += " " + std::to_string(uid);
  }
  // Chunk 0 is fetched under a4, since LOGIN, SELECT and SEARCH took a1 to a3, so chunk 34 goes
  // under a38. The text must match the client's command exactly, with commas between the UIDs and
  // no ranges.
  auto fetch = [&](std::size_t k) {
    std::string set;
    for (unsigned uid : chunks[k]) set += (set.empty() ? "" : ",") + std::to_string(uid);
    return "a" + std::to_string(4 + k) + " UID FETCH " + set + " (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[])";
  };
  Script s = select("INBOX", 9).expect("{tag} UID SEARCH UID 43:*").send(found).send("{tag} OK Search completed");
  // kFetchesInFlight fetches go ahead; each answer read lets the next one go.
  const std::size_t ahead = kFetchesInFlight;
  for (std::size_t k = 0; k < ahead; ++k) s.expect(fetch(k));
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    std::string answer;
    for (unsigned uid : chunks[k]) {
      std::string body = message("Sujet " + std::to_string(uid), "Bob <bob@example.test>", "m" + std::to_string(uid));
      // The first message of each chunk gets 4000 HTML paragraphs of 71 characters, about 284 KB,
      // while the others stay at a few short lines. Parsed in parallel, the short ones finish
      // first, so an order taken from completion instead of UID would show up below.
      if (uid == chunks[k].front()) {
        std::string html;
        for (int p = 0; p < 4000; ++p) html += "<p><b>mot</b> <i>autre</i> <a href=\"https://example.test/\">lien</a></p>";
        // Built by hand because message() has no Content-Type header; the subject and id follow
        // the same pattern as the short messages.
        body = "From: Bob <bob@example.test>\r\nSubject: Sujet " + std::to_string(uid) + "\r\nMessage-ID: <m" +
               std::to_string(uid) + "@example.test>\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html + "\r\n";
      }
      answer += fetch_response(uid, "", body);
    }
    s.send_raw(answer + "a" + std::to_string(4 + k) + " OK done\r\n");
    // This keeps the number of open fetches constant: once chunk k is answered, chunk k + ahead is
    // expected. For the last chunks there is nothing left to request.
    if (k + ahead < chunks.size()) s.expect(fetch(k + ahead));
  }
  auto r = run(s, inbox);
  ASSERT_TRUE(r.ok()) << r.error();
  // The size is asserted, not merely expected, because the loop below relies on it to pair
  // position i with UID 43 + i.
  ASSERT_EQ(r->latest_message_ids.size(), std::size_t{kLast - kFirst + 1});
  for (std::size_t i = 0; i < r->latest_message_ids.size(); ++i) {
    // The report holds store ids, so each is looked up to find its UID: position 0 must be 43 and
    // position 344 must be 387.
    EXPECT_EQ(pm_test::sql_int(*db, "SELECT imap_uid FROM messages WHERE id = '" + r->latest_message_ids[i] + "'"),
              kFirst + i);
  }
  EXPECT_EQ(r->latest_subject, "Sujet 43");
  EXPECT_EQ(count("folder_id = '" + inbox.id + "'"), kLast - kFirst + 1);
  EXPECT_EQ(last_uid(), kLast);
  EXPECT_TRUE(server.wait_done());
  EXPECT_EQ(server.problems(), "");
}

// A refused fetch ends the run with its text, in chunk order, and the fetches
// sent ahead of it are read to their end: the session's next command gets
// only its own answer.
TEST_F(ImapSyncFake, ARefusedFetchLeavesTheSessionInStep) {
  cursor(9, 42);
  std::string uids;
  // UIDs 43 to 63 are 21 messages, hence three fetches: 43 to 52, 53 to 62, and 63 alone.
  for (unsigned uid = 43; uid <= 63; ++uid) uids += " " + std::to_string(uid);
  // The refusal of a4 is sent only after a5 and a6 have been received, so their answers are sure
  // to follow on the same connection. The NOOP at the end shows whether the client has read them.
  server.add_session(Script()
                         .then(pm_test::imap::greeting())
                         .then(pm_test::imap::login_ok("\"alice\" \"pw\""))
                         .then(select("INBOX", 9))
                         .expect("{tag} UID SEARCH UID 43:*")
                         .send("* SEARCH" + uids)
                         .send("{tag} OK Search completed")
                         .expect("a4 UID FETCH 43,{any}")
                         .expect("a5 UID FETCH 53,{any}")
                         .expect("a6 UID FETCH 63 {any}")
                         .send("a4 NO [SERVERBUG] Indisponible")
                         .send_raw(fetch_response(55, "", message("Suivant")) + "a5 OK done\r\n")
                         .send_raw(fetch_response(63, "", message("Dernier")) + "a6 OK done\r\n")
                         .expect("{tag} NOOP")
                         .send("{tag} OK NOOP completed"));
  ASSERT_TRUE(server.start().ok());
  auto session = connect_and_authenticate("localhost", server.port(), mail_v2::net::TransportSecurity::ImplicitTls,
                                          kAlice, options);
  ASSERT_TRUE(session.ok()) << session.error().text;
  auto r = sync_folder_incremental(*session, *db, blobs, account, inbox);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Erreur IMAP UID FETCH : [SERVERBUG] Indisponible");
  EXPECT_EQ(last_uid(), 42);
  // Messages 55 and 63 did arrive but must not be stored. With the cursor still at 42, the next
  // run would find them in the store, take them for known mail and never report them.
  EXPECT_EQ(count("1"), 0);
  // Answers of a5 or a6 left unread would turn up here as untagged data of the NOOP.
  auto noop = session->noop();
  ASSERT_TRUE(noop.ok()) << noop.error().text;
  EXPECT_TRUE(noop->untagged.empty());
  EXPECT_TRUE(server.wait_done());
  EXPECT_EQ(server.problems(), "");
}

TEST_F(ImapSyncFake, SelectAndSearchFailures) {
  cursor(9, 42);
  // Three sessions for three connections, in the order of the texts in want: SELECT refused,
  // SEARCH refused, and a SELECT that gets no answer until the command limit of 500 ms runs out.
  server.add_session(Script().then(pm_test::imap::greeting()).then(pm_test::imap::login_ok("\"alice\" \"pw\""))
                         .expect("{tag} SELECT \"INBOX\"").send("{tag} NO [NONEXISTENT] Unknown"));
  server.add_session(Script().then(pm_test::imap::greeting()).then(pm_test::imap::login_ok("\"alice\" \"pw\""))
                         .then(select("INBOX", 9)).expect("{tag} UID SEARCH UID 43:*").send("{tag} BAD nope"));
  server.add_session(Script().then(pm_test::imap::greeting()).then(pm_test::imap::login_ok("\"alice\" \"pw\""))
                         .expect("{tag} SELECT \"INBOX\"").stall());
  ASSERT_TRUE(server.start().ok());
  const std::vector<std::string> want = {"Erreur IMAP SELECT INBOX : [NONEXISTENT] Unknown",
                                         "Erreur IMAP UID SEARCH : nope", "Delai depasse lors de SELECT INBOX."};
  // Each round opens a new connection and so takes the next session; the previous one is closed at
  // the end of its round.
  for (const auto& w : want) {
    auto session = connect_and_authenticate("localhost", server.port(), mail_v2::net::TransportSecurity::ImplicitTls,
                                            kAlice, options);
    ASSERT_TRUE(session.ok()) << session.error().text;
    auto r = sync_folder_incremental(*session, *db, blobs, account, inbox);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), w);
  }
  // The last session ends in a stall, so the server is stopped without waiting for its script.
  server.stop();
}

// ---------------------------------------------------------------------------
// Rules on new inbox mail.

class ImapSyncRules : public ImapSyncFake {
 protected:
  // Adds one rule for acc-1 that matches subjects containing "facture". Each action is a name with
  // an optional value, which for move_folder is the store's folder id and not the name on the
  // server. A test calls this before the run that is meant to apply the rule.
  void rule(const std::vector<mail_v2::rules::RuleAction>& actions) {
    auto r = db->upsert_rule(std::nullopt, std::string("acc-1"), "regle", 1, true, "all",
                             {{"subject", "contains", "facture"}}, actions, false);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  // The dialogue that brings in a single unread message with UID 43; it fits a folder prepared
  // with cursor(9, 42). Commands a rule sends to the server are appended by the test, and a test
  // that appends none states that none may come.
  Script new_message(const std::string& subject) {
    return select("INBOX", 9).expect("{tag} UID SEARCH UID 43:*").send("* SEARCH 43").send("{tag} OK done")
        .expect("{tag} UID FETCH 43 {any}").send_raw(fetch_response(43, "", message(subject))).send("{tag} OK done");
  }
};

TEST_F(ImapSyncRules, MarkReadAndMoveGoToTheServerThenMoveLocallyUnderTheCopyUid) {
  cursor(9, 42);
  const FolderDto factures = folder("Factures", "custom");
  rule({{"mark_read", std::nullopt}, {"move_folder", factures.id}});
  // The flag has to be stored before the move: afterwards UID 43 no longer exists in INBOX.
  // COPYUID 12 43 7 reads as UIDVALIDITY 12 of the target, source UID 43, new UID 7, and the local
  // row must take over 7 and 12 so that a later run of the target folder recognises it.
  auto r = run(new_message("Votre facture")
                   .expect("{tag} UID STORE 43 +FLAGS.SILENT (\\Seen)").send("{tag} OK done")
                   .expect("{tag} UID MOVE 43 \"Factures\"").send("* OK [COPYUID 12 43 7] Moved")
                   .send("* 1 EXPUNGE").send("{tag} OK done"),
               inbox);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(count("folder_id = '" + factures.id + "' AND imap_uid = 7 AND uid_validity = 12 AND is_unread = 0"), 1);
  EXPECT_EQ(count("folder_id = '" + inbox.id + "'"), 0);
  // One hit for one message, although the rule had two actions.
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT hit_count FROM rules"), 1);
  EXPECT_TRUE(server.wait_done());
  EXPECT_EQ(server.problems(), "");
}

TEST_F(ImapSyncRules, AMoveTheServerRefusesLeavesTheMessageInTheInbox) {
  cursor(9, 42);
  const FolderDto factures = folder("Factures", "custom");
  rule({{"move_folder", factures.id}});
  // A refused MOVE is followed by an attempt with COPY. Only when that fails too is the move given
  // up, and the run still succeeds, with the message kept under its inbox UID so that the store
  // agrees with the server.
  auto r = run(new_message("Votre facture")
                   .expect("{tag} UID MOVE 43 \"Factures\"").send("{tag} NO no")
                   .expect("{tag} UID COPY 43 \"Factures\"").send("{tag} NO [TRYCREATE] gone"),
               inbox);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(count("folder_id = '" + inbox.id + "' AND imap_uid = 43"), 1);
  EXPECT_EQ(count("folder_id = '" + factures.id + "'"), 0);
}

TEST_F(ImapSyncRules, ArchiveWinsOverSpamAndNoRulesRunOnAFirstRun) {
  cursor(9, 42);
  const FolderDto archive = folder("Archive", "archive");
  folder("Junk", "junk");
  // The spam action is listed first and a Junk folder exists for it, so neither the order of
  // actions nor a lacking target explains why only the archive move is sent.
  rule({{"mark_spam", std::nullopt}, {"archive", std::nullopt}});
  // The archive folder is created and subscribed before the move. ALREADYEXISTS must not stop the
  // action, as it means the folder is there. The MOVE is answered without a COPYUID, and the
  // message must still change folder locally.
  auto r = run(new_message("Une facture")
                   .expect("{tag} CREATE \"Archive\"").send("{tag} NO [ALREADYEXISTS] exists")
                   .expect("{tag} SUBSCRIBE \"Archive\"").send("{tag} OK done")
                   .expect("{tag} UID MOVE 43 \"Archive\"").send("{tag} OK done"),
               inbox);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(count("folder_id = '" + archive.id + "'"), 1);
  EXPECT_TRUE(server.wait_done());
  EXPECT_EQ(server.problems(), "");
}

// A message the store holds already is not new mail: stored by a run that was
// interrupted before its cursor, or moved into the inbox by the user (a copy
// waiting under a provisional UID). Neither is reported nor ruled on again.
class ImapSyncKnown : public ImapSyncRules {
 protected:
  // A stored copy of what message("facture-juin") delivers: same Message-ID, sender and subject,
  // with the UIDVALIDITY 9 that select() announces. It differs in being read, while the server
  // sends the message without \Seen.
  mail_v2::db::UpsertMessageInput stored(const std::string& folder_id, unsigned uid) {
    mail_v2::db::UpsertMessageInput in;
    in.account_id = "acc-1";
    in.folder_id = folder_id;
    in.imap_uid = uid;
    in.uid_validity = 9;
    in.message_id_hdr = "<facture-juin@example.test>";
    in.from_email = "bob@example.test";
    in.subject = "facture-juin";
    in.is_unread = false;  // the user had read it
    return in;
  }
  // Call this after the message is in the store. The cursor at 42 makes the server's UID 43 look
  // new, and the subject matches the rule, so only the check against the store can keep it from
  // being reported and moved. The script ends with the fetch, which makes any STORE or MOVE a
  // mismatch.
  void expect_not_new() {
    cursor(9, 42);
    const FolderDto factures = folder("Factures", "custom");
    rule({{"mark_read", std::nullopt}, {"move_folder", factures.id}});
    auto r = run(new_message("facture-juin"), inbox);  // no STORE, no MOVE follows
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->latest_message_ids.empty());
    EXPECT_EQ(r->latest_subject, "");
    EXPECT_EQ(count("folder_id = '" + inbox.id + "' AND imap_uid = 43"), 1);
    // One row in the whole table: the fetched message must not be added beside the stored one.
    EXPECT_EQ(count("1 = 1"), 1);
    EXPECT_EQ(pm_test::sql_int(*db, "SELECT hit_count FROM rules"), 0);
    // The cursor passes the known message all the same, or it would be fetched again on each run.
    EXPECT_EQ(last_uid(), 43);
    EXPECT_TRUE(server.wait_done());
    EXPECT_EQ(server.problems(), "");
  }
};

TEST_F(ImapSyncKnown, AMessageStoredByAnInterruptedRun) {
  // The row has the folder, UID and UIDVALIDITY the fetch will bring; just the cursor lags behind,
  // as after a stop between the two writes.
  ASSERT_TRUE(db->upsert_message(stored(inbox.id, 43)).ok());
  expect_not_new();
}

TEST_F(ImapSyncKnown, AMessageTheUserMovedIntoTheInbox) {
  const FolderDto junk = folder("Junk", "junk");
  auto id = db->upsert_message(stored(junk.id, 8));
  ASSERT_TRUE(id.ok());
  // The move is local only, so the row does not yet know its inbox UID: it was stored as 8 in Junk
  // and the server offers 43. The two cannot be matched by UID and share the Message-ID instead.
  ASSERT_TRUE(db->move_messages_local({*id}, inbox.id).ok());
  expect_not_new();
  EXPECT_EQ(count("id = '" + *id + "' AND folder_id = '" + inbox.id + "'"), 1);  // adopted, not doubled
}

TEST_F(ImapSyncRules, DeleteMovesToTheTrashAndAHandOffIsReportedEachWithItsHit) {
  const struct {
    const char* action;
    bool to_trash;
    bool handed_off;
  } cases[] = {
      {"delete", true, false},
      {"send_to_kesto", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    pm_test::TempDir d{"pm-imap-sync-rule-"};
    // Each case gets a store of its own, as the rule, the message and the hit count of the first
    // would disturb the second. The fixture's db and inbox are replaced, not shadowed, because
    // folder(), cursor(), rule() and count() work on them.
    db = pm_test::open_store(d.file("mail.sqlite3"));
    pm_test::seed_account(*db, "acc-1", "alice@example.test");
    inbox = folder("INBOX", "inbox");
    const FolderDto trash = folder("Trash", "trash");
    cursor(9, 42);
    rule({{c.action, std::nullopt}});
    Script script = new_message("Votre facture");
    // The hand-off sends nothing to the server, so its script ends with the fetch and a stray
    // command would be recorded as a problem.
    if (c.to_trash) script.expect("{tag} UID MOVE 43 \"Trash\"").send("{tag} OK done");
    ScriptedServer one{ScriptedServer::Mode::ImplicitTls};
    one.add_session(Script().then(pm_test::imap::greeting()).then(pm_test::imap::login_ok("\"alice\" \"pw\"")).then(script));
    ASSERT_TRUE(one.start().ok());
    auto session = connect_and_authenticate("localhost", one.port(), mail_v2::net::TransportSecurity::ImplicitTls,
                                            kAlice, options);
    ASSERT_TRUE(session.ok());
    auto r = sync_folder_incremental(*session, *db, blobs, account, inbox);
    ASSERT_TRUE(r.ok()) << r.error();
    // The message is reported even when its rule has just moved it to the trash.
    ASSERT_EQ(r->latest_message_ids.size(), 1u);
    EXPECT_EQ(count("folder_id = '" + trash.id + "'"), c.to_trash ? 1 : 0);
    EXPECT_EQ(count("folder_id = '" + inbox.id + "'"), c.to_trash ? 0 : 1);
    // The hand-off list holds the same store id as the report for send_to_kesto, and must be empty
    // for delete.
    EXPECT_EQ(r->handoff_message_ids,
              c.handed_off ? r->latest_message_ids : std::vector<std::string>{});
    EXPECT_EQ(pm_test::sql_int(*db, "SELECT hit_count FROM rules"), 1);
    EXPECT_TRUE(one.wait_done());
    EXPECT_EQ(one.problems(), "");
  }
}

// The older mail of the window is looked for once the new mail is complete: a
// connection lost during that fill leaves the new message reported, its rule
// acted on and the cursor past it, with the window still to fill next time.
TEST_F(ImapSyncRules, AFillOfTheWindowCutShortKeepsTheNewMailReportedAndRuled) {
  // fill is what follows the new mail. Both cases drop the connection, once with the older UIDs
  // still unknown and once with 40 and 41 found but not fetched. The range 1:42 ends at the old
  // cursor, so the new message 43 cannot be found a second time.
  const struct {
    const char* name;
    Script fill;
  } cases[] = {
      {"lost during the search", Script().expect("{tag} UID SEARCH UID 1:42 SINCE {any}").drop()},
      {"lost during the fetch", Script().expect("{tag} UID SEARCH UID 1:42 SINCE {any}").send("* SEARCH 40 41")
                                    .send("{tag} OK done").expect("{tag} UID FETCH 40,41 {any}").drop()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pm_test::TempDir d{"pm-imap-sync-fill-"};
    db = pm_test::open_store(d.file("mail.sqlite3"));
    pm_test::seed_account(*db, "acc-1", "alice@example.test");
    inbox = folder("INBOX", "inbox");
    // A cursor kept before the window was recorded with it: the window is to fill.
    ASSERT_TRUE(db->upsert_sync_cursor(inbox.id, "acc-1", 9, 42, 0, std::nullopt).ok());
    rule({{"mark_read", std::nullopt}});
    ScriptedServer one{ScriptedServer::Mode::ImplicitTls};
    // The order is the point of the test: fetch of the new mail, then the rule's STORE, then the
    // search for older mail. A client that filled the window first would not match this script.
    one.add_session(Script().then(pm_test::imap::greeting()).then(pm_test::imap::login_ok("\"alice\" \"pw\""))
                        .then(new_message("Votre facture"))
                        .expect("{tag} UID STORE 43 +FLAGS.SILENT (\\Seen)").send("{tag} OK done")
                        .then(c.fill));
    ASSERT_TRUE(one.start().ok());
    auto session = connect_and_authenticate("localhost", one.port(), mail_v2::net::TransportSecurity::ImplicitTls,
                                            kAlice, options);
    ASSERT_TRUE(session.ok());
    auto r = sync_folder_incremental(*session, *db, blobs, account, inbox);
    // The lost connection must not turn into an error here, or the caller would not learn of the
    // new message; and with the cursor already past 43, no later run would report it.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->latest_message_ids.size(), 1u);
    EXPECT_EQ(r->latest_subject, "Votre facture");
    EXPECT_EQ(count("imap_uid = 43 AND is_unread = 0"), 1);
    EXPECT_EQ(pm_test::sql_int(*db, "SELECT hit_count FROM rules"), 1);
    EXPECT_EQ(last_uid(), 43);
    // Still 0, so the next run takes up the fill again.
    EXPECT_EQ(pm_test::sql_int(*db, "SELECT full_history_synced FROM sync_cursors"), 0);
    EXPECT_TRUE(one.wait_done());
    EXPECT_EQ(one.problems(), "");
  }
}

TEST_F(ImapSyncRules, NoRulesOutsideTheInboxNorOnAFirstRun) {
  const FolderDto factures = folder("Factures", "custom");
  rule({{"move_folder", factures.id}});
  // No cursor() call here, so this is a first run. The message matches the rule, yet the script
  // holds no MOVE and the message must stay in the inbox: mail found by a first run is old mail
  // being loaded, not new arrivals.
  auto r = run(select("INBOX", 9).expect("{tag} UID SEARCH SINCE {any}").send("* SEARCH 43").send("{tag} OK done")
                   .expect("{tag} UID FETCH 43 {any}").send_raw(fetch_response(43, "", message("facture")))
                   .send("{tag} OK done"),
               inbox);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(count("folder_id = '" + inbox.id + "'"), 1);
  EXPECT_TRUE(server.wait_done());
  EXPECT_EQ(server.problems(), "");
}

TEST(ImapSyncDates, SinceDatesAndInternalDates) {
  EXPECT_EQ(format_imap_since_date(0), "01-Jan-1970");
  EXPECT_EQ(format_imap_since_date(1'700'000'000), "14-Nov-2023");
  EXPECT_EQ(format_imap_since_date(1'772'700'000), "05-Mar-2026");
  // One day before the epoch: negative times must be handled as well.
  EXPECT_EQ(format_imap_since_date(-86400), "31-Dec-1969");
  // A time too large to be a calendar date falls back to today's date.
  EXPECT_EQ(format_imap_since_date(INT64_MAX), format_imap_since_date(util::now_unix()));
  // 02:44:25 at -0700 is 09:44:25 UTC. Compared with the two values below it, that is 10 days and
  // 7 hours later: 864000 + 25200 = 889200 seconds.
  EXPECT_EQ(parse_internal_date("17-Jul-1996 02:44:25 -0700"), 837596665);
  // IMAP pads a day below ten with a space; the bare digit on the next line must be accepted with
  // the same result.
  EXPECT_EQ(parse_internal_date(" 7-Jul-1996 02:44:25 +0000"), 836707465);
  EXPECT_EQ(parse_internal_date("7-Jul-1996 02:44:25 +0000"), 836707465);
  // An unknown month, a missing zone and an empty text each give no value, so a caller can tell
  // them from a real time.
  EXPECT_FALSE(parse_internal_date("17-Jux-1996 02:44:25 -0700"));
  EXPECT_FALSE(parse_internal_date("17-Jul-1996 02:44:25"));
  EXPECT_FALSE(parse_internal_date(""));
}

// ---------------------------------------------------------------------------
// Dovecot.

namespace {

// The same synchronisation against a real Dovecot, where the server assigns the UIDs and does the
// moves itself. open() gives a logged-in session, append() fills a mailbox over it, and the
// folders come from the server's own list instead of being made up in the store.
class ImapSyncDovecot : public pm_test::ImapPeersTest {
 protected:
  pm_test::TempDir dir{"pm-imap-sync-"};
  std::unique_ptr<pm_test::ScopedEnv> env;
  std::shared_ptr<mail_v2::db::MailDb> db;
  std::unique_ptr<core_v2::blob_store::BlobStore> blobs;
  AccountDto account;
  ImapAuth alice;

  // The base SetUp() must run first, since the peers' CA, host, port and password are read right
  // after it. That is also why env, db and blobs are pointers or are filled in here instead of
  // being initialised with the fixture.
  void SetUp() override {
    pm_test::ImapPeersTest::SetUp();
    const auto& p = peers();
    env = std::make_unique<pm_test::ScopedEnv>(
        std::vector<pm_test::ScopedEnv::Entry>{{"SSL_CERT_FILE", p.ca_cert}, {"SSL_CERT_DIR", dir.file("none")}});
    db = pm_test::open_store(dir.file("mail.sqlite3"));
    std::filesystem::create_directories(dir.file("blobs"));
    blobs = std::make_unique<core_v2::blob_store::BlobStore>(dir.file("blobs"));
    pm_test::seed_account(*db, "acc-1", p.alice.address);
    account.id = "acc-1";
    account.imap_host = p.hostname;
    account.imap_port = p.imaps_port;
    account.imap_security = "implicit_tls";
    alice = ImapAuth::password(p.alice.address, SecretString(p.alice.password));
  }
  // No options are passed, so the default limits apply and not the short ones of the scripted
  // tests.
  Session open() {
    auto s = connect_and_authenticate(account.imap_host, account.imap_port, mail_v2::net::TransportSecurity::ImplicitTls,
                                      alice);
    EXPECT_TRUE(s.ok()) << s.error().text;
    return std::move(*s);
  }
  // Appends the messages from up to but not including to, numbered in subject and Message-ID. In a
  // new mailbox message i gets UID i + 1, which the expected values below rely on. No date is
  // sent, so the server stamps them with the present time and they fall inside the window.
  void append(Session& s, const std::string& mailbox, int from, int to, const std::string& subject = "Message") {
    for (int i = from; i < to; ++i) {
      Command c("APPEND");
      c.mailbox(mailbox).literal(message(subject + " " + std::to_string(i), "Bob <bob@example.test>",
                                         "m" + std::to_string(i)));
      ASSERT_TRUE(s.run(c, mail_v2::net::Deadline::in(10s)).ok());
    }
  }
  // If the folder is absent the test is marked as failed and goes on with an empty folder.
  FolderDto folder_named(const std::vector<FolderDto>& folders, const std::string& remote) {
    for (const auto& f : folders)
      if (f.remote_name == remote) return f;
    ADD_FAILURE() << "no folder " << remote;
    return {};
  }
  std::int64_t count(const std::string& where) {
    return pm_test::sql_int(*db, "SELECT count(*) FROM messages WHERE " + where);
  }
};

}  // namespace

// The first run stays short; the rest of the window follows, a bounded part
// per run after the new mail, and is not announced as new.
TEST_F(ImapSyncDovecot, FirstRunTakesThe120NewestThenNewMailAndTheOlderOnesInBoundedSteps) {
  Session s = open();
  // Messages 0 to 299 get the UIDs 1 to 300.
  append(s, "INBOX", 0, 300);
  auto folders = sync_folders_from_session(s, *db, "acc-1");
  ASSERT_TRUE(folders.ok()) << folders.error();
  const FolderDto inbox = folder_named(*folders, "INBOX");

  auto first = sync_folder_incremental(s, *db, *blobs, account, inbox);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first->initial_sync);
  EXPECT_EQ(first->latest_message_ids.size(), 120u);
  EXPECT_EQ(count("folder_id = '" + inbox.id + "'"), 120);
  // 300 - 120 + 1 = 181, so the first run took the newest messages, UIDs 181 to 300. The oldest of
  // them is reported first, and UID 181 is "Message 180".
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT min(imap_uid) FROM messages"), 181);
  EXPECT_EQ(first->latest_subject, "Message 180");

  append(s, "INBOX", 300, 311);
  auto second = sync_folder_incremental(s, *db, *blobs, account, inbox);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(second->initial_sync);
  EXPECT_EQ(second->latest_message_ids.size(), 11u);
  EXPECT_EQ(second->latest_subject, "Message 300");
  // The second run stores the eleven new ones, UIDs 301 to 311, and fills 61 to 180 from the older
  // mail: 120 + 11 + 120 = 251 rows. The filled messages are counted here but stay out of
  // latest_message_ids.
  EXPECT_EQ(second->backfilled, 120u);
  EXPECT_EQ(count("folder_id = '" + inbox.id + "'"), 251);
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT min(imap_uid) FROM messages"), 61);
  // The cursor follows the new mail alone; filling older UIDs must not pull it back.
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT last_uid FROM sync_cursors WHERE folder_id = '" + inbox.id + "'"), 311);

  auto third = sync_folder_incremental(s, *db, *blobs, account, inbox);
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_TRUE(third->latest_message_ids.empty());
  // UIDs 1 to 60 are left, fewer than a full step. After them the window is complete, and the
  // fourth run has nothing to add.
  EXPECT_EQ(third->backfilled, 60u);
  EXPECT_EQ(count("folder_id = '" + inbox.id + "'"), 311);
  auto fourth = sync_folder_incremental(s, *db, *blobs, account, inbox);
  ASSERT_TRUE(fourth.ok()) << fourth.error();
  EXPECT_EQ(fourth->backfilled, 0u);
  EXPECT_EQ(count("folder_id = '" + inbox.id + "'"), 311);
  // As many distinct UIDs as rows: no message was stored twice where the steps meet.
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT count(DISTINCT imap_uid) FROM messages"), 311);
  EXPECT_TRUE(pm_test::fts_integrity(*db));
}

TEST_F(ImapSyncDovecot, ARuleMoveIsStoredOnceWithItsServerUid) {
  Session s = open();
  // The folder is created before the folder list is read, so that it gets a store id the rule can
  // point to.
  Command create("CREATE");
  create.mailbox("Factures");
  ASSERT_TRUE(s.run(create, mail_v2::net::Deadline::in(10s)).ok());
  auto folders = sync_folders_from_session(s, *db, "acc-1");
  ASSERT_TRUE(folders.ok()) << folders.error();
  const FolderDto inbox = folder_named(*folders, "INBOX");
  const FolderDto factures = folder_named(*folders, "Factures");
  ASSERT_TRUE(db->upsert_rule(std::nullopt, std::string("acc-1"), "factures", 1, true, "all",
                              {{"subject", "contains", "facture"}}, {{"move_folder", factures.id}}, false)
                  .ok());
  // The first run sets the cursor with two messages the rule does not match, so that the one
  // appended next counts as new mail.
  append(s, "INBOX", 0, 2, "Bonjour");
  ASSERT_TRUE(sync_folder_incremental(s, *db, *blobs, account, inbox).ok());  // first run: no rules

  append(s, "INBOX", 2, 3, "Votre facture");
  auto run = sync_folder_incremental(s, *db, *blobs, account, inbox);
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_EQ(run->latest_message_ids.size(), 1u);
  // The UIDs are asked of the server directly, independently of the client's session and store.
  auto server_uids = servers().uids(peers().alice.address, "Factures");
  ASSERT_TRUE(server_uids.ok()) << server_uids.error();
  ASSERT_EQ(server_uids->size(), 1u);
  EXPECT_TRUE(servers().uids(peers().alice.address, "INBOX")->size() == 2);

  // Synchronising the target is the real check. The server now lists the moved message there, and
  // the row the rule moved locally must be recognised as that message instead of being stored
  // again.
  auto target = sync_folder_incremental(s, *db, *blobs, account, factures);
  ASSERT_TRUE(target.ok()) << target.error();
  const std::string where = "message_id_hdr = '<m2@example.test>'";
  EXPECT_EQ(count(where), 1);
  // The row must carry the UID the server itself reports for the message in Factures.
  EXPECT_EQ(count(where + " AND folder_id = '" + factures.id + "' AND imap_uid = " + std::to_string((*server_uids)[0])),
            1);
  EXPECT_EQ(count("folder_id = '" + inbox.id + "'"), 2);
}
