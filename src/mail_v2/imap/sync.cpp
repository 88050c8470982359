#include "mail_v2/imap/sync.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include "core_v2/blob_store.hpp"
#include "mail_v2/db/mail_db.hpp"
#include "mail_v2/imap/operations.hpp"
#include "mail_v2/imap/server_changes.hpp"
#include "mail_v2/mime/message_parse.hpp"
#include "mail_v2/rules/rule_model.hpp"
#include "util/clock.hpp"
#include "util/parallel.hpp"
#include "util/stage_clock.hpp"
#include "util/utf8.hpp"

namespace mail_v2::imap {

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// One message as its FETCH responses described it (a server may send FLAGS and
// BODY[] in separate responses: they are merged by UID).
struct Fetched {
  bool has_flags = false;
  std::vector<std::string> flags;
  std::optional<std::int64_t> internal_date;
  std::optional<std::uint64_t> modseq;
  std::optional<std::string> body;
  // The body was larger than the session keeps: its size as announced. The
  // session read past it, so nothing of it was held.
  std::optional<std::uint64_t> body_too_large;
};

// Merges one FETCH response into `out`, for the UIDs of `chunk` only: the
// data of other messages (flag changes the server sends unasked) is dropped,
// so a chunk never holds more than its own messages. A body moves out of the
// response, which is not used again.
void merge_fetch(Response& r, const std::vector<Uid>& chunk, std::map<Uid, Fetched>& out) {
  if (r.data.size() < 3 || !r.data[1].is_atom("FETCH") || !r.data[2].is_list()) return;
  auto& items = r.data[2].items;
  std::optional<Uid> uid;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    if (items[i].is_atom("UID")) {
      if (auto n = items[i + 1].as_number(); n && *n > 0 && *n <= 0xFFFFFFFFu) uid = static_cast<Uid>(*n);
    }
  }
  if (!uid) return;  // without a UID the response is skipped
  if (std::find(chunk.begin(), chunk.end(), *uid) == chunk.end()) return;
  Fetched& f = out[*uid];
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    const Value& name = items[i];
    Value& value = items[i + 1];
    if (name.is_atom("FLAGS") && value.is_list()) {
      f.has_flags = true;
      f.flags.clear();
      for (const auto& flag : value.items) {
        if (auto t = flag.as_text()) f.flags.emplace_back(*t);
      }
    } else if (name.is_atom("INTERNALDATE")) {
      if (auto t = value.as_text()) f.internal_date = parse_internal_date(*t);
    } else if (name.is_atom("MODSEQ") && value.is_list() && !value.items.empty()) {
      f.modseq = value.items[0].as_number();
    } else if (name.is_atom("BODY[]") || name.is_atom("RFC822")) {
      auto t = value.as_text();
      if (t && t->empty() && !r.dropped_literals.empty()) {
        f.body.reset();
        f.body_too_large = r.dropped_literals.front();
      } else if (t) {
        f.body = std::move(value.text);
        f.body_too_large.reset();
      }
    }
  }
}

bool has_flag(const Fetched& f, std::string_view flag) {
  return std::any_of(f.flags.begin(), f.flags.end(), [&](const std::string& x) { return util::eq_ignore_ascii_case(x, flag); });
}

unsigned parse_threads(const SyncOptions& o) {
  if (o.parse_threads > 0) return o.parse_threads;
  const unsigned hw = std::thread::hardware_concurrency();
  return std::clamp(hw, 1u, 4u);
}

std::string fetch_error(const ImapError& e) {
  if (e.kind == ImapError::Kind::Refused) return "Erreur IMAP UID FETCH : " + e.text;
  if (e.kind == ImapError::Kind::Timeout && e.overall) return "Delai depasse lors de UID FETCH IMAP.";
  if (!e.sent) {
    if (e.kind == ImapError::Kind::Timeout) return "Delai depasse lors de UID FETCH IMAP.";
    return "Erreur IMAP UID FETCH : " + e.text;
  }
  return "Erreur flux IMAP UID FETCH : " + e.text;
}

// A message of the chunk ready to be stored, with the rules' outcome.
struct Ready {
  Uid uid = 0;
  db::UpsertMessageInput input;
  std::optional<rules::RuleEvaluationResult> rules;
};

// Chunks handed to the store together: their rows, UIDs, rule outcomes and
// whether each is new mail, and the store's answer to come (the local ids).
struct Stored {
  std::vector<db::UpsertMessageInput> batch;
  // Where each chunk's rows end in `batch`.
  std::vector<std::size_t> chunk_ends;
  std::vector<Uid> uids;
  std::vector<std::optional<rules::RuleEvaluationResult>> rules;
  std::vector<bool> is_new;
  // Whether each row is new to the store; written by the store's task, read
  // once `ids` is ready.
  std::vector<bool> inserted;
  // Ready once the group's blobs are durable (set by the store's task).
  std::promise<void> synced;
  std::shared_future<void> flushed;
  std::shared_future<util::Result<std::vector<std::string>, std::string>> ids;
};

// The server move of a rule, then the local one when the server's succeeded;
// the UID the server gave the copy (COPYUID) goes on the moved row, so the
// target folder's next run finds the message under that UID.
void move_by_rule(Session& session, db::MailDb& store, Uid uid, const std::string& local_id,
                  const db::FolderDto& target) {
  auto moved = imap_move_in_selected(session, {uid}, target.remote_name);
  if (!moved) return;  // the message stays in this folder, here and on the server
  if (!store.move_messages_local({local_id}, target.id)) return;
  if (!moved->copyuid) return;  // the store's provisional-UID takeover finds it by Message-ID
  for (const auto& [from, to] : moved->copyuid->moved) {
    if (from == uid) (void)store.set_moved_message_uid(local_id, target.id, moved->copyuid->uid_validity, to);
  }
}

void apply_rule_actions(Session& session, db::MailDb& store, const db::AccountDto& account, Uid uid,
                        const std::string& local_id, const rules::RuleEvaluationResult& r,
                        FolderSyncReport& report) {
  for (const auto& id : r.matched_rule_ids) (void)store.increment_rule_hit(id);
  if (r.mark_read) (void)imap_store_flags_in_selected(session, {uid}, kAddSeen);
  if (r.mark_starred) (void)imap_store_flags_in_selected(session, {uid}, kAddFlagged);
  // The hand-off to the sorting product is the caller's (it reads the
  // message from the store once the run is over).
  if (r.send_to_kesto) report.handoff_message_ids.push_back(local_id);
  // One move at most; "delete" moves to the trash, as the user's delete does.
  if (r.move_to_folder_id) {
    auto target = store.get_folder(*r.move_to_folder_id);
    if (target && *target) move_by_rule(session, store, uid, local_id, **target);
  } else if (r.archive) {
    auto target = ensure_archive_folder(store, session, account.id);
    if (target) move_by_rule(session, store, uid, local_id, *target);
  } else if (r.mark_spam) {
    auto target = store.get_folder_by_special_use(account.id, "junk");
    if (target && *target) move_by_rule(session, store, uid, local_id, **target);
  } else if (r.delete_) {
    auto target = store.get_folder_by_special_use(account.id, "trash");
    if (target && *target) move_by_rule(session, store, uid, local_id, **target);
  }
}

// Where the run starts, from SELECT and the folder's cursor.
struct FolderStart {
  std::uint32_t uid_validity = 1;
  std::uint64_t highest_modseq = 0;
  // Mail announced from here on may have missed the search.
  std::uint64_t arrivals_at_select = 0;
  // The UIDs at or below it are stored already; 0: none.
  Uid last_uid = 0;
  // The folder had no cursor, or its UIDVALIDITY changed.
  bool initial_sync = false;
  // Of the cursor kept: the mod-sequence it reached and the window the folder
  // was filled for.
  std::uint64_t cursor_modseq = 0;
  std::optional<std::int64_t> window_start;
  bool window_filled = false;
};

// SELECT, then the folder's cursor: kept when the UIDVALIDITY is the same,
// else the folder's messages and cursor are reset for the new one.
util::Result<FolderStart, std::string> select_with_cursor(Session& session, db::MailDb& store,
                                                          const db::AccountDto& account, const db::FolderDto& folder) {
  Command select("SELECT");
  select.mailbox(folder.remote_name);
  auto selected = session.run(select, net::Deadline::in(session.options().limits.imap_command));
  if (!selected) {
    if (selected.error().kind == ImapError::Kind::Timeout) {
      return util::err("Delai depasse lors de SELECT " + folder.remote_name + ".");
    }
    return util::err("Erreur IMAP SELECT " + folder.remote_name + " : " + selected.error().text);
  }
  FolderStart start;
  start.arrivals_at_select = session.arrivals();
  for (const auto& r : selected->untagged) {
    if (r.code_args.empty()) continue;
    const auto n = r.code_args[0].as_number();
    if (!n) continue;
    if (r.code == "UIDVALIDITY" && *n > 0 && *n <= 0xFFFFFFFFu) start.uid_validity = static_cast<std::uint32_t>(*n);
    if (r.code == "HIGHESTMODSEQ") start.highest_modseq = *n;
  }

  auto cursor = store.get_sync_cursor(folder.id);
  if (!cursor) return util::err(cursor.error());
  // UIDVALIDITY 0 (which no server gives) is the cursor of a folder whose
  // first run failed: it holds the failure count, nothing to start from.
  if (!*cursor || (*cursor)->uid_validity == 0) {
    start.initial_sync = true;
  } else if ((*cursor)->uid_validity == start.uid_validity) {
    start.last_uid = (*cursor)->last_uid;
    start.cursor_modseq = (*cursor)->highest_modseq;
    start.window_start = (*cursor)->window_start;
    start.window_filled = (*cursor)->window_filled;
  } else {
    if (auto reset = store.reset_folder_for_uidvalidity(folder.id, account.id, start.uid_validity); !reset) {
      return util::err(reset.error());
    }
    start.initial_sync = true;
  }
  return start;
}

// UID SEARCH above the cursor, or within the synchronisation window when
// there is none: the new UIDs, ascending, only the 120 highest on a first run.
util::Result<std::vector<Uid>, std::string> search_new_uids(Session& session, db::MailDb& store,
                                                            const FolderStart& start) {
  std::string criterion;
  if (start.last_uid > 0) {
    const Uid from = start.last_uid == 0xFFFFFFFFu ? start.last_uid : start.last_uid + 1;
    criterion = "UID " + std::to_string(from) + ":*";
  } else {
    auto settings = store.get_settings();
    const std::uint32_t days = settings ? settings->sync_window_days : db::AppSettingsDto{}.sync_window_days;
    criterion = "SINCE " + format_imap_since_date(util::now_unix() - static_cast<std::int64_t>(days) * 86400);
  }
  Command search("UID SEARCH");
  search.raw(criterion);
  auto searched = session.run(search, net::Deadline::in(session.options().limits.imap_command));
  if (!searched) {
    if (searched.error().kind == ImapError::Kind::Timeout) return util::err(std::string("Delai depasse lors de UID SEARCH IMAP."));
    return util::err("Erreur IMAP UID SEARCH : " + searched.error().text);
  }
  std::set<Uid> found;
  for (const auto& r : searched->untagged) {
    if (r.data.empty() || !r.data[0].is_atom("SEARCH")) continue;
    for (std::size_t i = 1; i < r.data.size(); ++i) {
      if (auto n = r.data[i].as_number(); n && *n > start.last_uid && *n <= 0xFFFFFFFFu) found.insert(static_cast<Uid>(*n));
    }
  }
  std::vector<Uid> uids(found.begin(), found.end());
  if (start.initial_sync && uids.size() > kInitialSyncMax) uids.erase(uids.begin(), uids.end() - kInitialSyncMax);
  return uids;
}

// The rules apply to new inbox mail outside a first run; rules that cannot be
// listed are none.
std::vector<db::RuleDto> rules_for_run(db::MailDb& store, const db::AccountDto& account, const db::FolderDto& folder,
                                       bool initial_sync) {
  std::vector<db::RuleDto> rule_list;
  if (folder.special_use == "inbox" && !initial_sync) {
    if (auto listed = store.list_rules(account.id)) rule_list = std::move(*listed);
  }
  return rule_list;
}

// UID FETCH of the chunks in order, up to `depth` commands sent ahead of the
// chunk being read, so that the server prepares the next chunks while this
// one is parsed and stored. The responses of every chunk in flight are merged
// by UID (a server may interleave them); a chunk is whole at its tagged
// completion. Errors come in chunk order, with the texts of a single fetch.
class ChunkFetcher {
 public:
  ChunkFetcher(Session& session, const std::vector<Uid>& uids, std::size_t depth)
      : session_(session), uids_(uids), depth_(std::max<std::size_t>(depth, 1)) {}
  ChunkFetcher(const ChunkFetcher&) = delete;
  ChunkFetcher& operator=(const ChunkFetcher&) = delete;
  // Commands still in flight are read to their end, so that the session is
  // left in step for the caller's next command; not after a failure of the
  // connection.
  ~ChunkFetcher() {
    for (auto& f : in_flight_) {
      if (!in_step_ || !f.tag) break;
      in_step_ = session_.complete_long(*f.tag, [](Response&&) {}).ok();
    }
  }

  bool more() const { return !in_flight_.empty() || next_send_ < uids_.size(); }

  // The next chunk: its UIDs and what the server answered for them.
  util::Result<std::pair<std::vector<Uid>, std::map<Uid, Fetched>>, std::string> next() {
    send_ahead();
    InFlight f = std::move(in_flight_.front());
    in_flight_.pop_front();
    if (!f.tag) {
      in_step_ = false;
      return util::err(fetch_error(f.send_error));
    }
    auto done = session_.complete_long(*f.tag, [&](Response&& r) { merge_fetch(r, asked_, arrived_); });
    asked_.erase(asked_.begin(), asked_.begin() + static_cast<std::ptrdiff_t>(f.uids.size()));
    if (!done) {
      in_step_ = done.error().kind == ImapError::Kind::Refused;
      return util::err(fetch_error(done.error()));
    }
    std::map<Uid, Fetched> mine;
    for (Uid u : f.uids) {
      if (auto it = arrived_.find(u); it != arrived_.end()) mine.insert(arrived_.extract(it));
    }
    return std::make_pair(std::move(f.uids), std::move(mine));
  }

 private:
  struct InFlight {
    std::vector<Uid> uids;
    std::optional<std::string> tag;  // none: the command could not be sent
    ImapError send_error;
  };

  void send_ahead() {
    while (in_flight_.size() < depth_ && next_send_ < uids_.size() && !send_failed_) {
      const std::size_t end = std::min(uids_.size(), next_send_ + kFetchChunk);
      InFlight f;
      f.uids.assign(uids_.begin() + static_cast<std::ptrdiff_t>(next_send_),
                    uids_.begin() + static_cast<std::ptrdiff_t>(end));
      next_send_ = end;
      // A chunk is a few UIDs: named one by one, in the order searched.
      std::string set;
      for (Uid u : f.uids) set += (set.empty() ? "" : ",") + std::to_string(u);
      Command fetch("UID FETCH");
      fetch.raw(set).raw("(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[])");
      auto tag = session_.send(fetch);
      if (tag) {
        f.tag = std::move(*tag);
        asked_.insert(asked_.end(), f.uids.begin(), f.uids.end());
      } else {
        f.send_error = std::move(tag).error();
        send_failed_ = true;  // nothing more is sent; the error comes in its turn
      }
      in_flight_.push_back(std::move(f));
    }
  }

  Session& session_;
  const std::vector<Uid>& uids_;
  const std::size_t depth_;
  std::size_t next_send_ = 0;
  bool send_failed_ = false;
  bool in_step_ = true;
  std::deque<InFlight> in_flight_;
  // The UIDs of the chunks in flight, in order, and what came for them.
  std::vector<Uid> asked_;
  std::map<Uid, Fetched> arrived_;
};

// The chunk's answered UIDs raise `highest`, and those with a body are kept
// to parse. Only the UIDs asked for count: an unsolicited FETCH (a flag change
// of a message that came after the SEARCH) must not move the cursor past a
// message never fetched.
std::vector<std::pair<Uid, Fetched*>> answered_with_body(const std::vector<Uid>& chunk,
                                                         std::map<Uid, Fetched>& responses, Uid& highest,
                                                         const db::FolderDto& folder, std::uint64_t largest) {
  std::vector<std::pair<Uid, Fetched*>> mine;
  for (Uid uid : chunk) {
    auto it = responses.find(uid);
    if (it == responses.end()) continue;
    highest = std::max(highest, uid);
    if (it->second.body_too_large && !it->second.body) {
      // Skipped like a message that does not parse; said on stderr, the one
      // record the program keeps of such a choice.
      std::fprintf(stderr, "pellmora-mail: message UID %u du dossier %s ignore : %llu octets (au plus %llu)\n", uid,
                   folder.remote_name.c_str(), static_cast<unsigned long long>(*it->second.body_too_large),
                   static_cast<unsigned long long>(largest));
      continue;
    }
    if (it->second.body) mine.emplace_back(uid, &it->second);
  }
  return mine;
}

// One fetched message parsed, its blobs written to `blobs`, its body dropped;
// none when it does not parse.
std::optional<Ready> parse_one(Uid uid, Fetched& f, const db::AccountDto& account, const db::FolderDto& folder,
                               std::uint32_t uid_validity, std::int64_t now,
                               const core_v2::blob_store::BlobStore& blobs) {
  const bool unread = !has_flag(f, "\\Seen");
  auto r = mime::parse_raw_rfc5322_message(*f.body, account.id, folder.id, uid, uid_validity, f.modseq,
                                           f.internal_date.value_or(now), unread, has_flag(f, "\\Flagged"),
                                           has_flag(f, "\\Answered"), blobs);
  f.body.reset();
  if (!r) return std::nullopt;  // unparseable: skipped
  return Ready{uid, std::move(r->input), std::nullopt};
}

// The fetched messages parsed on up to `threads` threads, their blobs written
// to `blobs`; an unparseable message is none. Each body is dropped once parsed.
std::vector<std::optional<Ready>> parse_fetched(const std::vector<std::pair<Uid, Fetched*>>& mine,
                                                const db::AccountDto& account, const db::FolderDto& folder,
                                                std::uint32_t uid_validity, unsigned threads,
                                                const core_v2::blob_store::BlobStore& blobs) {
  std::vector<std::optional<Ready>> parsed(mine.size());
  const std::int64_t now = util::now_unix();
  util::parallel_for(mine.size(), threads, [&](std::size_t i) {
    parsed[i] = parse_one(mine[i].first, *mine[i].second, account, folder, uid_validity, now, blobs);
  });
  return parsed;
}

// Chunks under parse at once before the reader waits for the oldest, beyond
// the one just read. With only two or three, the parse threads ran out of
// messages whenever the reader waited for the oldest chunk's slowest message
// (or for the store), and stood idle about a third of a run; with ten they
// always have the next chunks' messages to take.
constexpr std::size_t kChunksInParse = 10;
// Beyond the first two, chunks go under parse only while the bodies under
// parse stay within this many bytes, so that a folder of very large messages
// does not hold ten chunks of them in memory.
constexpr std::size_t kBytesInParse = 64u << 20;
// The parse threads' nice value: they take what the reader, the store's
// thread and the rest of the program leave of the processors, rather than
// slowing them down. The reader is the one thread that keeps the server's
// answers coming; with ten chunks queued, parse threads at its priority kept
// it (and, on a shared machine, the server) off the processors, and the run
// slowed although the parse never waited.
constexpr int kParseNice = 5;

// Parse threads kept for the whole run, fed one message at a time: the
// messages of the next chunks start as soon as a thread is free, so no thread
// waits for the slowest message of a chunk, and each keeps its allocator's
// caches warm from one message to the next.
class ParsePool {
 public:
  explicit ParsePool(unsigned threads) {
    try {
      for (unsigned t = 0; t < threads; ++t) workers_.emplace_back([this] { work(); });
    } catch (...) {
      // Fewer threads than asked for; none at all leaves the caller's to parse.
    }
  }
  // Jobs not started yet are dropped; those under way end first.
  ~ParsePool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      jobs_.clear();
    }
    wake_.notify_all();
    for (auto& w : workers_) w.join();
  }
  ParsePool(const ParsePool&) = delete;
  ParsePool& operator=(const ParsePool&) = delete;

  bool empty() const { return workers_.empty(); }

  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  void work() {
    // For this thread alone (Linux gives each thread its own nice value); a
    // refusal leaves it at the program's priority.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kParseNice);
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (stop_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

// One fetched chunk under parse on the pool: its responses (held until every
// message is parsed), and each message's outcome in the chunk's order. The
// pool goes before its chunks: it ends the jobs under way and drops the others.
class ChunkParse {
 public:
  ChunkParse(std::map<Uid, Fetched> responses, std::vector<std::pair<Uid, Fetched*>> mine, std::size_t index = 0)
      : responses_(std::move(responses)),
        mine_(std::move(mine)),
        parsed_(mine_.size()),
        left_(mine_.size()),
        index_(index) {
    for (const auto& m : mine_) body_bytes_ += m.second->body ? m.second->body->size() : 0;
  }
  ChunkParse(const ChunkParse&) = delete;
  ChunkParse& operator=(const ChunkParse&) = delete;

  // Puts every message of the chunk on the pool (parsed on the caller's
  // thread when the pool has none).
  void start(ParsePool& pool, const db::AccountDto& account, const db::FolderDto& folder, std::uint32_t uid_validity,
             const core_v2::blob_store::BlobStore& blobs) {
    const std::int64_t now = util::now_unix();
    for (std::size_t i = 0; i < mine_.size(); ++i) {
      auto job = [this, i, now, &account, &folder, uid_validity, &blobs]() noexcept {
        util::StageClock::mark("parse0", static_cast<long long>(index_), static_cast<long long>(i));
        try {
          parsed_[i] = parse_one(mine_[i].first, *mine_[i].second, account, folder, uid_validity, now, blobs);
        } catch (...) {
          std::lock_guard lock(mutex_);
          if (!failure_) failure_ = std::current_exception();
        }
        std::lock_guard lock(mutex_);
        util::StageClock::mark("parse1", static_cast<long long>(index_), static_cast<long long>(left_ - 1));
        if (--left_ == 0) done_.notify_all();
      };
      if (pool.empty()) job();
      else pool.submit(std::move(job));
    }
  }

  bool ready() {
    std::lock_guard lock(mutex_);
    return left_ == 0;
  }

  // The bodies the chunk held when read.
  std::size_t body_bytes() const { return body_bytes_; }

  // Waits for the chunk's messages; what a parse threw is thrown here.
  std::vector<std::optional<Ready>> take() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return left_ == 0; });
    if (failure_) std::rethrow_exception(failure_);
    return std::move(parsed_);
  }

 private:
  std::map<Uid, Fetched> responses_;
  std::vector<std::pair<Uid, Fetched*>> mine_;
  std::vector<std::optional<Ready>> parsed_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t left_;
  std::exception_ptr failure_;
  std::size_t body_bytes_ = 0;
  std::size_t index_;
};

// The rules evaluated on one parsed message before it is stored: a match
// marks the row read or starred and is kept for the server actions.
void evaluate_rules_for(const std::vector<db::RuleDto>& rule_list, const db::AccountDto& account, Ready& message) {
  if (rule_list.empty()) return;
  rules::RuleMessageContext ctx;
  ctx.account_id = account.id;
  ctx.from_email = message.input.from_email;
  ctx.from_name = message.input.from_name;
  ctx.to_email = db::AddressEntry::flatten_list(message.input.to);
  ctx.subject = message.input.subject;
  ctx.body_text = message.input.body_text;
  for (const auto& a : message.input.attachments) {
    if (!a.is_inline) ctx.attachment_names.push_back(a.filename);
  }
  auto result = rules::evaluate_rules(rule_list, ctx);
  if (!result.matched_rule_ids.empty()) {
    if (result.mark_read) message.input.is_unread = false;
    if (result.mark_starred) message.input.is_starred = true;
    message.rules = std::move(result);
  }
}

// Stores the chunks beside the fetch and parse of the next ones (the session
// stays with the caller's thread); a chunk is reported and its rules acted on
// once its store is done.
//
// The blobs of a chunk are written without a sync each and made durable
// together just before the chunk's rows are committed, so a row never names a
// blob that a crash could lose (one file-system sync instead of one per
// attachment, image and raw message). While one store runs, the chunks handed
// meanwhile wait and then go together after one sync: the slower the disk,
// the larger the groups. A group's rows go in transactions of
// a few chunks each, one after the other once its sync is done. The sync of a
// group runs beside the transactions of the group before it, and its own
// follow that one's last commit, so rows commit in the order handed. What a
// power cut can then lose is rows of this run only, which the server still
// holds: the cursor is written after the last of them.
class ChunkStore {
 public:
  // Chunks of at most this many go in one transaction (the store's lock is
  // held for the whole of it, some 15-25 ms for 100 messages). Each
  // transaction writes again the pages its rows share with the one before (the
  // sender indexes, whose new rows fall across their whole width, the end
  // pages of the others, the index's new segment and its merges): with ten
  // chunks a transaction they made a third of the log's pages. Twenty chunks
  // wrote fewer of them, but a transaction of 200 messages held the lock
  // 30-50 ms and up to 130 ms on a busy machine, over the 100 ms another call
  // of the store may wait.
  static constexpr std::size_t kMaxChunksPerStore = 10;
  // Chunks that may wait while a sync runs before the reader waits too: a
  // slow sync (the disk busy with other writers) then holds up neither the
  // fetch nor the parse, and its successor covers the chunks handed meanwhile.
  static constexpr std::size_t kMaxChunksWaiting = 40;
  // And at most about this many bytes of bodies, so that a folder of very
  // large messages does not hold forty chunks of them in memory.
  static constexpr std::size_t kMaxBytesWaiting = 64u << 20;

  // `grouped`: chunks may wait and go together. Without it each chunk goes
  // alone once the one before is done, so the rules' server actions keep
  // their place between the fetches.
  ChunkStore(Session& session, db::MailDb& store, const core_v2::blob_store::BlobStore& blobs,
             const db::AccountDto& account, FolderSyncReport& report, bool grouped)
      : session_(session),
        store_(store),
        account_(account),
        report_(report),
        grouped_(grouped),
        blobs_(blobs.root(), core_v2::blob_store::BlobStore::Durability::on_flush) {}
  ChunkStore(const ChunkStore&) = delete;
  ChunkStore& operator=(const ChunkStore&) = delete;

  // Where the chunks' blobs go.
  const core_v2::blob_store::BlobStore& blobs() const { return blobs_; }

  // Hands a chunk to the store: at once when nothing is being stored (or the
  // store is done, or enough chunks wait), else with the next group. On
  // failure nothing of the group stays and, no cursor being written, the next
  // run fetches it again.
  // `is_new`: new mail, reported as such; otherwise older mail of the window
  // the folder lacked, only counted.
  util::Result<void, std::string> store(std::vector<Ready> ready, bool is_new = true) {
    if (!waiting_) waiting_ = std::make_unique<Stored>();
    for (auto& r : ready) {
      waiting_->uids.push_back(r.uid);
      waiting_->rules.push_back(std::move(r.rules));
      waiting_bytes_ += r.input.body_text.size() + (r.input.body_html_sanitized ? r.input.body_html_sanitized->size() : 0);
      waiting_->batch.push_back(std::move(r.input));
      waiting_->is_new.push_back(is_new);
    }
    waiting_->chunk_ends.push_back(waiting_->batch.size());
    ++waiting_chunks_;
    if (!grouped_) {
      if (auto done = finish_pending(pending_.size()); !done) return util::err(std::move(done).error());
      launch();
      return util::ok_void;
    }
    // Groups already stored are reported.
    std::size_t done_groups = 0;
    while (done_groups < pending_.size() &&
           pending_[done_groups]->ids.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
      ++done_groups;
    if (auto done = finish_pending(done_groups); !done) return util::err(std::move(done).error());
    // A new group starts once the last one's sync is done (one sync at a time,
    // one transaction at a time); until then the chunks wait, up to the bound.
    if (!may_start()) {
      if (waiting_chunks_ < kMaxChunksWaiting && waiting_bytes_ < kMaxBytesWaiting) return util::ok_void;
      // Enough chunks wait: the oldest group is waited for, then the last
      // one's sync, and no more, so that the fetch and the parse go on
      // beside the transaction that the new group's sync runs next to.
      util::StageClock::mark("full0", static_cast<long long>(waiting_chunks_));
      while (!may_start()) {
        if (pending_.size() > 1) {
          if (auto done = finish_oldest(); !done) return done;
        } else {
          pending_.back()->flushed.wait();
        }
      }
      util::StageClock::mark("full1", static_cast<long long>(waiting_chunks_));
    }
    launch();
    return util::ok_void;
  }

  // Stores what waits, then waits for every store, reports, and applies the
  // rules' server actions in UID order.
  util::Result<void, std::string> finish() {
    if (waiting_) launch();
    return finish_pending(pending_.size());
  }

 private:
  using Ids = util::Result<std::vector<std::string>, std::string>;

  // Whether a new group may go to the store: none is under way, or only one
  // whose sync is done (it is in its transaction, or finished).
  bool may_start() const {
    if (pending_.empty()) return true;
    return pending_.size() == 1 &&
           pending_.back()->flushed.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  // The waiting chunks' group goes to the store: its blobs are synced, then,
  // once the group before it is committed, its rows are, in transactions of
  // at most kMaxChunksPerStore chunks. After a failed transaction the rest of
  // the group and the next groups store nothing: the run ends with the first
  // error (rows committed before it stay, as those of earlier groups do).
  void launch() {
    std::shared_future<Ids> before;
    if (!pending_.empty()) before = pending_.back()->ids;
    pending_.push_back(std::move(waiting_));
    waiting_chunks_ = 0;
    waiting_bytes_ = 0;
    Stored* c = pending_.back().get();
    c->flushed = c->synced.get_future().share();
    if (!checkpoints_) checkpoints_.emplace(store_);
    const long long group = static_cast<long long>(groups_launched_++);
    util::StageClock::mark("launch", group, static_cast<long long>(c->chunk_ends.size()));
    c->ids = std::async(std::launch::async, [c, this, before, group]() -> Ids {
      util::StageClock::mark("sync0", group, static_cast<long long>(c->batch.size()));
      auto synced = blobs_.flush();
      util::StageClock::mark("sync1", group);
      c->synced.set_value();
      if (before.valid() && !before.get()) return util::err(std::string("groupe precedent en echec"));
      util::StageClock::mark("prev_done", group);
      if (!synced) return util::err(synced.error().display());
      std::vector<std::string> ids;
      ids.reserve(c->batch.size());
      c->inserted.reserve(c->batch.size());
      std::size_t from = 0;
      for (std::size_t k = 0; k < c->chunk_ends.size(); k += kMaxChunksPerStore) {
        const std::size_t to = c->chunk_ends[std::min(k + kMaxChunksPerStore, c->chunk_ends.size()) - 1];
        // The rows of the transaction move out of the group and back after it,
        // for the report.
        const auto first = c->batch.begin() + static_cast<std::ptrdiff_t>(from);
        const auto last = c->batch.begin() + static_cast<std::ptrdiff_t>(to);
        std::vector<db::UpsertMessageInput> part(std::make_move_iterator(first), std::make_move_iterator(last));
        std::vector<bool> inserted;
        util::StageClock::mark("txn0", group, static_cast<long long>(part.size()));
        auto stored = store_.upsert_messages(part, &inserted);
        util::StageClock::mark("txn1", group, static_cast<long long>(part.size()));
        std::move(part.begin(), part.end(), first);
        if (!stored) return stored;
        checkpoints_->after_commit();
        util::StageClock::mark("after_commit", group);
        ids.insert(ids.end(), std::make_move_iterator(stored->begin()), std::make_move_iterator(stored->end()));
        c->inserted.insert(c->inserted.end(), inserted.begin(), inserted.end());
        from = to;
      }
      return ids;
    }).share();
  }

  // Waits for the `count` oldest groups, in order: reports them and applies
  // their rules' server actions. The first failure is answered.
  util::Result<void, std::string> finish_pending(std::size_t count) {
    for (; count > 0; --count) {
      if (auto done = finish_oldest(); !done) return done;
    }
    return util::ok_void;
  }

  util::Result<void, std::string> finish_oldest() {
    if (pending_.empty()) return util::ok_void;
    std::unique_ptr<Stored> c = std::move(pending_.front());
    pending_.pop_front();
    auto ids = c->ids.get();
    if (!ids) return util::err(std::move(ids).error());
    // Only a row new to the store is new mail: a message stored by an
    // interrupted run, or a copy the user moved here, is not announced again.
    for (std::size_t i = 0; i < c->batch.size(); ++i) {
      if (!c->is_new[i]) {
        ++report_.backfilled;
        continue;
      }
      if (!c->inserted[i]) continue;
      const auto& in = c->batch[i];
      if (report_.latest_subject.empty()) {
        report_.latest_sender = in.from_name.empty() ? in.from_email : in.from_name;
        report_.latest_subject = in.subject;
      }
      report_.latest_message_ids.push_back((*ids)[i]);
    }
    for (std::size_t i = 0; i < c->batch.size(); ++i) {
      if (c->is_new[i] && c->rules[i] && c->inserted[i])
        apply_rule_actions(session_, store_, account_, c->uids[i], (*ids)[i], *c->rules[i], report_);
    }
    return util::ok_void;
  }

  Session& session_;
  db::MailDb& store_;
  const db::AccountDto& account_;
  FolderSyncReport& report_;
  const bool grouped_;
  const core_v2::blob_store::BlobStore blobs_;
  // The log's copy back into the database, beside the next groups; made with
  // the first group.
  std::optional<db::BackgroundCheckpoints> checkpoints_;
  // Chunks handed and not stored yet.
  std::unique_ptr<Stored> waiting_;
  std::size_t waiting_chunks_ = 0;
  std::size_t waiting_bytes_ = 0;
  std::size_t groups_launched_ = 0;
  // The groups handed to the store and not reported yet, oldest first (two at
  // most: one syncing, one in its transaction). Declared after the blobs and
  // the checkpoints: their stores, still running on a failed run, end before
  // they go.
  std::deque<std::unique_ptr<Stored>> pending_;
};

// The start of the synchronisation window now (the settings' window, or the
// default one when the settings cannot be read).
std::int64_t window_start_now(db::MailDb& store) {
  auto settings = store.get_settings();
  const std::uint32_t days = settings ? settings->sync_window_days : db::AppSettingsDto{}.sync_window_days;
  return util::now_unix() - static_cast<std::int64_t>(days) * 86400;
}

// Whether this run looks for mail of the window the folder lacks: the folder
// was not filled for its window yet (a first run kept only the newest, an
// earlier fill stopped at its bound, or the cursor predates the record), or
// the window starts earlier than the one it was filled for (it grew: mail
// pruned by the smaller window is missing).
bool window_needs_fill(const FolderStart& start, std::int64_t window_start) {
  if (start.initial_sync || start.last_uid == 0) return false;
  return !start.window_filled || !start.window_start || window_start < *start.window_start;
}

// Fetches and stores the window's missing UIDs like new mail, but without
// rules and without reporting them as new. A message whose INTERNALDATE falls
// before the window (SINCE counts whole days) is left on the server, or the
// next prune would take it again.
// Answers whether nothing of the window is missing any more.
util::Result<bool, std::string> fill_window_gap(Session& session, db::MailDb& store, const db::AccountDto& account,
                                                const db::FolderDto& folder, std::uint32_t uid_validity, Uid last_uid,
                                                std::int64_t window_start, unsigned threads, ChunkStore& stored) {
  auto gap = find_window_gap(session, store, folder, uid_validity, last_uid, window_start);
  if (!gap) return util::err(std::move(gap).error());
  const std::vector<Uid>& missing = gap->missing;
  Uid ignored_highest = 0;
  ChunkFetcher fetcher(session, missing, kFetchesInFlight);
  while (fetcher.more()) {
    auto fetched = fetcher.next();
    if (!fetched) return util::err(std::move(fetched).error());
    auto& [chunk, responses] = *fetched;
    auto mine = answered_with_body(chunk, responses, ignored_highest, folder,
                                   session.options().limits.imap_read.literal_bytes);
    std::erase_if(mine, [&](const auto& m) { return m.second->internal_date && *m.second->internal_date < window_start; });
    std::vector<Ready> ready;
    for (auto& p : parse_fetched(mine, account, folder, uid_validity, threads, stored.blobs())) {
      if (p) ready.push_back(std::move(*p));
    }
    if (ready.empty()) continue;
    if (auto handed = stored.store(std::move(ready), false); !handed) return util::err(std::move(handed).error());
  }
  if (auto done = stored.finish(); !done) return util::err(std::move(done).error());
  return gap->complete;
}

}  // namespace

std::string format_imap_since_date(std::int64_t unix_seconds) {
  std::int64_t y = 0;
  unsigned m = 1;
  unsigned d = 1;
  util::civil_from_days(floor_div(unix_seconds, 86400), y, m, d);
  if (y < 0 || y > 9999) util::civil_from_days(floor_div(util::now_unix(), 86400), y, m, d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u-%s-%04d", d, kMonths[m - 1], static_cast<int>(y));
  return buf;
}

std::optional<std::int64_t> parse_internal_date(std::string_view s) {
  // dd-Mon-yyyy hh:mm:ss +zzzz
  if (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  const auto num = [&](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int day = 0;
  std::size_t p = 0;
  if (num(0, 2, day)) {
    p = 2;
  } else if (num(0, 1, day)) {
    p = 1;
  } else {
    return std::nullopt;
  }
  if (s.size() != p + 24 || s[p] != '-' || s[p + 4] != '-' || s[p + 9] != ' ' || s[p + 12] != ':' ||
      s[p + 15] != ':' || s[p + 18] != ' ' || (s[p + 19] != '+' && s[p + 19] != '-')) {
    return std::nullopt;
  }
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i) {
    if (util::eq_ignore_ascii_case(s.substr(p + 1, 3), kMonths[i])) month = i + 1;
  }
  int year = 0, hh = 0, mm = 0, ss = 0, zh = 0, zm = 0;
  if (month == 0 || !num(p + 5, 4, year) || !num(p + 10, 2, hh) || !num(p + 13, 2, mm) || !num(p + 16, 2, ss) ||
      !num(p + 20, 2, zh) || !num(p + 22, 2, zm) || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) {
    return std::nullopt;
  }
  const std::int64_t zone = (zh * 60 + zm) * 60 * (s[p + 19] == '-' ? -1 : 1);
  return util::days_from_civil(year, month, static_cast<unsigned>(day)) * 86400 + hh * 3600 + mm * 60 + ss - zone;
}

util::Result<FolderSyncReport, std::string> sync_folder_incremental(Session& session, db::MailDb& store,
                                                                    const core_v2::blob_store::BlobStore& blobs,
                                                                    const db::AccountDto& account,
                                                                    const db::FolderDto& folder,
                                                                    const SyncOptions& options) {
  FolderSyncReport report;
  auto start = select_with_cursor(session, store, account, folder);
  if (!start) return util::err(std::move(start).error());
  report.initial_sync = start->initial_sync;

  // What other clients changed on the messages stored before. When the server
  // could not say it all, the cursor keeps its mod-sequence so that the next
  // run asks again.
  auto changes = apply_server_changes(session, store, folder, start->uid_validity, start->last_uid,
                                      start->cursor_modseq, start->highest_modseq);
  if (!changes) return util::err(std::move(changes).error());
  report.flags_changed = changes->flags_changed;
  report.expunged = changes->expunged;
  const std::uint64_t modseq_reached = changes->complete ? start->highest_modseq : start->cursor_modseq;

  auto uids = search_new_uids(session, store, *start);
  if (!uids) return util::err(std::move(uids).error());
  const std::vector<db::RuleDto> rule_list = rules_for_run(store, account, folder, report.initial_sync);

  // Blobs written before their rows commit are not orphans: held until the
  // last chunk's rows are stored.
  const core_v2::blob_store::WritePin pin;
  // With rules, a chunk's server actions follow its store, before the next
  // fetch, as they always did: one command at a time, each chunk stored
  // alone. Otherwise fetches go ahead of the parse, the parse of a chunk runs
  // beside the read of the next, and chunks are stored in groups.
  const bool ruled = !rule_list.empty();
  ChunkStore stored(session, store, blobs, account, report, !ruled);
  Uid highest = start->last_uid;
  const unsigned threads = parse_threads(options);
  {
    // Hands a parsed chunk to the store. The rules are for mail new to the
    // store: a message already there keeps the state the user (or an earlier
    // run) gave it.
    auto hand = [&](std::vector<std::optional<Ready>> parsed) -> util::Result<void, std::string> {
      std::vector<Ready> ready;
      for (auto& p : parsed) {
        if (p) ready.push_back(std::move(*p));
      }
      if (ready.empty()) return util::ok_void;
      if (ruled) {
        std::vector<const db::UpsertMessageInput*> inputs;
        inputs.reserve(ready.size());
        for (const auto& r : ready) inputs.push_back(&r.input);
        auto known = store.messages_in_store(inputs);
        if (!known) return util::err(std::move(known).error());
        for (std::size_t i = 0; i < ready.size(); ++i) {
          if (!(*known)[i]) evaluate_rules_for(rule_list, account, ready[i]);
        }
      }
      return stored.store(std::move(ready));
    };
    ChunkFetcher fetcher(session, *uids, ruled ? 1 : kFetchesInFlight);
    // Chunks under parse, oldest first, handed to the store in that order.
    // Declared before the pool and after the store: on a failed run the
    // parses still running end before their chunks and the blobs they write to go.
    std::deque<std::unique_ptr<ChunkParse>> parsing;
    ParsePool pool(ruled ? 0 : threads);
    std::size_t bytes_in_parse = 0;
    std::size_t chunks_read = 0;
    std::size_t chunks_handed = 0;
    auto hand_oldest = [&]() -> util::Result<void, std::string> {
      std::unique_ptr<ChunkParse> oldest = std::move(parsing.front());
      parsing.pop_front();
      bytes_in_parse -= oldest->body_bytes();
      util::StageClock::mark("take0", static_cast<long long>(chunks_handed));
      auto parsed = oldest->take();
      util::StageClock::mark("take1", static_cast<long long>(chunks_handed));
      auto handed = hand(std::move(parsed));
      util::StageClock::mark("handed", static_cast<long long>(chunks_handed++));
      return handed;
    };
    auto too_many = [&] {
      return parsing.size() > 2 && (parsing.size() > kChunksInParse || bytes_in_parse > kBytesInParse);
    };
    util::StageClock::mark("run0", static_cast<long long>(uids->size()));
    while (fetcher.more()) {
      util::StageClock::mark("fetch0", static_cast<long long>(chunks_read));
      auto fetched = fetcher.next();
      util::StageClock::mark("fetch1", static_cast<long long>(chunks_read));
      if (!fetched) return util::err(std::move(fetched).error());
      auto& [chunk, responses] = *fetched;
      auto mine =
          answered_with_body(chunk, responses, highest, folder, session.options().limits.imap_read.literal_bytes);
      if (ruled) {
        if (auto handed = hand(parse_fetched(mine, account, folder, start->uid_validity, threads, stored.blobs()));
            !handed) {
          return util::err(std::move(handed).error());
        }
        continue;
      }
      // The map moves with its nodes: `mine` still points into it.
      parsing.push_back(std::make_unique<ChunkParse>(std::move(responses), std::move(mine), chunks_read++));
      bytes_in_parse += parsing.back()->body_bytes();
      parsing.back()->start(pool, account, folder, start->uid_validity, stored.blobs());
      // Chunks parsed go to the store; the reader waits only when more
      // chunks (or bytes) are under parse than the bounds allow.
      while (!parsing.empty() && (too_many() || parsing.front()->ready())) {
        if (auto handed = hand_oldest(); !handed) return util::err(std::move(handed).error());
      }
    }
    while (!parsing.empty()) {
      if (auto handed = hand_oldest(); !handed) return util::err(std::move(handed).error());
    }
  }

  // The new mail is complete before the older mail of the window is looked
  // for: its rules act, it is reported, and the cursor moves past it, so that a
  // fill cut short by a lost connection leaves none of it stored but
  // unannounced, or with its rules never applied.
  util::StageClock::mark("finish0");
  if (auto done = stored.finish(); !done) return util::err(std::move(done).error());
  util::StageClock::mark("finish1");
  if (auto c = store.upsert_sync_cursor(folder.id, account.id, start->uid_validity, highest, modseq_reached,
                                        std::nullopt);
      !c) {
    return util::err(c.error());
  }

  // Older mail of the window the folder lacks, a bounded part per run.
  const std::int64_t window_start = window_start_now(store);
  // A first run that kept only the newest leaves the rest for the next runs.
  bool window_filled = !start->initial_sync || uids->size() < kInitialSyncMax;
  if (window_needs_fill(*start, window_start)) {
    auto filled = fill_window_gap(session, store, account, folder, start->uid_validity, start->last_uid, window_start,
                                  threads, stored);
    if (!filled) {
      // Not the run's failure: the new mail is in. The window stays unfilled,
      // so the next run looks again.
      std::fprintf(stderr, "pellmora-mail: courrier plus ancien du dossier %s non recupere : %s\n",
                   folder.remote_name.c_str(), filled.error().c_str());
      window_filled = false;
    } else {
      window_filled = *filled;
    }
  }
  if (auto w = store.record_sync_window(folder.id, window_start, window_filled); !w) return util::err(w.error());
  if (auto counted = store.recompute_folder_counts(account.id); !counted) return util::err(counted.error());
  report.more_pending = session.arrivals() != start->arrivals_at_select;
  util::StageClock::mark("run1");
  util::StageClock::flush();
  return report;
}

}  // namespace mail_v2::imap
