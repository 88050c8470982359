// Hostile and broken IMAP servers: floods, lines and literals without end,
// drips, odd status texts. Every row names what must hold afterwards: the
// call ends with its French text, the session is dropped, nothing of the
// answer is stored, and a later run against a sound server goes on from the
// right place.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core_v2/blob_store.hpp"
#include "mail_v2/imap/connect.hpp"
#include "mail_v2/imap/folders.hpp"
#include "mail_v2/imap/operations.hpp"
#include "mail_v2/imap/sync.hpp"
#include "support/fake_server.hpp"
#include "support/mail_store.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

// Rows of the tables name only the fields they need.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace std::chrono_literals;
using namespace mail_v2::imap;
using mail_v2::credentials::SecretString;
using mail_v2::db::AccountDto;
using mail_v2::db::FolderDto;
using mail_v2::net::ImapAuth;
using pm_test::Script;
using pm_test::ScriptedServer;

namespace {

// Drives the IMAP client over TLS against scripted servers that answer with too much, too slowly
// or without an end, and checks what it reports and keeps. The fixture seeds one account whose
// inbox cursor stands at UID 42. The main test gives each table row its own server, signs in, runs
// one operation through run_op, closes the stream and waits for the server. The rows share one
// store, so the sound run after them depends on none having moved the cursor.
const ImapAuth kAlice = ImapAuth::password("alice", SecretString("pw"));

// Small read bounds, so each flood meets its bound after a few megabytes.
mail_v2::net::ImapReadBounds small_bounds() {
  // The shifts give the octet counts quoted in the expected errors: 262144 for a line, 1048576 for
  // a literal, 2097152 for a response and 4194304 for a command. A change here has to be carried
  // into those texts.
  mail_v2::net::ImapReadBounds b;
  b.line_bytes = 256 << 10;
  b.literal_bytes = 1 << 20;
  b.response_bytes = 2 << 20;
  b.response_lines = 200;
  b.held_bytes = 4 << 20;
  return b;
}

// The subject goes into the Message-ID as well, so two subjects make two distinct messages.
// message("Enfin") comes to 122 octets.
std::string message(const std::string& subject) {
  return "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
         "@example.test>\r\n\r\nCorps de " + subject + "\r\n";
}

// The number in braces must equal the octets of the body, because an IMAP reader takes exactly
// that many before it looks for the closing parenthesis. For uid 43 and 122 octets the line ends
// in "BODY[] {122}". The uid also serves as the sequence number.
std::string fetch_response(unsigned uid, const std::string& body) {
  return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " FLAGS () RFC822.SIZE " +
         std::to_string(body.size()) + " BODY[] {" + std::to_string(body.size()) + "}\r\n" + body + ")\r\n";
}

// UIDVALIDITY 9 matches the 9 stored with the cursor in SetUp. In IMAP a different value voids the
// UIDs a client remembers, so a search from 43 onwards rests on the two agreeing.
Script select_inbox() {
  return Script()
      .expect("{tag} SELECT \"INBOX\"")
      .send("* 5 EXISTS")
      .send("* OK [UIDVALIDITY 9] UIDs valid")
      .send("{tag} OK [READ-WRITE] SELECT completed");
}

// Linux reports ru_maxrss in kibibytes. It is a high-water mark of the whole process that does not
// fall again, so a reading includes what earlier rows and tests used.
long peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// Member order matters: `dir` comes first because the environment, the database and the blob store
// take paths from it, and it is destroyed last. The state is fresh for each test, but not for each
// table row.
class ImapHostile : public ::testing::Test {
 protected:
  pm_test::TempDir dir{"pm-imap-hostile-"};
  pm_test::ScopedEnv env{{{"SSL_CERT_FILE", pm_test::shared_test_ca().ca_cert}, {"SSL_CERT_DIR", dir.file("none")}}};
  std::shared_ptr<mail_v2::db::MailDb> db = pm_test::open_store(dir.file("mail.sqlite3"));
  core_v2::blob_store::BlobStore blobs{dir.file("blobs")};
  AccountDto account;
  FolderDto inbox;

  // The folder has to exist first, since the cursor is stored under its id. The last UID 42 makes
  // 43 the first one the scripts expect to be asked for.
  void SetUp() override {
    std::filesystem::create_directories(dir.file("blobs"));
    pm_test::seed_account(*db, "acc-1", "alice@example.test");
    account.id = "acc-1";
    auto f = db->upsert_folder("acc-1", "INBOX", "INBOX", "/", "inbox", "[]");
    ASSERT_TRUE(f.ok());
    inbox = *f;
    ASSERT_TRUE(db->upsert_sync_cursor(inbox.id, "acc-1", 9, 42, 0, std::nullopt).ok());
  }

  // Limits in milliseconds; `slow` rows get a short overall deadline for long
  // reads, the others one far beyond what their flood takes to meet its bound.
  static ConnectOptions options(bool slow) {
    // A drip every 2 ms keeps far inside the 5 s inactivity limit, so it takes the overall
    // deadline to end it. The share per 64k is zero to keep that deadline fixed however much
    // arrives.
    ConnectOptions o;
    o.limits = mail_v2::net::NetLimits::all(5s);
    o.limits.inactivity = 5s;
    o.limits.long_read_base = slow ? 300ms : 120s;
    o.limits.long_read_per_64k = 0ms;
    o.limits.imap_read = small_bounds();
    return o;
  }

  static Script opening() {
    return Script().then(pm_test::imap::greeting()).then(pm_test::imap::login_ok("\"alice\" \"pw\""));
  }

  std::int64_t sql(const std::string& query) { return pm_test::sql_int(*db, query); }
  std::int64_t last_uid() { return sql("SELECT last_uid FROM sync_cursors WHERE folder_id = '" + inbox.id + "'"); }
};

enum class Op { List, Sync, Store };

// Folds three result types into one string, so a row can compare the outcome with its text; a
// success gives "ok" and fails a row that expects an error. Store acts on UID 43 of a folder the
// caller must have selected.
std::string run_op(Op op, Session& session, mail_v2::db::MailDb& store, const core_v2::blob_store::BlobStore& blobs,
                   const AccountDto& account, const FolderDto& inbox) {
  switch (op) {
    case Op::List: {
      auto r = sync_folders_from_session(session, store, account.id);
      return r ? "ok" : r.error();
    }
    case Op::Sync: {
      auto r = sync_folder_incremental(session, store, blobs, account, inbox);
      return r ? "ok" : r.error();
    }
    case Op::Store: {
      auto r = imap_store_flags_in_selected(session, {43}, kAddSeen);
      return r ? "ok" : r.error();
    }
  }
  return "?";
}

}  // namespace

// Each row: what the server sends once the client signed in (and selected the
// inbox, for STORE), the operation, and its exact error. Afterwards the
// process lives, its memory stayed small, the client closed the connection,
// no folder or message of the answer was stored and the cursor did not move.
TEST_F(ImapHostile, EveryReadIsBoundedAndEndsWithItsText) {
  const std::string list = "{tag} LIST \"\" \"*\"";
  const std::string kb = std::to_string(256 << 10);
  // With " {65536}" and CRLF behind it a round is 65546 octets, so the 32nd passes the 2097152
  // bound of one response. One literal stays below 1048576 and 32 lines below 200, so no other
  // bound is met first.
  const std::string big_literal(65536, 'a');
  struct Row {
    std::string name;
    Op op;
    Script script;  // after the sign-in
    std::string error;
    bool slow = false;
  };
  // In the row of tiny literals the announced octet is the "a", and the rest of that line, " {1}",
  // announces the next one, so the response never completes. The unsolicited FETCH rows carry UIDs
  // ending in 0, which cannot be the 43 asked for, and expect the deadline's text, not the 4194304
  // octet bound that ends the LIST and SELECT floods.
  std::vector<Row> rows = {
      {"LIST answers without end", Op::List,
       Script().expect(list).flood("* LIST (\\HasNoChildren) \"/\" \"Dossier {n}\"\r\n"),
       "Erreur lecture flux IMAP LIST : Reponses IMAP de plus de 4194304 octets pour une commande, lecture abandonnee"},
      {"a LIST line without end", Op::List, Script().expect(list).send_raw("* LIST () \"/\" \"").flood("x"),
       "Erreur lecture flux IMAP LIST : Ligne de reponse IMAP de plus de " + kb + " octets, lecture abandonnee"},
      {"one LIST response of literals without end", Op::List,
       Script().expect(list).send_raw("* LIST () \"/\" {1}\r\n").flood("a {1}\r\n"),
       "Erreur lecture flux IMAP LIST : Reponse IMAP de plus de 200 lignes, lecture abandonnee"},
      {"one LIST response of big literals", Op::List,
       Script().expect(list).send_raw("* LIST () \"/\" {65536}\r\n").flood(big_literal + " {65536}\r\n"),
       "Erreur lecture flux IMAP LIST : Reponse IMAP de plus de 2097152 octets, lecture abandonnee"},
      {"a LIST name larger than a literal may be", Op::List,
       Script().expect(list).send_raw("* LIST () \"/\" {1048577}\r\n").flood("b", 1048577).stall(),
       "Erreur lecture flux IMAP LIST : Litteral IMAP de 1048577 octets (au plus 1048576), lecture abandonnee"},
      {"LIST answers dripped", Op::List, Script().expect(list).drip("* LIST () \"/\" \"Lent\"\r\n", 2ms),
       "Delai depasse lors du LIST des dossiers IMAP.", true},
      {"a BYE with its code in the middle of LIST", Op::List,
       Script().expect(list).send("* BYE [UNAVAILABLE] Arret du serveur").drop(),
       "Erreur lecture flux IMAP LIST : Arret du serveur"},
      {"SELECT data without end", Op::Sync, Script().expect("{tag} SELECT \"INBOX\"").flood("* {n} EXISTS\r\n"),
       "Erreur IMAP SELECT INBOX : Reponses IMAP de plus de 4194304 octets pour une commande, lecture abandonnee"},
      {"unsolicited FETCH data without end", Op::Sync,
       Script().then(select_inbox()).expect("{tag} UID SEARCH UID 43:*").send("* SEARCH 43").send("{tag} OK done")
           .expect("{tag} UID FETCH 43 {any}").flood("* 7 FETCH (UID {n}000 FLAGS (\\Seen))\r\n"),
       "Delai depasse lors de UID FETCH IMAP.", true},
      {"unsolicited messages without end", Op::Sync,
       Script().then(select_inbox()).expect("{tag} UID SEARCH UID 43:*").send("* SEARCH 43").send("{tag} OK done")
           .expect("{tag} UID FETCH 43 {any}").flood("* 7 FETCH (UID {n}0 FLAGS () BODY[] {" + std::to_string(message("Intrus").size()) + "}\r\n" + message("Intrus") + ")\r\n"),
       "Delai depasse lors de UID FETCH IMAP.", true},
      {"FETCH answers dripped", Op::Sync,
       Script().then(select_inbox()).expect("{tag} UID SEARCH UID 43:*").send("* SEARCH 43").send("{tag} OK done")
           .expect("{tag} UID FETCH 43 {any}").drip("* 1 FETCH (UID 43 FLAGS (\\Seen))\r\n", 2ms),
       "Delai depasse lors de UID FETCH IMAP.", true},
      {"UID STORE answers dripped", Op::Store,
       Script().then(select_inbox()).expect("{tag} UID STORE 43 +FLAGS.SILENT (\\Seen)")
           .drip("* 1 FETCH (UID 43 FLAGS (\\Seen))\r\n", 2ms),
       "Delai depasse lors de UID STORE IMAP.", true},
      {"UID STORE answered by a line without end", Op::Store,
       Script().then(select_inbox()).expect("{tag} UID STORE 43 +FLAGS.SILENT (\\Seen)").flood("y"),
       "Erreur flux IMAP UID STORE : Ligne de reponse IMAP de plus de " + kb + " octets, lecture abandonnee"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer server(ScriptedServer::Mode::ImplicitTls);
    server.add_session(opening().then(row.script));
    ASSERT_TRUE(server.start().ok());
    // Taken anew for each row, because the store is carried from row to row.
    const auto folders_before = sql("SELECT count(*) FROM folders");
    auto session = connect_and_authenticate("localhost", server.port(), mail_v2::net::TransportSecurity::ImplicitTls,
                                            kAlice, options(row.slow));
    ASSERT_TRUE(session.ok()) << session.error().text;
    // imap_store_flags_in_selected does not select a folder, so the test does, and select_inbox()
    // in the row's script answers it. The sync operation sends SELECT itself.
    if (row.op == Op::Store) {
      Command select("SELECT");
      select.mailbox("INBOX");
      ASSERT_TRUE(session->run(select, mail_v2::net::Deadline::in(5s)).ok());
    }
    EXPECT_EQ(run_op(row.op, *session, *db, blobs, account, inbox), row.error);
    // The session is dropped: the server sees the client go (a flood ends).
    session->stream().close();
    EXPECT_TRUE(server.wait_done(30s));
    EXPECT_EQ(sql("SELECT count(*) FROM folders"), folders_before);
    EXPECT_EQ(sql("SELECT count(*) FROM messages"), 0);
    EXPECT_EQ(last_uid(), 42);
    EXPECT_LT(peak_rss_mb(), 300);
    server.stop();
  }

  // A sound server afterwards: the run goes on from the cursor's UID.
  ScriptedServer sound(ScriptedServer::Mode::ImplicitTls);
  // The search starts at 43, one past the cursor's 42, which confirms that no row moved it.
  sound.add_session(opening()
                        .then(select_inbox())
                        .expect("{tag} UID SEARCH UID 43:*")
                        .send("* SEARCH 43")
                        .send("{tag} OK done")
                        .expect("{tag} UID FETCH 43 (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[])")
                        .send_raw(fetch_response(43, message("Enfin")))
                        .send("{tag} OK done"));
  ASSERT_TRUE(sound.start().ok());
  auto session = connect_and_authenticate("localhost", sound.port(), mail_v2::net::TransportSecurity::ImplicitTls,
                                          kAlice, options(false));
  ASSERT_TRUE(session.ok()) << session.error().text;
  auto r = sync_folder_incremental(*session, *db, blobs, account, inbox);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->latest_subject, "Enfin");
  EXPECT_EQ(last_uid(), 43);
}

// A message larger than a literal may be is read past without being kept,
// skipped, and its UID still counts: the folder goes on with the next one.
TEST_F(ImapHostile, AMessageLargerThanTheBoundIsSkippedAndTheCursorMovesPastIt) {
  ScriptedServer server(ScriptedServer::Mode::ImplicitTls);
  // The literal announces 1048577 octets, one over the bound, and the flood must supply exactly
  // that many, since the closing parenthesis follows directly. A client that loses count here
  // cannot find the answer for UID 44. In a LIST the same size ends the call; here it costs one
  // message.
  server.add_session(opening()
                         .then(select_inbox())
                         .expect("{tag} UID SEARCH UID 43:*")
                         .send("* SEARCH 43 44")
                         .send("{tag} OK done")
                         .expect("{tag} UID FETCH 43,44 (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[])")
                         .send_raw("* 1 FETCH (UID 43 FLAGS () RFC822.SIZE 1048577 BODY[] {1048577}\r\n")
                         .flood("From: x\r\n\r\n", 1048577)
                         .send_raw(")\r\n" + fetch_response(44, message("Suivant")))
                         .send("{tag} OK done"));
  ASSERT_TRUE(server.start().ok());
  auto session = connect_and_authenticate("localhost", server.port(), mail_v2::net::TransportSecurity::ImplicitTls,
                                          kAlice, options(false));
  ASSERT_TRUE(session.ok()) << session.error().text;
  auto r = sync_folder_incremental(*session, *db, blobs, account, inbox);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->latest_message_ids.size(), 1u);
  EXPECT_EQ(r->latest_subject, "Suivant");
  EXPECT_EQ(sql("SELECT count(*) FROM messages WHERE imap_uid = 43"), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM messages WHERE imap_uid = 44"), 1);
  EXPECT_EQ(last_uid(), 44);
  EXPECT_LT(peak_rss_mb(), 300);
}

// A greeting that never ends its line fails the connection with the read
// error, not as a server that closed before its banner.
TEST_F(ImapHostile, AGreetingWithoutEndFailsWithTheReadBound) {
  ScriptedServer server(ScriptedServer::Mode::ImplicitTls);
  // Opens like a valid greeting and lacks just the line end, so the line bound is what stops the
  // read.
  server.add_session(Script().send_raw("* OK ").flood("z"));
  ASSERT_TRUE(server.start().ok());
  auto session = connect_and_authenticate("localhost", server.port(), mail_v2::net::TransportSecurity::ImplicitTls,
                                          kAlice, options(false));
  // No session comes back to close, so wait_done below depends on the connect call having dropped
  // the connection itself.
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().text, "Erreur lecture banniere IMAP : Ligne de reponse IMAP de plus de " +
                                      std::to_string(256 << 10) + " octets, lecture abandonnee");
  EXPECT_TRUE(server.wait_done(30s));
}
