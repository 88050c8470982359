#include "mail_v2/imap/session.hpp"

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
  util::secure_zero(s.data(), s.capacity());
  s.clear();
}

}  // namespace

ImapError from_net(const net::NetError& e) {
  using K = net::ErrorKind;
  switch (e.kind) {
    case K::Timeout: return make_err(ImapError::Kind::Timeout, e.text);
    case K::Closed: return make_err(ImapError::Kind::Closed, e.text);
    case K::Stopped: return make_err(ImapError::Kind::Stopped, e.text);
    case K::Failed:
    case K::Tls: return make_err(ImapError::Kind::Network, e.text);
  }
  return make_err(ImapError::Kind::Network, e.text);
}

// ---------------------------------------------------------------- Session

struct Session::Impl {
  net::Stream stream;
  SessionOptions options;
  std::uint64_t next_tag = 1;
  std::set<std::string> capabilities;
  std::optional<std::uint64_t> mailbox_size;  // the last size the server announced
  std::uint64_t arrivals = 0;

  void note_mailbox_size(const Response& r) {
    if (r.kind != Response::Kind::Untagged || r.data.size() < 2) return;
    const auto n = r.data[0].as_number();
    if (!n) return;
    if (r.data[1].is_atom("EXISTS")) {
      if (mailbox_size && *n > *mailbox_size) ++arrivals;
      mailbox_size = *n;
    } else if (r.data[1].is_atom("EXPUNGE") && mailbox_size && *mailbox_size > 0) {
      --*mailbox_size;
    }
  }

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
    capabilities.clear();
    for (std::size_t i = first; i < items->size(); ++i)
      if (auto t = (*items)[i].as_text()) capabilities.insert(util::ascii_upper(*t));
  }
};

Session::Session(net::Stream stream, SessionOptions options)
    : impl_(std::make_unique<Impl>(Impl{std::move(stream), std::move(options), 1, {}, std::nullopt, 0})) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

const SessionOptions& Session::options() const noexcept { return impl_->options; }
std::uint64_t Session::arrivals() const noexcept { return impl_->arrivals; }
net::Stream& Session::stream() noexcept { return impl_->stream; }
const std::set<std::string>& Session::capabilities() const noexcept { return impl_->capabilities; }
bool Session::has_capability(std::string_view name) const {
  return impl_->capabilities.count(util::ascii_upper(name)) > 0;
}

void Session::forget_capabilities() noexcept { impl_->capabilities.clear(); }

std::string Session::next_tag() { return "a" + std::to_string(impl_->next_tag++); }

ImapResult<Response> Session::read_response(Deadline deadline) {
  std::string wire;
  for (;;) {
    auto line = impl_->stream.read_line(deadline);
    if (!line) return util::err(from_net(line.error()));
    wire += *line;
    auto n = literal_at_line_end(*line);
    if (!n) break;
    if (*n > impl_->options.max_literal)
      return util::err(make_err(ImapError::Kind::Protocol,
                                "literal of " + std::to_string(*n) + " bytes is larger than allowed"));
    auto bytes = impl_->stream.read_exact(static_cast<std::size_t>(*n), deadline);
    if (!bytes) return util::err(from_net(bytes.error()));
    wire += "\r\n";
    wire += *bytes;
  }
  auto parsed = parse_response(wire);
  if (!parsed) return util::err(make_err(ImapError::Kind::Protocol, parsed.error().text()));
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
  const std::function<void(Response&&)>& on_untagged;
  std::vector<Response> untagged;
  std::string bye;

  // Answers the next continuation request, or the tagged completion.
  ImapResult<Response> next(Deadline deadline, bool want_continuation) {
    for (;;) {
      auto r = session.read_response(deadline);
      if (!r) {
        if (r.error().kind == ImapError::Kind::Closed && !bye.empty())
          return util::err(make_err(ImapError::Kind::Closed, bye));
        return r;
      }
      if (r->kind == Response::Kind::Continuation) {
        if (want_continuation) return r;
        return util::err(make_err(ImapError::Kind::Protocol, "unexpected continuation request"));
      }
      if (r->kind == Response::Kind::Tagged) {
        if (r->tag == tag) return r;
        continue;  // the late completion of a command given up on earlier
      }
      if (r->is_status(Status::Bye)) bye = r->text_as_sent();
      if (on_untagged) on_untagged(std::move(*r));
      else untagged.push_back(std::move(*r));
    }
  }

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
  if (!command.invalid().empty()) return util::err(make_err(ImapError::Kind::Invalid, command.invalid()));
  std::string tag = next_tag();
  auto pieces = command.render(tag);
  Waiter waiter{*this, tag, on_untagged, {}, {}};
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
  auto r = waiter.next(read_by, false);
  if (!r) {
    ImapError e = std::move(r).error();
    e.sent = true;
    return util::err(std::move(e));
  }
  return waiter.finish(std::move(*r));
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
  for (int round = 0;; ++round) {
    auto r = waiter.next(deadline, true);
    if (!r) return util::err(std::move(r).error());
    if (r->kind == Response::Kind::Tagged) return waiter.finish(std::move(*r));
    std::string encoded = round < kMaxRounds ? util::base64_encode(response) : std::string("*");
    util::zstring line;
    line.reserve(encoded.size() + 2);
    line.append(encoded.data(), encoded.size()).append("\r\n");
    wipe(encoded);
    w = impl_->stream.write_all(std::string_view(line.data(), line.size()), deadline);
    if (!w) return util::err(from_net(w.error()));
  }
}

ImapResult<Completion> Session::noop() {
  return run(Command("NOOP"), Deadline::in(impl_->options.limits.imap_command));
}

void timeout_logout(Session&& session) {
  Session s = std::move(session);
  [[maybe_unused]] auto r = s.run(Command("LOGOUT"), Deadline::in(s.options().limits.logout));
  s.stream().close();
}

}  // namespace mail_v2::imap
