// Time-outs of the mail protocols' network steps. Clients take them as a
// parameter and the engine keeps one copy in its state, so tests can run every
// limit in milliseconds.
#pragma once

#include <chrono>

namespace mail_v2::net {

using Millis = std::chrono::milliseconds;

struct NetLimits {
  Millis connect{15'000};        // name resolution and TCP connection together
  Millis tls_handshake{15'000};  // each TLS handshake (implicit TLS, after STARTTLS)
  Millis greeting{15'000};       // each read of a server greeting
  Millis starttls{15'000};       // STARTTLS with its answer
  Millis imap_command{30'000};   // an IMAP command with its answer, or its sending alone
  Millis logout{5'000};          // LOGOUT with its answer, outcome ignored
  Millis smtp_command{20'000};   // each SMTP command with its reply
  Millis idle_renew{1'200'000};  // an IDLE is ended and started again after this
  // A read or write that has no deadline of its own fails after this long
  // without a byte moving.
  Millis inactivity{120'000};
  Millis select_inbox{15'000};   // the IDLE watcher's SELECT of the inbox after a failed catch-up
  // The IDLE watcher's wait after a failure: the first, doubled after each
  // failure up to the last; a started IDLE brings it back to the first.
  Millis backoff_first{2'000};
  Millis backoff_max{60'000};
  // The SMTP server's answer to the end of the message data: it may scan a
  // large message first, so it gets far longer than a command (RFC 5321
  // 4.5.3.2.6 asks for 10 minutes).
  Millis smtp_data_end{600'000};

  // Every limit set to `each` (tests); the back-off keeps its 1 to 30 ratio.
  static constexpr NetLimits all(Millis each) {
    return NetLimits{each, each, each, each, each, each, each, each, each, each, each, each * 30, each};
  }
};

}  // namespace mail_v2::net
