/*
 * Brings the store in line with the selected folder: it asks the server for the flags and the
 * surviving UIDs of messages already stored, and looks for mail of a time window that is not
 * stored yet. Session::run hands each untagged response to a small reader that skips whatever does
 * not fit, and an answer is gathered in full before the store is changed from it. A refused
 * command gives a result with complete = false, while other failures return an error text at once.
 * The commands name no mailbox, so the caller must have selected the folder that `folder` and
 * `uid_validity` describe.
 */
#include "mail_v2/imap/server_changes.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "mail_v2/db/mail_db.hpp"
#include "mail_v2/imap/sync.hpp"
#include "util/utf8.hpp"

namespace mail_v2::imap {

namespace {

// `sent` picks the wording: Session sets it once the whole command has gone out. A timeout while
// reading the answer therefore gets the stream wording, not the delay one.
std::string command_error(const char* name, const ImapError& e) {
  if (!e.sent && e.kind == ImapError::Kind::Timeout) return std::string("Delai depasse lors de ") + name + " IMAP.";
  if (!e.sent) return std::string("Erreur IMAP ") + name + " : " + e.text;
  return std::string("Erreur flux IMAP ") + name + " : " + e.text;
}

std::optional<Uid> as_uid(const Value& v) {
  auto n = v.as_number();
  // The range is checked before the cast: 4294967297 would otherwise wrap to UID 1.
  if (!n || *n == 0 || *n > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<Uid>(*n);
}

// UID, FLAGS and MODSEQ of a FETCH response; none without UID or FLAGS.
std::optional<db::ServerFlags> flags_of(const Response& r) {
  // Expected shape: {"12", "FETCH", (UID 7 FLAGS (\Seen))}. The leading sequence number is ignored
  // because expunges shift it, while the UID stays.
  if (r.data.size() < 3 || !r.data[1].is_atom("FETCH") || !r.data[2].is_list()) return std::nullopt;
  const auto& items = r.data[2].items;
  db::ServerFlags f;
  bool has_uid = false;
  bool has_flags = false;
  // Names and values alternate in whatever order the server chose. Unknown names are stepped over
  // together with their value, and a last name without a value is ignored.
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    const Value& name = items[i];
    const Value& value = items[i + 1];
    if (name.is_atom("UID")) {
      if (auto u = as_uid(value)) {
        f.uid = *u;
        has_uid = true;
      }
    } else if (name.is_atom("FLAGS") && value.is_list()) {
      has_flags = true;
      // Unread is the absence of \Seen, so it starts true: "FLAGS ()" means unread.
      f.is_unread = true;
      for (const auto& flag : value.items) {
        auto t = flag.as_text();
        if (!t) continue;
        if (util::eq_ignore_ascii_case(*t, "\\Seen")) f.is_unread = false;
        if (util::eq_ignore_ascii_case(*t, "\\Flagged")) f.is_starred = true;
        if (util::eq_ignore_ascii_case(*t, "\\Answered")) f.is_answered = true;
      }
    } else if (name.is_atom("MODSEQ") && value.is_list() && !value.items.empty()) {
      // MODSEQ comes wrapped in a list, as in "MODSEQ (715)".
      f.modseq = value.items[0].as_number();
    }
  }
  if (!has_uid || !has_flags) return std::nullopt;
  return f;
}

// The UIDs of the SEARCH responses, within [1, max].
void collect_search(const Response& r, Uid max, std::set<Uid>& out) {
  if (r.data.empty() || !r.data[0].is_atom("SEARCH")) return;
  for (std::size_t i = 1; i < r.data.size(); ++i) {
    // as_uid also drops a trailing "(MODSEQ n)", which is a list and not a number.
    if (auto u = as_uid(r.data[i]); u && *u <= max) out.insert(*u);
  }
}

}  // namespace

// Takes the longest run of consecutive UIDs from i to j, then adds it to the current piece or
// starts a new one. {1,2,3,7} gives "1:3,7"; with max_chars 4 it gives "1:3" and "7", since 3 + 1
// + 1 is 5.
std::vector<std::string> uid_ranges(const std::vector<Uid>& ascending, std::size_t max_chars) {
  std::vector<std::string> pieces;
  std::string current;
  for (std::size_t i = 0; i < ascending.size();) {
    std::size_t j = i;
    while (j + 1 < ascending.size() && ascending[j + 1] == ascending[j] + 1) ++j;
    std::string range = std::to_string(ascending[i]);
    if (j > i) range += ":" + std::to_string(ascending[j]);
    // The 1 is the comma. The empty check lets a range longer than max_chars stand alone instead
    // of pushing an empty piece before it.
    if (!current.empty() && current.size() + 1 + range.size() > max_chars) {
      pieces.push_back(std::move(current));
      // A moved-from string has no specified content, so it is emptied explicitly.
      current.clear();
    }
    if (!current.empty()) current += ',';
    current += range;
    i = j + 1;
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

util::Result<KnownChanges, std::string> apply_server_changes(Session& session, db::MailDb& store,
                                                             const db::FolderDto& folder, std::uint32_t uid_validity,
                                                             Uid last_uid, std::uint64_t cursor_modseq,
                                                             std::uint64_t server_modseq) {
  KnownChanges out;
  if (last_uid == 0) return out;
  const bool condstore = session.has_capability("CONDSTORE") || session.has_capability("QRESYNC");
  // Under QRESYNC an expunge moves HIGHESTMODSEQ too: an unchanged value means
  // nothing in the folder changed since the cursor was written.
  if (condstore && session.has_capability("QRESYNC") && cursor_modseq > 0 && server_modseq == cursor_modseq) {
    return out;
  }
  auto known = store.list_known_messages(folder.id, uid_validity, last_uid);
  if (!known) return util::err(known.error());
  if (known->empty()) return out;
  // Must be ascending: uid_ranges and the binary_search below both rely on it.
  std::vector<Uid> uids;
  uids.reserve(known->size());
  for (const auto& m : *known) uids.push_back(m.uid);
  const auto pieces = uid_ranges(uids);
  const net::NetLimits& limits = session.options().limits;

  // Flags: only those changed since the cursor's mod-sequence when the server
  // can tell (a server whose mod-sequence went back is asked for all).
  const bool changed_since = condstore && cursor_modseq > 0 && server_modseq >= cursor_modseq;
  std::vector<db::ServerFlags> reported;
  for (const auto& piece : pieces) {
    Command fetch("UID FETCH");
    fetch.raw(piece).raw("(UID FLAGS)");
    // With a cursor of 50 and a server at 80 this asks for what changed after 50; with the two
    // swapped, all flags are asked for.
    if (changed_since) fetch.raw("(CHANGEDSINCE " + std::to_string(cursor_modseq) + ")");
    auto done = session.run(fetch, net::Deadline::in(limits.imap_command), net::Deadline::none(), [&](Response&& r) {
      if (auto f = flags_of(r)) reported.push_back(*f);
    });
    if (!done) {
      // Refused is a tagged NO or BAD: the connection is still in step, so the run goes on to the
      // expunge check.
      if (done.error().kind != ImapError::Kind::Refused) return util::err(command_error("UID FETCH", done.error()));
      out.complete = false;
      reported.clear();  // half an answer is not applied: the next run asks again
      break;
    }
  }
  // Only UIDs of known messages count (a server may add unsolicited FETCH
  // responses of other messages).
  std::erase_if(reported, [&](const db::ServerFlags& f) { return !std::binary_search(uids.begin(), uids.end(), f.uid); });
  if (auto changed = store.apply_server_flags(folder.id, uid_validity, reported); !changed) {
    return util::err(changed.error());
  } else {
    out.flags_changed = *changed;
  }

  // Expunges: the known UIDs the server no longer lists.
  std::set<Uid> present;
  for (const auto& piece : pieces) {
    Command search("UID SEARCH");
    search.raw("UID").raw(piece);
    auto done = session.run(search, net::Deadline::in(limits.imap_command), net::Deadline::none(),
                            [&](Response&& r) { collect_search(r, last_uid, present); });
    if (!done) {
      if (done.error().kind != ImapError::Kind::Refused) return util::err(command_error("UID SEARCH", done.error()));
      // Flags applied above stay applied and counted; only the expunges are left for another run.
      out.complete = false;
      return out;  // a partial list would read as expunges
    }
  }
  // Valid only once all pieces are answered. Known {3,4,9} with present {3,9} gives gone {4}.
  std::vector<Uid> gone;
  for (Uid u : uids) {
    if (present.count(u) == 0) gone.push_back(u);
  }
  if (auto removed = store.remove_expunged_messages(folder.id, uid_validity, gone); !removed) {
    return util::err(removed.error());
  } else {
    out.expunged = *removed;
  }
  return out;
}

util::Result<WindowGap, std::string> find_window_gap(Session& session, db::MailDb& store, const db::FolderDto& folder,
                                                     std::uint32_t uid_validity, Uid last_uid,
                                                     std::int64_t window_start) {
  WindowGap gap;
  if (last_uid == 0) return gap;
  auto oldest = store.oldest_prunable_uid_since(folder.id, uid_validity, window_start);
  if (!oldest) return util::err(oldest.error());
  // Exclusive upper bound of the search. With the oldest at 500 and last_uid 900 it is 500; with
  // none held it is 901. At 0xFFFFFFFF adding one would leave the 32-bit UID range, so last_uid
  // itself is used.
  const Uid below = *oldest ? std::min<Uid>(**oldest, last_uid == 0xFFFFFFFFu ? last_uid : last_uid + 1)
                            : (last_uid == 0xFFFFFFFFu ? last_uid : last_uid + 1);
  // Nothing lies below UID 1, and "1:0" would not be a valid set.
  if (below <= 1) return gap;
  Command search("UID SEARCH");
  // Search keys side by side are combined with AND: UIDs under the bound and received since that
  // day.
  search.raw("UID 1:" + std::to_string(below - 1)).raw("SINCE " + format_imap_since_date(window_start));
  std::set<Uid> found;
  auto done = session.run(search, net::Deadline::in(session.options().limits.imap_command), net::Deadline::none(),
                          [&](Response&& r) { collect_search(r, below - 1, found); });
  if (!done) {
    if (done.error().kind != ImapError::Kind::Refused) return util::err(command_error("UID SEARCH", done.error()));
    gap.complete = false;
    return gap;
  }
  if (found.empty()) return gap;
  // What the folder already holds there (older mail kept, or a SINCE day that
  // reaches before window_start) is not fetched again.
  auto known = store.list_known_messages(folder.id, uid_validity, below - 1);
  if (!known) return util::err(known.error());
  for (const auto& m : *known) found.erase(m.uid);
  // The set iterates in ascending order, which the trimming below depends on.
  gap.missing.assign(found.begin(), found.end());
  if (gap.missing.size() > kWindowFillMax) {
    // UIDs grow with arrival, so the newest are at the end: of 200 missing, the first 80 go and
    // 120 stay.
    gap.missing.erase(gap.missing.begin(), gap.missing.end() - static_cast<std::ptrdiff_t>(kWindowFillMax));
    gap.complete = false;
  }
  return gap;
}

}  // namespace mail_v2::imap
