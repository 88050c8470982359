#include "mail_v2/imap/idle.hpp"

#include <algorithm>

namespace mail_v2::imap {

namespace {

using net::Deadline;

// A response that only keeps the connection alive while idling.
bool is_keepalive(const Response& r) {
  return r.kind == Response::Kind::Continuation || r.kind == Response::Kind::Tagged ||
         (r.kind == Response::Kind::Untagged && r.is_status(Status::Ok));
}

util::Result<bool, IdleCycleError> fail(Session& session, std::string text, bool started) {
  session.stream().close();
  return util::err(IdleCycleError{std::move(text), started});
}

}  // namespace

util::Result<bool, IdleCycleError> run_idle_cycle(Session& session, const util::StopSignal& stop) {
  const auto& limits = session.options().limits;
  const std::string tag = session.next_tag();

  // Start: IDLE, then the server's continuation request.
  const std::string init_timeout = "Delai depasse lors de IMAP IDLE init.";
  const std::string init_failed = "IMAP IDLE init echoue : ";
  Deadline start_by = Deadline::in(limits.imap_command);
  if (auto sent = session.send_line(tag + " IDLE", start_by); !sent)
    return fail(session, sent.error().kind == ImapError::Kind::Timeout ? init_timeout : init_failed + sent.error().text, false);
  bool news = false;  // untagged data the server sent before its continuation
  for (;;) {
    auto r = session.read_response(start_by);
    if (!r) return fail(session, r.error().kind == ImapError::Kind::Timeout ? init_timeout : init_failed + r.error().text, false);
    if (r->kind == Response::Kind::Continuation) break;
    if (r->kind == Response::Kind::Tagged) {
      if (r->tag != tag) continue;
      // The server completed IDLE without idling: a refusal (or a server that
      // has nothing to wait for), never a started IDLE.
      return fail(session, init_failed + r->text_as_sent(), false);
    }
    if (!is_keepalive(*r)) news = true;
  }

  // Wait: the socket and the stop signal in one poll.
  const Deadline wait_until = Deadline::in(limits.idle_renew);
  while (!news) {
    auto ready = session.stream().wait_readable(wait_until, &stop);
    if (!ready) {
      if (ready.error().kind == net::ErrorKind::Stopped || ready.error().kind == net::ErrorKind::Timeout) break;
      return fail(session, "Erreur attente IMAP IDLE : " + ready.error().text, true);
    }
    // A response has begun: it gets the command limit to arrive whole.
    auto r = session.read_response(Deadline::in(limits.imap_command));
    if (!r) return fail(session, "Erreur attente IMAP IDLE : " + r.error().text, true);
    if (!is_keepalive(*r)) news = true;
  }

  // DONE, then the tagged completion of IDLE.
  const std::string done_timeout = "Delai depasse lors de IMAP IDLE DONE.";
  const std::string done_failed = "IMAP IDLE DONE echoue : ";
  Deadline done_by = Deadline::in(limits.imap_command);
  if (auto sent = session.send_line("DONE", done_by); !sent)
    return fail(session, sent.error().kind == ImapError::Kind::Timeout ? done_timeout : done_failed + sent.error().text, true);
  for (;;) {
    auto r = session.read_response(done_by);
    if (!r) return fail(session, r.error().kind == ImapError::Kind::Timeout ? done_timeout : done_failed + r.error().text, true);
    if (r->kind == Response::Kind::Tagged && r->tag == tag) {
      if (!r->is_status(Status::Ok)) return fail(session, done_failed + r->text_as_sent(), true);
      return news;
    }
    // Data sent as the wait ended (the limit passed or a stop came just before
    // it) is news too: the server does not announce it again.
    if (!is_keepalive(*r)) news = true;
  }
}

}  // namespace mail_v2::imap
