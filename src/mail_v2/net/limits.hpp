// Time-outs of the mail protocols' network steps. Clients take them as a
// parameter and the engine keeps one copy in its state, so tests can run every
// limit in milliseconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace mail_v2::net {

using Millis = std::chrono::milliseconds;

// How much of an IMAP server's data one session reads and holds. Each bound
// sits well above what real servers send (big folders, 25 MB messages and
// more), so only a broken or hostile server reaches it; the command then
// fails and the session is dropped.
struct ImapReadBounds {
  // One line of a response (a UID SEARCH of a million messages is about 8 MB).
  std::size_t line_bytes = 16u << 20;
  // One literal (a fetched message). A larger message in a FETCH answer is
  // read past without being kept; anywhere else the command fails.
  std::uint64_t literal_bytes = 256ull << 20;
  // One response: its lines and the literals it keeps, together.
  std::uint64_t response_bytes = 272ull << 20;
  // Lines of one response (each literal is followed by one more line).
  std::size_t response_lines = 10'000;
  // What the untagged responses one command collects may weigh together (a
  // LIST's folders, a SELECT's data): their bytes plus 512 for each response.
  std::uint64_t held_bytes = 128ull << 20;
};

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
  // Reading the answers of LIST, UID FETCH and (UID) STORE, which may be long:
  // this much, plus `long_read_per_64k` for each 64 KiB the server announces
  // in literals. The inactivity bound applies meanwhile as well.
  Millis long_read_base{60'000};
  Millis long_read_per_64k{1'000};
  ImapReadBounds imap_read;

  // Every limit set to `each` (tests); the back-off keeps its 1 to 30 ratio,
  // long reads 30 times `each` whatever they announce; the read bounds stay.
  static constexpr NetLimits all(Millis each) {
    NetLimits l;
    l.connect = l.tls_handshake = l.greeting = l.starttls = l.imap_command = l.logout = each;
    l.smtp_command = l.idle_renew = l.inactivity = l.select_inbox = l.backoff_first = each;
    l.backoff_max = each * 30;
    l.smtp_data_end = each;
    l.long_read_base = each * 30;
    l.long_read_per_64k = Millis(0);
    return l;
  }
};

}  // namespace mail_v2::net
