/*
 * Plays the server side of a mail protocol from prepared scripts, so a client can be driven
 * through exact replies, TLS upgrades, floods and sudden drops. A Script is a list of steps;
 * start_at() opens a listener whose thread gives each accepted connection the next queued Script
 * and a worker thread. The worker runs the steps in order and writes what it receives, and the
 * first failure, into the SessionLog with the same index. One mutex guards the shared lists, and
 * one condition variable announces changes to whoever waits. wait_done() and problems() then tell
 * whether the scripts ran to their end.
 */
#include "fake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "openssl_errors.hpp"
#include "test_ca.hpp"

namespace pm_test {

// ---------------------------------------------------------------- Script

Script& Script::send(std::string line) {
  // The line end is added when the step runs, and {tag} is filled in then too. Text given to
  // send_raw() goes out exactly as it stands, with neither.
  steps_.push_back({Step::Kind::Send, std::move(line)});
  return *this;
}
Script& Script::send_raw(std::string bytes) {
  steps_.push_back({Step::Kind::SendRaw, std::move(bytes)});
  return *this;
}
Script& Script::expect(std::string pattern) {
  steps_.push_back({Step::Kind::Expect, std::move(pattern)});
  return *this;
}
Script& Script::expect_any() {
  steps_.push_back({Step::Kind::ExpectAny, {}});
  return *this;
}
Script& Script::expect_literal(std::string rest_of_line) {
  steps_.push_back({Step::Kind::ExpectLiteral, std::move(rest_of_line)});
  return *this;
}
Script& Script::expect_data() {
  steps_.push_back({Step::Kind::ExpectData, {}});
  return *this;
}
Script& Script::expect_close() {
  steps_.push_back({Step::Kind::ExpectClose, {}});
  return *this;
}
Script& Script::start_tls() {
  steps_.push_back({Step::Kind::StartTls, {}});
  return *this;
}
Script& Script::pause(std::chrono::milliseconds duration) {
  steps_.push_back({Step::Kind::Pause, {}, static_cast<long>(duration.count())});
  return *this;
}
Script& Script::stall() {
  steps_.push_back({Step::Kind::Stall, {}});
  return *this;
}
Script& Script::flood(std::string unit, std::uint64_t total) {
  // A total of 0 makes the flood endless. A {n} in the unit is replaced by a running number that
  // starts at 1.
  steps_.push_back({Step::Kind::Flood, std::move(unit), 0, total});
  return *this;
}
Script& Script::drip(std::string unit, std::chrono::milliseconds gap) {
  steps_.push_back({Step::Kind::Drip, std::move(unit), static_cast<long>(gap.count()), 0});
  return *this;
}
Script& Script::drop() {
  steps_.push_back({Step::Kind::Drop, {}});
  return *this;
}
Script& Script::then(const Script& more) {
  steps_.insert(steps_.end(), more.steps_.begin(), more.steps_.end());
  return *this;
}

namespace imap {
Script greeting(const std::string& caps) {
  return Script().send("* OK [CAPABILITY " + caps + "] ready");
}
Script login_ok(const std::string& arguments) {
  return Script().expect("{tag} LOGIN " + arguments).send("{tag} OK LOGIN completed");
}
Script logout() {
  return Script().expect("{tag} LOGOUT").send("* BYE logging out").send("{tag} OK LOGOUT completed");
}
Script starttls() {
  return Script().expect("{tag} STARTTLS").send("{tag} OK Begin TLS negotiation now").start_tls();
}
}  // namespace imap

namespace smtp {
Script ehlo(const std::vector<std::string>& extensions) {
  Script s;
  s.expect("EHLO {any}");
  if (extensions.empty()) return s.send("250 localhost");
  s.send("250-localhost");
  // SMTP marks the last line of a reply with a space after the code and the others with a dash.
  // The extensions "STARTTLS" and "SIZE 100" give "250-localhost", "250-STARTTLS", "250 SIZE 100".
  for (size_t i = 0; i < extensions.size(); ++i)
    s.send((i + 1 == extensions.size() ? "250 " : "250-") + extensions[i]);
  return s;
}
Script greeting_and_ehlo(const std::vector<std::string>& extensions) {
  return Script().send("220 localhost ESMTP ready").then(ehlo(extensions));
}
Script starttls() {
  return Script().expect("STARTTLS").send("220 2.0.0 Ready to start TLS").start_tls();
}
Script quit() { return Script().expect("QUIT").send("221 2.0.0 Bye"); }
}  // namespace smtp

// ---------------------------------------------------------------- matching

namespace {

// Matches `line` against `pattern` with {tag} (one word, captured) and {any}.
bool match(const std::string& pattern, size_t pi, const std::string& line, size_t li,
           std::string& tag) {
  // Plain characters must agree one by one, and pattern and line must end together. "{tag} LOGIN
  // {any}" on "a1 LOGIN u p" captures "a1", and {any} takes "u p".
  while (pi < pattern.size()) {
    if (pattern.compare(pi, 5, "{any}") == 0) {
      // Tries the longest stretch first and shortens it, down to nothing, until the rest of the
      // pattern fits. The tag is copied for each try so that a failed one leaves no trace.
      for (size_t end = line.size() + 1; end-- > li;) {
        std::string t = tag;
        if (match(pattern, pi + 5, line, end, t)) {
          tag = t;
          return true;
        }
      }
      return false;
    }
    if (pattern.compare(pi, 5, "{tag}") == 0) {
      size_t end = li;
      while (end < line.size() && line[end] != ' ') ++end;
      if (end == li) return false;
      std::string t = line.substr(li, end - li);
      if (!match(pattern, pi + 5, line, end, t)) return false;
      // The recursion may have overwritten t at a later {tag}, so the word is taken from the line
      // again: the leftmost {tag} wins. It isn't compared with a tag captured earlier; the new
      // word simply replaces it.
      tag = line.substr(li, end - li);
      return true;
    }
    if (li >= line.size() || pattern[pi] != line[li]) return false;
    ++pi;
    ++li;
  }
  return li == line.size();
}

std::string with_tag(std::string text, const std::string& tag) {
  for (size_t at = text.find("{tag}"); at != std::string::npos; at = text.find("{tag}", at)) {
    text.replace(at, 5, tag);
    // Skipping the inserted text keeps a tag that itself contains {tag} from being replaced
    // forever.
    at += tag.size();
  }
  return text;
}

// The N of a trailing "{N}" or "{N+}" literal announcement, or -1.
long literal_size(const std::string& line) {
  if (line.empty() || line.back() != '}') return -1;
  size_t open = line.rfind('{');
  if (open == std::string::npos) return -1;
  // For "x {12+}" open is 2 and the size is 7, so 3 characters are taken, "12+"; the plus is then
  // dropped and 12 returned.
  std::string n = line.substr(open + 1, line.size() - open - 2);
  if (!n.empty() && n.back() == '+') n.pop_back();
  // Nine digits at most keep stol within range even where long has 32 bits.
  if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return std::stol(n);
}

const char* step_name(Step::Kind k) {
  switch (k) {
    case Step::Kind::Send: return "send";
    case Step::Kind::SendRaw: return "send_raw";
    case Step::Kind::Expect: return "expect";
    case Step::Kind::ExpectAny: return "expect_any";
    case Step::Kind::ExpectLiteral: return "expect_literal";
    case Step::Kind::ExpectData: return "expect_data";
    case Step::Kind::ExpectClose: return "expect_close";
    case Step::Kind::StartTls: return "start_tls";
    case Step::Kind::Pause: return "pause";
    case Step::Kind::Stall: return "stall";
    case Step::Kind::Drop: return "drop";
    case Step::Kind::Flood: return "flood";
    case Step::Kind::Drip: return "drip";
  }
  return "?";
}

// Bound of 1 MiB on what read_line() gathers without a line end. Past it the buffer is handed out
// as one line, so a client that never ends its line can't make it grow on and on.
constexpr size_t kMaxLine = 1 << 20;

}  // namespace

// ---------------------------------------------------------------- server

struct ScriptedServer::Impl {
  Mode mode;
  Tls tls;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::thread acceptor;

  // Guards the data members below. record(), fail(), stopping() and finish() take it themselves,
  // and it isn't recursive, so they must not be called while it is held.
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  std::deque<Script> scripts;
  // logs and conn_fds grow together and share the session index. Workers keep the index and not a
  // reference, because adding a session may move the log entries in memory.
  std::vector<SessionLog> logs;
  std::vector<int> conn_fds;  // -1 once closed
  std::vector<std::thread> workers;

  ~Impl() {
    if (ctx) SSL_CTX_free(ctx);
  }

  // One connection: runs its script. All I/O is blocking; stop() shuts the
  // socket down to wake it.
  struct Conn {
    Impl& server;
    size_t index;
    int fd;
    SSL* ssl = nullptr;
    std::string buffer;
    std::string last_line;
    bool closed = false;  // by the client (or the stop)

    ~Conn() {
      // SSL_set_fd() ties the socket to the SSL object without handing over ownership, so this
      // doesn't close again the descriptor that finish() has closed.
      if (ssl) SSL_free(ssl);
    }

    void record(Received::Kind kind, std::string text) {
      std::lock_guard<std::mutex> lock(server.mutex);
      server.logs[index].received.push_back({kind, std::move(text), ssl != nullptr});
      server.changed.notify_all();
    }
    void fail(std::string why) {
      std::lock_guard<std::mutex> lock(server.mutex);
      auto& log = server.logs[index];
      if (log.failure.empty()) log.failure = std::move(why);
      if (closed) log.client_closed = true;
    }
    bool stopping() {
      std::lock_guard<std::mutex> lock(server.mutex);
      return server.stopping;
    }

    bool read_more() {
      if (closed) return false;
      char buf[16384];
      if (ssl) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
          buffer.append(buf, static_cast<size_t>(n));
          return true;
        }
        // Any result that brings no bytes counts as the end of the connection. Clearing the error
        // queue keeps old entries out of the text of a later error on this thread.
        ERR_clear_error();
      } else {
        ssize_t n;
        do {
          n = ::recv(fd, buf, sizeof buf, 0);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
          buffer.append(buf, static_cast<size_t>(n));
          return true;
        }
      }
      closed = true;
      return false;
    }
    bool write_all(const std::string& bytes) {
      size_t done = 0;
      while (done < bytes.size()) {
        if (ssl) {
          int n = SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
          if (n <= 0) {
            ERR_clear_error();
            return false;
          }
          done += static_cast<size_t>(n);
        } else {
          // MSG_NOSIGNAL turns a vanished client into an error return. The SSL_write path has no
          // such flag and relies on the SIGPIPE setting made in start_at().
          ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return false;
          done += static_cast<size_t>(n);
        }
      }
      return true;
    }
    // One line without its line end; false when the client closed first.
    bool read_line(std::string& line) {
      for (;;) {
        auto nl = buffer.find('\n');
        if (nl != std::string::npos) {
          line = buffer.substr(0, nl);
          // Bytes after the line end stay in the buffer, so commands sent in one go are handed out
          // one at a time.
          buffer.erase(0, nl + 1);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          return true;
        }
        if (buffer.size() > kMaxLine) {
          line = buffer;
          buffer.clear();
          return true;
        }
        if (!read_more()) return false;
      }
    }
    bool read_bytes(size_t n, std::string& out) {
      while (buffer.size() < n)
        if (!read_more()) return false;
      out = buffer.substr(0, n);
      buffer.erase(0, n);
      return true;
    }
    bool handshake() {
      buffer.clear();  // nothing sent in the clear may be read as if protected
      ssl = SSL_new(server.ctx);
      if (!ssl) return false;
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        // The text is fetched before other OpenSSL calls can change the queue. Setting ssl back to
        // null keeps the destructor from freeing it twice and makes later records count as
        // unprotected.
        std::string why = openssl_error_text();
        SSL_free(ssl);
        ssl = nullptr;
        fail("TLS handshake failed: " + why);
        return false;
      }
      return true;
    }
    // Records whatever comes until the client closes or the server stops.
    void drain() {
      std::string line;
      while (read_line(line)) record(Received::Kind::Line, line);
      if (!buffer.empty()) record(Received::Kind::Line, buffer);
      buffer.clear();
    }

    void run(const Script& script) {
      const auto& steps = script.steps();
      std::string tag;
      bool done = true;
      if (server.mode == Mode::ImplicitTls && !handshake()) {
        finish(false, tag, false);
        return;
      }
      for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        // Gives failures such as "session 0 step 2 (expect '{tag} LOGOUT')"; both numbers count
        // from 0.
        auto where = [&] {
          return "session " + std::to_string(index) + " step " + std::to_string(i) + " (" +
                 step_name(step.kind) + (step.text.empty() ? "" : " '" + step.text + "'") + ")";
        };
        std::string line;
        switch (step.kind) {
          case Step::Kind::Send:
            if (!write_all(with_tag(step.text, tag) + "\r\n")) {
              fail(where() + ": write failed");
              done = false;
            }
            break;
          case Step::Kind::SendRaw:
            if (!write_all(step.text)) {
              fail(where() + ": write failed");
              done = false;
            }
            break;
          case Step::Kind::Expect:
          case Step::Kind::ExpectAny:
            if (!read_line(line)) {
              fail(where() + ": the client closed the connection");
              done = false;
              break;
            }
            record(Received::Kind::Line, line);
            last_line = line;
            if (step.kind == Step::Kind::Expect) {
              // The match works on a copy, so a mismatch keeps the old tag. The new tag goes into
              // the log at once, so it can be read while the session is still running.
              std::string t = tag;
              if (!match(step.text, 0, line, 0, t)) {
                fail(where() + ": got '" + line + "'");
                done = false;
                break;
              }
              tag = t;
              std::lock_guard<std::mutex> lock(server.mutex);
              server.logs[index].tag = tag;
            }
            break;
          case Step::Kind::ExpectLiteral: {
            // The size comes from the last line received, so an expect step has to come before
            // this one. Send steps in between, such as the go-ahead for the literal, don't change
            // last_line.
            long n = literal_size(last_line);
            if (n < 0) {
              fail(where() + ": the previous line '" + last_line + "' announces no literal");
              done = false;
              break;
            }
            std::string bytes;
            // Read by count and not by line, because a literal may contain line ends. The rest of
            // the command follows right after it, and may announce a further literal for the next
            // step.
            if (!read_bytes(static_cast<size_t>(n), bytes)) {
              fail(where() + ": the client closed the connection inside the literal");
              done = false;
              break;
            }
            record(Received::Kind::Literal, bytes);
            if (!read_line(line)) {
              fail(where() + ": the client closed the connection after the literal");
              done = false;
              break;
            }
            record(Received::Kind::Line, line);
            last_line = line;
            std::string t = tag;
            if (!match(step.text, 0, line, 0, t)) {
              fail(where() + ": after the literal got '" + line + "'");
              done = false;
              break;
            }
            tag = t;
            break;
          }
          case Step::Kind::ExpectData: {
            std::string data;
            bool ended = false;
            // A line holding only a dot ends the data. Other lines are stored as they came, so a
            // doubled leading dot stays doubled, but their line ends become CRLF whichever form
            // was sent.
            while (read_line(line)) {
              if (line == ".") {
                ended = true;
                break;
              }
              data += line + "\r\n";
            }
            record(Received::Kind::Data, data);
            if (!ended) {
              fail(where() + ": the client closed the connection inside DATA");
              done = false;
            }
            break;
          }
          case Step::Kind::ExpectClose:
            if (read_line(line)) {
              record(Received::Kind::Line, line);
              fail(where() + ": got '" + line + "' instead of the connection closing");
              done = false;
              drain();
            }
            break;
          case Step::Kind::StartTls:
            if (ssl) {
              fail(where() + ": already in TLS");
              done = false;
            } else if (!handshake()) {
              done = false;
            }
            break;
          case Step::Kind::Pause: {
            std::unique_lock<std::mutex> lock(server.mutex);
            // Waits on the condition variable instead of sleeping, so stop() can cut the pause
            // short. Other changes wake it too, but the predicate sends it back to waiting.
            server.changed.wait_for(lock, std::chrono::milliseconds(step.ms),
                                    [&] { return server.stopping; });
            break;
          }
          case Step::Kind::Stall:
            drain();
            // Done if the client left by itself, not done if stop() had to end the stall.
            finish(!stopping(), tag, false);
            return;
          case Step::Kind::Drop:
            finish(true, tag, false);
            return;
          case Step::Kind::Flood: {
            // Blocks of about 64 KiB, so the client meets the flood at full speed.
            const std::string unit = with_tag(step.text, tag);
            const auto counter = unit.find("{n}");
            std::uint64_t n = 0;
            std::string block;
            std::uint64_t sent = 0;
            bool ended = false;
            while (step.bytes == 0 || sent < step.bytes) {
              if (stopping()) {
                ended = true;
                break;
              }
              // Without {n} the block is built once and reused. With it each block is built again,
              // because the numbers go on from the previous one.
              if (block.empty() || counter != std::string::npos) {
                block.clear();
                while (block.size() < 65536) {
                  if (counter == std::string::npos) {
                    block += unit;
                  } else {
                    std::string u = unit;
                    u.replace(counter, 3, std::to_string(++n));
                    block += u;
                  }
                }
              }
              std::string piece = block;
              // Cuts the last piece to the exact total: with 100000 bytes and a 16-byte unit the
              // pieces are 65536 and 34464 bytes.
              if (step.bytes > 0 && step.bytes - sent < piece.size()) piece.resize(static_cast<size_t>(step.bytes - sent));
              if (!write_all(piece)) {
                ended = true;
                break;
              }
              sent += piece.size();
            }
            if (ended) {
              // The client gave up on the flood: what a hostile server wants to see.
              {
                std::lock_guard<std::mutex> lock(server.mutex);
                server.logs[index].client_closed = true;
              }
              // An endless flood can finish only by being interrupted, so that counts as done; a
              // limited one that was cut off does not.
              finish(step.bytes == 0, tag, false);
              return;
            }
            break;
          }
          case Step::Kind::Drip: {
            const std::string unit = with_tag(step.text, tag);
            // Sends the unit one byte per gap and starts over at its end. The wait doubles as the
            // check for stop(), and a failed write ends the loop when the client has gone.
            for (size_t at = 0;; at = (at + 1) % unit.size()) {
              {
                std::unique_lock<std::mutex> lock(server.mutex);
                if (server.changed.wait_for(lock, std::chrono::milliseconds(step.ms), [&] { return server.stopping; }))
                  break;
              }
              if (!write_all(unit.substr(at, 1))) break;
            }
            {
              std::lock_guard<std::mutex> lock(server.mutex);
              server.logs[index].client_closed = true;
            }
            finish(!stopping(), tag, false);
            return;
          }
        }
        // A break inside the switch leaves only the switch, so done carries the failure of a step
        // out to here.
        if (!done) break;
      }
      finish(done, tag, true);
    }

    // Ends the connection; `graceful` sends TLS close_notify first, otherwise
    // the TCP connection just goes away.
    void finish(bool done, const std::string& tag, bool graceful) {
      if (graceful && ssl && !closed) SSL_shutdown(ssl);
      ::shutdown(fd, SHUT_RDWR);
      // Closing the descriptor and setting its entry to -1 happen under one lock. Otherwise stop()
      // could shut down a number that the system has already given to another socket.
      std::lock_guard<std::mutex> lock(server.mutex);
      auto& log = server.logs[index];
      log.script_done = done;
      log.client_closed = log.client_closed || closed;
      log.ended = true;
      log.tag = tag;
      ::close(fd);
      server.conn_fds[index] = -1;
      server.changed.notify_all();
    }
  };

  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // listener shut down
      }
      std::lock_guard<std::mutex> lock(mutex);
      // stop() has already gone through conn_fds by now, so it could no longer wake a worker for
      // this connection; it is closed here instead.
      if (stopping) {
        ::close(fd);
        return;
      }
      size_t index = logs.size();
      logs.emplace_back();
      conn_fds.push_back(fd);
      // A connection without a script is still logged, as failed and ended, so it shows up in
      // problems() and doesn't keep wait_done() waiting.
      if (scripts.empty()) {
        logs[index].failure = "session " + std::to_string(index) + ": unexpected connection";
        logs[index].ended = true;
        ::close(fd);
        conn_fds[index] = -1;
        changed.notify_all();
        continue;
      }
      Script script = std::move(scripts.front());
      scripts.pop_front();
      changed.notify_all();
      workers.emplace_back([this, index, fd, script = std::move(script)] {
        Conn conn{*this, index, fd, nullptr, {}, {}, false};
        conn.run(script);
      });
    }
  }
};

ScriptedServer::ScriptedServer(Mode mode) : ScriptedServer(mode, Tls{}) {}

ScriptedServer::ScriptedServer(Mode mode, Tls tls) : impl_(std::make_unique<Impl>()) {
  impl_->mode = mode;
  impl_->tls = std::move(tls);
}

// The threads use Impl through plain references, so they must be joined before it is destroyed.
ScriptedServer::~ScriptedServer() { stop(); }

void ScriptedServer::add_session(Script script) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->scripts.push_back(std::move(script));
}

util::Result<void, std::string> ScriptedServer::start() { return start_at("127.0.0.1", 0); }

util::Result<void, std::string> ScriptedServer::start_at(const std::string& ipv4, std::uint16_t port) {
  if (impl_->listen_fd >= 0) return util::err(std::string("already started"));
  ::signal(SIGPIPE, SIG_IGN);  // a client gone mid-write must not end the test program
  if (impl_->tls.cert_chain.empty()) {
    const TestCa& ca = shared_test_ca();
    impl_->tls = {ca.server.chain, ca.server.key};
  }
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  if (!impl_->ctx) return util::err(openssl_error_text());
  SSL_CTX_set_min_proto_version(impl_->ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(impl_->ctx, impl_->tls.cert_chain.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl_->ctx, impl_->tls.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(impl_->ctx) != 1)
    return util::err("fake server certificate: " + openssl_error_text());

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::err(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    return util::err("listen: invalid address " + ipv4);
  }
  addr.sin_port = htons(port);
  if (port != 0) {
    // A fixed port may still hold connections of an earlier test in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  socklen_t len = sizeof addr;
  // getsockname() writes the bound port back into addr, which is how port 0 turns into the number
  // the system chose.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first because close() may change errno.
    std::string why = std::strerror(errno);
    ::close(fd);
    return util::err("listen: " + why);
  }
  // Set before the thread starts, because accept_loop() reads it without a lock.
  impl_->listen_fd = fd;
  impl_->port = ntohs(addr.sin_port);
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
  return util::ok_void;
}

std::uint16_t ScriptedServer::port() const { return impl_->port; }

void ScriptedServer::stop() {
  if (impl_->listen_fd < 0) return;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // The flag is set before the sockets are shut down, so a woken worker can tell a stop from a
    // client that left.
    impl_->stopping = true;
    for (int fd : impl_->conn_fds)
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    impl_->changed.notify_all();
  }
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  // After this join no new workers can appear. The listener is closed only afterwards, so the
  // acceptor can't call accept on a number that has been reused.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  ::close(impl_->listen_fd);
  impl_->listen_fd = -1;
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // The threads are moved out and joined without the lock, since a worker needs it in finish()
    // and would otherwise wait forever.
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
}

bool ScriptedServer::wait_connections(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->logs.size() >= count; });
}

bool ScriptedServer::wait_done(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] {
    // Scripts still queued mean that a connection is yet to come, even when each session so far
    // has ended.
    if (!impl_->scripts.empty()) return false;
    for (const auto& log : impl_->logs)
      if (!log.ended) return false;
    return true;
  });
}

size_t ScriptedServer::connections() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->logs.size();
}

std::vector<SessionLog> ScriptedServer::sessions() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->logs;
}

std::string ScriptedServer::received_text(size_t session) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (session >= impl_->logs.size()) return {};
  std::string out;
  for (const auto& r : impl_->logs[session].received) out += (out.empty() ? "" : "\n") + r.text;
  return out;
}

std::string ScriptedServer::problems() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::string out;
  auto add = [&](const std::string& s) { out += (out.empty() ? "" : "\n") + s; };
  for (size_t i = 0; i < impl_->logs.size(); ++i) {
    const auto& log = impl_->logs[i];
    // One message per session, with a recorded failure taking precedence. An empty result from
    // problems() means that each script was used and finished without failure.
    if (!log.failure.empty()) add(log.failure);
    else if (!log.ended) add("session " + std::to_string(i) + ": still running");
    else if (!log.script_done) add("session " + std::to_string(i) + ": script not finished");
  }
  if (!impl_->scripts.empty())
    add(std::to_string(impl_->scripts.size()) + " session script(s) never used");
  return out;
}

}  // namespace pm_test
