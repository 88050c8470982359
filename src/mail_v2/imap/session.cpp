/*
 * Runs IMAP commands over one stream: it tags them, writes them piece by piece, reads responses
 * within size bounds and separates untagged data from the tagged completion. All reading goes
 * through read_response, which also keeps the capability list and the mailbox size current. run,
 * run_long and authenticate use a Waiter that reads until their own tag completes. send and
 * complete_long split that work in two for pipelining, and completions that arrive before their
 * turn are parked in Impl. Nothing here locks, so calls on one session must not overlap.
 */
#include "mail_v2/imap/session.hpp"

#include <map>

#include "util/base64.hpp"
#include "util/secret.hpp"
#include "util/utf8.hpp"

namespace mail_v2::imap {

namespace {

using net::Deadline;

ImapError make_err(ImapError::Kind kind, std::string text) { return ImapError{kind, std::move(text)}; }

// Wipes a string's whole buffer (it held a secret).
template <class S>
void wipe(S& s) {
  // Clearing alone resets the length and leaves the bytes in memory. Capacity is used so that
  // remains of a longer earlier value go too.
  util::secure_zero(s.data(), s.capacity());
  s.clear();
}

}  // namespace

// Timeout and Closed must stay distinct: read_failure and the BYE handling test for them. TLS and
// other failures merge into Network.
ImapError from_net(const net::NetError& e) {
  using K = net::ErrorKind;
  switch (e.kind) {
    case K::Timeout: return make_err(ImapError::Kind::Timeout, e.text);
    case K::Closed: return make_err(ImapError::Kind::Closed, e.text);
    case K::Stopped: return make_err(ImapError::Kind::Stopped, e.text);
    case K::Failed:
    case K::Tls: return make_err(ImapError::Kind::Network, e.text);
  }
  // Without a default label above, a compiler that checks switches can point out a new kind; this
  // return covers values that no case names.
  return make_err(ImapError::Kind::Network, e.text);
}

// ---------------------------------------------------------------- Session

struct Session::Impl {
  net::Stream stream;
  SessionOptions options;
  std::uint64_t next_tag = 1;
  std::set<std::string> capabilities;
  std::optional<std::uint64_t> mailbox_size;  // the last size the server announced
  // Counts announcements of growth, not messages: going from 3 to 5 in one EXISTS adds one.
  std::uint64_t arrivals = 0;
  // Pipelined commands sent and not completed yet, and completions that came
  // before their turn.
  std::set<std::string> pipelined;
  // By tag. An entry is added only while its tag is in `pipelined`, and complete_long removes it.
  std::map<std::string, Response> completed_early;

  void note_mailbox_size(const Response& r) {
    if (r.kind != Response::Kind::Untagged || r.data.size() < 2) return;
    const auto n = r.data[0].as_number();
    if (!n) return;
    if (r.data[1].is_atom("EXISTS")) {
      // The first EXISTS only sets the baseline, as there is nothing to compare it with.
      if (mailbox_size && *n > *mailbox_size) ++arrivals;
      mailbox_size = *n;
    } else if (r.data[1].is_atom("EXPUNGE") && mailbox_size && *mailbox_size > 0) {
      // Keeps later comparisons right: after EXISTS 10, EXPUNGE, EXISTS 10, the size went 10, 9,
      // 10 and one arrival is counted. Without the decrement the new message would go unnoticed.
      --*mailbox_size;
    }
  }

  // A capability list comes either as a response code, "[CAPABILITY ...]", or as untagged data. In
  // the second form item 0 is the word CAPABILITY itself, hence `first`.
  void note_capabilities(const Response& r) {
    const std::vector<Value>* items = nullptr;
    std::size_t first = 0;
    if (r.code == "CAPABILITY") {
      items = &r.code_args;
    } else if (r.is_data("CAPABILITY")) {
      items = &r.data;
      first = 1;
    }
    if (!items) return;
    // A new list replaces the old one, since a server may offer different capabilities after
    // login. Names are stored upper-cased because has_capability looks them up that way.
    capabilities.clear();
    for (std::size_t i = first; i < items->size(); ++i)
      if (auto t = (*items)[i].as_text()) capabilities.insert(util::ascii_upper(*t));
  }
};

// The braces follow the order of Impl's fields, so a field added or moved there must be matched
// here.
Session::Session(net::Stream stream, SessionOptions options)
    : impl_(std::make_unique<Impl>(Impl{std::move(stream), std::move(options), 1, {}, std::nullopt, 0, {}, {}})) {}
// Defaulted here, where Impl is complete, because destroying the owned Impl needs its definition.
// A moved-from session has no Impl and must not be used.
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

const SessionOptions& Session::options() const noexcept { return impl_->options; }
std::uint64_t Session::arrivals() const noexcept { return impl_->arrivals; }
net::Stream& Session::stream() noexcept { return impl_->stream; }
// Refers to the live set: the next capability list read rewrites it under the caller.
const std::set<std::string>& Session::capabilities() const noexcept { return impl_->capabilities; }
bool Session::has_capability(std::string_view name) const {
  return impl_->capabilities.count(util::ascii_upper(name)) > 0;
}

// has_capability answers false for every name until a later response brings a list.
void Session::forget_capabilities() noexcept { impl_->capabilities.clear(); }

// Tags "a1", "a2" and so on are not reused within a session, which lets a late completion be told
// from the awaited one.
std::string Session::next_tag() { return "a" + std::to_string(impl_->next_tag++); }

namespace {

// Fails past a read bound: what is left of the response cannot be told from
// the next one, so the connection goes.
ImapError oversized(net::Stream& stream, std::string text) {
  stream.close();
  return make_err(ImapError::Kind::Oversized, std::move(text));
}

// "* 12 FETCH ...": the one response where a literal too large to keep (a
// message) is read past instead of failing the command.
bool is_fetch_line(std::string_view line) {
  if (line.size() < 2 || line[0] != '*' || line[1] != ' ') return false;
  std::size_t i = 2;
  const std::size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == digits || i >= line.size() || line[i] != ' ') return false;
  const std::string_view word = line.substr(i + 1, 5);
  // The word must end here: "* 12 FETCH" ends the line at i + 6 = 10, while "* 12 FETCHED" fails.
  // substr above cannot throw, as i + 1 is at most the line's size.
  return util::eq_ignore_ascii_case(word, "FETCH") && (i + 6 == line.size() || line[i + 6] == ' ');
}

ImapError read_failure(const net::NetError& e, const Deadline& deadline) {
  ImapError out = from_net(e);
  // Marks a timeout where the deadline itself has run out, as distinct from one that struck with
  // time left.
  if (out.kind == ImapError::Kind::Timeout && deadline.keeps_inactivity() && deadline.passed()) out.overall = true;
  return out;
}

}  // namespace

ImapResult<Response> Session::read_response(Deadline deadline) { return read_response(deadline, net::Millis(0)); }

// Each turn reads one line and, if it announces a literal, that many bytes; the next turn then
// reads the rest of the line. `wire` is rebuilt in the form parse_response expects, so "* 1 FETCH
// (BODY[] {3}", "abc" and ")" take two turns. The deadline is a reference: time added for literals
// stays available to the caller's following reads.
ImapResult<Response> Session::read_response(Deadline& deadline, net::Millis per_64k) {
  const net::ImapReadBounds& bounds = impl_->options.limits.imap_read;
  net::Stream& stream = impl_->stream;
  std::string wire;
  std::vector<std::uint64_t> dropped;
  bool literals = false;
  bool fetch = false;
  for (std::size_t lines = 1;; ++lines) {
    if (lines > bounds.response_lines)
      return util::err(oversized(stream, "Reponse IMAP de plus de " + std::to_string(bounds.response_lines) +
                                             " lignes, lecture abandonnee"));
    auto line = stream.read_line(deadline, bounds.line_bytes);
    if (!line) {
      // The error alone does not say that the line was too long; more than line_bytes buffered
      // without a complete line does.
      if (line.error().kind == net::ErrorKind::Failed && stream.buffered() > bounds.line_bytes)
        return util::err(oversized(stream, "Ligne de reponse IMAP de plus de " + std::to_string(bounds.line_bytes) +
                                               " octets, lecture abandonnee"));
      return util::err(read_failure(line.error(), deadline));
    }
    if (wire.size() + line->size() > bounds.response_bytes)
      return util::err(oversized(stream, "Reponse IMAP de plus de " + std::to_string(bounds.response_bytes) +
                                             " octets, lecture abandonnee"));
    // Only the first line shows the kind of response; later lines are the middle of one and could
    // be misjudged.
    if (lines == 1) {
      literals = may_carry_literals(*line);
      fetch = is_fetch_line(*line);
    }
    wire += *line;
    if (!literals) break;
    auto n = literal_at_line_end(*line);
    if (!n) break;
    // Done before the size check, so skipped literals earn time too. One unit is the minimum: 0
    // bytes add 1, 65536 add 2, 200000 add 4.
    if (per_64k.count() > 0) deadline = deadline.later_by(per_64k * static_cast<long long>(*n / 65536 + 1));
    if (*n > bounds.literal_bytes) {
      if (!fetch)
        return util::err(oversized(stream, "Litteral IMAP de " + std::to_string(*n) + " octets (au plus " +
                                               std::to_string(bounds.literal_bytes) + "), lecture abandonnee"));
      // Read past it and keep an empty literal in its place.
      if (auto skipped = stream.skip(*n, deadline); !skipped) return util::err(read_failure(skipped.error(), deadline));
      // The marker ends the line just appended, so the last '{' in `wire` is its own and earlier
      // text stays untouched. The parser then sees a valid empty literal, and the next turn reads
      // the rest of the line.
      wire.erase(wire.rfind('{'));
      wire += "{0}\r\n";
      dropped.push_back(*n);
      continue;
    }
    // Checked on the announced size, before any of the literal is read into memory.
    if (wire.size() + *n > bounds.response_bytes)
      return util::err(oversized(stream, "Reponse IMAP de plus de " + std::to_string(bounds.response_bytes) +
                                             " octets, lecture abandonnee"));
    auto bytes = stream.read_exact(static_cast<std::size_t>(*n), deadline);
    if (!bytes) return util::err(read_failure(bytes.error(), deadline));
    // `line` comes without its line ending, but the parser needs it between the marker and the
    // bytes.
    wire += "\r\n";
    wire += *bytes;
  }
  auto parsed = parse_response(wire);
  if (!parsed) return util::err(make_err(ImapError::Kind::Protocol, parsed.error().text()));
  parsed->wire_bytes = wire.size();
  parsed->dropped_literals = std::move(dropped);
  // Noted here so that news of capabilities and mailbox size is caught whichever command is
  // reading.
  impl_->note_capabilities(*parsed);
  impl_->note_mailbox_size(*parsed);
  return std::move(*parsed);
}

ImapResult<void> Session::send_line(std::string_view line, Deadline deadline) {
  auto w = impl_->stream.write_all(std::string(line) + "\r\n", deadline);
  if (!w) return util::err(from_net(w.error()));
  return util::ok_void;
}

namespace {

// Reads until the tagged completion of `tag`; continuation requests go to
// `on_continuation` (which answers them), or end the wait when it is empty.
struct Waiter {
  Session& session;
  const std::string& tag;
  // Held by reference like `tag`, so both must outlive the Waiter. That is why authenticate names
  // its empty function instead of passing a temporary.
  const std::function<void(Response&&)>& on_untagged;
  std::vector<Response> untagged;
  // Text of the last BYE, which replaces the plain "closed" error if the server then hangs up.
  std::string bye;
  net::Millis per_64k{0};       // growth of the read deadline per 64 KiB announced
  std::uint64_t held_bytes = 0;  // weight of `untagged`

  // Answers the next continuation request, or the tagged completion.
  ImapResult<Response> next(Deadline deadline, bool want_continuation) { return next_within(deadline, want_continuation); }

  // Takes the deadline by reference so that its growth carries over from one response to the next;
  // next() works on its own copy.
  ImapResult<Response> next_within(Deadline& deadline, bool want_continuation) {
    const auto& bounds = session.options().limits.imap_read;
    for (;;) {
      auto r = session.read_response(deadline, per_64k);
      if (!r) {
        if (r.error().kind == ImapError::Kind::Closed && !bye.empty())
          return util::err(make_err(ImapError::Kind::Closed, bye));
        return r;
      }
      if (r->kind == Response::Kind::Continuation) {
        if (want_continuation) return r;
        // Nothing is left to send at this point, so a "+" means that the two sides are out of
        // step.
        return util::err(make_err(ImapError::Kind::Protocol, "unexpected continuation request"));
      }
      if (r->kind == Response::Kind::Tagged) {
        if (r->tag == tag) return r;
        continue;  // the late completion of a command given up on earlier
      }
      if (r->is_status(Status::Bye)) bye = r->text;
      if (on_untagged) {
        on_untagged(std::move(*r));
        continue;
      }
      // The 512 stands for the cost of holding a response, so a flood of tiny ones reaches the
      // bound too: 2000 of 20 bytes weigh 1,064,000, not 40,000. With a callback nothing is held
      // and this bound does not apply.
      held_bytes += r->wire_bytes + 512;
      if (held_bytes > bounds.held_bytes)
        return util::err(oversized(session.stream(), "Reponses IMAP de plus de " + std::to_string(bounds.held_bytes) +
                                                         " octets pour une commande, lecture abandonnee"));
      untagged.push_back(std::move(*r));
    }
  }

  // Only OK gives a Completion. NO and BAD become Refused with the server's own text, and the
  // gathered responses are dropped. Call it once, as it moves `untagged` out.
  ImapResult<Completion> finish(Response&& tagged) {
    if (!tagged.is_status(Status::Ok)) {
      ImapError e = make_err(ImapError::Kind::Refused, tagged.text_as_sent());
      e.sent = true;
      return util::err(std::move(e));
    }
    return Completion{std::move(untagged), std::move(tagged)};
  }
};

}  // namespace

ImapResult<Completion> Session::run(const Command& command, Deadline send_by, Deadline read_by,
                                    const std::function<void(Response&&)>& on_untagged) {
  return run_growing(command, send_by, read_by, net::Millis(0), on_untagged);
}

ImapResult<Completion> Session::run_growing(const Command& command, Deadline send_by, Deadline read_by,
                                            net::Millis per_64k, const std::function<void(Response&&)>& on_untagged) {
  // Checked before a tag is taken or a byte is written, so an invalid command leaves the
  // connection as it was.
  if (!command.invalid().empty()) return util::err(make_err(ImapError::Kind::Invalid, command.invalid()));
  std::string tag = next_tag();
  auto pieces = command.render(tag);
  Waiter waiter{*this, tag, on_untagged, {}, {}};
  waiter.per_64k = per_64k;
  // A piece is text, optionally followed by a literal: write "... {5}", wait for "+", write the 5
  // bytes, go on with the next piece. All of this runs under send_by; read_by starts to count only
  // with the final answer.
  for (auto& piece : pieces) {
    auto w = impl_->stream.write_all(std::string_view(piece.text.data(), piece.text.size()), send_by);
    wipe(piece.text);  // may hold a password
    if (!w) return util::err(from_net(w.error()));
    if (!piece.has_literal) continue;
    // A synchronising literal goes only once the server asked for it; a
    // tagged answer instead ends the command.
    auto r = waiter.next(send_by, true);
    if (!r) return util::err(std::move(r).error());
    if (r->kind == Response::Kind::Tagged) return waiter.finish(std::move(*r));
    w = impl_->stream.write_all(std::string_view(piece.literal.data(), piece.literal.size()), send_by);
    wipe(piece.literal);
    if (!w) return util::err(from_net(w.error()));
  }
  auto r = waiter.next_within(read_by, false);
  if (!r) {
    ImapError e = std::move(r).error();
    // The command is out in full, so the server may have carried it out even though its answer was
    // lost.
    e.sent = true;
    return util::err(std::move(e));
  }
  return waiter.finish(std::move(*r));
}

// Reading has one overall deadline, which starts at long_read_base and grows with each announced
// literal, so large messages get time in proportion to their size.
ImapResult<Completion> Session::run_long(const Command& command, const std::function<void(Response&&)>& on_untagged) {
  const auto& limits = impl_->options.limits;
  return run_growing(command, Deadline::in(limits.imap_command), Deadline::overall(limits.long_read_base),
                     limits.long_read_per_64k, on_untagged);
}

// Writes the command and returns without reading. The tag must go to complete_long, and before run
// is used again: a Waiter discards completions of other tags.
ImapResult<std::string> Session::send(const Command& command) {
  if (!command.invalid().empty()) return util::err(make_err(ImapError::Kind::Invalid, command.invalid()));
  std::string tag = next_tag();
  auto pieces = command.render(tag);
  // A literal would have to wait for "+", and that wait would read into the answers of commands
  // sent earlier.
  if (pieces.size() != 1 || pieces.front().has_literal)
    return util::err(make_err(ImapError::Kind::Invalid, "literal in a pipelined command"));
  auto& piece = pieces.front();
  auto w = impl_->stream.write_all(std::string_view(piece.text.data(), piece.text.size()),
                                   Deadline::in(impl_->options.limits.imap_command));
  wipe(piece.text);
  if (!w) return util::err(from_net(w.error()));
  // Only registered tags have an early completion kept; others are taken for late ones and
  // dropped.
  impl_->pipelined.insert(tag);
  return tag;
}

ImapResult<Completion> Session::complete_long(const std::string& tag,
                                              const std::function<void(Response&&)>& on_untagged) {
  const auto& limits = impl_->options.limits;
  // Removed first, so if this call fails, a completion that still turns up later is discarded
  // instead of parked for nobody.
  impl_->pipelined.erase(tag);
  std::vector<Response> untagged;
  auto finish = [&](Response&& tagged) -> ImapResult<Completion> {
    if (!tagged.is_status(Status::Ok)) {
      ImapError e = make_err(ImapError::Kind::Refused, tagged.text_as_sent());
      e.sent = true;
      return util::err(std::move(e));
    }
    return Completion{std::move(untagged), std::move(tagged)};
  };
  // Already read while another tag was awaited, so nothing more is read. Untagged responses that
  // came before it went to that other call, and `untagged` is empty here.
  if (auto early = impl_->completed_early.find(tag); early != impl_->completed_early.end()) {
    Response tagged = std::move(early->second);
    impl_->completed_early.erase(early);
    return finish(std::move(tagged));
  }
  // One deadline for the whole wait, lengthened by read_response as literals are announced.
  Deadline deadline = Deadline::overall(limits.long_read_base);
  std::string bye;
  std::uint64_t held_bytes = 0;
  for (;;) {
    auto r = read_response(deadline, limits.long_read_per_64k);
    if (!r) {
      ImapError e = std::move(r).error();
      if (e.kind == ImapError::Kind::Closed && !bye.empty()) e = make_err(ImapError::Kind::Closed, bye);
      e.sent = true;
      return util::err(std::move(e));
    }
    if (r->kind == Response::Kind::Continuation) {
      ImapError e = make_err(ImapError::Kind::Protocol, "unexpected continuation request");
      e.sent = true;
      return util::err(std::move(e));
    }
    if (r->kind == Response::Kind::Tagged) {
      if (r->tag == tag) return finish(std::move(*r));
      // With a5 and a6 in flight, waiting for a5 and reading "a6 OK" parks it until complete_long
      // is called for a6.
      if (impl_->pipelined.count(r->tag) != 0) impl_->completed_early[r->tag] = std::move(*r);
      continue;  // else the late completion of a command given up on earlier
    }
    if (r->is_status(Status::Bye)) bye = r->text;
    if (on_untagged) {
      on_untagged(std::move(*r));
      continue;
    }
    held_bytes += r->wire_bytes + 512;
    if (held_bytes > limits.imap_read.held_bytes) {
      ImapError e = oversized(impl_->stream, "Reponses IMAP de plus de " + std::to_string(limits.imap_read.held_bytes) +
                                                 " octets pour une commande, lecture abandonnee");
      e.sent = true;
      return util::err(std::move(e));
    }
    untagged.push_back(std::move(*r));
  }
}

ImapResult<Completion> Session::authenticate(std::string_view mechanism, std::string_view response,
                                             Deadline deadline) {
  std::string tag = next_tag();
  std::function<void(Response&&)> none;
  Waiter waiter{*this, tag, none, {}, {}};
  auto w = impl_->stream.write_all(tag + " AUTHENTICATE " + std::string(mechanism) + "\r\n", deadline);
  if (!w) return util::err(from_net(w.error()));
  // Every continuation request gets the one prepared response; a server that
  // keeps asking is cut short with "*" (which cancels the exchange).
  constexpr int kMaxRounds = 4;
  // Rounds 0 to 3 send the response, later ones "*". The loop ends only with the tagged answer or
  // an error, so the reply to the cancellation is read as well.
  for (int round = 0;; ++round) {
    auto r = waiter.next(deadline, true);
    if (!r) return util::err(std::move(r).error());
    if (r->kind == Response::Kind::Tagged) return waiter.finish(std::move(*r));
    std::string encoded = round < kMaxRounds ? util::base64_encode(response) : std::string("*");
    util::zstring line;
    // Room for the whole line up front: growing later would leave a copy of the encoded secret in
    // the old buffer.
    line.reserve(encoded.size() + 2);
    line.append(encoded.data(), encoded.size()).append("\r\n");
    wipe(encoded);
    w = impl_->stream.write_all(std::string_view(line.data(), line.size()), deadline);
    if (!w) return util::err(from_net(w.error()));
  }
}

// Gives the server an occasion to report new or expunged mail, which read_response records.
ImapResult<Completion> Session::noop() {
  return run(Command("NOOP"), Deadline::in(impl_->options.limits.imap_command));
}

// Takes the session over and ends it. The outcome of LOGOUT is ignored because the stream is
// closed either way, and the logout limit keeps a slow server from holding up the send.
void timeout_logout(Session&& session) {
  Session s = std::move(session);
  [[maybe_unused]] auto r = s.run(Command("LOGOUT"), Deadline::in(s.options().limits.logout));
  s.stream().close();
}

}  // namespace mail_v2::imap
