// Message upsert, thread resolution, synchronisation cursors, and the store
// operations that keep a locally moved message from coming back twice.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mail_v2/db/mail_db.hpp"
#include "core_v2/db.hpp"
#include "core_v2/sha256.hpp"
#include "support/mail_store.hpp"
#include "support/temp_dir.hpp"

using namespace mail_v2::db;

namespace {

std::string thread_hash(const std::string& message_id) {
  auto d = mail_v2::sha256::sha256(message_id);
  static const char* hex = "0123456789abcdef";
  std::string out = "th-";
  for (int i = 0; i < 8; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

AttachmentDto attachment(const std::string& id, const std::string& name, bool is_inline) {
  AttachmentDto a;
  a.id = id;
  a.part_id = "2";
  a.filename = name;
  a.mime_type = "application/octet-stream";
  a.size_bytes = 10;
  a.is_inline = is_inline;
  if (is_inline) a.content_id = "<cid-" + name + ">";
  a.local_path = "/tmp/ignored";
  return a;
}

struct Messages : ::testing::Test {
  pm_test::TempDir dir;
  std::shared_ptr<MailDb> db = pm_test::open_store(dir.file("mail.sqlite3"));

  void SetUp() override { seed(*db); }

  // The accounts and folders every store of these tests starts with.
  static void seed(MailDb& store) {
    pm_test::seed_account(store, "a1", "ann@example.ch");
    pm_test::seed_account(store, "a2", "bob@example.ch");
    pm_test::seed_folder(store, "in1", "a1", "INBOX", "inbox");
    pm_test::seed_folder(store, "arc1", "a1", "Archive", "archive");
    pm_test::seed_folder(store, "in2", "a2", "INBOX", "inbox");
  }

  static UpsertMessageInput input(const std::string& folder, std::uint32_t uid,
                                  std::optional<std::string> message_id = std::nullopt,
                                  const std::string& subject = "Hi", std::int64_t received_at = 1'700'000'000) {
    UpsertMessageInput in;
    in.account_id = folder.back() == '2' ? "a2" : "a1";
    in.folder_id = folder;
    in.imap_uid = uid;
    in.uid_validity = 7;
    in.message_id_hdr = std::move(message_id);
    in.from_name = "Ann";
    in.from_email = "ann@example.ch";
    in.subject = subject;
    in.received_at = received_at;
    in.is_unread = true;
    return in;
  }

  std::string put(const UpsertMessageInput& in) {
    auto r = db->upsert_message(in);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : std::string();
  }
  std::string col(const std::string& id, const std::string& column) {
    return pm_test::sql_text(*db, "SELECT " + column + " FROM messages WHERE id = '" + id + "'");
  }
  std::int64_t count(const std::string& sql) { return pm_test::sql_int(*db, "SELECT COUNT(*) FROM " + sql); }
  // n new messages of INBOX with some 1,500 words each (about 250 pages of
  // log for 20), every body holding the word "commun".
  std::vector<UpsertMessageInput> big_batch(int n) {
    std::vector<UpsertMessageInput> inputs;
    for (int i = 0; i < n; ++i) {
      ++last_uid;
      auto in = input("in1", last_uid, "<big-" + std::to_string(last_uid) + "@x>");
      in.body_text = "commun ";
      for (int w = 0; w < 1500; ++w) in.body_text += "mot" + std::to_string((last_uid * 7919 + w) % 50000) + " ";
      inputs.push_back(std::move(in));
    }
    return inputs;
  }
  std::uint32_t last_uid = 0;
  // The pages the store's write-ahead log file holds now (none without it).
  std::uintmax_t log_pages() {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(dir.file("mail.sqlite3") + "-wal", ec);
    return ec ? std::uintmax_t{0} : bytes / 4096;
  }
};

}  // namespace

TEST_F(Messages, SameKeyTwiceRefreshesOneRowServerFlagsWinLocalStateStays) {
  auto first = input("in1", 42, "<m1@x>");
  first.id = "given-id";
  first.modseq = 5;
  first.from_email = " Ann.Martin@Example.CH ";
  first.to = {{"Bob", " bob@x "}, {"", "eve@x "}};
  first.size_bytes = 1234;
  first.sent_at = 1'699'999'000;
  first.raw_eml_relpath = "blobs/aa/bb";
  first.kesto_status = "none";
  const std::string id = put(first);
  EXPECT_EQ(id, "given-id");
  EXPECT_EQ(col(id, "from_email"), " ann.martin@example.ch ");
  EXPECT_EQ(col(id, "to_text"), "Bob <bob@x>, eve@x ");
  EXPECT_EQ(col(id, "to_json"), R"([{"name":"Bob","email":" bob@x "},{"name":"","email":"eve@x "}])");
  EXPECT_EQ(col(id, "references_json"), "[]");
  EXPECT_EQ(col(id, "is_forwarded"), "0");

  ASSERT_TRUE(pm_test::sql_exec(*db, "UPDATE messages SET is_pinned = 1, kesto_status = 'classified', "
                                     "remote_images_allowed = 1, thread_id = 'th-local' WHERE id = 'given-id'"));

  auto again = first;
  again.id = "other-id";  // ignored for an existing row
  again.is_unread = false;
  again.is_starred = true;
  again.is_answered = true;
  again.is_pinned = false;
  again.modseq.reset();
  again.size_bytes = 0;
  again.raw_eml_relpath.reset();
  again.subject = "Hi again";
  again.sent_at = 1;
  EXPECT_EQ(put(again), id);
  EXPECT_EQ(count("messages"), 1);
  EXPECT_EQ(col(id, "is_unread || is_starred || is_answered"), "011");
  EXPECT_EQ(col(id, "is_pinned || kesto_status || remote_images_allowed || thread_id"), "1classified1th-local");
  EXPECT_EQ(col(id, "modseq"), "5");
  EXPECT_EQ(col(id, "size_bytes"), "1234");
  EXPECT_EQ(col(id, "raw_eml_relpath"), "blobs/aa/bb");
  EXPECT_EQ(col(id, "sent_at"), "1699999000");
  EXPECT_EQ(col(id, "subject"), "Hi again");

  // Another UIDVALIDITY is another row.
  auto renumbered = first;
  renumbered.id.reset();
  renumbered.uid_validity = 8;
  EXPECT_NE(put(renumbered), id);
  EXPECT_EQ(count("messages"), 2);
  EXPECT_TRUE(pm_test::fts_integrity(*db));
}

TEST_F(Messages, BodyIsKeptUntilAFetchedBodyReplacesIt) {
  auto in = input("in1", 1);
  in.body_fetched = true;
  in.body_text = "corps";
  in.body_html_sanitized = "<p>corps</p>";
  in.remote_images_count = 3;
  const std::string id = put(in);

  auto headers_only = input("in1", 1);
  headers_only.body_fetched = false;
  headers_only.remote_images_count = 0;
  put(headers_only);
  EXPECT_EQ(col(id, "body_text || '|' || body_html_sanitized || '|' || remote_images_count || body_fetched"),
            "corps|<p>corps</p>|31");

  auto text_only = input("in1", 1);
  text_only.body_fetched = true;
  text_only.body_text = "nouveau";
  put(text_only);
  EXPECT_EQ(col(id, "body_html_sanitized"), "<null>");
  EXPECT_EQ(col(id, "body_text || remote_images_count || body_fetched"), "nouveau01");

  put(headers_only);
  EXPECT_EQ(col(id, "body_fetched"), "1");  // once fetched, stays fetched
  EXPECT_TRUE(pm_test::fts_integrity(*db));
}

TEST_F(Messages, AttachmentRowsAreReplacedOnlyByANonEmptyList) {
  auto in = input("in1", 1);
  in.attachments = {attachment("", "a.pdf", false), attachment("att-logo", "logo.png", true),
                    attachment("", "b.txt", false)};
  const std::string id = put(in);
  EXPECT_EQ(col(id, "has_attachments || '|' || attachment_names_cache"), "1|a.pdf b.txt");
  EXPECT_EQ(count("attachments WHERE message_id = '" + id + "'"), 3);
  EXPECT_EQ(count("attachments WHERE id = 'att-logo' AND content_id = '<cid-logo.png>' AND is_inline = 1"), 1);
  // Empty ids get new UUIDs of version 4.
  EXPECT_EQ(count("attachments WHERE length(id) = 36 AND substr(id, 15, 1) = '4'"), 2);

  auto none = input("in1", 1);
  put(none);
  EXPECT_EQ(col(id, "has_attachments || '|' || attachment_names_cache"), "1|a.pdf b.txt");
  EXPECT_EQ(count("attachments"), 3);

  auto inline_only = input("in1", 1);
  inline_only.attachments = {attachment("", "logo.png", true)};
  put(inline_only);
  EXPECT_EQ(count("attachments"), 1);
  EXPECT_EQ(col(id, "has_attachments || '|' || attachment_names_cache"), "1|a.pdf b.txt");

  // A message without non-inline parts starts with no flag and an empty cache.
  auto plain = input("in1", 2);
  plain.attachments = {attachment("", "logo2.png", true)};
  const std::string id2 = put(plain);
  EXPECT_EQ(col(id2, "has_attachments || '|' || attachment_names_cache"), "0|");
  EXPECT_TRUE(pm_test::fts_integrity(*db));
}

TEST_F(Messages, AFailureInsideTheUpsertLeavesNothingChanged) {
  auto in = input("in1", 1);
  in.subject = "Original";
  in.attachments = {attachment("keep", "a.pdf", false)};
  const std::string id = put(in);

  // The second attachment reuses an id: its insert fails after the update ran.
  auto bad = input("in1", 1);
  bad.subject = "Changed";
  bad.attachments = {attachment("dup", "x.pdf", false), attachment("dup", "y.pdf", false)};
  auto r = db->upsert_message(bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("UNIQUE constraint failed: attachments.id"), std::string::npos) << r.error();
  EXPECT_EQ(col(id, "subject"), "Original");
  EXPECT_EQ(count("attachments WHERE id = 'keep'"), 1);
  EXPECT_EQ(count("attachments"), 1);

  auto fresh = bad;
  fresh.imap_uid = 2;
  EXPECT_FALSE(db->upsert_message(fresh));
  EXPECT_EQ(count("messages"), 1);

  auto no_folder = input("nowhere", 3);
  auto fk = db->upsert_message(no_folder);
  ASSERT_FALSE(fk);
  EXPECT_EQ(fk.error(), "FOREIGN KEY constraint failed");

  auto taken_id = input("in1", 4);
  taken_id.id = id;
  EXPECT_FALSE(db->upsert_message(taken_id));
  EXPECT_EQ(count("messages"), 1);
  EXPECT_TRUE(pm_test::fts_integrity(*db));
  // The handle is still usable: no transaction was left open.
  EXPECT_TRUE(db->upsert_message(input("in1", 5)));
}

// A chunk behaves as its messages stored one by one (a reply threads under a
// parent of the same chunk, a repeated key refreshes the row written just
// before), and a failing message rolls the whole chunk back.
TEST_F(Messages, ChunkIsStoredInOrderAndWhole) {
  const std::string kept = put(input("in1", 1, "<kept@x>", "Avant"));

  auto parent = input("in1", 10, "<p@x>", "Parent");
  auto reply = input("in1", 11, "<r@x>", "Autre sujet");
  reply.in_reply_to = "<p@x>";
  auto refreshed = input("in1", 10, "<p@x>", "Parent");
  refreshed.is_unread = false;
  auto got = db->upsert_messages({parent, reply, refreshed});
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], (*got)[2]);
  EXPECT_EQ(col((*got)[1], "thread_id"), thread_hash("<p@x>"));
  EXPECT_EQ(col((*got)[0], "is_unread"), "0");
  EXPECT_EQ(count("messages"), 3);
  EXPECT_TRUE(db->upsert_messages({}));

  auto changed = input("in1", 1, "<kept@x>", "Changed");
  auto fresh = input("in1", 20, "<f@x>", "Nouveau");
  auto no_folder = input("nowhere", 21);
  auto failed = db->upsert_messages({changed, fresh, no_folder, input("in1", 22)});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(col(kept, "subject"), "Avant");
  EXPECT_EQ(count("messages"), 3);
  EXPECT_TRUE(pm_test::fts_integrity(*db));
  EXPECT_TRUE(db->upsert_messages({fresh})) << "no transaction was left open";
}

// A chunk's messages are found by the search as if stored one by one: new
// rows, the same message twice in the chunk, rows already stored whose texts
// change or stay the same, attachment names; the index matches the rows, and
// messages stored after the chunk (also after a chunk that failed) are indexed.
TEST_F(Messages, ChunkIsIndexedForSearchLikeItsMessagesOneByOne) {
  auto old_changed = input("in1", 1, "<o1@x>", "Ancien");
  old_changed.body_text = "alpha";
  put(old_changed);
  auto old_same = input("in1", 2, "<o2@x>", "Stable");
  old_same.body_text = "beta";
  put(old_same);

  auto first = input("in1", 10, "<n10@x>", "Premier");
  first.body_text = "gamma";
  auto second = input("in1", 11, "<n11@x>", "Second");
  auto first_again = input("in1", 10, "<n10@x>", "Corrige");
  first_again.body_text = "gamma";
  old_changed.subject = "Nouveau";
  auto with_file = input("in1", 12, "<n12@x>", "Piece");
  with_file.attachments = {attachment("att-12", "devis.pdf", false)};
  ASSERT_TRUE(db->upsert_messages({first, second, first_again, old_changed, old_same, with_file}));
  ASSERT_TRUE(put(input("in1", 20, "<n20@x>", "Ensuite")) != "");

  auto no_folder = input("nowhere", 30, "<n30@x>", "Perdu");
  ASSERT_FALSE(db->upsert_messages({input("in1", 31, "<n31@x>", "Annule"), no_folder}));
  ASSERT_TRUE(put(input("in1", 32, "<n32@x>", "Apres")) != "");

  EXPECT_TRUE(pm_test::fts_integrity(*db));
  EXPECT_EQ(count("fts_deferred"), 0);
  struct Case {
    const char* match;
    const char* uids;
  };
  const Case cases[] = {
      {"premier", ""},      {"corrige", "10"}, {"gamma", "10"},  {"second", "11"}, {"ancien", ""},
      {"nouveau", "1"},     {"alpha", "1"},    {"stable", "2"},  {"beta", "2"},    {"\"devis.pdf\"", "12"},
      {"ensuite", "20"},    {"annule", ""},    {"perdu", ""},    {"apres", "32"},  {"ann", "1 2 10 11 12 20 32"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pm_test::sql_text(*db, std::string("SELECT coalesce(group_concat(imap_uid, ' '), '') FROM (SELECT "
                                                 "m.imap_uid FROM messages_fts JOIN messages m ON m.rowid = "
                                                 "messages_fts.rowid WHERE messages_fts MATCH '") +
                                         c.match + "' ORDER BY m.imap_uid)"),
              c.uids)
        << c.match;
  }
}

// A chunk keeps the sender and To counts of the search (search_senders,
// search_recipients) as its messages stored one by one do: the same rows in
// the same order with the same counts, through new senders, repeated ones, a
// stored row whose sender and To change inside the chunk (before and after new
// rows of the same sender), the same message twice, and a chunk that fails.
// After the chunks every writer's rows are counted and indexed again.
TEST_F(Messages, ChunkKeepsSenderAndRecipientCountsAsOneByOne) {
  pm_test::TempDir other_dir;
  auto one_by_one = pm_test::open_store(other_dir.file("mail.sqlite3"));
  seed(*one_by_one);

  auto msg = [](const std::string& folder, std::uint32_t uid, const std::string& email, const std::string& name,
                const std::string& to) {
    auto in = input(folder, uid, "<c" + std::to_string(uid) + "@x>", "Compte " + std::to_string(uid));
    in.from_email = email;
    in.from_name = name;
    in.to = {{"", to}};
    in.body_text = "texte " + name;
    return in;
  };
  const auto stored = msg("in1", 1, "zed@x", "Zed", "t1@x");
  std::vector<std::vector<UpsertMessageInput>> chunks = {
      {msg("in1", 2, "x@x", "Xavier", "t1@x"), msg("in1", 3, "y@x", "Yves", "t1@x"),
       msg("in1", 4, "x@x", "Xavier", "t2@x"), msg("in1", 5, "X@x", "Xav", "t2@x"),
       // the stored row changes sender and To, then the new sender comes again
       msg("in1", 1, "x@x", "Xavier", "t3@x"), msg("in1", 6, "x@x", "Xavier", "t3@x"),
       msg("in1", 6, "w@x", "Wanda", "t1@x"), msg("in2", 7, "zed@x", "Zed", "t4@x")},
      {msg("arc1", 8, "new@x", "Neuf", "t5@x"), msg("in1", 9, "y@x", "Yves", "t1@x")},
      // fails on its last message: nothing of it stays
      {msg("in1", 10, "gone@x", "Parti", "t6@x"), msg("nowhere", 11, "x@x", "Xavier", "t1@x")},
  };
  ASSERT_TRUE(one_by_one->upsert_message(stored));
  put(stored);
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    const bool fails = c + 1 == chunks.size();
    EXPECT_EQ(static_cast<bool>(db->upsert_messages(chunks[c])), !fails) << "chunk " << c;
    if (fails) continue;
    for (const auto& in : chunks[c]) ASSERT_TRUE(one_by_one->upsert_message(in));
  }
  // A value a CHECK refuses fails the chunk as it fails one message.
  auto bad = msg("in1", 13, "bad@x", "Faux", "t7@x");
  bad.kesto_status = "unknown";
  auto refused_one = one_by_one->upsert_message(bad);
  ASSERT_FALSE(refused_one);
  auto refused = db->upsert_messages({msg("in1", 14, "y@x", "Yves", "t2@x"), bad});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), refused_one.error());
  const auto last = msg("in1", 12, "y@x", "Yves", "t2@x");
  put(last);
  ASSERT_TRUE(one_by_one->upsert_message(last));

  const std::string senders =
      "SELECT group_concat(from_email || '/' || from_name || '=' || message_count, ' ') FROM "
      "(SELECT * FROM search_senders ORDER BY rowid)";
  const std::string recipients =
      "SELECT group_concat(to_text || '=' || message_count, ' ') FROM (SELECT * FROM search_recipients ORDER BY rowid)";
  EXPECT_EQ(pm_test::sql_text(*db, senders), pm_test::sql_text(*one_by_one, senders));
  EXPECT_EQ(pm_test::sql_text(*db, recipients), pm_test::sql_text(*one_by_one, recipients));
  // Both hold the counts of the rows themselves.
  EXPECT_EQ(pm_test::sql_text(*db, "SELECT group_concat(from_email || '/' || from_name || '=' || message_count, ' ') "
                                   "FROM (SELECT * FROM search_senders ORDER BY from_email, from_name)"),
            pm_test::sql_text(*db, "SELECT group_concat(from_email || '/' || from_name || '=' || c, ' ') FROM (SELECT "
                                   "from_email, from_name, COUNT(*) c FROM messages GROUP BY 1, 2 ORDER BY 1, 2)"));
  EXPECT_EQ(pm_test::sql_text(*db, "SELECT group_concat(to_text || '=' || message_count, ' ') FROM (SELECT * FROM "
                                   "search_recipients ORDER BY to_text)"),
            pm_test::sql_text(*db, "SELECT group_concat(to_text || '=' || c, ' ') FROM (SELECT to_text, COUNT(*) c "
                                   "FROM messages GROUP BY to_text ORDER BY to_text)"));
  EXPECT_EQ(count("messages"), 10);
  EXPECT_TRUE(pm_test::fts_integrity(*db));
  // (A refreshed row keeps its body when none was fetched: 6 still says Xavier.)
  const std::string found =
      "SELECT group_concat(imap_uid, ' ') FROM (SELECT m.imap_uid FROM messages_fts JOIN messages m ON m.rowid = "
      "messages_fts.rowid WHERE messages_fts MATCH 'xavier OR yves OR wanda' ORDER BY m.imap_uid)";
  EXPECT_EQ(pm_test::sql_text(*db, found), "1 2 3 4 6 9 12");
  EXPECT_EQ(pm_test::sql_text(*one_by_one, found), "1 2 3 4 6 9 12");
}

TEST_F(Messages, ThreadFollowsInReplyToThenReferencesFromLastToFirst) {
  auto a = input("in1", 1, "<a@x>", "Un");
  const std::string ta = col(put(a), "thread_id");
  EXPECT_EQ(ta, thread_hash("<a@x>"));
  auto b = input("arc1", 2, "<b@x>", "Deux");
  const std::string tb = col(put(b), "thread_id");
  EXPECT_NE(ta, tb);

  struct Case {
    const char* name;
    std::optional<std::string> in_reply_to;
    std::vector<std::string> references;
    std::string expected;
  };
  const Case cases[] = {
      {"last reference wins", std::nullopt, {"<a@x>", "<b@x>"}, tb},
      {"unknown ones skipped", std::nullopt, {"<a@x>", "<c@x>"}, ta},
      {"in-reply-to first", std::string(" <a@x> "), {"<b@x>"}, ta},
      {"unknown in-reply-to, references", std::string("<c@x>"), {"<a@x>", " ", "<c@x>"}, ta},
  };
  std::uint32_t uid = 10;
  for (const auto& c : cases) {
    const std::uint32_t n = uid++;
    auto reply = input("in1", n, "<r" + std::to_string(n) + "@x>", "Sans rapport");
    reply.in_reply_to = c.in_reply_to;
    reply.references = c.references;
    EXPECT_EQ(col(put(reply), "thread_id"), c.expected) << c.name;
  }

  // A parent in another account is not found.
  auto other = input("in2", 1, "<z@x>", "Ailleurs");
  other.in_reply_to = "<a@x>";
  EXPECT_EQ(col(put(other), "thread_id"), thread_hash("<z@x>"));
}

TEST_F(Messages, SubjectRuleLooksAtTheAccountsEightyLatestMessages) {
  const std::int64_t t0 = 1'700'000'000;
  auto parent = input("in1", 1, "<p@x>", "Projet Alpha", t0);
  const std::string parent_thread = col(put(parent), "thread_id");
  for (std::uint32_t i = 0; i < 79; ++i) put(input("arc1", 100 + i, std::nullopt, "Autre " + std::to_string(i), t0 + 1 + i));
  // Newer mail of another account does not push the parent out.
  for (std::uint32_t i = 0; i < 5; ++i) put(input("in2", 100 + i, std::nullopt, "X", t0 + 500 + i));

  auto reply = input("in1", 2, "<r1@x>", "RE: projet alpha", t0 - 10);
  EXPECT_EQ(col(put(reply), "thread_id"), parent_thread) << "parent is the 80th latest";

  // The reply above is older than the parent, so one more newer message makes
  // the parent the 81st.
  put(input("arc1", 300, std::nullopt, "Encore", t0 + 900));
  auto late = input("in1", 3, "<r2@x>", "Fwd: Projet Alpha", t0 + 2000);
  EXPECT_EQ(col(put(late), "thread_id"), thread_hash("<r2@x>"));
}

// A chunk threads its new messages by subject as upserts one by one do, also
// against messages inserted or changed earlier in the same chunk: the 80
// latest move as the chunk inserts newer mail, an older one stays out, a row
// received at the same second as a listed one, a row whose subject the chunk
// changes, and another account.
TEST_F(Messages, ChunkThreadsBySubjectAsOneByOne) {
  const std::int64_t t0 = 1'700'000'000;
  const auto id = [](const std::string& name) { return "<" + name + "@x>"; };
  std::vector<UpsertMessageInput> seeds = {input("in1", 1, id("p"), "Projet Alpha", t0)};
  for (std::uint32_t i = 0; i < 78; ++i)
    seeds.push_back(input("arc1", 100 + i, id("o" + std::to_string(i)), "Autre " + std::to_string(i), t0 + 1 + i));

  struct Case {
    const char* name;
    UpsertMessageInput in;
    std::string thread;  // expected; empty: only as one by one
  };
  auto changed = seeds[11];  // "Autre 10", refreshed under a new subject
  changed.subject = "Budget 2027";
  const std::vector<Case> cases = {
      {"newest, no match", input("in1", 10, id("a"), "Sans rapport", t0 + 200), thread_hash(id("a"))},
      {"parent is the 80th", input("in1", 11, id("b"), "Re: Projet Alpha", t0 - 50), thread_hash(id("p"))},
      {"new mail pushes the parent out", input("in1", 12, id("c"), "Autre sujet", t0 + 201), thread_hash(id("c"))},
      {"parent and its older reply out", input("in1", 13, id("d"), "TR: projet alpha", t0 + 202),
       thread_hash(id("d"))},
      {"matches a row of the chunk", input("in1", 14, id("e"), "RE: autre sujet", t0 + 203), thread_hash(id("c"))},
      {"refreshed row", changed, thread_hash(id("o10"))},
      {"subject changed in the chunk", input("in1", 16, id("g"), "Re: Budget 2027", t0 + 204),
       thread_hash(id("o10"))},
      {"same second as a listed row", input("in1", 15, id("f"), "Re: Autre 4", t0 + 5), thread_hash(id("o4"))},
      {"other account", input("in2", 17, id("h"), "Re: Projet Alpha", t0 + 205), thread_hash(id("h"))},
  };

  pm_test::TempDir other_dir;
  auto one_by_one = pm_test::open_store(other_dir.file("mail.sqlite3"));
  seed(*one_by_one);
  for (const auto& in : seeds) {
    put(in);
    ASSERT_TRUE(one_by_one->upsert_message(in));
  }

  std::vector<UpsertMessageInput> chunk;
  for (const auto& c : cases) chunk.push_back(c.in);
  auto ids = db->upsert_messages(chunk);
  ASSERT_TRUE(ids) << ids.error();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto single = one_by_one->upsert_message(cases[i].in);
    ASSERT_TRUE(single) << single.error();
    const std::string thread = col((*ids)[i], "thread_id");
    EXPECT_EQ(thread, pm_test::sql_text(*one_by_one, "SELECT thread_id FROM messages WHERE id = '" + *single + "'"))
        << cases[i].name;
    EXPECT_EQ(thread, cases[i].thread) << cases[i].name;
  }
}

TEST_F(Messages, SubjectKeysShorterThanFourBytesStartNewThreads) {
  const std::string abc = col(put(input("in1", 1, "<1@x>", "abc")), "thread_id");
  EXPECT_EQ(col(put(input("in1", 2, "<2@x>", "Re: abc")), "thread_id"), thread_hash("<2@x>"));
  const std::string abcd = col(put(input("in1", 3, "<3@x>", "abcd")), "thread_id");
  EXPECT_EQ(col(put(input("in1", 4, "<4@x>", "TR: ABCD")), "thread_id"), abcd);
  EXPECT_NE(abc, abcd);

  // Same Message-ID twice without a match: the same thread; no Message-ID: a
  // fresh thread each time.
  EXPECT_EQ(col(put(input("arc1", 5, " <3@x> ", "Hi")), "thread_id"), thread_hash("<3@x>"));
  const std::string t1 = col(put(input("in1", 6, std::nullopt, "Hi")), "thread_id");
  const std::string t2 = col(put(input("in1", 7, std::string("  "), "Hi")), "thread_id");
  EXPECT_NE(t1, t2);
  for (const auto& t : {t1, t2}) {
    EXPECT_EQ(t.size(), 39u) << t;
    EXPECT_EQ(t.substr(0, 3), "th-");
    EXPECT_EQ(t[17], '7') << t;  // version nibble of a UUID v7
  }
}

TEST(NormalizeSubject, PrefixesAndCase) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  RE: Fwd:TR:  Offre  ", "offre"},
      {"Re: Hi", "hi"},
      {"re:fw:aw:FWD: Réunion Été", "réunion Été"},
      {"Re : Hi", "re : hi"},  // a space before the colon is no prefix
      {"Re:", ""},
      {"Re: Fwd: ", ""},
      {"Re:Re", "re"},
      {"\u00a0Tr:\u2003Devis\u3000", "devis"},  // Unicode white space
      {"Reunion", "reunion"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_subject_for_thread(c.in), c.out) << c.in;
}

TEST_F(Messages, CursorKeepsHighWaterMarksWithinOneValidity) {
  EXPECT_EQ(*db->get_sync_cursor("in1"), std::nullopt);

  struct Step {
    std::uint32_t validity, last_uid;
    std::uint64_t modseq;
    std::optional<std::string> error;
    std::uint32_t want_validity, want_uid;
    std::uint64_t want_modseq;
    std::int64_t want_errors;
  };
  const Step steps[] = {
      {7, 100, 7, std::nullopt, 7, 100, 7, 0},
      {7, 90, 3, std::nullopt, 7, 100, 7, 0},
      {7, 120, 9, std::string("Serveur injoignable"), 7, 120, 9, 1},
      {7, 0, 0, std::string("Serveur injoignable"), 7, 120, 9, 2},
      {7, 121, 0, std::nullopt, 7, 121, 9, 0},
      // A new UIDVALIDITY without a reset: the new numbering is taken as given.
      {8, 5, 2, std::nullopt, 8, 5, 2, 0},
      {8, 4, 1, std::nullopt, 8, 5, 2, 0},
  };
  int n = 0;
  for (const auto& s : steps) {
    ++n;
    ASSERT_TRUE(db->upsert_sync_cursor("in1", "a1", s.validity, s.last_uid, s.modseq, s.error));
    auto c = db->get_sync_cursor("in1");
    ASSERT_TRUE(c && *c) << n;
    EXPECT_EQ((*c)->folder_id, "in1");
    EXPECT_EQ((*c)->account_id, "a1");
    EXPECT_EQ((*c)->uid_validity, s.want_validity) << n;
    EXPECT_EQ((*c)->last_uid, s.want_uid) << n;
    EXPECT_EQ((*c)->highest_modseq, s.want_modseq) << n;
    EXPECT_EQ((*c)->consecutive_errors, s.want_errors) << n;
    EXPECT_EQ(pm_test::sql_text(*db, "SELECT last_error_fr FROM sync_cursors"),
              s.error ? *s.error : std::string("<null>"))
        << n;
  }

  // Negative stored values read as 0.
  ASSERT_TRUE(pm_test::sql_exec(*db, "UPDATE sync_cursors SET last_uid = -4, highest_modseq = -1, uid_validity = -2"));
  auto c = db->get_sync_cursor("in1");
  EXPECT_EQ((*c)->last_uid, 0u);
  EXPECT_EQ((*c)->highest_modseq, 0u);
  EXPECT_EQ((*c)->uid_validity, 0u);
}

TEST_F(Messages, ResetForUidValidityEmptiesOnlyThatFolderAndRestartsItsCursor) {
  put(input("in1", 1, "<1@x>"));
  auto with_parts = input("in1", 2);
  with_parts.attachments = {attachment("", "a.pdf", false)};
  put(with_parts);
  put(input("arc1", 1, "<3@x>"));
  ASSERT_TRUE(db->upsert_sync_cursor("in1", "a1", 7, 2, 40, std::string("Echec")));
  ASSERT_TRUE(pm_test::sql_exec(*db, "UPDATE sync_cursors SET last_sync_finished_at = 99"));

  ASSERT_TRUE(db->reset_folder_for_uidvalidity("in1", "a1", 9));
  EXPECT_EQ(count("messages WHERE folder_id = 'in1'"), 0);
  EXPECT_EQ(count("messages WHERE folder_id = 'arc1'"), 1);
  EXPECT_EQ(count("attachments"), 0);
  auto c = db->get_sync_cursor("in1");
  EXPECT_EQ((*c)->uid_validity, 9u);
  EXPECT_EQ((*c)->last_uid, 0u);
  EXPECT_EQ((*c)->highest_modseq, 0u);
  EXPECT_EQ((*c)->consecutive_errors, 0);
  EXPECT_EQ(pm_test::sql_text(*db, "SELECT coalesce(last_error_fr, 'none') || last_sync_finished_at FROM sync_cursors"),
            "none99");

  ASSERT_TRUE(db->upsert_sync_cursor("in1", "a1", 9, 5, 0, std::nullopt));
  EXPECT_EQ((*db->get_sync_cursor("in1"))->last_uid, 5u);

  // A reset of a folder never synchronised creates its cursor.
  ASSERT_TRUE(db->reset_folder_for_uidvalidity("arc1", "a1", 3));
  EXPECT_EQ((*db->get_sync_cursor("arc1"))->uid_validity, 3u);
  EXPECT_EQ(count("messages"), 0);
  EXPECT_TRUE(pm_test::fts_integrity(*db));

  // A failure rolls back: the folder keeps its messages and has no cursor.
  put(input("in2", 2));
  auto bad = db->reset_folder_for_uidvalidity("in2", "no-account", 4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(count("messages WHERE folder_id = 'in2'"), 1);
  EXPECT_EQ(*db->get_sync_cursor("in2"), std::nullopt);
}

TEST_F(Messages, ServerCopyOfALocallyMovedMessageUpdatesTheMovedRow) {
  // A copy moved into the archive locally: provisional UID, old UIDVALIDITY, pinned.
  pm_test::seed_message(*db, "moved", "a1", "arc1", -1, "Facture");
  ASSERT_TRUE(pm_test::sql_exec(*db, "UPDATE messages SET message_id_hdr = '<f@x>', is_pinned = 1, "
                                     "uid_validity = 3 WHERE id = 'moved'"));
  pm_test::seed_message(*db, "moved2", "a1", "arc1", -2, "Facture");
  ASSERT_TRUE(pm_test::sql_exec(*db, "UPDATE messages SET message_id_hdr = '<f@x>' WHERE id = 'moved2'"));

  auto synced = input("arc1", 101, "<f@x>", "Facture");
  synced.is_unread = false;
  EXPECT_EQ(put(synced), "moved");  // the earliest provisional copy first
  EXPECT_EQ(col("moved", "imap_uid || '/' || uid_validity || '/' || is_pinned || is_unread"), "101/7/10");
  EXPECT_EQ(put(synced), "moved");  // found by its key from now on
  auto second = input("arc1", 102, "<f@x>", "Facture");
  EXPECT_EQ(put(second), "moved2");
  EXPECT_EQ(count("messages"), 2);

  // Another Message-ID, or the same one in another folder, is a new message.
  pm_test::seed_message(*db, "moved3", "a1", "arc1", -3, "Autre");
  ASSERT_TRUE(pm_test::sql_exec(*db, "UPDATE messages SET message_id_hdr = '<g@x>' WHERE id = 'moved3'"));
  EXPECT_NE(put(input("in1", 5, "<g@x>")), "moved3");
  EXPECT_NE(put(input("arc1", 6, "<h@x>")), "moved3");
  EXPECT_EQ(col("moved3", "imap_uid"), "-3");
  EXPECT_TRUE(pm_test::fts_integrity(*db));
}

// Several copies under one Message-ID wait in a folder: the server's numbering
// goes to the one with the highest provisional UID (-1, the copy moved there
// first), whatever order the rows were written in; the batch entry point
// finds the same one.
TEST_F(Messages, ServerCopyTakesTheHighestProvisionalUid) {
  for (const auto& [id, uid] : {std::pair{"third", -3}, {"first", -1}, {"second", -2}}) {
    pm_test::seed_message(*db, id, "a1", "arc1", uid, "Facture");
    ASSERT_TRUE(pm_test::sql_exec(*db, std::string("UPDATE messages SET message_id_hdr = '<m@x>' WHERE id = '") + id +
                                           "'"));
  }
  EXPECT_EQ(put(input("arc1", 201, "<m@x>", "Facture")), "first");
  auto ids = db->upsert_messages({input("arc1", 202, "<m@x>", "Facture")});
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(ids->at(0), "second");
  EXPECT_EQ(col("third", "imap_uid"), "-3");
  EXPECT_EQ(count("messages"), 3);
  EXPECT_TRUE(pm_test::fts_integrity(*db));
}

// A message sent to oneself: its Sent copy, moved into the inbox, waits there
// under a provisional UID when the received copy (same Message-ID, another size)
// comes from the server. The received copy is a message of its own.
TEST_F(Messages, ProvisionalCopyIsTakenOverOnlyBySameSizedCopy) {
  pm_test::seed_message(*db, "sent-copy", "a1", "in1", -1, "Note");
  ASSERT_TRUE(pm_test::sql_exec(*db, "UPDATE messages SET message_id_hdr = '<n@x>', size_bytes = 1200 "
                                     "WHERE id = 'sent-copy'"));
  auto received = input("in1", 40, "<n@x>", "Note");
  received.size_bytes = 1350;
  const std::string id = put(received);
  EXPECT_NE(id, "sent-copy");
  EXPECT_EQ(col("sent-copy", "imap_uid"), "-1");
  EXPECT_EQ(count("messages WHERE message_id_hdr = '<n@x>'"), 2);

  // The server's number for the moved copy itself: same size, or a size unknown
  // on either side.
  auto same = input("in1", 41, "<n@x>", "Note");
  same.size_bytes = 1200;
  EXPECT_EQ(put(same), "sent-copy");
  pm_test::seed_message(*db, "unknown-size", "a1", "in1", -2, "Note");
  ASSERT_TRUE(pm_test::sql_exec(*db, "UPDATE messages SET message_id_hdr = '<n@x>', size_bytes = 0 "
                                     "WHERE id = 'unknown-size'"));
  auto any = input("in1", 42, "<n@x>", "Note");
  any.size_bytes = 999;
  EXPECT_EQ(put(any), "unknown-size");
  EXPECT_TRUE(pm_test::fts_integrity(*db));
}

TEST_F(Messages, ServerUidOfAMovedCopyIsRecorded) {
  pm_test::seed_message(*db, "moved", "a1", "arc1", -1, "Facture");
  ASSERT_TRUE(pm_test::sql_exec(*db, "UPDATE messages SET is_pinned = 1, uid_validity = 3 WHERE id = 'moved'"));

  EXPECT_FALSE(*db->set_moved_message_uid("moved", "in1", 7, 55));  // not in that folder
  EXPECT_FALSE(*db->set_moved_message_uid("nothing", "arc1", 7, 55));
  EXPECT_FALSE(*db->set_moved_message_uid("moved", "arc1", 7, 0));
  EXPECT_EQ(col("moved", "imap_uid"), "-1");

  // The synchronisation stored the server's copy first (no Message-ID to match).
  const std::string dup = put(input("arc1", 55));
  ASSERT_TRUE(db->recompute_folder_counts(std::nullopt));
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT total_count FROM folders WHERE id = 'arc1'"), 2);

  EXPECT_TRUE(*db->set_moved_message_uid("moved", "arc1", 7, 55));
  EXPECT_EQ(col("moved", "imap_uid || '/' || uid_validity || '/' || is_pinned"), "55/7/1");
  EXPECT_EQ(count("messages WHERE id = '" + dup + "'"), 0);
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT total_count FROM folders WHERE id = 'arc1'"), 1);
  EXPECT_FALSE(*db->set_moved_message_uid("moved", "arc1", 7, 56));  // no longer provisional

  auto refresh = input("arc1", 55);
  refresh.subject = "Facture (serveur)";
  EXPECT_EQ(put(refresh), "moved");
  EXPECT_EQ(count("messages"), 1);
  EXPECT_TRUE(pm_test::fts_integrity(*db));
}

TEST_F(Messages, OnlyARowNotInTheStoreBeforeIsNew) {
  // Stored before under its key (an interrupted run), a copy the user moved
  // into the inbox that the server has now numbered, and a message never seen.
  const std::string kept = put(input("in1", 1, "<kept@x>"));
  const std::string moved = put(input("arc1", 5, "<moved@x>"));
  ASSERT_TRUE(db->move_messages_local({moved}, "in1"));
  const struct {
    const char* name;
    UpsertMessageInput in;
    bool known;
  } cases[] = {
      {"same key", input("in1", 1, "<kept@x>"), true},
      {"moved here by the user", input("in1", 9, "<moved@x>"), true},
      {"never seen", input("in1", 10, "<new@x>"), false},
      {"same Message-ID in another folder", input("in2", 11, "<kept@x>"), false},
  };
  std::vector<UpsertMessageInput> batch;
  std::vector<const UpsertMessageInput*> asked;
  for (const auto& c : cases) batch.push_back(c.in);
  for (const auto& in : batch) asked.push_back(&in);
  auto known = db->messages_in_store(asked);
  ASSERT_TRUE(known) << known.error();
  std::vector<bool> inserted;
  auto ids = db->upsert_messages(batch, &inserted);
  ASSERT_TRUE(ids) << ids.error();
  ASSERT_EQ(known->size(), std::size(cases));
  ASSERT_EQ(inserted.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ((*known)[i], cases[i].known) << cases[i].name;
    EXPECT_EQ(inserted[i], !cases[i].known) << cases[i].name;
  }
  EXPECT_EQ((*ids)[0], kept);
  EXPECT_EQ((*ids)[1], moved);
  EXPECT_EQ(col(moved, "imap_uid"), "9");
  // Stored again, nothing is new any more.
  ASSERT_TRUE(db->upsert_messages(batch, &inserted));
  EXPECT_EQ(inserted, std::vector<bool>(std::size(cases), false));
}

TEST_F(Messages, AFailedSynchronisationCountsInTheCursorWithoutMovingIt) {
  // No cursor yet: the failure makes one that still reads as a first run.
  ASSERT_TRUE(db->record_sync_failure("in1", "a1", "Erreur flux IMAP UID FETCH : connexion fermee"));
  auto c = db->get_sync_cursor("in1");
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->uid_validity, 0u);
  EXPECT_EQ((*c)->last_uid, 0u);
  EXPECT_EQ((*c)->consecutive_errors, 1);
  ASSERT_TRUE(db->upsert_sync_cursor("in1", "a1", 7, 40, 3, std::nullopt));
  ASSERT_TRUE(db->record_sync_failure("in1", "a1", "Delai depasse lors de UID FETCH IMAP."));
  ASSERT_TRUE(db->record_sync_failure("in1", "a1", "Disque plein"));
  c = db->get_sync_cursor("in1");
  EXPECT_EQ((*c)->uid_validity, 7u);
  EXPECT_EQ((*c)->last_uid, 40u);
  EXPECT_EQ((*c)->consecutive_errors, 2);
  EXPECT_EQ(pm_test::sql_text(*db, "SELECT last_error_fr FROM sync_cursors WHERE folder_id = 'in1'"), "Disque plein");
  ASSERT_TRUE(db->upsert_sync_cursor("in1", "a1", 7, 41, 3, std::nullopt));
  c = db->get_sync_cursor("in1");
  EXPECT_EQ((*c)->consecutive_errors, 0);
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT count(*) FROM sync_cursors WHERE last_error_fr IS NULL"), 1);
}

TEST_F(Messages, AFullDiskIsToldInFrench) {
  // The database may not grow: the next insert fails as on a full disk.
  ASSERT_TRUE(pm_test::sql_exec(*db, "PRAGMA max_page_count = " +
                                         std::to_string(pm_test::sql_int(*db, "PRAGMA page_count"))));
  std::vector<UpsertMessageInput> many;
  for (std::uint32_t uid = 1; uid <= 200; ++uid) {
    auto in = input("in1", uid, "<m" + std::to_string(uid) + "@x>");
    in.body_text = std::string(4000, 'x');
    many.push_back(std::move(in));
  }
  auto r = db->upsert_messages(many);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string(core_v2::db::kDiskFullText));
  EXPECT_EQ(r.error().find("disk is full"), std::string::npos);
}

// Batches stored one after the other while the log is copied back beside
// them: every row is there, the log stays near its bound whether the copy
// keeps up or the writer has to wait for a copy of all of it, and once the run is over
// the store still copies back on its own (the log stays within the bound).
TEST_F(Messages, ARunOfBatchesWithTheLogCopiedBackBesideKeepsTheLogBounded) {
  auto batch = [&] {
    auto r = db->upsert_messages(big_batch(20));
    ASSERT_TRUE(r) << r.error();
  };
  std::uintmax_t largest = 0;
  std::uintmax_t one_batch = 0;
  {
    BackgroundCheckpoints checkpoints(*db);
    // Some 45,000 pages of log in all: without copies back it would hold them all.
    for (int b = 0; b < 180; ++b) {
      batch();
      if (b == 0) one_batch = log_pages();
      checkpoints.after_commit();
      largest = std::max(largest, log_pages());
    }
  }
  // From 16,000 pages on the writer waits for a copy of the whole log.
  EXPECT_LT(largest, 16000 + 4 * one_batch);
  // After the run the batch entry point's own copier takes over, with the
  // same bound.
  for (int b = 0; b < 90; ++b) batch();
  EXPECT_LT(log_pages(), 16000 + 4 * one_batch);
  EXPECT_EQ(count("messages WHERE folder_id = 'in1'"), 270 * 20);
}

// Batches through the batch entry point alone, one after the other: the store
// copies the log back beside them, and the log stays near its bound although
// no caller copies it back.
TEST_F(Messages, BatchesAloneKeepTheLogBounded) {
  std::uintmax_t largest = 0;
  std::uintmax_t one_batch = 0;
  // Some 45,000 pages of log in all: without copies back it would hold them all.
  for (int b = 0; b < 180; ++b) {
    auto stored = db->upsert_messages(big_batch(20));
    ASSERT_TRUE(stored) << stored.error();
    if (b == 0) one_batch = log_pages();
    largest = std::max(largest, log_pages());
  }
  EXPECT_LT(largest, 16000 + 4 * one_batch);
  EXPECT_EQ(count("messages WHERE folder_id = 'in1'"), 180 * 20);
  EXPECT_EQ(pm_test::sql_text(*db, "PRAGMA integrity_check"), "ok");
  EXPECT_TRUE(pm_test::fts_integrity(*db));
}

// While batches are stored and the log is copied back beside them, a reader
// on a connection of its own sees each chunk whole or not at all: its rows and
// their full-text entries together.
TEST_F(Messages, ReadersSeeEachChunkWholeWhileTheLogIsCopiedBack) {
  const std::string file = dir.file("mail.sqlite3");
  constexpr int kChunk = 20;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::string failure;  // the reader's, read after it ended
  std::thread reader([&] {
    sqlite3* r = nullptr;
    if (sqlite3_open_v2(file.c_str(), &r, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      failure = "cannot open";
      sqlite3_close(r);
      return;
    }
    sqlite3_busy_timeout(r, 5000);
    auto count_of = [&](const char* sql) {
      sqlite3_stmt* st = nullptr;
      std::int64_t n = -1;
      if (sqlite3_prepare_v2(r, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
      return n;
    };
    while (!done.load() && failure.empty()) {
      sqlite3_exec(r, "BEGIN", nullptr, nullptr, nullptr);
      const auto rows = count_of("SELECT count(*) FROM messages WHERE folder_id = 'in1'");
      const auto entries = count_of("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'commun'");
      sqlite3_exec(r, "COMMIT", nullptr, nullptr, nullptr);
      if (rows < 0 || rows != entries || rows % kChunk != 0)
        failure = std::to_string(rows) + " rows, " + std::to_string(entries) + " entries";
      ++reads;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    sqlite3_close(r);
  });
  for (int b = 0; b < 40; ++b) {
    auto stored = db->upsert_messages(big_batch(kChunk));
    ASSERT_TRUE(stored) << stored.error();
  }
  done = true;
  reader.join();
  EXPECT_EQ(failure, "");
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(count("messages WHERE folder_id = 'in1'"), 40 * kChunk);
  EXPECT_EQ(pm_test::sql_text(*db, "PRAGMA integrity_check"), "ok");
  EXPECT_TRUE(pm_test::fts_integrity(*db));
}

// A process killed while it stores batches, the log being copied back beside
// them: every batch whose call had answered is in the store when it opens
// again, no batch is there in part, and the store and its index are whole.
TEST_F(Messages, AKillWhileTheLogIsCopiedBackLosesNoStoredBatch) {
  const std::string file = dir.file("mail.sqlite3");
  constexpr int kChunk = 20;
  db.reset();
  int answered[2];
  ASSERT_EQ(::pipe(answered), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(answered[0]);
    auto store = MailDb::open(file);
    if (!store) ::_exit(2);
    db = *store;
    for (int b = 0; b < 400; ++b) {
      if (!db->upsert_messages(big_batch(kChunk))) ::_exit(3);
      const char one = 1;
      if (::write(answered[1], &one, 1) != 1) ::_exit(4);
    }
    ::_exit(0);
  }
  ::close(answered[1]);
  // Killed after 12 answered batches (some 3,000 pages of log: the helper has
  // copies under way).
  int seen = 0;
  char c = 0;
  while (seen < 12 && ::read(answered[0], &c, 1) == 1) ++seen;
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  while (::read(answered[0], &c, 1) == 1) ++seen;  // answered before the kill landed
  ::close(answered[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended before the kill: " << status;
  db = pm_test::open_store(file);
  const auto stored = count("messages WHERE folder_id = 'in1'");
  EXPECT_GE(stored, seen * kChunk);
  EXPECT_EQ(stored % kChunk, 0);
  EXPECT_EQ(pm_test::sql_text(*db, "PRAGMA integrity_check"), "ok");
  EXPECT_TRUE(pm_test::fts_integrity(*db));
}
