/*
 * Carries out mailbox changes on an IMAP server in two layers. Functions that take a Session send
 * commands on the folder it has selected; those that take an account go through with_session,
 * which connects, selects a folder when given one, runs the work and logs out. UID lists pass
 * through uid_chunks and then uid_set, so they reach the server sorted, without repeats and split
 * over several commands when long. A failure between two pieces leaves the earlier pieces done.
 * select_folder and uid_search hand on the ImapError itself, while the operations built on them
 * turn it into a French text.
 */
#include "mail_v2/imap/operations.hpp"

#include <algorithm>
#include <set>

namespace mail_v2::imap {

namespace {

using net::Deadline;

// Text of a JSON array, stored as the attributes of the row that ensure_archive_folder writes.
constexpr std::string_view kArchiveAttributes = "[\"Archive\"]";

// Called anew for each command, so the limit bounds one command and not a whole operation of many
// pieces.
Deadline command_limit(Session& s) { return Deadline::in(s.options().limits.imap_command); }

// Expands one UID set ("304,319:320") in order; none when it does not parse
// or would grow beyond `limit` UIDs.
std::optional<std::vector<Uid>> expand_uid_set(std::string_view set, std::size_t limit) {
  std::vector<Uid> out;
  auto number = [](std::string_view t) -> std::optional<Uid> {
    // Ten digits are enough for 4294967295 and cannot overflow n, so the range is checked once,
    // after the loop. Zero is refused because it is not a valid UID.
    if (t.empty() || t.size() > 10) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (n == 0 || n > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<Uid>(n);
  };
  while (!set.empty()) {
    auto comma = set.find(',');
    // Without a comma, find gives npos and substr takes all that is left. An empty part, as
    // between two commas, is refused by number.
    std::string_view part = set.substr(0, comma);
    set = comma == std::string_view::npos ? std::string_view() : set.substr(comma + 1);
    auto colon = part.find(':');
    auto a = number(part.substr(0, colon));
    if (!a) return std::nullopt;
    Uid b = *a;
    if (colon != std::string_view::npos) {
      auto e = number(part.substr(colon + 1));
      if (!e) return std::nullopt;
      b = *e;
    }
    // A range may be written high to low; its UIDs still count upwards.
    Uid lo = std::min(*a, b), hi = std::max(*a, b);
    // The span is tested before anything is stored, so "1:4294967295" is refused without filling
    // memory. The second test adds the UIDs gathered from earlier parts.
    if (hi - lo >= limit || out.size() + (hi - lo) + 1 > limit) return std::nullopt;
    // The counter is 64 bits wide because hi may be 4294967295, where a 32-bit one would wrap to 0
    // and the loop would not end.
    for (std::uint64_t u = lo; u <= hi; ++u) out.push_back(static_cast<Uid>(u));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<CopyUidMap> copyuid_of(const Completion& done) {
  // The code may stand in the tagged completion, as after UID COPY, or in an untagged OK sent
  // ahead of it, as servers do for UID MOVE. The first one found decides, even when it does not
  // parse.
  if (done.tagged.code == "COPYUID") return parse_copyuid(done.tagged.code_args);
  for (const auto& r : done.untagged)
    if (r.code == "COPYUID") return parse_copyuid(r.code_args);
  return std::nullopt;
}

// Removes the operation's \Deleted messages. UID EXPUNGE removes exactly
// them; when it cannot be sent or fails, a plain EXPUNGE would also remove
// messages another client flagged \Deleted, so it is sent only when the
// folder's \Deleted messages are all this operation's. Every failure here is
// dropped: the messages then stay flagged.
void expunge_ours(Session& session, const std::vector<Uid>& uids) {
  // Set when a chunk was refused or could not be sent; the plain EXPUNGE is then considered for
  // the whole list.
  bool fallback = false;
  for (const auto& chunk : uid_chunks(uids)) {
    Command uid_expunge("UID EXPUNGE");
    uid_expunge.raw(uid_set(chunk));
    auto done = session.run(uid_expunge, command_limit(session), Deadline::none());
    if (done) continue;
    if (done.error().sent && done.error().kind != ImapError::Kind::Refused) return;  // the connection is gone
    // The remaining chunks are not tried one by one, since the check below covers all of uids.
    // Chunks already expunged no longer turn up in the search and do no harm there.
    fallback = true;
    break;
  }
  if (!fallback) return;

  auto found = uid_search(session, "DELETED");
  if (!found) return;
  // With uids 5 and 6 and a search that finds 5, 6 and 9, UID 9 is foreign: nothing is expunged,
  // and 5 and 6 stay flagged.
  const std::set<Uid> ours(uids.begin(), uids.end());
  for (Uid u : *found)
    if (!ours.count(u)) return;  // someone else's deletion: leave it
  [[maybe_unused]] auto expunged = session.run(Command("EXPUNGE"), command_limit(session), Deadline::none());
}

// SELECT within the command limit; answers the EXISTS count (none when the
// server gave none).
util::Result<std::optional<std::uint64_t>, std::string> select(Session& session, std::string_view folder) {
  auto done = select_folder(session, folder);
  if (!done) {
    if (done.error().kind == ImapError::Kind::Timeout) return util::err(std::string("Delai SELECT IMAP depasse."));
    return util::err("SELECT " + std::string(folder) + " echoue : " + done.error().text);
  }
  return done->exists;
}

// The common frame of the operations that own their session: security,
// sign-in, SELECT of `folder` when given, the work, then LOGOUT on success.
// On failure the session is dropped without LOGOUT.
template <class Work>
auto with_session(const db::AccountDto& account, const net::ImapAuth& credentials,
                  std::optional<std::string_view> folder, const ConnectOptions& options, Work&& work)
    -> decltype(work(std::declval<Session&>(), std::optional<std::uint64_t>{})) {
  // An unknown setting ends the operation before any connection is made. The early returns here
  // build the work's own return type, so work must return a Result whose error is a string.
  auto security = net::transport_security_from_db_str(account.imap_security);
  if (!security) return util::err(std::string("Securite IMAP invalide"));
  auto session = connect_and_authenticate(account.imap_host, account.imap_port, *security, credentials, options);
  if (!session) return util::err(std::move(session).error().text);
  std::optional<std::uint64_t> exists;
  if (folder) {
    auto selected = select(*session, *folder);
    if (!selected) return util::err(std::move(selected).error());
    exists = *selected;
  }
  // The work gets the EXISTS count, which is none both when no folder was selected and when the
  // server sent no count.
  auto result = work(*session, exists);
  // The result is settled before the logout and returned whatever the logout does, because the
  // change on the server is already made.
  if (result) timeout_logout(std::move(*session));
  return result;
}

}  // namespace

std::string uid_set(const std::vector<Uid>& uids) {
  std::string out;
  std::size_t i = 0;
  while (i < uids.size()) {
    // j moves to the last UID of the run that starts at i. The test against 0xFFFFFFFF stops
    // uids[j] + 1 from wrapping to 0, which would join the highest UID with a following 0.
    std::size_t j = i;
    while (j + 1 < uids.size() && uids[j] != 0xFFFFFFFFu && uids[j + 1] == uids[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(uids[i]);
    // A run of one is written alone and a longer one as a range: 1, 2, 3, 9 becomes "1:3,9".
    if (j > i) out += ':' + std::to_string(uids[j]);
    i = j + 1;
  }
  return out;
}

std::vector<std::vector<Uid>> uid_chunks(std::vector<Uid> uids, std::size_t max_bytes) {
  // Sorting comes first because unique drops only neighbouring repeats. It also puts 0xFFFFFFFF
  // last, so the run search below needs no guard against wrapping.
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::vector<std::vector<Uid>> out;
  // Walks the runs of consecutive UIDs; a run costs its "a:b" and a comma.
  // A budget too small for one run still carries one run per piece.
  std::size_t used = 0;
  std::size_t i = 0;
  while (i < uids.size()) {
    std::size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    // Length of the run as uid_set will write it: 10 to 12 costs the 5 bytes of "10:12". The two
    // functions must agree on this form, or pieces could exceed max_bytes.
    std::size_t cost = std::to_string(uids[i]).size() + (j > i ? 1 + std::to_string(uids[j]).size() : 0);
    // The 1 is the comma before the run. With max_bytes 8 and the runs "1:3", "7" and "10:12",
    // used goes from 3 to 5, then 5 + 1 + 5 = 11 is too much and a second piece starts. A run is
    // kept whole however many UIDs it spans, since only the length of its text counts.
    if (out.empty() || used + 1 + cost > max_bytes) {
      out.emplace_back();
      used = cost;
    } else {
      used += 1 + cost;
    }
    out.back().insert(out.back().end(), uids.begin() + static_cast<std::ptrdiff_t>(i),
                      uids.begin() + static_cast<std::ptrdiff_t>(j) + 1);
    i = j + 1;
  }
  return out;
}

util::Result<Selected, ImapError> select_folder(Session& session, std::string_view folder) {
  Command cmd("SELECT");
  cmd.mailbox(folder);
  auto done = session.run(cmd, command_limit(session));
  if (!done) return util::err(std::move(done).error());
  Selected out;
  for (const auto& r : done->untagged) {
    // The count stands before the word, as in "* 12 EXISTS", so it is the first value. If the
    // server sends several, the last one wins.
    if (r.is_data("EXISTS") && !r.data.empty()) out.exists = r.data[0].as_number();
    // UIDVALIDITY comes as a response code, not as data. A value beyond 32 bits is ignored and
    // leaves the field at 0, the same as no value.
    if (r.code == "UIDVALIDITY" && !r.code_args.empty()) {
      auto v = r.code_args[0].as_number();
      if (v && *v <= 0xFFFFFFFFu) out.uid_validity = static_cast<std::uint32_t>(*v);
    }
  }
  return out;
}

util::Result<std::vector<Uid>, ImapError> uid_search(Session& session, std::string_view criteria) {
  Command search("UID SEARCH");
  search.raw(criteria);
  auto found = session.run(search, command_limit(session));
  if (!found) return util::err(std::move(found).error());
  std::vector<Uid> out;
  // The results of several SEARCH responses are merged; no response at all gives an empty list,
  // not an error.
  for (const auto& r : found->untagged) {
    if (!r.is_data("SEARCH")) continue;
    // Value 0 is the word SEARCH itself. Items that are not plain numbers, such as a trailing
    // "(MODSEQ 5)" list, are skipped.
    for (std::size_t i = 1; i < r.data.size(); ++i) {
      auto n = r.data[i].as_number();
      if (n && *n >= 1 && *n <= 0xFFFFFFFFu) out.push_back(static_cast<Uid>(*n));
    }
  }
  // imap_empty_remote_folder compares this list position by position with its own sorted one, so
  // the ascending order must stay.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<CopyUidMap> parse_copyuid(const std::vector<Value>& args) {
  // The arguments are the target's UIDVALIDITY, the source set and the target set; further ones
  // are ignored.
  if (args.size() < 3) return std::nullopt;
  auto validity = args[0].as_number();
  auto from_text = args[1].as_text();
  auto to_text = args[2].as_text();
  if (!validity || *validity > 0xFFFFFFFFu || !from_text || !to_text) return std::nullopt;
  // A server cannot have moved more messages than a command can name.
  constexpr std::size_t kLimit = 1u << 20;
  auto from = expand_uid_set(*from_text, kLimit);
  auto to = expand_uid_set(*to_text, kLimit);
  if (!from || !to || from->size() != to->size()) return std::nullopt;
  CopyUidMap map;
  map.uid_validity = static_cast<std::uint32_t>(*validity);
  // Pairing is by position, so expand_uid_set must keep the order of the sets: "304,319:320" with
  // "3956:3958" gives 304 to 3956, 319 to 3957 and 320 to 3958.
  for (std::size_t i = 0; i < from->size(); ++i) map.moved.emplace_back((*from)[i], (*to)[i]);
  return map;
}

OpResult imap_store_flags_in_selected(Session& session, const std::vector<Uid>& uids, std::string_view flag_query) {
  // An empty list gives no chunks, so nothing is sent and the result is success.
  for (const auto& chunk : uid_chunks(uids)) {
    Command cmd("UID STORE");
    cmd.raw(uid_set(chunk)).raw(flag_query);
    // The FETCH answers that may follow are read to the end and discarded.
    auto done = session.run_long(cmd, [](Response&&) {});
    if (done) continue;
    // The order of the tests picks the text. A timeout before sending, or of the overall limit, is
    // reported as a delay; a refusal or another failure to send as a command error; the rest,
    // including any other timeout after sending, as a stream error.
    const ImapError& e = done.error();
    if (e.kind == ImapError::Kind::Timeout && (!e.sent || e.overall))
      return util::err(std::string("Delai depasse lors de UID STORE IMAP."));
    if (!e.sent || e.kind == ImapError::Kind::Refused) return util::err("Erreur IMAP UID STORE : " + e.text);
    return util::err("Erreur flux IMAP UID STORE : " + e.text);
  }
  return util::ok_void;
}

namespace {

// One piece of a move: UID MOVE, or copy, flag \Deleted and expunge.
util::Result<MoveOutcome, std::string> move_piece(Session& session, const std::vector<Uid>& uids,
                                                  std::string_view target) {
  const std::string set = uid_set(uids);
  Command move("UID MOVE");
  move.raw(set).mailbox(target);
  if (auto moved = session.run(move, command_limit(session))) return MoveOutcome{copyuid_of(*moved)};

  // No MOVE: copy, flag \Deleted, expunge. The MOVE error itself is not reported.
  Command copy("UID COPY");
  copy.raw(set).mailbox(target);
  auto copied = session.run(copy, command_limit(session));
  // The originals are flagged only after the server has confirmed the copy; flagging first could
  // lose messages when the copy fails.
  if (!copied) {
    if (copied.error().kind == ImapError::Kind::Timeout) return util::err(std::string("Delai depasse sur UID COPY IMAP."));
    return util::err("Erreur IMAP UID COPY : " + copied.error().text);
  }
  // An error here ends the piece with the copies already in the target and the originals not
  // expunged.
  if (auto flagged = imap_store_flags_in_selected(session, uids, kAddDeleted); !flagged)
    return util::err(std::move(flagged).error());
  // What expunge_ours could not remove is not reported: the piece still counts as moved, with the
  // originals left flagged.
  expunge_ours(session, uids);
  return MoveOutcome{copyuid_of(*copied)};
}

}  // namespace

util::Result<MoveOutcome, std::string> imap_move_in_selected(Session& session, const std::vector<Uid>& uids,
                                                             std::string_view target) {
  MoveOutcome all;
  for (const auto& chunk : uid_chunks(uids)) {
    auto piece = move_piece(session, chunk, target);
    // The pieces before this one stay moved, but their UID pairs are not returned with the error.
    if (!piece) return piece;
    // A piece without a usable COPYUID adds no pairs, so the merged map may cover only part of
    // uids. Callers cannot take a missing UID as one that was not moved.
    if (!piece->copyuid) continue;
    if (!all.copyuid) all.copyuid = CopyUidMap{piece->copyuid->uid_validity, {}};
    for (auto& pair : piece->copyuid->moved) all.copyuid->moved.push_back(pair);
  }
  return all;
}

OpResult imap_delete_in_selected(Session& session, const std::vector<Uid>& uids) {
  if (uids.empty()) return util::ok_void;
  // Flagging must come first: UID EXPUNGE removes a named message only if it carries \Deleted.
  if (auto flagged = imap_store_flags_in_selected(session, uids, kAddDeleted); !flagged) return flagged;
  expunge_ours(session, uids);
  return util::ok_void;
}

util::Result<db::FolderDto, std::string> ensure_archive_folder(db::MailDb& store, Session& session,
                                                               std::string_view account_id) {
  auto existing = store.get_folder_by_special_use(account_id, "archive");
  // Two levels: an error means the store failed, while a success holding none means the account
  // has no archive row yet.
  if (!existing) return util::err(std::move(existing).error());
  const std::string name = *existing ? (*existing)->remote_name : std::string("Archive");
  // Already there, or a name the writer refuses: either way the outcome is
  // ignored. No limit of their own, only the inactivity bound.
  Command create("CREATE");
  create.mailbox(name);
  [[maybe_unused]] auto c = session.run(create, Deadline::none());
  Command subscribe("SUBSCRIBE");
  subscribe.mailbox(name);
  [[maybe_unused]] auto s = session.run(subscribe, Deadline::none());
  if (*existing) return std::move(**existing);
  // Reached only without a row, so the name sent to CREATE was "Archive" as well; the two literals
  // must stay equal. The row is written even when CREATE failed.
  return store.upsert_folder(account_id, "Archive", "Archives", "/", "archive", kArchiveAttributes);
}

util::Result<MoveOutcome, std::string> imap_move_uids(const db::AccountDto& account, const net::ImapAuth& credentials,
                                                      std::string_view source, const std::vector<Uid>& uids,
                                                      std::string_view target, const ConnectOptions& options) {
  // Checked before with_session, so an empty list opens no connection.
  if (uids.empty()) return MoveOutcome{};
  return with_session(account, credentials, source, options, [&](Session& s, std::optional<std::uint64_t>) {
    return imap_move_in_selected(s, uids, target);
  });
}

OpResult imap_update_flags(const db::AccountDto& account, const net::ImapAuth& credentials, std::string_view folder,
                           const std::vector<Uid>& uids, std::string_view flag_query, const ConnectOptions& options) {
  if (uids.empty()) return util::ok_void;
  return with_session(account, credentials, folder, options, [&](Session& s, std::optional<std::uint64_t>) {
    return imap_store_flags_in_selected(s, uids, flag_query);
  });
}

OpResult imap_delete_uids_permanent(const db::AccountDto& account, const net::ImapAuth& credentials,
                                    std::string_view folder, const std::vector<Uid>& uids,
                                    const ConnectOptions& options) {
  if (uids.empty()) return util::ok_void;
  return with_session(account, credentials, folder, options,
                      [&](Session& s, std::optional<std::uint64_t>) { return imap_delete_in_selected(s, uids); });
}

OpResult imap_append_sent(const db::AccountDto& account, const net::ImapAuth& credentials, std::string_view folder,
                          std::string_view raw_message, const ConnectOptions& options) {
  // No folder is selected, because APPEND names its mailbox itself.
  return with_session(account, credentials, std::nullopt, options, [&](Session& s, std::optional<std::uint64_t>) -> OpResult {
    Command append("APPEND");
    // APPEND wants mailbox, flags and message in this order. The message goes as a literal, so its
    // line ends and quotes need no escaping.
    append.mailbox(folder).raw("(\\Seen)").literal(raw_message);
    auto done = s.run(append, command_limit(s));
    if (done) return util::ok_void;
    if (done.error().kind == ImapError::Kind::Timeout) return util::err(std::string("Delai APPEND IMAP depasse."));
    return util::err("Copie IMAP dans " + std::string(folder) + " echouee : " + done.error().text);
  });
}

OpResult imap_create_remote_folder(const db::AccountDto& account, const net::ImapAuth& credentials,
                                   std::string_view name, const ConnectOptions& options) {
  return with_session(account, credentials, std::nullopt, options, [&](Session& s, std::optional<std::uint64_t>) -> OpResult {
    Command create("CREATE");
    create.mailbox(name);
    auto done = s.run(create, command_limit(s));
    // Unlike in ensure_archive_folder, a refused CREATE is an error here, also when the folder
    // already exists.
    if (!done) {
      if (done.error().kind == ImapError::Kind::Timeout) return util::err(std::string("Delai CREATE IMAP depasse."));
      return util::err("Creation dossier IMAP refusee : " + done.error().text);
    }
    Command subscribe("SUBSCRIBE");
    subscribe.mailbox(name);
    // The folder exists by now, so a failed subscription does not turn the result into an error.
    [[maybe_unused]] auto subscribed = s.run(subscribe, command_limit(s));
    return util::ok_void;
  });
}

OpResult imap_empty_remote_folder(const db::AccountDto& account, const net::ImapAuth& credentials,
                                  std::string_view folder, const std::vector<Uid>& shown,
                                  const ConnectOptions& options) {
  return with_session(account, credentials, folder, options, [&](Session& s, std::optional<std::uint64_t> exists) -> OpResult {
    // An unknown count does not stop the work; only a reported zero does.
    if (exists && *exists == 0) return util::ok_void;
    if (shown.empty()) return util::ok_void;
    // Both answers are read to the end; a failure there is the error's text alone.
    auto step = [&](Command cmd, bool long_read, const char* timeout_text, const std::string& refused_prefix) -> OpResult {
      auto done = long_read ? s.run_long(cmd, [](Response&&) {}) : s.run(cmd, command_limit(s), Deadline::none(), [](Response&&) {});
      if (done) return util::ok_void;
      const ImapError& e = done.error();
      // Same sorting of errors as in imap_store_flags_in_selected, except that a failure after
      // sending returns its bare text.
      if (e.kind == ImapError::Kind::Timeout && (!e.sent || e.overall)) return util::err(std::string(timeout_text));
      if (!e.sent || e.kind == ImapError::Kind::Refused) return util::err(refused_prefix + e.text);
      return util::err(e.text);
    };
    if (s.has_capability("UIDPLUS")) {
      // Only what the user saw: a message put back meanwhile, or one that
      // arrived since, stays.
      const auto pieces = uid_chunks(shown);
      // Every piece is flagged before the first is expunged, so a failing STORE ends the operation
      // with nothing removed, though earlier pieces stay flagged.
      for (const auto& piece : pieces) {
        Command store("UID STORE");
        store.raw(uid_set(piece)).raw(kAddDeleted);
        if (auto r = step(store, true, "Delai STORE IMAP depasse.", "STORE \\Deleted echoue : "); !r) return r;
      }
      // Naming the UIDs spares messages that another client flagged \Deleted. Failures are
      // reported here, unlike in expunge_ours.
      for (const auto& piece : pieces) {
        Command expunge("UID EXPUNGE");
        expunge.raw(uid_set(piece));
        if (auto r = step(expunge, true, "Delai EXPUNGE IMAP depasse.", "EXPUNGE echoue : "); !r) return r;
      }
      return util::ok_void;
    }
    // Without UID EXPUNGE the folder can only be emptied whole: only when it
    // holds exactly what the user saw.
    auto all = uid_search(s, "ALL");
    if (!all) return util::err("STORE \\Deleted echoue : " + all.error().text);
    // Brought into the form uid_search returns, because the comparison below is by position. Shown
    // as 9, 4, 4 it becomes 4, 9 and equals a search that found 4 and 9; a newly arrived 12 makes
    // the two differ.
    std::vector<Uid> wanted = shown;
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    if (*all != wanted) return util::err(std::string("Le dossier du serveur a change : rien n'y a ete supprime."));
    Command store("STORE");
    // Plain STORE counts by message sequence number, so "1:*" means the whole folder.
    store.raw("1:*").raw(kAddDeleted);
    if (auto r = step(store, true, "Delai STORE IMAP depasse.", "STORE \\Deleted echoue : "); !r) return r;
    return step(Command("EXPUNGE"), false, "Delai EXPUNGE IMAP depasse.", "EXPUNGE echoue : ");
  });
}

}  // namespace mail_v2::imap
