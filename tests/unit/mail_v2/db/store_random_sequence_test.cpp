// A long random sequence of upserts, moves, deletions, prunes, emptied folders,
// read and star changes, UID confirmations, resets and drafts, checked against a
// small in-memory model: every folder counter equals the model's count whenever
// a recount ran, the rows end up where the model says, and FTS5's
// integrity-check passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mail_v2/db/mail_db.hpp"
#include "support/mail_store.hpp"
#include "support/temp_dir.hpp"

using namespace mail_v2::db;

namespace {

// The model's view of a folder, playing the server's part too: it hands out UIDs and holds the
// validity they belong to.
struct Folder {
  std::string id;
  std::string account;
  std::string special_use;
  std::uint32_t validity = 1;
  // Next UID the pretend server assigns. It grows with each new or confirmed message and restarts
  // at 1 when reset raises validity.
  std::uint32_t next_uid = 1;
};

// What the store should hold for one message. The sign of uid carries state: positive is a server
// UID, negative a provisional one given by a local move until confirm_uid or an adoption replaces
// it.
struct Row {
  std::string account;
  std::string folder;
  std::int64_t uid = 0;
  // Validity under which the last server UID was given. A local move leaves it alone, so it can
  // differ from the target folder's until the UID is confirmed.
  std::uint32_t validity = 0;
  std::optional<std::string> message_id;
  bool unread = true;
  bool starred = false;
  bool pinned = false;
  // Set when the row is created and kept through later upserts, although these carry a newly drawn
  // date; prune's expected count depends on that.
  std::int64_t received = 0;
};

// Runs each random operation on the store and on the model, compares the answers, then compares
// folder counters. dirty_ links the two: operations that leave counters stale add their account,
// those that recount remove it, and check_counters skips what remains.
class Sequence {
 public:
  // The order of these folders is part of what a seed replays, since random_folder picks by
  // position.
  explicit Sequence(MailDb& db, unsigned seed) : db_(db), rng_(seed) {
    pm_test::seed_account(db_, "a1", "ann@example.ch");
    pm_test::seed_account(db_, "a2", "bob@example.ch");
    add_folder("a1-in", "a1", "inbox");
    add_folder("a1-arc", "a1", "archive");
    add_folder("a1-trash", "a1", "trash");
    add_folder("a1-junk", "a1", "junk");
    add_folder("a1-drafts", "a1", "drafts");
    add_folder("a2-in", "a2", "inbox");
    add_folder("a2-trash", "a2", "trash");
    add_folder("a2-drafts", "a2", "drafts");
  }

  // An ASSERT in a helper returns from that helper alone, so the loop itself asks for a fatal
  // failure and stops there, before later steps pile errors on a model that no longer matches.
  void run(int operations) {
    for (int op = 0; op < operations && !::testing::Test::HasFatalFailure(); ++op) {
      step_ = op;
      // The bounds are cumulative and exclusive, so each share is the gap to the previous one: 32
      // to 37 is a batch, 6 %, and 93 alone is a reset, 1 %.
      const int pick = uniform(0, 99);
      if (pick < 32) upsert_new();
      else if (pick < 38) upsert_batch();
      else if (pick < 52) upsert_again();
      else if (pick < 62) move();
      else if (pick < 67) delete_permanent();
      else if (pick < 76) mark_read();
      else if (pick < 80) star();
      else if (pick < 83) prune();
      else if (pick < 85) empty();
      else if (pick < 91) confirm_uid();
      else if (pick < 93) pin();
      else if (pick < 94) reset();
      else if (pick < 97) save_draft();
      else delete_draft();
      check_counters();
      // Checked on operations 999, 1999 and so on, as an integrity check of the whole index after
      // each step would be slow.
      if (op % 1000 == 999) {
        ASSERT_TRUE(pm_test::fts_integrity(db_)) << "after operation " << op;
      }
    }
    // Accounts still dirty have stale counters by design. Recounting all of them first lets the
    // last comparison skip none.
    ASSERT_TRUE(db_.recompute_folder_counts(std::nullopt));
    dirty_.clear();
    check_counters();
    check_rows();
    ASSERT_TRUE(pm_test::fts_integrity(db_));
    // The search's tables of senders and To texts count exactly the messages.
    EXPECT_EQ(pm_test::sql_int(db_, "SELECT COUNT(*) FROM (SELECT from_email, from_name, COUNT(*) FROM messages "
                                    "GROUP BY 1, 2 EXCEPT SELECT * FROM search_senders)") +
                  pm_test::sql_int(db_, "SELECT COUNT(*) FROM (SELECT * FROM search_senders EXCEPT SELECT from_email, "
                                        "from_name, COUNT(*) FROM messages GROUP BY 1, 2)"),
              0);
    EXPECT_EQ(pm_test::sql_int(db_, "SELECT COUNT(*) FROM (SELECT to_text, COUNT(*) FROM messages GROUP BY 1 "
                                    "EXCEPT SELECT * FROM search_recipients)") +
                  pm_test::sql_int(db_, "SELECT COUNT(*) FROM (SELECT * FROM search_recipients EXCEPT "
                                        "SELECT to_text, COUNT(*) FROM messages GROUP BY 1)"),
              0);
    // Two empty tables would pass the comparisons above, so this shows there was something to
    // compare.
    EXPECT_GT(pm_test::sql_int(db_, "SELECT COUNT(*) FROM search_senders"), 5);
  }

 private:
  // Both ends are included and lo must not exceed hi, so callers test for empty containers first.
  // The standard does not fix the distribution's algorithm: a seed repeats a run with the same
  // standard library, not necessarily with another.
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return uniform(0, 99) < percent; }

  void add_folder(const std::string& id, const std::string& account, const std::string& use) {
    pm_test::seed_folder(db_, id, account, id, use);
    folders_.push_back({id, account, use});
  }
  // The id must exist, as the search result is used unchecked. Folders are added in the
  // constructor and never removed, so the reference stays valid.
  Folder& folder(const std::string& id) {
    return *std::find_if(folders_.begin(), folders_.end(), [&](const Folder& f) { return f.id == id; });
  }
  Folder& random_folder(const std::string& account = "") {
    // Draws again until the account matches, which keeps the choice even among its folders. It
    // ends because both accounts own folders; an account without one would loop forever.
    for (;;) {
      Folder& f = folders_[uniform(0, static_cast<int>(folders_.size()) - 1)];
      if (account.empty() || f.account == account) return f;
    }
  }
  std::string random_row_id() {
    // About 3 % of picks name a message that does not exist, so operations on ids also meet
    // unknown ones. This covers the empty model too, where uniform would get a negative upper
    // bound.
    if (rows_.empty() || chance(3)) return "unknown-" + std::to_string(uniform(0, 9));
    auto it = rows_.begin();
    std::advance(it, uniform(0, static_cast<int>(rows_.size()) - 1));
    return it->first;
  }
  // Repeats are kept on purpose: move, delete_permanent and expect_targets each state what a
  // repeated id must give.
  std::vector<std::string> random_ids() {
    std::vector<std::string> ids;
    for (int n = uniform(1, 4); n > 0; --n) ids.push_back(random_row_id());
    return ids;
  }
  std::optional<std::string> random_message_id() {
    if (chance(25)) return std::nullopt;
    // A range of 401 values is small enough for Message-IDs to recur, which upsert_new needs to
    // meet a provisional copy it can adopt.
    return "<m" + std::to_string(uniform(0, 400)) + "@test>";
  }

  // Draws everything but the Message-ID and row id, which the callers set because the expected row
  // depends on them. The words mix accents, a hyphen, capitals and an address to vary what the
  // full-text index has to split.
  UpsertMessageInput input_for(const Folder& f, std::uint32_t uid, std::uint32_t validity) {
    static const char* kWords[] = {"facture", "réunion", "Offre", "projet-alpha", "ann@example.ch", "été", "devis"};
    UpsertMessageInput in;
    in.account_id = f.account;
    in.folder_id = f.id;
    in.imap_uid = uid;
    in.uid_validity = validity;
    in.from_name = kWords[uniform(0, 6)];
    in.from_email = "Sender" + std::to_string(uniform(0, 9)) + "@Example.ch";
    in.to = {{kWords[uniform(0, 6)], "to@example.ch"}};
    in.subject = std::string(chance(30) ? "Re: " : "") + kWords[uniform(0, 6)] + " " + kWords[uniform(0, 6)];
    // About 40 % arrive without a body, like a message whose headers alone were fetched; a later
    // upsert_again may bring the text.
    in.body_fetched = chance(60);
    if (in.body_fetched) in.body_text = std::string(kWords[uniform(0, 6)]) + " " + kWords[uniform(0, 6)];
    in.received_at = kBase + uniform(0, 200) * 86400 + uniform(0, 86399);
    in.is_unread = chance(60);
    in.is_starred = chance(10);
    for (int n = uniform(0, 2); n > 0; --n) {
      AttachmentDto a;
      a.filename = std::string(kWords[uniform(0, 6)]) + ".pdf";
      a.is_inline = chance(30);
      in.attachments.push_back(a);
    }
    return in;
  }

  // Predicts whether the store adopts a provisional row or creates one, stores the input, then
  // updates the model the same way.
  void upsert_new() {
    Folder& f = random_folder();
    const std::uint32_t uid = f.next_uid++;
    auto in = input_for(f, uid, f.validity);
    in.message_id_hdr = random_message_id();
    // Expected: a provisional copy of the same Message-ID in that folder is
    // taken over (the highest provisional UID first), otherwise a new row.
    std::optional<std::string> adopted;
    // Without this test two absent Message-IDs would compare equal, and a message with none would
    // be expected to adopt an unrelated row.
    if (in.message_id_hdr) {
      // Starting value, not a limit: the first match is taken whatever its UID, as adopted is
      // still empty. Of -1 and -3, -1 wins in either order.
      std::int64_t best = 0;
      for (const auto& [id, r] : rows_)
        if (r.folder == f.id && r.uid < 0 && r.message_id == in.message_id_hdr && (!adopted || r.uid > best)) {
          adopted = id;
          best = r.uid;
        }
    }
    // In a batch the store answers after all inputs are collected, yet the model needs a key at
    // once for later inputs to refer to. Step and position make it unique, such as batch-41-0;
    // when a row is adopted, that row's id stands instead.
    if (batch_) in.id = "batch-" + std::to_string(step_) + "-" + std::to_string(batch_->size());
    auto got = store(in, adopted ? *adopted : in.id.value_or(""));
    ASSERT_TRUE(got) << step_ << ": " << got.error();
    if (adopted) {
      ASSERT_EQ(*got, *adopted) << step_;
    } else {
      // A new row must not reuse an id the model knows, which would mean the store overwrote an
      // unrelated message.
      ASSERT_EQ(rows_.count(*got), 0u) << step_;
    }
    Row& r = rows_[*got];
    // An adopted row keeps its account, folder, Message-ID and arrival date; UID, validity and
    // flags below come from the input in both cases.
    if (!adopted) {
      r.account = f.account;
      r.folder = f.id;
      r.message_id = in.message_id_hdr;
      r.received = in.received_at;
    }
    r.uid = uid;
    r.validity = f.validity;
    r.unread = in.is_unread;
    r.starred = in.is_starred;
    // An upsert does not recount, so this account's counters are left out until an operation that
    // does.
    dirty_.insert(f.account);
  }

  // Sends a known message again with the same folder, UID and validity but new content. No id is
  // passed, so the store has to recognise the row by those three and answer with its id.
  void upsert_again() {
    std::vector<std::string> synced;
    for (const auto& [id, r] : rows_)
      if (r.uid > 0) synced.push_back(id);
    // Nothing has a server UID yet, so the step does nothing; within a batch it adds no input.
    if (synced.empty()) return;
    const std::string id = synced[uniform(0, static_cast<int>(synced.size()) - 1)];
    Row& r = rows_[id];
    auto in = input_for(folder(r.folder), static_cast<std::uint32_t>(r.uid), r.validity);
    in.message_id_hdr = r.message_id;
    auto got = store(in, id);
    ASSERT_TRUE(got) << step_ << ": " << got.error();
    ASSERT_EQ(*got, id) << step_;
    // Read and star state follow the server's newest report. The new received_at is deliberately
    // not copied to the model.
    r.unread = in.is_unread;
    r.starred = in.is_starred;
    dirty_.insert(r.account);
  }

  // One upsert, or, inside upsert_batch, one more input of the batch, answered
  // with the id the model expects (checked when the batch is stored).
  DbResult<std::string> store(const UpsertMessageInput& in, const std::string& expected) {
    // Outside a batch expected is unused here; the caller compares the real answer with its own
    // prediction.
    if (!batch_) return db_.upsert_message(in);
    batch_->push_back(in);
    batch_ids_.push_back(expected);
    return expected;
  }

  // A fetched chunk stored at once: new and known messages mixed, where a later
  // input may refresh or adopt a row an earlier one of the chunk wrote.
  void upsert_batch() {
    std::vector<UpsertMessageInput> inputs;
    // Switches store from writing to collecting. The model still advances with each input, which
    // is how a later one can refer to an earlier one.
    batch_ = &inputs;
    batch_ids_.clear();
    for (int n = uniform(1, 6); n > 0 && !::testing::Test::HasFatalFailure(); --n) {
      if (chance(70)) upsert_new();
      else upsert_again();
    }
    // Cleared before anything can return, since it points to a local vector. Failures inside the
    // loop end the loop and still reach this line.
    batch_ = nullptr;
    auto got = db_.upsert_messages(inputs);
    ASSERT_TRUE(got) << step_ << ": " << got.error();
    // One id per input, in input order, so a message refreshed within the chunk appears more than
    // once. With no input collected, both lists are empty.
    ASSERT_EQ(*got, batch_ids_) << step_;
  }

  // The UID as the store should report it for the server: 17 stays 17, while a provisional -2
  // becomes 0, as the server knows no such UID.
  static std::uint32_t target_uid(const Row& r) { return r.uid > 0 ? static_cast<std::uint32_t>(r.uid) : 0; }

  // For operations that leave messages where they are: one target per known id in the order asked,
  // repeats included, unknown ids left out. before is the model as it stood ahead of the call.
  void expect_targets(const std::vector<ServerTarget>& got, const std::vector<std::string>& ids,
                      const std::map<std::string, Row>& before) {
    std::vector<std::string> want, have;
    for (const auto& id : ids)
      if (auto it = before.find(id); it != before.end())
        want.push_back(id + "@" + it->second.folder + "/" + std::to_string(target_uid(it->second)));
    for (const auto& t : got) have.push_back(t.message_id + "@" + t.folder_id + "/" + std::to_string(t.uid));
    ASSERT_EQ(have, want) << step_;
  }

  void move() {
    // The engine moves one account's messages at a time, within that account.
    auto ids = random_ids();
    // The first id decides the account, with a1 standing in when it is unknown.
    const std::string account = rows_.count(ids[0]) ? rows_[ids[0]].account : "a1";
    // Drops ids of the other account but keeps unknown ones, which the store has to skip. The
    // count test comes first because operator[] would add an empty row to the model.
    std::erase_if(ids, [&](const std::string& id) { return rows_.count(id) && rows_[id].account != account; });
    const Folder& target = random_folder(account);
    // Each id is moved after the previous one: a repeated id starts where its
    // first move left it, and each takes one below the target's lowest UID.
    std::vector<std::string> want;
    for (const auto& id : ids) {
      auto it = rows_.find(id);
      if (it == rows_.end()) continue;
      want.push_back(id + "@" + it->second.folder + "/" + std::to_string(target_uid(it->second)));
      // Starting at 0 makes the first provisional UID -1; with -3 already in the target the next
      // is -4. Server UIDs are positive and never lower it. A message moved into the folder it is
      // already in gets a new provisional UID as well.
      std::int64_t lowest = 0;
      for (const auto& [_, r] : rows_)
        if (r.folder == target.id && r.uid < lowest) lowest = r.uid;
      it->second.folder = target.id;
      it->second.uid = lowest - 1;
    }
    auto got = db_.move_messages_local(ids, target.id);
    ASSERT_TRUE(got) << step_ << ": " << got.error();
    std::vector<std::string> have;
    for (const auto& t : *got) have.push_back(t.message_id + "@" + t.folder_id + "/" + std::to_string(t.uid));
    ASSERT_EQ(have, want) << step_;
    // Expects the move to have recounted all accounts, not just the one it touched, so both are
    // compared right after.
    dirty_.clear();
  }

  void delete_permanent() {
    auto ids = random_ids();
    auto got = db_.delete_messages_permanent(ids);
    ASSERT_TRUE(got) << step_ << ": " << got.error();
    // A repeated id is found only the first time.
    std::vector<std::string> want, have;
    for (const auto& id : ids) {
      auto it = rows_.find(id);
      if (it == rows_.end()) continue;
      want.push_back(id + "@" + it->second.folder + "/" + std::to_string(target_uid(it->second)));
      // Erasing inside the loop makes a repeated id miss the second time, unlike in mark_read,
      // where the row is still there.
      rows_.erase(it);
    }
    for (const auto& t : *got) have.push_back(t.message_id + "@" + t.folder_id + "/" + std::to_string(t.uid));
    ASSERT_EQ(have, want) << step_;
    dirty_.clear();
  }

  void mark_read() {
    auto ids = random_ids();
    const bool read = chance(60);
    const auto before = rows_;
    auto got = db_.mark_messages_read(ids, read);
    ASSERT_TRUE(got) << step_ << ": " << got.error();
    expect_targets(*got, ids, before);
    for (const auto& id : ids)
      if (auto it = rows_.find(id); it != rows_.end()) it->second.unread = !read;
    // Unread counts changed, and the store is expected to have recounted all accounts within the
    // call.
    dirty_.clear();
  }

  // Leaves dirty_ alone: the counters hold unread and total, which a star does not alter, so a
  // stale account stays stale.
  void star() {
    auto ids = random_ids();
    const bool starred = chance(50);
    const auto before = rows_;
    auto got = db_.toggle_messages_star(ids, starred);
    ASSERT_TRUE(got) << step_ << ": " << got.error();
    expect_targets(*got, ids, before);
    for (const auto& id : ids)
      if (auto it = rows_.find(id); it != rows_.end()) it->second.starred = starred;
  }

  void prune() {
    const std::int64_t now = kBase + uniform(0, 260) * 86400;
    const auto days = static_cast<std::uint32_t>(uniform(0, 120));
    // With now at day 100 and 30 days kept, the cutoff is day 70. Zero days puts it at now itself,
    // and a now near the base can put it before the oldest message, so that nothing goes.
    const std::int64_t cutoff = now - static_cast<std::int64_t>(days) * 86400;
    std::uint64_t want = 0;
    for (auto it = rows_.begin(); it != rows_.end();) {
      const Row& r = it->second;
      // The comparison is strict, so a message exactly at the cutoff stays. A pin, a star or a
      // place in a drafts folder each protects it on its own.
      if (r.received < cutoff && !r.pinned && !r.starred && folder(r.folder).special_use != "drafts") {
        it = rows_.erase(it);
        ++want;
      } else {
        ++it;
      }
    }
    auto got = db_.prune_rolling_cache(now, days);
    ASSERT_TRUE(got) << step_ << ": " << got.error();
    ASSERT_EQ(*got, want) << step_;
    // A prune that removed nothing is not expected to recount, so stale accounts must stay marked.
    if (want > 0) dirty_.clear();
  }

  void empty() {
    const Folder* f = nullptr;
    // Draws until a trash or junk folder comes up; the constructor adds three, so this ends.
    while (f == nullptr) {
      const Folder& c = random_folder();
      if (c.special_use == "trash" || c.special_use == "junk") f = &c;
    }
    std::uint64_t want = 0;
    for (auto it = rows_.begin(); it != rows_.end();) {
      if (it->second.folder == f->id) {
        it = rows_.erase(it);
        ++want;
      } else {
        ++it;
      }
    }
    auto got = db_.empty_folder(f->id);
    ASSERT_TRUE(got) << step_ << ": " << got.error();
    ASSERT_EQ(*got, want) << step_;
    // The recount expected here covers this folder's account alone, so the other one keeps its
    // mark.
    dirty_.erase(f->account);
  }

  // The server reports the UID of a copy moved earlier.
  void confirm_uid() {
    std::vector<std::string> moved;
    for (const auto& [id, r] : rows_)
      if (r.uid < 0) moved.push_back(id);
    if (moved.empty()) return;
    const std::string id = moved[uniform(0, static_cast<int>(moved.size()) - 1)];
    Row& r = rows_[id];
    Folder& f = folder(r.folder);
    // Taken from the same counter as new messages, so a confirmed copy never shares a UID with
    // another message of the folder.
    const std::uint32_t uid = f.next_uid++;
    auto got = db_.set_moved_message_uid(id, f.id, f.validity, uid);
    ASSERT_TRUE(got) << step_ << ": " << got.error();
    // A successful call may still answer false; here the row exists in that folder, so it must be
    // true.
    ASSERT_TRUE(*got) << step_;
    // A positive UID ends the provisional state: the row can no longer be adopted and becomes a
    // candidate for upsert_again. Counters do not depend on UIDs, so dirty_ is untouched.
    r.uid = uid;
    r.validity = f.validity;
  }

  void pin() {
    if (rows_.empty()) return;
    const std::string id = random_row_id();
    // The pick may be an unknown id, and rows_[id] below would then create a row the store does
    // not have.
    if (!rows_.count(id)) return;
    const bool pinned = chance(70);
    ASSERT_TRUE(pm_test::sql_exec(db_, "UPDATE messages SET is_pinned = " + std::to_string(pinned ? 1 : 0) +
                                           " WHERE id = '" + id + "'"));
    rows_[id].pinned = pinned;
  }

  void reset() {
    Folder& f = random_folder();
    // Raised before the call, which takes the new value. UIDs start again at 1, so the same
    // numbers return under another validity.
    f.validity++;
    f.next_uid = 1;
    ASSERT_TRUE(db_.reset_folder_for_uidvalidity(f.id, f.account, f.validity)) << step_;
    // Everything in the folder goes, including pinned, starred and provisional rows that prune or
    // a server refresh would spare.
    for (auto it = rows_.begin(); it != rows_.end();)
      it = it->second.folder == f.id ? rows_.erase(it) : std::next(it);
    dirty_.insert(f.account);
  }

  void save_draft() {
    // Drawn apart from the draft picked below, so saving an existing draft can move it from a1 to
    // a2.
    const std::string account = chance(50) ? "a1" : "a2";
    std::optional<std::string> id;
    if (!drafts_.empty() && chance(50)) {
      auto it = drafts_.begin();
      std::advance(it, uniform(0, static_cast<int>(drafts_.size()) - 1));
      id = it->first;
    }
    auto got = db_.save_draft(id, account, std::nullopt, "new", {}, {}, {}, "Brouillon", "", "", {}, std::nullopt);
    ASSERT_TRUE(got) << step_ << ": " << got.error();
    // Read before the next line overwrites it. For a new draft it is the same account, which makes
    // the second erase below harmless.
    const std::string before = id ? drafts_[*id] : account;
    drafts_[got->id] = account;
    // The save recounts its account and the one the draft came from.
    dirty_.erase(account);
    dirty_.erase(before);
  }

  void delete_draft() {
    if (drafts_.empty() || chance(10)) {
      // An unknown draft is no error: the call succeeds and answers false. No recount is expected
      // then, so dirty_ stays as it is.
      auto got = db_.delete_draft("no-such-draft");
      ASSERT_TRUE(got && !*got) << step_;
      return;
    }
    auto it = drafts_.begin();
    std::advance(it, uniform(0, static_cast<int>(drafts_.size()) - 1));
    auto got = db_.delete_draft(it->first);
    ASSERT_TRUE(got && *got) << step_;
    drafts_.erase(it);
    dirty_.clear();
  }

  // Counters of every account no write has touched since its last recount.
  void check_counters() {
    // Counts from the model each time instead of keeping running totals, so a mistake in one step
    // cannot hide in the next.
    for (const auto& f : folders_) {
      if (dirty_.count(f.account)) continue;
      std::int64_t total = 0, unread = 0;
      for (const auto& [_, r] : rows_)
        if (r.folder == f.id) {
          ++total;
          unread += r.unread ? 1 : 0;
        }
      // Local drafts add to the total of their account's drafts folder but not to unread. With two
      // messages there, one unread, and three drafts, the expected text is 1/5.
      if (f.special_use == "drafts")
        for (const auto& [_, account] : drafts_) total += account == f.account ? 1 : 0;
      const std::string want = std::to_string(unread) + "/" + std::to_string(total);
      ASSERT_EQ(pm_test::sql_text(db_, "SELECT unread_count || '/' || total_count FROM folders WHERE id = '" + f.id + "'"),
                want)
          << f.id << " after operation " << step_;
    }
  }

  void check_rows() {
    // The loop below looks up the model's rows and would not notice extra ones in the store; the
    // equal count rules those out.
    ASSERT_EQ(pm_test::sql_int(db_, "SELECT COUNT(*) FROM messages"), static_cast<std::int64_t>(rows_.size()));
    for (const auto& [id, r] : rows_) {
      // Compared as one text so that a failure shows the whole row: a1-in/17/1/100 is UID 17 under
      // validity 1, unread, neither starred nor pinned.
      const std::string want = r.folder + "/" + std::to_string(r.uid) + "/" + std::to_string(r.validity) + "/" +
                               (r.unread ? "1" : "0") + (r.starred ? "1" : "0") + (r.pinned ? "1" : "0");
      ASSERT_EQ(pm_test::sql_text(db_, "SELECT folder_id || '/' || imap_uid || '/' || uid_validity || '/' || "
                                       "is_unread || is_starred || is_pinned FROM messages WHERE id = '" +
                                           id + "'"),
                want)
          << id;
    }
    ASSERT_EQ(pm_test::sql_int(db_, "SELECT COUNT(*) FROM drafts"), static_cast<std::int64_t>(drafts_.size()));
  }

  // Common origin of arrival dates and of prune's clock; moving one without the other would make
  // prunes remove everything or nothing.
  static constexpr std::int64_t kBase = 1'700'000'000;
  // Not owned: the store must outlive the sequence.
  MailDb& db_;
  // One stream feeds all choices, so an extra draw anywhere changes the whole run that follows for
  // a given seed.
  std::mt19937 rng_;
  int step_ = 0;
  std::vector<UpsertMessageInput>* batch_ = nullptr;  // set while upsert_batch collects
  // Expected answers, one per collected input and in the same order.
  std::vector<std::string> batch_ids_;
  std::vector<Folder> folders_;
  std::map<std::string, Row> rows_;
  std::map<std::string, std::string> drafts_;  // id -> account
  std::set<std::string> dirty_;                // accounts written since their last recount
};

}  // namespace

TEST(StoreRandomSequence, FiveThousandOperationsKeepCountersAndFullTextIndexExact) {
  pm_test::TempDir dir;
  auto db = pm_test::open_store(dir.file("mail.sqlite3"));
  // A fixed seed so a failure repeats; PM_STORE_SEQUENCE_SEED tries another.
  const char* seed = std::getenv("PM_STORE_SEQUENCE_SEED");
  // strtoul gives 0 for text that is not a number, so such a value runs with seed 0 and not with
  // the default.
  Sequence seq(*db, seed ? static_cast<unsigned>(std::strtoul(seed, nullptr, 10)) : 20261216u);
  seq.run(5000);
}
