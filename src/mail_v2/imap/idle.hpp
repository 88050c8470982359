// One IMAP IDLE exchange (RFC 2177) on a signed-in session whose mailbox is
// selected: IDLE, a wait for news, DONE.
//
//   auto news = run_idle_cycle(session, *stop);
//   if (!news) ...                      // the session is closed: open a new one
//   else if (*news) ... synchronise ... // the server reported something
//
// The wait ends when the server sends anything but a keep-alive (untagged OK,
// continuation, tagged completion), when the session's IDLE renewal limit
// passes, or at once when `stop` is sent; DONE is sent in all three cases.
#pragma once

#include <string>

#include "mail_v2/imap/session.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace mail_v2::imap {

struct IdleCycleError {
  std::string text;
  bool started = false;  // the server had accepted IDLE (its continuation came)
};

// True when the server reported new data, false after the renewal limit or a
// stop. Errors carry the cycle's texts; the connection is then closed (without
// LOGOUT) and the session must be dropped. The limits are the session's:
// `imap_command` for IDLE's continuation and for DONE's completion, `idle_renew`
// for the wait.
util::Result<bool, IdleCycleError> run_idle_cycle(Session& session, const util::StopSignal& stop);

}  // namespace mail_v2::imap
