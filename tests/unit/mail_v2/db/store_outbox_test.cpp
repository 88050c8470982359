/*
 * Exercises the outbox queue of a SQLite-backed mail store: messages are queued, claimed by due
 * time, marked sent or failed, retried, or cancelled back into a draft. Most tests queue a row
 * through the store, push it into a chosen state with raw SQL, call one operation and then compare
 * both the returned value and the stored row. The claiming calls receive their clock as an
 * argument, so due times are tested without waiting. The last test runs a cancelling thread
 * against a claiming thread in lockstep rounds.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "mail_v2/db/mail_db.hpp"
#include "support/mail_store.hpp"
#include "support/temp_dir.hpp"

using namespace mail_v2::db;

namespace {

// The tests compare these texts exactly with the errors the store returns. Retry has one refusal
// for every case, while cancel tells three apart: kTooLate for sending or sent, kCannotCancel for
// a row already cancelled, kNotFound for an unknown id.
constexpr const char* kNotRetryable = "Message non relancable dans la file d'envoi.";
constexpr const char* kTooLate = "Trop tard : ce message est deja en cours d'envoi ou envoye.";
constexpr const char* kCannotCancel = "Impossible d'annuler cet envoi (deja transmis).";
constexpr const char* kNotFound = "Envoi introuvable dans la boite d'envoi.";
constexpr const char* kInterrupted = "Envoi interrompu : verifiez le dossier Envoyes avant de renvoyer.";

// Adds quotes without escaping, so the text must not contain a single quote.
std::string q(const std::string& s) { return "'" + s + "'"; }

// GoogleTest builds a new fixture for each test, so each one starts with its own directory and
// database. The directory must stay declared before the store: the store's initializer uses it,
// and members are destroyed in reverse order, which releases this handle first.
struct Outbox : ::testing::Test {
  pm_test::TempDir dir;
  std::shared_ptr<MailDb> db = pm_test::open_store(dir.file("mail.sqlite3"));

  // The account has to exist because the store refuses to queue mail for an unknown one. The
  // drafts folder is the row whose total_count is checked after a cancel.
  void SetUp() override {
    pm_test::seed_account(*db, "acc-1", "me@example.org");
    pm_test::seed_folder(*db, "f-drafts", "acc-1", "Drafts", "drafts");
  }

  // Queues one fixed message. An undo of 0 makes it pending and due at once; a positive value
  // makes it undo_wait, due that many seconds after creation. A refusal is recorded as a test
  // failure, but a default item is still returned, so the calling test runs on.
  OutboxItemDto enqueue(std::uint32_t undo = 0, std::optional<std::string> draft_id = std::nullopt,
                        const std::string& subject = "Hello") {
    AttachmentDto att;
    att.id = "att-1";
    att.filename = "plan.pdf";
    att.mime_type = "application/pdf";
    att.size_bytes = 1234;
    auto r = db->enqueue_outbox("acc-1", draft_id, "<m1@example.org>", {{"Bob", "bob@example.org"}},
                                {{"", "cc@example.org"}}, {}, subject, "<p>Hi</p>", "Hi", "<orig@example.org>",
                                {"<a@x>", "<orig@example.org>"}, {att}, "blobs/ab/abcdef", undo);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : OutboxItemDto{};
  }
  std::string status(const std::string& id) {
    return pm_test::sql_text(*db, "SELECT status FROM outbox WHERE id = " + q(id));
  }
  // The column name is pasted into the query as it stands, and the value is read as an integer.
  std::int64_t col(const std::string& id, const std::string& c) {
    return pm_test::sql_int(*db, "SELECT " + c + " FROM outbox WHERE id = " + q(id));
  }
  // Writes the row directly, bypassing the store's transition rules, so that a test can start from
  // any status. The ASSERT leaves this helper alone on failure; the calling test continues.
  void set(const std::string& id, const std::string& assignments) {
    ASSERT_TRUE(pm_test::sql_exec(*db, "UPDATE outbox SET " + assignments + " WHERE id = " + q(id)));
  }
};

}  // namespace

TEST_F(Outbox, EnqueueStoresTheEnvelopeAndStartsTheUndoWindow) {
  auto now_item = enqueue(0);
  EXPECT_EQ(now_item.status, "pending");
  EXPECT_EQ(now_item.next_retry_at, now_item.created_at);
  EXPECT_EQ(now_item.attempts, 0);
  EXPECT_EQ(now_item.max_attempts, 5);
  EXPECT_EQ(now_item.id.size(), 36u);
  // In the text form of a UUID, 8 digits, a dash, 4 digits and a dash come before index 14, so
  // this character is the version digit.
  EXPECT_EQ(now_item.id[14], '7');  // time-ordered id
  ASSERT_EQ(now_item.to.size(), 1u);
  EXPECT_EQ(now_item.to[0].email, "bob@example.org");
  EXPECT_EQ(now_item.references, (std::vector<std::string>{"<a@x>", "<orig@example.org>"}));
  EXPECT_EQ(now_item.in_reply_to, "<orig@example.org>");
  ASSERT_EQ(now_item.attachments.size(), 1u);
  EXPECT_EQ(now_item.attachments[0].filename, "plan.pdf");
  EXPECT_FALSE(now_item.last_error_fr);
  EXPECT_FALSE(now_item.sent_at);

  auto later = enqueue(5);
  EXPECT_EQ(later.status, "undo_wait");
  EXPECT_EQ(later.next_retry_at, later.created_at + 5);

  auto bad = db->enqueue_outbox("no-such-account", std::nullopt, "<m@x>", {}, {}, {}, "s", "", "", std::nullopt, {},
                                {}, "blobs/x", 0);
  ASSERT_FALSE(bad);
  // This is SQLite's own message passed through unchanged, which also shows that foreign keys are
  // enforced on the store's connection.
  EXPECT_EQ(bad.error(), "FOREIGN KEY constraint failed");
}

// Every transition of the queue, and every refusal, from a given status.
TEST_F(Outbox, StateMachineTable) {
  // The next_retry_at literals in the table are written around this value: 2000000000 is due,
  // 2000000001 is one second early. Change them together.
  constexpr std::int64_t T = 2'000'000'000;  // the claim's clock; items are due at T
  using Op = std::function<std::string(MailDb&, const std::string&)>;
  // Flattens a two-level answer: the outer result tells whether the call worked, the inner
  // optional whether an item was due. The id is ignored because a claim picks its own row, and the
  // table holds at most one here.
  auto claim = [](MailDb& d, const std::string&) -> std::string {
    auto r = d.claim_next_due_outbox(T);
    if (!r) return "error: " + r.error();
    return *r ? "claimed" : "none";
  };
  auto sent = [](MailDb& d, const std::string& id) -> std::string {
    auto r = d.mark_outbox_sent(id, true);
    return r ? "ok" : r.error();
  };
  // The false flag marks a failure worth retrying, so the attempt count decides between pending
  // and failed.
  auto transient = [](MailDb& d, const std::string& id) -> std::string {
    auto r = d.mark_outbox_retry_or_failed(id, false, T + 60, "Serveur indisponible");
    return r ? "ok" : r.error();
  };
  // The true flag fails the item whatever its attempt count, so the offered retry time T + 60 does
  // not put it back in the queue.
  auto permanent = [](MailDb& d, const std::string& id) -> std::string {
    auto r = d.mark_outbox_retry_or_failed(id, true, T + 60, "Adresse refusee");
    return r ? "ok" : r.error();
  };
  auto retry = [](MailDb& d, const std::string& id) -> std::string {
    auto r = d.retry_outbox_now(id);
    return r ? "ok" : r.error();
  };
  auto cancel = [](MailDb& d, const std::string& id) -> std::string {
    auto r = d.cancel_outbox_and_restore_draft(id);
    return r ? "ok" : r.error();
  };
  struct Case {
    const char* from;       // status set before the operation ("" = the id names no item)
    const char* setup;      // further columns
    // More than a label: the loop expects a draft when the name starts with "cancel" and the
    // answer is "ok". A successful cancel case must therefore keep that prefix, and other
    // successful cases must not use it.
    const char* name;
    Op op;
    std::string answer;
    const char* to;         // status afterwards
  };
  // The maximum is 5 attempts and a failure counts itself first: attempts = 4 becomes 5 and fails,
  // attempts = 3 becomes 4 and returns to pending. For refusals, the last column repeats the
  // first, since a refused operation must leave the status alone.
  const std::vector<Case> cases = {
      {"undo_wait", "next_retry_at = 2000000000", "claim promotes and takes a due undo_wait", claim, "claimed",
       "sending"},
      {"undo_wait", "next_retry_at = 2000000001", "claim leaves an undo_wait not yet due", claim, "none",
       "undo_wait"},
      {"pending", "next_retry_at = 1999999990", "claim takes a due pending item", claim, "claimed", "sending"},
      {"pending", "next_retry_at = 2000000001", "claim leaves a pending item not yet due", claim, "none", "pending"},
      {"failed", "next_retry_at = 0", "claim never takes a failed item", claim, "none", "failed"},
      {"sent", "next_retry_at = 0", "claim never takes a sent item", claim, "none", "sent"},
      {"cancelled", "next_retry_at = 0", "claim never takes a cancelled item", claim, "none", "cancelled"},
      {"sending", "next_retry_at = 0", "claim never takes a sending item", claim, "none", "sending"},
      {"sending", "attempts = 0", "success", sent, "ok", "sent"},
      {"sending", "attempts = 0", "permanent failure", permanent, "ok", "failed"},
      {"sending", "attempts = 4", "transient failure reaching the maximum", transient, "ok", "failed"},
      {"sending", "attempts = 3", "transient failure below the maximum", transient, "ok", "pending"},
      {"failed", "attempts = 5", "retry a failed item", retry, "ok", "pending"},
      {"pending", "attempts = 2", "retry a pending item", retry, "ok", "pending"},
      {"undo_wait", "attempts = 0", "retry ends the undo window", retry, "ok", "pending"},
      {"sending", "attempts = 0", "retry refuses sending", retry, kNotRetryable, "sending"},
      {"sent", "attempts = 0", "retry refuses sent", retry, kNotRetryable, "sent"},
      {"cancelled", "attempts = 0", "retry refuses cancelled", retry, kNotRetryable, "cancelled"},
      {"", "attempts = 0", "retry of an unknown id", retry, kNotRetryable, ""},
      {"undo_wait", "attempts = 0", "cancel inside the undo window", cancel, "ok", "cancelled"},
      {"pending", "attempts = 0", "cancel a pending item", cancel, "ok", "cancelled"},
      {"failed", "attempts = 5", "cancel a failed item", cancel, "ok", "cancelled"},
      {"sending", "attempts = 0", "cancel refuses sending", cancel, kTooLate, "sending"},
      {"sent", "attempts = 0", "cancel refuses sent", cancel, kTooLate, "sent"},
      {"cancelled", "attempts = 0", "cancel twice", cancel, kCannotCancel, "cancelled"},
      {"", "attempts = 0", "cancel of an unknown id", cancel, kNotFound, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty tables, so the counts below can be exact and a claim cannot pick
    // up a row left by an earlier case.
    ASSERT_TRUE(pm_test::sql_exec(*db, "DELETE FROM outbox; DELETE FROM drafts"));
    std::string id = "no-such-item";
    if (*c.from != '\0') {
      id = enqueue(0).id;
      set(id, std::string("status = ") + q(c.from) + ", " + c.setup);
    }
    EXPECT_EQ(c.op(*db, id), c.answer);
    // No operation may delete a row or create one: a cancelled or sent item stays in the table,
    // and an unknown id leaves it empty.
    EXPECT_EQ(pm_test::sql_int(*db, "SELECT count(*) FROM outbox"), *c.from != '\0' ? 1 : 0);
    if (*c.from != '\0') {
      EXPECT_EQ(status(id), c.to);
    }
    // Only a successful cancel writes a draft.
    const bool cancelled_now = std::string(c.name).rfind("cancel", 0) == 0 && c.answer == "ok";
    EXPECT_EQ(pm_test::sql_int(*db, "SELECT count(*) FROM drafts"), cancelled_now ? 1 : 0);
  }
}

// The due test is inclusive. With the clock at 1900000000, the row due at that second goes from
// undo_wait to sending in a single call, while the row due one second later keeps waiting.
TEST_F(Outbox, UndoWaitDueExactlyNowIsPromotedAndClaimedInOneCall) {
  constexpr std::int64_t T = 1'900'000'000;
  auto due = enqueue(5);
  auto later = enqueue(5);
  set(due.id, "next_retry_at = 1900000000");
  set(later.id, "next_retry_at = 1900000001");
  auto c = db->claim_next_due_outbox(T);
  ASSERT_TRUE(c);
  ASSERT_TRUE(*c);
  EXPECT_EQ((*c)->id, due.id);
  EXPECT_EQ((*c)->status, "sending");
  // The claim stamps the row with the clock it was given, not with the system time.
  EXPECT_EQ((*c)->updated_at, T);
  EXPECT_EQ(status(later.id), "undo_wait");
  EXPECT_EQ(col(later.id, "updated_at"), later.updated_at);  // untouched

  // Nothing due: none, and nothing changes.
  auto none = db->claim_next_due_outbox(T);
  // At the same clock value the first row is already sending and the second is still one second
  // away.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(status(later.id), "undo_wait");
}

// Due time comes first, so c (due 90) leads although it was created last. For a and b, both due at
// 100, the older creation time decides: b (10) before a (20).
TEST_F(Outbox, ClaimOrderIsDueTimeThenAge) {
  auto a = enqueue(0, std::nullopt, "a");
  auto b = enqueue(0, std::nullopt, "b");
  auto c = enqueue(0, std::nullopt, "c");
  set(a.id, "next_retry_at = 100, created_at = 20");
  set(b.id, "next_retry_at = 100, created_at = 10");
  set(c.id, "next_retry_at = 90, created_at = 30");
  std::vector<std::string> order;
  // One turn more than there are items. The fourth claim must come back empty; a claim that
  // returned a row twice would make the list too long instead of looping forever.
  for (int i = 0; i < 4; ++i) {
    auto r = db->claim_next_due_outbox(100);
    ASSERT_TRUE(r);
    if (!*r) break;
    order.push_back((*r)->subject);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a"}));
}

TEST_F(Outbox, FiveTransientFailuresFailTheItemAndRetryGivesFiveMore) {
  auto item = enqueue(0);
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    // The clock is far beyond the latest retry time used here (creation + 50), so every
    // rescheduled item is due again in the next round.
    auto c = db->claim_next_due_outbox(item.created_at + 100'000);
    ASSERT_TRUE(c);
    ASSERT_TRUE(*c) << "attempt " << attempt << " found nothing to claim";
    auto r = db->mark_outbox_retry_or_failed(item.id, false, item.created_at + attempt * 10,
                                             "Echec " + std::to_string(attempt));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->attempts, attempt);
    EXPECT_EQ(r->status, attempt < 5 ? "pending" : "failed");
    // The offered time is stored on the fifth failure too, although the item is then failed and no
    // longer waits for it. A permanent failure behaves differently and keeps the old time.
    EXPECT_EQ(r->next_retry_at, item.created_at + attempt * 10);
    EXPECT_EQ(r->last_error_fr, "Echec " + std::to_string(attempt));
  }
  // The stored due time has long passed, so it is the failed status that keeps the item from being
  // claimed.
  auto none = db->claim_next_due_outbox(item.created_at + 100'000);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A manual retry resets the count to 0 and clears the error, which gives the item a full set of
  // attempts again.
  ASSERT_TRUE(db->retry_outbox_now(item.id));
  auto again = db->get_outbox_item(item.id);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->status, "pending");
  EXPECT_EQ((*again)->attempts, 0);
  EXPECT_FALSE((*again)->last_error_fr);
  EXPECT_GE((*again)->next_retry_at, item.created_at);

  auto unknown = db->mark_outbox_retry_or_failed("no-such-item", false, 1, "x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Element Outbox introuvable");
  // Unlike reporting a failure, marking an unknown id as sent succeeds, so a true result does not
  // prove that a row was updated.
  EXPECT_TRUE(db->mark_outbox_sent("no-such-item", false));
}

TEST_F(Outbox, PermanentFailureKeepsTheDueTimeAndSuccessClearsTheError) {
  auto item = enqueue(0);
  set(item.id, "status = 'sending', next_retry_at = 777");
  auto r = db->mark_outbox_retry_or_failed(item.id, true, 999, "Adresse refusee");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "failed");
  EXPECT_EQ(r->attempts, 1);
  // The 999 passed in is dropped for a permanent failure, and the earlier due time of 777 remains.
  EXPECT_EQ(r->next_retry_at, 777);

  set(item.id, "status = 'sending'");
  ASSERT_TRUE(db->mark_outbox_sent(item.id, true));
  auto s = db->get_outbox_item(item.id);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->status, "sent");
  EXPECT_TRUE((*s)->appended_to_sent);
  EXPECT_TRUE((*s)->sent_at);
  EXPECT_FALSE((*s)->last_error_fr);
  EXPECT_EQ((*s)->attempts, 1);  // success does not change the count
}

TEST_F(Outbox, ListShowsTheOpenQueueNewestFirstAndReadsBadListsAsEmpty) {
  // Each status doubles as the subject, so rows can be recognised in the listing. Creation times
  // run from 100 (undo_wait) to 105 (cancelled), which makes failed, at 103, the newest open item.
  const char* statuses[] = {"undo_wait", "pending", "sending", "failed", "sent", "cancelled"};
  int created = 100;
  for (const char* s : statuses) {
    auto it = enqueue(0, std::nullopt, s);
    set(it.id, std::string("status = ") + q(s) + ", created_at = " + std::to_string(created++));
  }
  // Valid JSON, but an object where a list is expected. The row must still be listed, with no
  // attachments, and its neighbours must keep theirs.
  ASSERT_TRUE(pm_test::sql_exec(*db, "UPDATE outbox SET attachments_json = '{\"oops\":1}' WHERE subject = 'failed'"));
  auto l = db->list_outbox();
  ASSERT_TRUE(l) << l.error();
  std::vector<std::string> subjects;
  for (const auto& it : *l) subjects.push_back(it.subject);
  EXPECT_EQ(subjects, (std::vector<std::string>{"failed", "sending", "pending", "undo_wait"}));
  EXPECT_TRUE((*l)[0].attachments.empty());
  EXPECT_EQ((*l)[1].attachments.size(), 1u);

  // A column of the wrong type fails the whole listing.
  ASSERT_TRUE(pm_test::sql_exec(*db, "UPDATE outbox SET attempts = 'x' WHERE subject = 'pending'"));
  // SQLite keeps 'x' as text because it cannot become a number. The listing must report an error
  // rather than skip the row or read a zero.
  EXPECT_FALSE(db->list_outbox());
}

TEST_F(Outbox, CancelWithoutDraftMakesANewDraftAndRecountsTheDrafts) {
  auto item = enqueue(5);
  auto d = db->cancel_outbox_and_restore_draft(item.id);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->id.size(), 36u);
  EXPECT_EQ(d->id[14], '7');
  EXPECT_EQ(d->account_id, "acc-1");
  EXPECT_EQ(d->compose_mode, "new");
  // The queued item does carry an In-Reply-To header, but without a stored draft the cancel does
  // not turn it into a reply target; the mode is likewise plain "new".
  EXPECT_FALSE(d->reply_to_message_id);
  EXPECT_FALSE(d->signature_id);
  EXPECT_EQ(d->subject, "Hello");
  EXPECT_EQ(d->body_html, "<p>Hi</p>");
  EXPECT_EQ(d->body_text, "Hi");
  ASSERT_EQ(d->to.size(), 1u);
  EXPECT_EQ(d->to[0].name, "Bob");
  ASSERT_EQ(d->cc.size(), 1u);
  ASSERT_EQ(d->attachments.size(), 1u);
  EXPECT_EQ(d->attachments[0].filename, "plan.pdf");
  EXPECT_EQ(status(item.id), "cancelled");
  // The folder's stored counter must follow the new draft, from none to one.
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT total_count FROM folders WHERE id = 'f-drafts'"), 1);
}

// Undoing the send of a reply gives back the reply: the draft keeps its compose
// mode, the message it answers and its signature; the content comes from the item.
TEST_F(Outbox, CancelKeepsTheModeReplyTargetAndSignatureOfAnExistingDraft) {
  pm_test::seed_folder(*db, "f-inbox", "acc-1", "INBOX", "inbox");
  pm_test::seed_message(*db, "msg-1", "acc-1", "f-inbox", 7, "Question");
  // The signature is inserted before the draft that refers to it. The draft's timestamps of 5 lie
  // far in the past, so a refreshed updated_at and a preserved created_at can be told apart below.
  ASSERT_TRUE(pm_test::sql_exec(
      *db,
      "INSERT INTO signatures (id, account_id, name, created_at, updated_at) VALUES ('sig-1', 'acc-1', 'Pro', 1, 1);"
      "INSERT INTO drafts (id, account_id, reply_to_message_id, compose_mode, subject, body_text, signature_id, "
      "auto_saved_at, created_at, updated_at) VALUES ('draft-1', 'acc-1', 'msg-1', 'reply_all', 'old', 'old', "
      "'sig-1', 5, 5, 5)"));
  auto item = enqueue(5, std::string("draft-1"), "Re: Question");
  auto d = db->cancel_outbox_and_restore_draft(item.id);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->id, "draft-1");
  EXPECT_EQ(d->compose_mode, "reply_all");
  EXPECT_EQ(d->reply_to_message_id, "msg-1");
  EXPECT_EQ(d->signature_id, "sig-1");
  EXPECT_EQ(d->subject, "Re: Question");
  EXPECT_EQ(d->body_text, "Hi");
  EXPECT_GT(d->updated_at, 5);
  // The original creation time survives, so the cancel changes the existing draft's content
  // without resetting its age.
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT created_at FROM drafts WHERE id = 'draft-1'"), 5);
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT count(*) FROM drafts"), 1);

  // A draft id whose draft is gone: the draft is made again under that id.
  auto gone = enqueue(5, std::string("draft-gone"));
  // Queueing accepts a draft id that matches no row. The id is reused, but the compose mode was
  // stored with the lost draft, so it falls back to "new".
  auto d2 = db->cancel_outbox_and_restore_draft(gone.id);
  ASSERT_TRUE(d2) << d2.error();
  EXPECT_EQ(d2->id, "draft-gone");
  EXPECT_EQ(d2->compose_mode, "new");
}

// Cancelling changes two tables and must do both or neither. If the item were cancelled while its
// draft was refused, the user would have neither a queued message nor a draft.
TEST_F(Outbox, CancelWhoseDraftCannotBeWrittenKeepsTheItemQueued) {
  auto item = enqueue(5);
  // RAISE(ABORT) makes the insert fail with the given text, which the store hands back as its
  // error.
  ASSERT_TRUE(pm_test::sql_exec(
      *db, "CREATE TRIGGER refuse_drafts BEFORE INSERT ON drafts BEGIN SELECT RAISE(ABORT, 'drafts refused'); END"));
  auto d = db->cancel_outbox_and_restore_draft(item.id);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "drafts refused");
  EXPECT_EQ(status(item.id), "undo_wait");
  EXPECT_EQ(col(item.id, "updated_at"), item.updated_at);
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT count(*) FROM drafts"), 0);

  // Once the trigger is gone, the same item can be cancelled normally, so the failed try did not
  // use up the chance to cancel.
  ASSERT_TRUE(pm_test::sql_exec(*db, "DROP TRIGGER refuse_drafts"));
  EXPECT_TRUE(db->cancel_outbox_and_restore_draft(item.id));
  EXPECT_EQ(status(item.id), "cancelled");
}

// A row still marked sending at startup may or may not have reached the server. Putting it back to
// pending could send the message twice, so it becomes failed with a text asking the user to check
// the Sent folder first.
TEST_F(Outbox, SendsInterruptedByARestartFailForTheUserToDecide) {
  auto a = enqueue(0);
  auto b = enqueue(0);
  auto c = enqueue(0);
  set(a.id, "status = 'sending', attempts = 2");
  set(b.id, "status = 'sending'");
  auto n = db->fail_interrupted_outbox_sends();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  for (const auto* it : {&a, &b}) {
    auto r = db->get_outbox_item(it->id);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->status, "failed");
    EXPECT_EQ((*r)->last_error_fr, kInterrupted);
  }
  // The interruption is not counted as an attempt: the 2 set above stays 2.
  EXPECT_EQ(col(a.id, "attempts"), 2);
  EXPECT_EQ(status(c.id), "pending");
  // Nothing is taken again by the worker until the user acts.
  auto claimed = db->claim_next_due_outbox(c.created_at + 10);
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ((*claimed)->id, c.id);
  auto none = db->claim_next_due_outbox(c.created_at + 10);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Both ways out of failed remain open to the user: send again, or take the message back as a
  // draft.
  EXPECT_TRUE(db->retry_outbox_now(a.id));
  EXPECT_TRUE(db->cancel_outbox_and_restore_draft(b.id));
  auto again = db->fail_interrupted_outbox_sends();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 1u);  // c, claimed above and never finished
}

// The worker claims and sends while the user cancels: each round ends either
// cancelled with a draft, or sent, never both.
TEST_F(Outbox, CancelRacingAClaimNeverBothCancelsAndSends) {
  constexpr int kRounds = 1000;
  std::vector<std::string> ids(kRounds);
  std::vector<int> cancelled(kRounds, 0), sent(kRounds, 0);
  // Three parties meet here: the user thread, the worker thread and the test itself. Each round
  // has two meetings, one to start and one to finish. They also order the memory accesses: ids[i]
  // is written before the start and read after it, and the results are written before the finish
  // and read after it.
  std::barrier sync(3);
  std::thread user([&] {
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      auto r = db->cancel_outbox_and_restore_draft(ids[i]);
      cancelled[i] = r ? 1 : 0;
      // Losing the race is a normal outcome, answered by a refusal; any other error is a failure.
      // ADD_FAILURE does not leave the loop, which matters because a thread that stopped arriving
      // would block the other two at the barrier.
      if (!r && r.error() != kTooLate && r.error() != kCannotCancel) ADD_FAILURE() << r.error();
      sync.arrive_and_wait();
    }
  });
  std::thread worker([&] {
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      // A clock far in the future makes the fresh item due at once. An empty claim means that the
      // cancel came first.
      auto c = db->claim_next_due_outbox(std::numeric_limits<std::int32_t>::max());
      if (c && *c) {
        // Every earlier round should have ended as cancelled or sent, so this round's item is the
        // sole one that can be claimed.
        if ((*c)->id != ids[i]) ADD_FAILURE() << "claimed another item";
        sent[i] = db->mark_outbox_sent((*c)->id, false) ? 1 : 0;
      } else if (!c) {
        ADD_FAILURE() << c.error();
      }
      sync.arrive_and_wait();
    }
  });
  int both = 0, neither = 0, n_cancelled = 0;
  // Nothing in this loop may return early, so it uses EXPECT and not ASSERT: the threads would
  // wait at the barrier forever, and destroying a std::thread that was not joined ends the
  // program.
  for (int i = 0; i < kRounds; ++i) {
    ids[i] = enqueue(0).id;
    sync.arrive_and_wait();  // go
    sync.arrive_and_wait();  // both done
    both += cancelled[i] && sent[i];
    neither += !cancelled[i] && !sent[i];
    n_cancelled += cancelled[i];
    const std::string st = status(ids[i]);
    EXPECT_EQ(st, cancelled[i] ? "cancelled" : "sent");
  }
  user.join();
  worker.join();
  // Scheduling decides how many rounds the cancel wins, so the number goes into the test report
  // instead of being checked against a fixed value.
  RecordProperty("cancelled_rounds", n_cancelled);
  EXPECT_EQ(both, 0);
  EXPECT_EQ(neither, 0);
  // One draft for each cancelled round: a refused cancel must leave none behind.
  EXPECT_EQ(pm_test::sql_int(*db, "SELECT count(*) FROM drafts"), n_cancelled);
}
