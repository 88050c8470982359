// An IMAP session over the mail transport: tagged commands, one at a time,
// each under its deadlines, and a streaming reader of the server's responses.
//
//   imap::Command cmd("SELECT");
//   cmd.mailbox(name);                        // quoted, or a literal for 8-bit text
//   auto done = session.run(cmd, net::Deadline::in(limits.imap_command));
//   if (!done) ... done.error().text ...      // the server's "[CODE] text", or the transport's
//   for (const auto& r : done->untagged) ...
//
// A command's literals are synchronising: each is sent once the server asked
// for it with a continuation request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mail_v2/imap/command.hpp"
#include "mail_v2/imap/response.hpp"
#include "mail_v2/net/limits.hpp"
#include "mail_v2/net/transport.hpp"
#include "util/result.hpp"

namespace mail_v2::imap {

struct ImapError {
  enum class Kind {
    Timeout,   // a deadline or the inactivity bound passed
    Closed,    // the server ended the connection (an untagged BYE included)
    Stopped,   // the stop signal was sent
    Network,   // the system or the TLS layer failed
    Protocol,  // a response that does not parse, or one out of place
    Refused,   // the command's tagged NO or BAD
    Invalid,   // the command could not be written (CR, LF or NUL in a text)
    Oversized, // the server sent more than the session's read bounds allow (the connection is closed)
  };
  Kind kind = Kind::Network;
  // Refused: the server's response code and text as sent ("[CODE] text").
  // Otherwise the transport's, the parser's or the writer's text. Never the
  // command itself, so no password or token ends up in a message.
  std::string text;
  // The command was sent whole before the failure (so it failed while its
  // responses were read, or the server refused it).
  bool sent = false;
  // Timeout: the command's overall deadline passed (rather than the
  // inactivity bound or a step's own limit).
  bool overall = false;
};

template <class T>
using ImapResult = util::Result<T, ImapError>;

// What a completed command produced.
struct Completion {
  std::vector<Response> untagged;  // every untagged response received meanwhile
  Response tagged;                 // its OK
};

struct SessionOptions {
  std::shared_ptr<const util::StopSignal> stop;
  // Time-outs, and in `limits.imap_read` the bounds on what is read.
  net::NetLimits limits;
};

class Session {
 public:
  Session(net::Stream stream, SessionOptions options);
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // Reads one response: a line, with every literal it announces and the rest
  // of the line after it. Without a deadline the inactivity bound applies.
  // Past a read bound (limits.imap_read) the connection is closed and the
  // error is Oversized; a literal above the literal bound inside a FETCH
  // response is read past and listed in `dropped_literals` instead.
  ImapResult<Response> read_response(net::Deadline deadline);
  // The same, moving `deadline` later by `per_64k` for each 64 KiB (begun)
  // that a literal of the response announces.
  ImapResult<Response> read_response(net::Deadline& deadline, net::Millis per_64k);

  // Sends the command and reads responses until its tagged completion. The
  // command is sent by `send_by`, its responses read by `read_by` (use
  // Deadline::none() for reads the protocol leaves unbounded). A tagged NO or
  // BAD is a Refused error carrying the untagged responses seen so far in
  // `untagged_on_refusal` (when given). Untagged responses go to `on_untagged`
  // when set (streaming) instead of being collected.
  ImapResult<Completion> run(const Command& command, net::Deadline send_by, net::Deadline read_by,
                             const std::function<void(Response&&)>& on_untagged = {});
  ImapResult<Completion> run(const Command& command, net::Deadline deadline) {
    return run(command, deadline, deadline);
  }
  // For commands whose answer may be long (LIST, UID FETCH, STORE): sending
  // within the command limit, then reading within limits.long_read_base,
  // extended by limits.long_read_per_64k for each 64 KiB the server announces
  // in literals, with the inactivity bound applying meanwhile. Passing that
  // deadline is a Timeout error with `overall` set.
  ImapResult<Completion> run_long(const Command& command, const std::function<void(Response&&)>& on_untagged = {});

  // Pipelining, for commands without literals whose answers may be long (UID
  // FETCH): send() writes the command within the command limit and answers its
  // tag at once; complete_long(tag) later reads up to its tagged completion as
  // run_long reads. Complete pipelined commands in the order they were sent: a
  // completion that arrives while an earlier one is awaited is kept for its own
  // call, and the untagged responses read meanwhile go to that earlier call.
  ImapResult<std::string> send(const Command& command);
  ImapResult<Completion> complete_long(const std::string& tag, const std::function<void(Response&&)>& on_untagged);

  // AUTHENTICATE <mechanism>, answering every continuation request with
  // `response` in Base64 (an empty response as an empty line).
  ImapResult<Completion> authenticate(std::string_view mechanism, std::string_view response, net::Deadline deadline);

  // Sends a line the caller wrote (with its tag), e.g. DONE for IDLE.
  ImapResult<void> send_line(std::string_view line, net::Deadline deadline);
  // The next tag ("a1", "a2", ...), consumed.
  std::string next_tag();

  // NOOP within the command limit.
  ImapResult<Completion> noop();

  // Capabilities the server announced (in a CAPABILITY response or code), upper-cased.
  const std::set<std::string>& capabilities() const noexcept;
  bool has_capability(std::string_view name) const;
  // After STARTTLS: what the server announced in plain text no longer counts.
  void forget_capabilities() noexcept;

  // How often the server has announced a mailbox larger than the size it gave
  // before (an EXISTS above the last EXISTS, expunges deducted), over the
  // whole session. A server announces each arrival once, whatever command it
  // answers at the time: a caller that compares this before and after its
  // commands learns of mail that came in meanwhile.
  std::uint64_t arrivals() const noexcept;

  const SessionOptions& options() const noexcept;
  // The connection (for STARTTLS: the transport drops what it had buffered).
  net::Stream& stream() noexcept;

 private:
  ImapResult<Completion> run_growing(const Command& command, net::Deadline send_by, net::Deadline read_by,
                                     net::Millis per_64k, const std::function<void(Response&&)>& on_untagged);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The transport's error as a session error.
ImapError from_net(const net::NetError& e);

// Sends LOGOUT and waits for its completion within the logout limit; the
// outcome is ignored and the connection closed.
void timeout_logout(Session&& session);

}  // namespace mail_v2::imap
