#include "mail_v2/imap/sync.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "core_v2/blob_store.hpp"
#include "mail_v2/db/mail_db.hpp"
#include "mail_v2/imap/operations.hpp"
#include "mail_v2/mime/message_parse.hpp"
#include "mail_v2/rules/rule_model.hpp"
#include "util/clock.hpp"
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
};

void merge_fetch(const Response& r, std::map<Uid, Fetched>& out) {
  if (r.data.size() < 3 || !r.data[1].is_atom("FETCH") || !r.data[2].is_list()) return;
  const auto& items = r.data[2].items;
  std::optional<Uid> uid;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    if (items[i].is_atom("UID")) {
      if (auto n = items[i + 1].as_number(); n && *n > 0 && *n <= 0xFFFFFFFFu) uid = static_cast<Uid>(*n);
    }
  }
  if (!uid) return;  // without a UID the response is skipped
  Fetched& f = out[*uid];
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    const Value& name = items[i];
    const Value& value = items[i + 1];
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
      if (auto t = value.as_text()) f.body = std::string(*t);
    }
  }
}

bool has_flag(const Fetched& f, std::string_view flag) {
  return std::any_of(f.flags.begin(), f.flags.end(), [&](const std::string& x) { return util::eq_ignore_ascii_case(x, flag); });
}

// Runs `work(i)` for i in [0, n) on up to `threads` threads (the caller's among them).
template <class F>
void parallel_for(std::size_t n, unsigned threads, F&& work) {
  std::atomic<std::size_t> next{0};
  const auto loop = [&] {
    for (std::size_t i = next++; i < n; i = next++) work(i);
  };
  const unsigned helpers = static_cast<unsigned>(std::min<std::size_t>(threads, n)) - (n > 0 ? 1 : 0);
  std::vector<std::thread> pool;
  pool.reserve(helpers);
  for (unsigned t = 0; t < helpers; ++t) pool.emplace_back(loop);
  loop();
  for (auto& t : pool) t.join();
}

unsigned parse_threads(const SyncOptions& o) {
  if (o.parse_threads > 0) return o.parse_threads;
  const unsigned hw = std::thread::hardware_concurrency();
  return std::clamp(hw, 1u, 4u);
}

std::string fetch_error(const ImapError& e) {
  if (e.kind == ImapError::Kind::Refused) return "Erreur IMAP UID FETCH : " + e.text;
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

// A chunk handed to the store: its rows, their UIDs and rule outcomes, and the
// store's answer to come (the local ids).
struct Stored {
  std::vector<db::UpsertMessageInput> batch;
  std::vector<Uid> uids;
  std::vector<std::optional<rules::RuleEvaluationResult>> rules;
  std::future<util::Result<std::vector<std::string>, std::string>> ids;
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
                        const std::string& local_id, const rules::RuleEvaluationResult& r) {
  for (const auto& id : r.matched_rule_ids) (void)store.increment_rule_hit(id);
  if (r.mark_read) (void)imap_store_flags_in_selected(session, {uid}, kAddSeen);
  if (r.mark_starred) (void)imap_store_flags_in_selected(session, {uid}, kAddFlagged);
  // One move at most; "delete" and "send_to_kesto" change nothing here.
  if (r.move_to_folder_id) {
    auto target = store.get_folder(*r.move_to_folder_id);
    if (target && *target) move_by_rule(session, store, uid, local_id, **target);
  } else if (r.archive) {
    auto target = ensure_archive_folder(store, session, account.id);
    if (target) move_by_rule(session, store, uid, local_id, *target);
  } else if (r.mark_spam) {
    auto target = store.get_folder_by_special_use(account.id, "junk");
    if (target && *target) move_by_rule(session, store, uid, local_id, **target);
  }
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
  const net::NetLimits& limits = session.options().limits;
  FolderSyncReport report;

  // 1. SELECT.
  Command select("SELECT");
  select.mailbox(folder.remote_name);
  auto selected = session.run(select, net::Deadline::in(limits.imap_command));
  if (!selected) {
    if (selected.error().kind == ImapError::Kind::Timeout) {
      return util::err("Delai depasse lors de SELECT " + folder.remote_name + ".");
    }
    return util::err("Erreur IMAP SELECT " + folder.remote_name + " : " + selected.error().text);
  }
  // Mail announced from here on may have missed the search below.
  const std::uint64_t arrivals_at_select = session.arrivals();
  std::uint32_t uid_validity = 1;
  std::uint64_t highest_modseq = 0;
  for (const auto& r : selected->untagged) {
    if (r.code_args.empty()) continue;
    const auto n = r.code_args[0].as_number();
    if (!n) continue;
    if (r.code == "UIDVALIDITY" && *n > 0 && *n <= 0xFFFFFFFFu) uid_validity = static_cast<std::uint32_t>(*n);
    if (r.code == "HIGHESTMODSEQ") highest_modseq = *n;
  }

  // 2. The cursor.
  auto cursor = store.get_sync_cursor(folder.id);
  if (!cursor) return util::err(cursor.error());
  Uid last_uid = 0;
  if (!*cursor) {
    report.initial_sync = true;
  } else if ((*cursor)->uid_validity == uid_validity) {
    last_uid = (*cursor)->last_uid;
  } else {
    if (auto reset = store.reset_folder_for_uidvalidity(folder.id, account.id, uid_validity); !reset) {
      return util::err(reset.error());
    }
    report.initial_sync = true;
  }

  // 3-4. UID SEARCH: above the cursor, or within the synchronisation window.
  std::string criterion;
  if (last_uid > 0) {
    const Uid from = last_uid == 0xFFFFFFFFu ? last_uid : last_uid + 1;
    criterion = "UID " + std::to_string(from) + ":*";
  } else {
    auto settings = store.get_settings();
    const std::uint32_t days = settings ? settings->sync_window_days : db::AppSettingsDto{}.sync_window_days;
    criterion = "SINCE " + format_imap_since_date(util::now_unix() - static_cast<std::int64_t>(days) * 86400);
  }
  Command search("UID SEARCH");
  search.raw(criterion);
  auto searched = session.run(search, net::Deadline::in(limits.imap_command));
  if (!searched) {
    if (searched.error().kind == ImapError::Kind::Timeout) return util::err(std::string("Delai depasse lors de UID SEARCH IMAP."));
    return util::err("Erreur IMAP UID SEARCH : " + searched.error().text);
  }
  std::set<Uid> found;
  for (const auto& r : searched->untagged) {
    if (r.data.empty() || !r.data[0].is_atom("SEARCH")) continue;
    for (std::size_t i = 1; i < r.data.size(); ++i) {
      if (auto n = r.data[i].as_number(); n && *n > last_uid && *n <= 0xFFFFFFFFu) found.insert(static_cast<Uid>(*n));
    }
  }
  std::vector<Uid> uids(found.begin(), found.end());
  if (report.initial_sync && uids.size() > kInitialSyncMax) uids.erase(uids.begin(), uids.end() - kInitialSyncMax);

  // 5. Rules: new inbox mail outside a first run.
  std::vector<db::RuleDto> rule_list;
  if (folder.special_use == "inbox" && !report.initial_sync) {
    if (auto listed = store.list_rules(account.id)) rule_list = std::move(*listed);
  }

  // 6. Chunks. The blobs of a chunk are written without a sync each and made
  // durable together just before the chunk's rows are committed, so a row never
  // names a blob that a crash could lose (one file-system sync instead of one
  // per attachment, image and raw message).
  const core_v2::blob_store::BlobStore chunk_blobs(blobs.root(), core_v2::blob_store::BlobStore::Durability::on_flush);
  Uid highest = last_uid;
  const unsigned threads = parse_threads(options);
  // The chunk being stored, then reported and acted on once its store is done.
  std::unique_ptr<Stored> pending;
  const auto finish = [&]() -> util::Result<void, std::string> {
    if (!pending) return util::ok_void;
    std::unique_ptr<Stored> c = std::move(pending);
    auto ids = c->ids.get();
    if (!ids) return util::err(std::move(ids).error());
    for (std::size_t i = 0; i < c->batch.size(); ++i) {
      const auto& in = c->batch[i];
      if (report.latest_subject.empty()) {
        report.latest_sender = in.from_name.empty() ? in.from_email : in.from_name;
        report.latest_subject = in.subject;
      }
      report.latest_message_ids.push_back((*ids)[i]);
    }
    // The rules' server actions follow the chunk's store, in UID order.
    for (std::size_t i = 0; i < c->batch.size(); ++i) {
      if (c->rules[i]) apply_rule_actions(session, store, account, c->uids[i], (*ids)[i], *c->rules[i]);
    }
    return util::ok_void;
  };
  for (std::size_t start = 0; start < uids.size(); start += kFetchChunk) {
    const std::vector<Uid> chunk(uids.begin() + static_cast<std::ptrdiff_t>(start),
                                 uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), start + kFetchChunk)));
    Command fetch("UID FETCH");
    fetch.raw(uid_set(chunk)).raw("(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[])");
    std::map<Uid, Fetched> responses;
    auto fetched = session.run(fetch, net::Deadline::in(limits.imap_command), net::Deadline::none(),
                               [&](Response&& r) { merge_fetch(r, responses); });
    if (!fetched) return util::err(fetch_error(fetched.error()));

    // Only the UIDs asked for count: an unsolicited FETCH (a flag change of a
    // message that came after the SEARCH) must not move the cursor past a
    // message never fetched.
    std::vector<std::pair<Uid, Fetched*>> mine;
    for (Uid uid : chunk) {
      auto it = responses.find(uid);
      if (it == responses.end()) continue;
      highest = std::max(highest, uid);
      if (it->second.body) mine.emplace_back(uid, &it->second);
    }

    std::vector<std::optional<Ready>> parsed(mine.size());
    const std::int64_t now = util::now_unix();
    parallel_for(mine.size(), threads, [&](std::size_t i) {
      const auto& [uid, f] = mine[i];
      const bool unread = !has_flag(*f, "\\Seen");
      auto r = mime::parse_raw_rfc5322_message(*f->body, account.id, folder.id, uid, uid_validity, f->modseq,
                                               f->internal_date.value_or(now), unread, has_flag(*f, "\\Flagged"),
                                               has_flag(*f, "\\Answered"), chunk_blobs);
      f->body.reset();
      if (r) parsed[i] = Ready{uid, std::move(r->input), std::nullopt};  // unparseable: skipped
    });

    std::vector<Ready> ready;
    for (auto& p : parsed) {
      if (!p) continue;
      if (!rule_list.empty()) {
        rules::RuleMessageContext ctx;
        ctx.account_id = account.id;
        ctx.from_email = p->input.from_email;
        ctx.from_name = p->input.from_name;
        ctx.to_email = db::AddressEntry::flatten_list(p->input.to);
        ctx.subject = p->input.subject;
        ctx.body_text = p->input.body_text;
        for (const auto& a : p->input.attachments) {
          if (!a.is_inline) ctx.attachment_names.push_back(a.filename);
        }
        auto result = rules::evaluate_rules(rule_list, ctx);
        if (!result.matched_rule_ids.empty()) {
          if (result.mark_read) p->input.is_unread = false;
          if (result.mark_starred) p->input.is_starred = true;
          p->rules = std::move(result);
        }
      }
      ready.push_back(std::move(*p));
    }
    if (ready.empty()) continue;

    // One transaction for the chunk: on failure nothing of it stays and, no
    // cursor being written, the next run fetches it again. It runs beside the
    // fetch and parse of the next chunk (the session stays with this thread).
    auto next = std::make_unique<Stored>();
    next->batch.reserve(ready.size());
    for (auto& r : ready) {
      next->uids.push_back(r.uid);
      next->rules.push_back(std::move(r.rules));
      next->batch.push_back(std::move(r.input));
    }
    if (auto done = finish(); !done) return util::err(std::move(done).error());
    Stored* c = next.get();
    c->ids = std::async(std::launch::async, [c, &chunk_blobs, &store]() -> util::Result<std::vector<std::string>, std::string> {
      if (auto synced = chunk_blobs.flush(); !synced) return util::err(synced.error().display());
      return store.upsert_messages(c->batch);
    });
    pending = std::move(next);
  }
  if (auto done = finish(); !done) return util::err(std::move(done).error());

  // 7. Cursor and counters.
  if (auto c = store.upsert_sync_cursor(folder.id, account.id, uid_validity, highest, highest_modseq, std::nullopt); !c) {
    return util::err(c.error());
  }
  if (auto counted = store.recompute_folder_counts(account.id); !counted) return util::err(counted.error());
  report.more_pending = session.arrivals() != arrivals_at_select;
  return report;
}

}  // namespace mail_v2::imap
