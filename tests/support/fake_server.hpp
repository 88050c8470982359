// Scripted fake servers for wire-exact protocol tests (IMAP, SMTP, any
// line-based protocol), on 127.0.0.1 with a free port.
//
// Each accepted connection runs the next session script, a list of steps:
// lines the client must send (matched exactly, with two placeholders), lines
// and raw bytes to answer, a TLS handshake (STARTTLS or implicit TLS), and
// faults: stall, drop, pause, malformed bytes. Everything the client sends is
// recorded, with whether it came over TLS.
//
//   pm_test::FakeImapServer server(pm_test::FakeImapServer::Mode::ImplicitTls);
//   server.add_session(pm_test::Script()
//       .send("* OK ready")
//       .expect("{tag} LOGIN alice secret")     // {tag}: any one word, remembered
//       .send("{tag} OK LOGIN done")             // ... and written back here
//       .expect("{tag} LOGOUT")
//       .send("* BYE").send("{tag} OK bye"));
//   ASSERT_TRUE(server.start().ok());
//   ... run the client against 127.0.0.1:server.port(), trusting shared_test_ca() ...
//   ASSERT_TRUE(server.wait_done());
//   EXPECT_EQ(server.problems(), "");
//
// Placeholders in expect(): {tag} matches one word (no space) and remembers it
// for later send() lines of the session; {any} matches any text, also none.
// A line that does not match ends the session: the mismatch is recorded and
// the connection closed (the client sees the server go away). When the last
// step has run, the server closes the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace pm_test {

struct Step {
  enum class Kind {
    Send,           // text + CRLF, {tag} replaced
    SendRaw,        // bytes unchanged
    Expect,         // one client line matching text
    ExpectAny,      // one client line, whatever it is
    ExpectLiteral,  // the {N} bytes announced by the previous line, then a line matching text
    ExpectData,     // lines up to a "." alone (SMTP DATA)
    ExpectClose,    // the client must close the connection (any line received is a mismatch)
    StartTls,       // server side of a TLS handshake
    Pause,          // wait `ms`, then go on
    Stall,          // answer nothing more; record until the client closes or the server stops
    Drop,           // close the connection now
    Flood,          // text again and again, `bytes` in all (0: until the client closes)
    Drip,           // text one byte at a time, `ms` apart, again and again until the client closes
  };
  Kind kind;
  std::string text;
  long ms = 0;
  std::uint64_t bytes = 0;
};

class Script {
 public:
  Script& send(std::string line);
  Script& send_raw(std::string bytes);
  Script& expect(std::string pattern);
  Script& expect_any();
  Script& expect_literal(std::string rest_of_line = "");
  Script& expect_data();
  Script& expect_close();
  Script& start_tls();
  Script& pause(std::chrono::milliseconds duration);
  Script& stall();
  Script& drop();
  // Hostile servers. flood: `unit` ({tag} replaced, and its first {n} by 1,
  // 2, 3 ... in turn) sent again and again,
  // `total` bytes in all, then the next step; with total 0, until the client
  // closes the connection (which ends the script). drip: `unit` one byte at a
  // time, `gap` apart, again and again until the client closes.
  Script& flood(std::string unit, std::uint64_t total = 0);
  Script& drip(std::string unit, std::chrono::milliseconds gap);
  // Appends the steps of another script (for shared openings).
  Script& then(const Script& more);

  const std::vector<Step>& steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
};

// What one client connection sent and how its script went.
struct Received {
  enum class Kind { Line, Literal, Data };
  Kind kind = Kind::Line;
  std::string text;  // a line without CRLF; literal bytes; data lines as sent, CRLF-ended, dot-stuffing kept
  bool tls = false;  // arrived over TLS
};

struct SessionLog {
  std::vector<Received> received;
  std::string failure;       // first problem (mismatch, TLS failure, early close); empty if none
  bool script_done = false;  // every step ran (a final stall counts once the client closed)
  bool client_closed = false;
  bool ended = false;        // the connection is over
  std::string tag;           // the last {tag} matched
};

class ScriptedServer {
 public:
  enum class Mode { Plain, ImplicitTls };
  struct Tls {
    std::string cert_chain;  // PEM: leaf first, then intermediates
    std::string key;         // PEM private key
  };

  // Without `tls`, the shared test CA's localhost/127.0.0.1 certificate is used
  // (for ImplicitTls and for start_tls() steps).
  explicit ScriptedServer(Mode mode = Mode::Plain);
  ScriptedServer(Mode mode, Tls tls);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // The script of the next connection not yet given one. Connections beyond
  // the scripts are closed at once and recorded as a problem.
  void add_session(Script script);

  // Listens on 127.0.0.1 (a free port) and starts accepting.
  util::Result<void, std::string> start();
  // Listens on a given loopback IPv4 address and port (0: a free one); ports
  // below 1024 need root. Pass a certificate for that address to the constructor.
  util::Result<void, std::string> start_at(const std::string& ipv4, std::uint16_t port);
  std::uint16_t port() const;
  // Closes the listener and every connection (a stall ends), joins the threads.
  void stop();

  // Waits until `count` connections were accepted.
  bool wait_connections(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until every session script was used and all connections are over.
  bool wait_done(std::chrono::milliseconds limit = std::chrono::seconds(10));

  size_t connections() const;
  std::vector<SessionLog> sessions() const;  // a snapshot, in accept order
  // Lines (and literals, data) the client sent on one session, joined with "\n".
  std::string received_text(size_t session) const;
  // Every failure and unfinished script, one per line; empty when all went to plan.
  std::string problems() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The same server; the names say which protocol a test fakes.
class FakeImapServer : public ScriptedServer {
 public:
  using ScriptedServer::ScriptedServer;
};
class FakeSmtpServer : public ScriptedServer {
 public:
  using ScriptedServer::ScriptedServer;
};

namespace imap {
// "* OK [CAPABILITY <caps>] ready"
Script greeting(const std::string& caps = "IMAP4rev1 AUTH=PLAIN IDLE MOVE UIDPLUS");
// "{tag} LOGIN <arguments>" (as the client writes them, e.g. "alice \"pass word\"")
// answered with OK.
Script login_ok(const std::string& arguments);
// LOGOUT answered with BYE and OK; then the server closes.
Script logout();
// "{tag} STARTTLS" answered OK, then the TLS handshake.
Script starttls();
}  // namespace imap

namespace smtp {
// "220 localhost ESMTP" and an EHLO (any name) answered with `extensions`.
Script greeting_and_ehlo(const std::vector<std::string>& extensions = {"PIPELINING", "8BITMIME",
                                                                       "AUTH PLAIN LOGIN"});
// EHLO (any name) answered with `extensions` (for the one after STARTTLS).
Script ehlo(const std::vector<std::string>& extensions);
// STARTTLS answered 220 and the TLS handshake.
Script starttls();
// QUIT answered 221; then the server closes.
Script quit();
}  // namespace smtp

}  // namespace pm_test
