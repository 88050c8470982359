#include "mail_v2/engine/propagation.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "mail_v2/engine/credential_resolution.hpp"
#include "mail_v2/engine/events.hpp"
#include "mail_v2/imap/connect.hpp"
#include "mail_v2/imap/operations.hpp"
#include "platform/app_handle.hpp"
#include "util/clock.hpp"
#include "util/task_failure.hpp"

namespace mail_v2::commands {

namespace {

constexpr std::string_view kArchiveRemote = "Archive";
constexpr std::string_view kArchiveDisplay = "Archives";
constexpr std::string_view kArchiveAttributes = "[\"Archive\"]";

using Uid = imap::Uid;

imap::ConnectOptions connect_options(const MailState& state) {
  imap::ConnectOptions options;
  options.limits = state.inner().net_limits;
  return options;
}

std::int64_t now_of(const MailState& state) {
  const auto& hooks = state.inner().server_op_hooks;
  if (hooks && hooks->now) return hooks->now();
  return util::now_unix();
}

void stop_point(const MailState& state, std::string_view point) {
  const auto& hooks = state.inner().server_op_hooks;
  if (hooks && hooks->at) hooks->at(point);
}

// Runs a task body on a thread of its own that nobody joins. The task keeps the
// application handle and the state alive until it ends. False when no thread
// could be started (the operations then stay kept for a later run).
bool detach(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] {
      try {
        body();
      } catch (...) {
        // A background task reports nothing; what it did not finish stays kept.
      }
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::vector<std::int64_t> seqs_of(const std::vector<const db::ServerOp*>& ops) {
  std::vector<std::int64_t> out;
  out.reserve(ops.size());
  for (const auto* op : ops) out.push_back(op->seq);
  return out;
}

// The ops of one batch, by their UID in the source folder.
using ByUid = std::map<Uid, std::vector<const db::ServerOp*>>;

class BatchRun {
 public:
  BatchRun(platform::AppHandle& app, const MailState& state, std::vector<const db::ServerOp*> ops)
      : app_(app), state_(state), store_(*state.main_db()), ops_(std::move(ops)) {
    for (const auto* op : ops_) by_uid_[op->uid].push_back(op);
  }

  // True when every operation of the batch was answered (done, or found gone).
  bool run() {
    const db::ServerOp& first = *ops_.front();
    auto account = store_.get_account(first.account_id);
    if (!account) return defer(ops_, account.error());
    if (!*account) return drop(ops_);  // the account went: its operations go with it
    auto folder = store_.get_folder(*first.folder_id);
    if (!folder) return defer(ops_, folder.error());
    if (!*folder) return drop(ops_);  // the folder went locally: nothing left to address
    auto auth = state_.resolve_auth_for_account(app_, **account);
    if (!auth) return defer(ops_, "credentials");
    account_ = std::move(**account);
    imap_auth_ = auth->imap;

    if (first.kind == "move" && first.ensure_archive) ensure_archive_on_server();

    stop_point(state_, "connecting");
    auto security = net::transport_security_from_db_str(account_.imap_security);
    if (!security) return defer(ops_, "Securite IMAP invalide");
    auto session = imap::connect_and_authenticate(account_.imap_host, account_.imap_port, *security, imap_auth_,
                                                  connect_options(state_));
    if (!session) return defer(ops_, session.error().text);
    auto selected = imap::select_folder(*session, (*folder)->remote_name);
    if (!selected) {
      // A folder the server refuses to open holds nothing of ours any more.
      if (selected.error().kind == imap::ImapError::Kind::Refused) return drop(ops_);
      return defer(ops_, selected.error().text);
    }

    std::vector<Uid> uids;
    for (const auto& [uid, _] : by_uid_) uids.push_back(uid);
    for (const auto& piece : imap::uid_chunks(uids)) {
      std::vector<const db::ServerOp*> piece_ops;
      for (Uid u : piece) piece_ops.insert(piece_ops.end(), by_uid_[u].begin(), by_uid_[u].end());
      bool ok = false;
      if (first.kind == "flags") {
        ok = flags_piece(*session, piece, piece_ops, first.flag_query);
      } else if (first.kind == "delete") {
        ok = delete_piece(*session, piece, piece_ops);
      } else {
        ok = move_piece(*session, piece, piece_ops, first);
      }
      if (store_failed_) return false;
      if (!ok) {
        // This piece and the ones after it wait for the next attempt.
        std::vector<const db::ServerOp*> rest;
        for (const auto& [uid, list] : by_uid_)
          if (uid >= piece.front())
            for (const auto* op : list)
              if (!answered_.count(op->seq)) rest.push_back(op);
        return defer(rest, error_);
      }
    }
    if (!lost_.empty()) recover_lost_moves(*session, first);
    imap::timeout_logout(std::move(*session));
    return !store_failed_;
  }

 private:
  bool defer(const std::vector<const db::ServerOp*>& ops, const std::string& error) {
    std::int64_t attempts = 0;
    for (const auto* op : ops) attempts = std::max(attempts, op->attempts);
    (void)store_.defer_server_ops(seqs_of(ops), now_of(state_) + server_op_retry_delay_secs(attempts), error);
    return false;
  }
  // A store that cannot record the answers stops the run (the operations
  // stay, and are sent again later: each is harmless twice).
  bool drop(const std::vector<const db::ServerOp*>& ops) {
    std::vector<db::ServerOpDone> done;
    for (const auto* op : ops) done.push_back({op->seq, std::nullopt, 0, 0});
    return store_.complete_server_ops(done).ok();
  }
  bool complete(std::vector<db::ServerOpDone> done) {
    for (const auto& d : done) answered_.insert(d.seq);
    if (store_.complete_server_ops(done)) return true;
    store_failed_ = true;
    return false;
  }

  // Creates (and subscribes) the account's archive folder on the server in a
  // session of its own; every failure only skips this step.
  void ensure_archive_on_server() {
    auto security = net::transport_security_from_db_str(account_.imap_security);
    if (!security) return;
    auto session = imap::connect_and_authenticate(account_.imap_host, account_.imap_port, *security, imap_auth_,
                                                  connect_options(state_));
    if (!session) return;
    (void)imap::ensure_archive_folder(store_, *session, account_.id);
    imap::timeout_logout(std::move(*session));
  }

  bool flags_piece(imap::Session& s, const std::vector<Uid>& piece, const std::vector<const db::ServerOp*>& ops,
                   const std::string& query) {
    auto r = imap::imap_store_flags_in_selected(s, piece, query);
    if (!r) {
      error_ = r.error();
      return false;
    }
    // A UID the server no longer has changes nothing there, and answers OK:
    // the message is where it was, or gone, and its next operation finds out.
    std::vector<db::ServerOpDone> done;
    for (const auto* op : ops) done.push_back({op->seq, op->folder_id, op->uid, 0});
    complete(std::move(done));
    return true;
  }

  bool delete_piece(imap::Session& s, const std::vector<Uid>& piece, const std::vector<const db::ServerOp*>& ops) {
    auto r = imap::imap_delete_in_selected(s, piece);
    if (!r) {
      error_ = r.error();
      return false;
    }
    std::vector<db::ServerOpDone> done;
    for (const auto* op : ops) done.push_back({op->seq, std::nullopt, 0, 0});
    complete(std::move(done));
    return true;
  }

  bool move_piece(imap::Session& s, const std::vector<Uid>& piece, const std::vector<const db::ServerOp*>& ops,
                  const db::ServerOp& first) {
    // Where the copies will start, recorded before the MOVE is sent: should its
    // answer never be read, a later attempt finds them from there.
    imap::Command status("STATUS");
    status.mailbox(first.target_remote).raw("(UIDNEXT)");
    Uid read_uidnext = 0;
    if (auto st = s.run(status, net::Deadline::in(s.options().limits.imap_command))) {
      for (const auto& r : st->untagged) {
        if (!r.is_data("STATUS")) continue;
        for (const auto& item : r.data) {
          if (!item.is_list()) continue;
          const auto& items = item.items;
          for (std::size_t k = 0; k + 1 < items.size(); ++k)
            if (items[k].as_text() && *items[k].as_text() == "UIDNEXT")
              if (auto n = items[k + 1].as_number(); n && *n >= 1 && *n <= 0xFFFFFFFFu)
                read_uidnext = static_cast<Uid>(*n);
        }
      }
    }
    if (read_uidnext > 0) (void)store_.note_server_move_sending(seqs_of(ops), read_uidnext);
    stop_point(state_, "move-sending");
    auto moved = imap::imap_move_in_selected(s, piece, first.target_remote);
    if (!moved) {
      error_ = moved.error();
      return false;
    }
    stop_point(state_, "move-answered");
    std::map<Uid, Uid> to;
    std::uint32_t validity = 0;
    if (moved->copyuid) {
      validity = moved->copyuid->uid_validity;
      for (const auto& [a, b] : moved->copyuid->moved) to.emplace(a, b);
    }
    std::vector<db::ServerOpDone> done;
    for (const auto* op : ops) {
      auto it = to.find(op->uid);
      if (it != to.end()) {
        done.push_back({op->seq, op->target_folder_id, it->second, validity});
      } else if (const Uid from = op->target_uidnext > 0 ? op->target_uidnext : read_uidnext; from > 0) {
        // No UID in the answer (a server without COPYUID), or not in the
        // source any more after an earlier attempt sent this MOVE: its copy,
        // if any, is in the target from the UIDNEXT read before the first one.
        lost_.push_back({op, from});
      } else {
        done.push_back({op->seq, std::nullopt, 0, 0});  // gone from the server
      }
    }
    complete(std::move(done));
    return true;
  }

  // Finds the copies an earlier, unanswered MOVE made: in the target, above
  // the UIDNEXT it read first, not yet known locally; by Message-ID where the
  // message has one, else by size, in the order of the source UIDs (the order
  // the server numbers a moved set in).
  void recover_lost_moves(imap::Session& s, const db::ServerOp& first) {
    std::vector<db::ServerOpDone> done;
    // A copy not found for sure leaves its row without a place on the
    // server: the row goes, and the next synchronisation of the target brings
    // back what the server holds (the copy lies above the UIDNEXT read before
    // the MOVE, so above what that folder had synchronised by then).
    auto finish_unfound = [&] {
      for (const auto& [op, since] : lost_)
        if (!answered_.count(op->seq)) done.push_back({op->seq, std::nullopt, 0, 0, /*forget_row=*/true});
      complete(std::move(done));
    };
    auto target = imap::select_folder(s, first.target_remote);
    if (!target) return finish_unfound();
    Uid from = 0xFFFFFFFFu;
    for (const auto& [op, since] : lost_) from = std::min<Uid>(from, since);
    auto found = imap::uid_search(s, "UID " + std::to_string(from) + ":*");
    if (!found) return finish_unfound();
    std::set<Uid> free;
    for (Uid u : *found)
      if (u >= from) free.insert(u);
    if (auto known = store_.folder_server_uids(first.target_folder_id))
      for (Uid u : *known) free.erase(u);

    std::vector<const db::ServerOp*> by_size;
    for (const auto& [op, since] : lost_) {
      if (!op->message_id_hdr || op->message_id_hdr->empty() ||
          op->message_id_hdr->find_first_of("\"\\\r\n") != std::string::npos) {
        by_size.push_back(op);
        continue;
      }
      auto hit = imap::uid_search(s, "UID " + std::to_string(since) + ":* HEADER Message-ID \"" +
                                         *op->message_id_hdr + "\"");
      if (!hit) continue;
      for (Uid u : *hit)
        if (free.erase(u)) {
          done.push_back({op->seq, op->target_folder_id, u, target->uid_validity});
          break;
        }
    }
    // Without a Message-ID only the size tells a copy apart. The copies are
    // taken only when the free UIDs are exactly as many as the messages left
    // and each has the size of the message at its place in source order: a
    // message that arrived there meanwhile would make any pairing a guess, and
    // a later action on a guessed UID could reach another message.
    if (!by_size.empty() && free.size() == by_size.size()) {
      std::sort(by_size.begin(), by_size.end(), [](auto* a, auto* b) { return a->uid < b->uid; });
      std::map<Uid, std::int64_t> sizes;
      std::vector<Uid> candidates(free.begin(), free.end());
      imap::Command fetch("UID FETCH");
      fetch.raw(imap::uid_set(candidates)).raw("(UID RFC822.SIZE)");
      if (auto got = s.run(fetch, net::Deadline::in(s.options().limits.imap_command))) {
        for (const auto& r : got->untagged) {
          if (!r.is_data("FETCH") || r.data.empty() || !r.data.back().is_list()) continue;
          const auto& items = r.data.back().items;
          std::optional<std::uint64_t> uid, size;
          for (std::size_t k = 0; k + 1 < items.size(); ++k) {
            auto name = items[k].as_text();
            if (!name) continue;
            if (*name == "UID") uid = items[k + 1].as_number();
            if (*name == "RFC822.SIZE") size = items[k + 1].as_number();
          }
          if (uid && size) sizes[static_cast<Uid>(*uid)] = static_cast<std::int64_t>(*size);
        }
      }
      bool sure = true;
      for (std::size_t i = 0; i < by_size.size() && sure; ++i) {
        auto it = sizes.find(candidates[i]);
        sure = by_size[i]->size_bytes > 0 && it != sizes.end() && it->second == by_size[i]->size_bytes;
      }
      if (sure)
        for (std::size_t i = 0; i < by_size.size(); ++i)
          done.push_back({by_size[i]->seq, by_size[i]->target_folder_id, candidates[i], target->uid_validity});
    }
    for (const auto& d : done) answered_.insert(d.seq);
    finish_unfound();
  }

  platform::AppHandle& app_;
  const MailState& state_;
  db::MailDb& store_;
  std::vector<const db::ServerOp*> ops_;
  ByUid by_uid_;
  db::AccountDto account_;
  net::ImapAuth imap_auth_;
  std::set<std::int64_t> answered_;
  // Moves whose copy is to be looked for, each with the UIDNEXT to look from.
  std::vector<std::pair<const db::ServerOp*, Uid>> lost_;
  std::string error_;
  bool store_failed_ = false;
};

// Batches until nothing is due or a batch fails.
void drain(platform::AppHandle& app, const MailState& state, const std::string& account_id) {
  db::MailDb& store = *state.main_db();
  for (;;) {
    auto ops = store.list_server_ops(account_id);
    if (!ops || ops->empty()) return;
    const std::int64_t now = now_of(state);
    std::set<std::string> seen;
    std::vector<const db::ServerOp*> heads;
    std::vector<db::ServerOpDone> stranded;
    for (const auto& op : *ops) {
      if (!seen.insert(op.message_id).second) continue;  // waits for the one before it
      if (!op.folder_id || op.uid == 0) {
        stranded.push_back({op.seq, std::nullopt, 0, 0});  // nothing before it will place it
      } else if (op.next_attempt_at <= now) {
        heads.push_back(&op);
      }
    }
    if (!stranded.empty()) {
      if (!store.complete_server_ops(stranded)) return;
      continue;
    }
    if (heads.empty()) return;
    const db::ServerOp& lead = *heads.front();
    auto same = [&](const db::ServerOp* o) {
      return o->kind == lead.kind && *o->folder_id == *lead.folder_id && o->flag_query == lead.flag_query &&
             o->target_folder_id == lead.target_folder_id && o->target_remote == lead.target_remote &&
             o->ensure_archive == lead.ensure_archive;
    };
    std::vector<const db::ServerOp*> batch;
    for (const auto* o : heads)
      if (same(o)) batch.push_back(o);
    bool answered = false;
    try {
      answered = BatchRun(app, state, batch).run();
    } catch (const std::exception&) {
      // A fault inside one batch (a failed allocation, say) fails it like a
      // network failure: it waits for its back-off with the text recorded.
      std::int64_t attempts = 0;
      for (const auto* op : batch) attempts = std::max(attempts, op->attempts);
      (void)store.defer_server_ops(seqs_of(batch), now + server_op_retry_delay_secs(attempts),
                                   "Erreur interne : " + util::current_exception_text());
    }
    if (!answered) return;
  }
}

}  // namespace

std::int64_t server_op_retry_delay_secs(std::int64_t attempts_before) noexcept {
  static constexpr std::int64_t kDelays[] = {2, 5, 15, 60, 300};
  if (attempts_before < 0) attempts_before = 0;
  if (attempts_before < 5) return kDelays[attempts_before];
  return 900;
}

namespace {

// Claims the account's run: true when none was going (the caller then runs
// it); otherwise the run going is asked to look again, and false.
bool claim_run(const MailState& state, const std::string& account_id) {
  auto guard = state.inner().server_op_runs.lock();
  auto [it, fresh] = guard->try_emplace(account_id, false);
  if (!fresh) it->second = true;
  return fresh;
}

// The claimed run: batches until nothing is due, again while asked to, then
// lets the claim go however it ends (a stop point throws).
void run_claimed(platform::AppHandle& app, const MailState& state, const std::string& account_id) {
  auto& runs = state.inner().server_op_runs;
  struct Release {
    util::PoisonMutex<std::map<std::string, bool>>& runs;
    const std::string& account;
    ~Release() {
      auto guard = runs.lock();
      guard->erase(account);
    }
  } release{runs, account_id};
  for (;;) {
    drain(app, state, account_id);
    auto guard = runs.lock();
    auto it = guard->find(account_id);
    if (it == guard->end() || !it->second) return;
    it->second = false;
  }
}

}  // namespace

void run_server_ops(platform::AppHandle& app, const MailState& state, const std::string& account_id) {
  if (claim_run(state, account_id)) run_claimed(app, state, account_id);
}

void run_due_server_ops(platform::AppHandle& app, const MailState& state) {
  auto accounts = state.main_db()->accounts_with_due_server_ops(now_of(state));
  if (!accounts) return;
  for (const auto& account : *accounts) run_server_ops(app, state, account);
}

void spawn_server_ops(std::shared_ptr<platform::AppHandle> app, MailState state, std::vector<std::string> account_ids) {
  for (auto& account : account_ids) {
    // Claimed before the thread starts, so a run asked for is seen as going
    // from now on, and a run already going takes this one's work.
    if (!claim_run(state, account)) continue;
    const bool started = detach([app, state, account] { run_claimed(*app, state, account); });
    if (!started) state.inner().server_op_runs.lock()->erase(account);
  }
}

void spawn_due_server_ops(std::shared_ptr<platform::AppHandle> app, const MailState& state) {
  auto accounts = state.main_db()->accounts_with_due_server_ops(now_of(state));
  if (!accounts || accounts->empty()) return;
  std::vector<std::string> idle;
  {
    auto guard = state.inner().server_op_runs.lock();
    for (auto& a : *accounts)
      if (!guard->count(a)) idle.push_back(std::move(a));
  }
  spawn_server_ops(std::move(app), state, std::move(idle));
}

std::vector<std::string> accounts_of(const std::vector<db::ServerTarget>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows)
    if (std::find(out.begin(), out.end(), r.account_id) == out.end()) out.push_back(r.account_id);
  return out;
}

std::vector<UidGroup> group_uids_by_account_folder(std::vector<db::ServerTarget> rows) {
  std::vector<UidGroup> groups;
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  for (auto& row : rows) {
    if (row.uid == 0) continue;
    auto [it, fresh] = index.try_emplace({row.account_id, row.folder_id}, groups.size());
    if (fresh) groups.push_back(UidGroup{std::move(row.account_id), std::move(row.folder_id), {}, {}});
    UidGroup& g = groups[it->second];
    g.uids.push_back(row.uid);
    g.message_ids.push_back(std::move(row.message_id));
  }
  return groups;
}

bool has_server_uids(const std::vector<db::ServerTarget>& rows) {
  for (const auto& r : rows)
    if (r.uid != 0) return true;
  return false;
}

util::Result<void, MailErrorDto> move_messages_to_special_use(const std::shared_ptr<platform::AppHandle>& app,
                                                              const MailState& state,
                                                              const std::vector<std::string>& message_ids,
                                                              std::string_view special_use) {
  auto store = state.active_db();
  const bool on_main_store = store == state.main_db();

  // The selected messages per account, accounts in the order they first appear:
  // (message id, the folder it lies in).
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> per_account;
  for (const auto& id : message_ids) {
    auto found = store->get_message_detail(id);
    if (!found || !*found) continue;
    auto it = std::find_if(per_account.begin(), per_account.end(),
                           [&](const auto& a) { return a.first == (*found)->account_id; });
    if (it == per_account.end()) it = per_account.insert(per_account.end(), {(*found)->account_id, {}});
    it->second.emplace_back((*found)->id, (*found)->folder_id);
  }

  std::vector<std::string> accounts;
  for (const auto& [account_id, messages] : per_account) {
    auto target = store->get_folder_by_special_use(account_id, special_use);
    if (!target) return util::err(MailErrorDto::internal(std::move(target).error()));
    if (!*target) {
      if (special_use != "archive") continue;
      auto made = store->upsert_folder(account_id, kArchiveRemote, kArchiveDisplay, "/", "archive", kArchiveAttributes);
      if (!made) return util::err(MailErrorDto::internal(std::move(made).error()));
      *target = std::move(*made);
    }
    const db::FolderDto& folder = **target;
    std::vector<std::string> to_move;
    for (const auto& [message_id, folder_id] : messages)
      if (folder_id != folder.id) to_move.push_back(message_id);
    if (to_move.empty()) continue;
    const db::ServerOpRequest request{"move", "", folder.id, folder.remote_name, special_use == "archive"};
    auto rows = store->move_messages_local(to_move, folder.id, on_main_store ? &request : nullptr);
    if (!rows) return util::err(MailErrorDto::internal(std::move(rows).error()));
    if (!rows->empty()) accounts.push_back(account_id);
  }

  emit_folder_counts(*app, *store);
  if (on_main_store && !accounts.empty()) spawn_server_ops(app, state, std::move(accounts));
  return util::ok_void;
}

}  // namespace mail_v2::commands
