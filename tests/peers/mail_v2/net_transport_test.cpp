// The mail transport against scripted servers on 127.0.0.1 and a real
// Dovecot: certificate checks, the STARTTLS upgrade, deadlines, the stop
// signal and the error kinds the clients build their messages from.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <thread>

#include "mail_v2/net/transport.hpp"
#include "support/fake_server.hpp"
#include "support/mail_peers.hpp"
#include "support/ports.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

using namespace std::chrono_literals;
using mail_v2::net::ConnectOptions;
using mail_v2::net::Deadline;
using mail_v2::net::ErrorKind;
using mail_v2::net::Stream;
using mail_v2::net::TlsOptions;
using pm_test::Script;
using pm_test::ScriptedServer;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

const char* kind_name(ErrorKind k) {
  switch (k) {
    case ErrorKind::Timeout: return "Timeout";
    case ErrorKind::Failed: return "Failed";
    case ErrorKind::Closed: return "Closed";
    case ErrorKind::Stopped: return "Stopped";
    case ErrorKind::Tls: return "Tls";
  }
  return "?";
}

Stream connect_plain(const ScriptedServer& server, ConnectOptions options = {}) {
  auto s = Stream::connect("127.0.0.1", server.port(), Deadline::in(5s), options);
  if (!s) ADD_FAILURE() << "connect: " << s.error().text;
  return std::move(*s);
}

}  // namespace

// Which certificates the client accepts: one server per case, implicit TLS,
// both trust variables set in every case.
TEST(NetTransport, TlsAcceptsOnlyCertificatesThatChainAndNameTheServer) {
  pm_test::TempDir dir("pm-net-");
  auto ca = pm_test::make_test_ca(dir.file("ca"));
  ASSERT_TRUE(ca.ok()) << ca.error();
  auto other_ca = pm_test::make_test_ca(dir.file("other-ca"));
  ASSERT_TRUE(other_ca.ok()) << other_ca.error();
  auto leaf = [&](const std::string& stem, pm_test::CertOptions o) {
    auto c = pm_test::issue_cert(*ca, stem, o);
    EXPECT_TRUE(c.ok()) << c.error();
    return c.ok() ? *c : pm_test::CertFiles{};
  };
  pm_test::CertOptions other_name;
  other_name.common_name = "other.localhost";
  other_name.dns_names = {"other.localhost"};
  other_name.ip_addresses = {};
  pm_test::CertOptions expired;
  expired.not_before_s = -7200;
  expired.not_after_s = -3600;
  pm_test::CertOptions ip_only;
  ip_only.dns_names = {};
  ip_only.ip_addresses = {"127.0.0.1"};
  pm_test::CertOptions other_ip = ip_only;
  other_ip.ip_addresses = {"127.0.0.2"};

  const std::string ca_pem = slurp(ca->ca_cert);
  const std::string nowhere = dir.file("missing");
  struct Case {
    std::string name;
    pm_test::CertFiles cert;
    std::string host;           // the name the client connects to and checks
    std::string cert_file;      // SSL_CERT_FILE
    std::string fallback_pem;   // empty: the compiled-in bundle
    std::string refusal;        // empty: connects; else part of the TLS text
  };
  const std::vector<Case> cases = {
      {"trusted localhost", ca->server, "localhost", ca->ca_cert, "", ""},
      {"trusted, by IP", ca->server, "127.0.0.1", ca->ca_cert, "", ""},
      {"name mismatch", leaf("other-name", other_name), "localhost", ca->ca_cert, "", "hostname mismatch"},
      {"expired", leaf("expired", expired), "localhost", ca->ca_cert, "", "certificate has expired"},
      {"unknown CA", other_ca->server, "localhost", ca->ca_cert, "", "self-signed certificate in certificate chain"},
      {"IP in certificate", leaf("ip-only", ip_only), "127.0.0.1", ca->ca_cert, "", ""},
      {"another IP in certificate", leaf("other-ip", other_ip), "127.0.0.1", ca->ca_cert, "", "IP address mismatch"},
      {"DNS name only, reached by IP", leaf("other-name2", other_name), "127.0.0.1", ca->ca_cert, "",
       "IP address mismatch"},
      {"no system store, test CA as fallback", ca->server, "localhost", nowhere, ca_pem, ""},
      {"no system store, compiled-in roots", ca->server, "localhost", nowhere, "",
       "self-signed certificate in certificate chain"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pm_test::ScopedEnv env({{"SSL_CERT_FILE", c.cert_file}, {"SSL_CERT_DIR", nowhere}});
    ScriptedServer server(ScriptedServer::Mode::ImplicitTls, {c.cert.chain, c.cert.key});
    server.add_session(Script().send("* OK hello").expect("a1 LOGOUT").send("* BYE"));
    ASSERT_TRUE(server.start().ok());

    auto s = Stream::connect(c.host, server.port(), Deadline::in(5s));
    ASSERT_TRUE(s.ok()) << s.error().text;
    TlsOptions tls;
    tls.fallback_roots_pem = c.fallback_pem;
    auto hs = s->start_tls(c.host, Deadline::in(5s), tls);
    if (c.refusal.empty()) {
      ASSERT_TRUE(hs.ok()) << hs.error().text;
      EXPECT_TRUE(s->is_tls());
      EXPECT_TRUE(s->tls_version() == "TLSv1.3" || s->tls_version() == "TLSv1.2") << s->tls_version();
      auto line = s->read_line(Deadline::in(5s));
      ASSERT_TRUE(line.ok()) << line.error().text;
      EXPECT_EQ(*line, "* OK hello");
      ASSERT_TRUE(s->write_all("a1 LOGOUT\r\n", Deadline::in(5s)).ok());
      EXPECT_EQ(*s->read_line(Deadline::in(5s)), "* BYE");
      ASSERT_TRUE(server.wait_done());
      EXPECT_EQ(server.problems(), "");
    } else {
      ASSERT_FALSE(hs.ok());
      EXPECT_EQ(hs.error().kind, ErrorKind::Tls) << kind_name(hs.error().kind);
      EXPECT_NE(hs.error().text.find(c.refusal), std::string::npos) << hs.error().text;
      EXPECT_FALSE(s->is_tls());
      EXPECT_FALSE(s->read_line(Deadline::in(1s)).ok());  // the refused connection is closed
    }
  }
}

// One client configuration serves the connections while the trust stays the
// same; each connection is checked against the CA file as it is when the
// connection starts: rewritten in place (same path, same size), replaced
// through a rename, holding both roots, or empty (no roots of its own: the
// compiled-in bundle, which trusts neither test CA).
TEST(NetTransport, EachConnectionIsCheckedAgainstTheTrustInForceWhenItStarts) {
  pm_test::TempDir dir("pm-net-");
  auto ca_a = pm_test::make_test_ca(dir.file("a"));
  ASSERT_TRUE(ca_a.ok()) << ca_a.error();
  auto ca_b = pm_test::make_test_ca(dir.file("b"));
  ASSERT_TRUE(ca_b.ok()) << ca_b.error();
  // Padded with line ends (outside the PEM blocks) to the same size, so that
  // the rewrite in place changes the bytes only.
  std::string root_a = slurp(ca_a->ca_cert);
  std::string root_b = slurp(ca_b->ca_cert);
  const std::size_t size = std::max(root_a.size(), root_b.size());
  root_a.resize(size, '\n');
  root_b.resize(size, '\n');
  const std::string trust = dir.file("trust.pem");
  pm_test::ScopedEnv env({{"SSL_CERT_FILE", trust}, {"SSL_CERT_DIR", dir.file("none")}});

  enum class Write { InPlace, Rename };
  struct Step {
    std::string name;
    std::string roots;  // what the CA file holds from this step on
    Write how;
    bool a_trusted;
    bool b_trusted;
  };
  const std::vector<Step> steps = {
      {"A's root", root_a, Write::InPlace, true, false},
      {"A's root again, unchanged", root_a, Write::InPlace, true, false},
      {"rewritten in place with B's root", root_b, Write::InPlace, false, true},
      {"replaced by A's root through a rename", root_a, Write::Rename, true, false},
      {"both roots", root_a + root_b, Write::InPlace, true, true},
      {"emptied", "", Write::InPlace, false, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.how == Write::InPlace) {
      std::fstream f(trust, std::ios::in | std::ios::out | std::ios::binary);
      if (!f.is_open()) f.open(trust, std::ios::out | std::ios::binary);
      f.seekp(0);
      f.write(step.roots.data(), static_cast<std::streamsize>(step.roots.size()));
      f.close();
      if (step.roots.size() < std::filesystem::file_size(trust)) std::filesystem::resize_file(trust, step.roots.size());
    } else {
      { std::ofstream(trust + ".new", std::ios::binary) << step.roots; }
      std::filesystem::rename(trust + ".new", trust);
    }
    ASSERT_EQ(slurp(trust), step.roots);
    for (const auto* ca : {&*ca_a, &*ca_b}) {
      const bool trusted = ca == &*ca_a ? step.a_trusted : step.b_trusted;
      SCOPED_TRACE(ca == &*ca_a ? "server of A" : "server of B");
      ScriptedServer server(ScriptedServer::Mode::ImplicitTls, {ca->server.chain, ca->server.key});
      server.add_session(Script().send("* OK hello"));
      ASSERT_TRUE(server.start().ok());
      auto s = Stream::connect("localhost", server.port(), Deadline::in(5s));
      ASSERT_TRUE(s.ok()) << s.error().text;
      auto hs = s->start_tls("localhost", Deadline::in(5s));
      if (trusted) {
        ASSERT_TRUE(hs.ok()) << hs.error().text;
        auto line = s->read_line(Deadline::in(5s));
        ASSERT_TRUE(line.ok()) << line.error().text;
        EXPECT_EQ(*line, "* OK hello");
      } else {
        ASSERT_FALSE(hs.ok());
        EXPECT_EQ(hs.error().kind, ErrorKind::Tls) << kind_name(hs.error().kind);
        EXPECT_NE(hs.error().text.find("certificate verify failed"), std::string::npos) << hs.error().text;
      }
    }
  }
}

TEST(NetTransport, CompiledInBundleHoldsPublicRootsOnly) {
  auto bundle = mail_v2::net::builtin_root_bundle();
  std::size_t count = 0;
  for (std::size_t at = bundle.find("BEGIN CERTIFICATE"); at != std::string_view::npos;
       at = bundle.find("BEGIN CERTIFICATE", at + 1))
    ++count;
  EXPECT_GT(count, 100u);
  EXPECT_EQ(bundle.find(slurp(pm_test::shared_test_ca().ca_cert)), std::string_view::npos);
}

// Bytes a server sends after its STARTTLS answer in the same packet are never
// read as protected data: the first line after the upgrade is the server's
// first line over TLS.
TEST(NetTransport, StartTlsDiscardsWhatArrivedBeforeTheUpgrade) {
  pm_test::TempDir dir("pm-net-");
  pm_test::ScopedEnv env({{"SSL_CERT_FILE", pm_test::shared_test_ca().ca_cert}, {"SSL_CERT_DIR", dir.file("none")}});
  ScriptedServer server;
  server.add_session(Script()
                         .send("* OK plain")
                         .expect("a1 STARTTLS")
                         .send_raw("a1 OK Begin TLS now\r\n* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] injected\r\n")
                         .start_tls()
                         .send("* OK protected")
                         .expect("a2 NOOP")
                         .send("a2 OK done"));
  ASSERT_TRUE(server.start().ok());

  Stream s = connect_plain(server);
  EXPECT_EQ(*s.read_line(Deadline::in(5s)), "* OK plain");
  ASSERT_TRUE(s.write_all("a1 STARTTLS\r\n", Deadline::in(5s)).ok());
  EXPECT_EQ(*s.read_line(Deadline::in(5s)), "a1 OK Begin TLS now");
  EXPECT_GT(s.buffered(), 0u);  // the injected line came with the answer
  auto hs = s.start_tls("localhost", Deadline::in(5s));
  ASSERT_TRUE(hs.ok()) << hs.error().text;
  EXPECT_EQ(*s.read_line(Deadline::in(5s)), "* OK protected");
  ASSERT_TRUE(s.write_all("a2 NOOP\r\n", Deadline::in(5s)).ok());
  EXPECT_EQ(*s.read_line(Deadline::in(5s)), "a2 OK done");
  ASSERT_TRUE(server.wait_done());
  EXPECT_EQ(server.problems(), "");
  auto log = server.sessions().at(0).received;
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(log[0].tls);
  EXPECT_TRUE(log[1].tls);
}

// Lines, literals and a large write over TLS; a line over the limit and a
// connection that ends mid-line.
TEST(NetTransport, ReadsLinesAndExactCountsAndWritesLargeDataOverTls) {
  pm_test::TempDir dir("pm-net-");
  pm_test::ScopedEnv env({{"SSL_CERT_FILE", pm_test::shared_test_ca().ca_cert}, {"SSL_CERT_DIR", dir.file("none")}});
  ScriptedServer server(ScriptedServer::Mode::ImplicitTls);
  const std::string big(3 * 1024 * 1024 + 17, 'x');
  server.add_session(Script()
                         .send_raw("* 1 FETCH (BODY[] {12}\r\nHello\r\nWorld)\r\nbare LF\n")
                         .expect("a1 APPEND INBOX {" + std::to_string(big.size()) + "}")
                         .expect_literal()
                         .send("a1 OK stored")
                         .send("0123456789abcdef")
                         .send_raw("no end of line"));
  ASSERT_TRUE(server.start().ok());

  Stream s = connect_plain(server);
  ASSERT_TRUE(s.start_tls("localhost", Deadline::in(5s)).ok());
  EXPECT_EQ(*s.read_line(Deadline::in(5s)), "* 1 FETCH (BODY[] {12}");
  EXPECT_EQ(*s.read_exact(12, Deadline::in(5s)), "Hello\r\nWorld");
  EXPECT_EQ(*s.read_line(Deadline::in(5s)), ")");
  EXPECT_EQ(*s.read_line(Deadline::in(5s)), "bare LF");
  ASSERT_TRUE(s.write_all("a1 APPEND INBOX {" + std::to_string(big.size()) + "}\r\n" + big + "\r\n",
                          Deadline::in(10s)).ok());
  EXPECT_EQ(*s.read_line(Deadline::in(10s)), "a1 OK stored");
  auto too_long = s.read_line(Deadline::in(5s), 10);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().kind, ErrorKind::Failed);
  EXPECT_EQ(*s.read_line(Deadline::in(5s), 100), "0123456789abcdef");  // nothing was consumed
  auto cut = s.read_line(Deadline::in(5s));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind, ErrorKind::Closed) << cut.error().text;
  ASSERT_TRUE(server.wait_done());
  auto log = server.sessions().at(0).received;
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].text, big);
}

// Two TLS records taken from the socket in one read: the second is already
// received, so a wait for readable data ends at once instead of at its limit
// (an IMAP server's "+ idling" and the EXISTS right after it).
TEST(NetTransport, ARecordReceivedWithAnEarlierOneIsReadableAtOnce) {
  pm_test::TempDir dir("pm-net-");
  pm_test::ScopedEnv env({{"SSL_CERT_FILE", pm_test::shared_test_ca().ca_cert}, {"SSL_CERT_DIR", dir.file("none")}});
  ScriptedServer server(ScriptedServer::Mode::ImplicitTls);
  server.add_session(Script().send("+ idling").send("* 6 EXISTS").stall());
  ASSERT_TRUE(server.start().ok());
  Stream s = connect_plain(server);
  ASSERT_TRUE(s.start_tls("localhost", Deadline::in(5s)).ok());
  std::this_thread::sleep_for(300ms);  // both records wait in the socket
  EXPECT_EQ(*s.read_line(Deadline::in(5s)), "+ idling");
  auto ready = s.wait_readable(Deadline::in(2s));
  ASSERT_TRUE(ready.ok()) << kind_name(ready.error().kind);
  EXPECT_EQ(*s.read_line(Deadline::in(0ms)), "* 6 EXISTS");
  server.stop();
}

// A peer that sends without pause faster than lines are read: the reads never
// wait, yet the deadline still ends them, in plain text and over TLS; a stop
// ends them too.
TEST(NetTransport, AFloodThatNeverLetsTheReaderWaitStillMeetsTheDeadlineAndTheStop) {
  pm_test::TempDir dir("pm-net-");
  pm_test::ScopedEnv env({{"SSL_CERT_FILE", pm_test::shared_test_ca().ca_cert}, {"SSL_CERT_DIR", dir.file("none")}});
  for (bool tls : {false, true}) {
    for (bool by_stop : {false, true}) {
      SCOPED_TRACE(std::string(tls ? "tls" : "plain") + (by_stop ? ", stop" : ", deadline"));
      ScriptedServer server(tls ? ScriptedServer::Mode::ImplicitTls : ScriptedServer::Mode::Plain);
      server.add_session(Script().flood("* 1 FETCH (FLAGS (\\Seen))\r\n"));
      ASSERT_TRUE(server.start().ok());
      auto stop = std::make_shared<util::StopSignal>();
      ConnectOptions o;
      o.stop = stop;
      Stream s = connect_plain(server, o);
      if (tls) {
        ASSERT_TRUE(s.start_tls("localhost", Deadline::in(5s)).ok());
      }
      // Data is waiting in the socket before the limit is reached.
      ASSERT_TRUE(s.read_line(Deadline::in(5s)).ok());
      std::this_thread::sleep_for(200ms);
      const Deadline deadline = by_stop ? Deadline::in(60s) : Deadline::overall(0ms);
      if (by_stop) stop->send();
      ErrorKind kind = ErrorKind::Failed;
      long lines = 0;
      for (;; ++lines) {
        auto r = s.read_line(deadline);
        if (!r) {
          kind = r.error().kind;
          break;
        }
      }
      EXPECT_EQ(kind, by_stop ? ErrorKind::Stopped : ErrorKind::Timeout);
      // Only what was already taken from the socket is handed out.
      EXPECT_LT(lines, 1000);
      s.close();
      server.stop();
    }
  }
}

// The limits in milliseconds: a silent server, a resolver that never answers,
// a stop sent from another thread, a port where nothing listens.
TEST(NetTransport, DeadlinesStopAndRefusalsEndWaitsWithTheirKind) {
  ScriptedServer server;
  server.add_session(Script().send("* OK then silence").stall());
  server.add_session(Script().stall());
  ASSERT_TRUE(server.start().ok());

  // A deadline, then the inactivity bound of a wait without one.
  {
    ConnectOptions o;
    o.inactivity = 150ms;
    Stream s = connect_plain(server, o);
    EXPECT_EQ(*s.read_line(Deadline::in(5s)), "* OK then silence");
    auto r = s.read_line(Deadline::in(100ms));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
    r = s.read_line(Deadline::none());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
  }

  // A stop from another thread ends a read that would wait a minute.
  {
    auto stop = std::make_shared<util::StopSignal>();
    ConnectOptions o;
    o.stop = stop;
    o.inactivity = 60s;
    Stream s = connect_plain(server, o);
    std::thread stopper([stop] {
      std::this_thread::sleep_for(50ms);
      stop->send();
    });
    auto r = s.read_line(Deadline::none());
    stopper.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Stopped) << kind_name(r.error().kind);
    EXPECT_TRUE(stop->wait_for(0ms));
    // Stopped stays stopped: the next connection is refused at once.
    auto again = Stream::connect("127.0.0.1", server.port(), Deadline::in(5s), o);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind, ErrorKind::Stopped);
  }
  server.stop();

  // A resolver that hangs is abandoned at the deadline, or at a stop.
  {
    // Shared with the helper threads, which outlive the calls that gave up on them.
    struct Gate {
      std::mutex mu;
      std::condition_variable cv;
      bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    ConnectOptions o;
    o.resolver = [gate](const std::string&, std::uint16_t)
        -> util::Result<std::vector<mail_v2::net::SocketAddress>, std::string> {
      std::unique_lock<std::mutex> lk(gate->mu);
      gate->cv.wait(lk, [&] { return gate->open; });
      return util::err(std::string("released"));
    };
    auto r = Stream::connect("hangs.localhost", 993, Deadline::in(100ms), o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout) << r.error().text;

    auto stop = std::make_shared<util::StopSignal>();
    o.stop = stop;
    std::thread stopper([stop] {
      std::this_thread::sleep_for(50ms);
      stop->send();
    });
    r = Stream::connect("hangs.localhost", 993, Deadline::in(60s), o);
    stopper.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Stopped);
    {
      std::lock_guard<std::mutex> g(gate->mu);
      gate->open = true;
    }
    gate->cv.notify_all();
  }

  // A resolver's refusal and a closed port: Failed with the resolver's or the
  // system's own text.
  {
    ConnectOptions o;
    o.resolver = [](const std::string&, std::uint16_t)
        -> util::Result<std::vector<mail_v2::net::SocketAddress>, std::string> {
      return util::err(std::string("Name or service not known"));
    };
    auto r = Stream::connect("unknown.localhost", 993, Deadline::in(5s), o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Failed);
    EXPECT_EQ(r.error().text, "Name or service not known");

    // A resolver that throws (a failed allocation while reading a huge
    // answer) fails the same way instead of ending the process.
    o.resolver = [](const std::string&, std::uint16_t)
        -> util::Result<std::vector<mail_v2::net::SocketAddress>, std::string> { throw std::bad_alloc(); };
    r = Stream::connect("huge.localhost", 993, Deadline::in(5s), o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Failed);
    EXPECT_EQ(r.error().text, "m\u00e9moire insuffisante");

    auto refused = Stream::connect("127.0.0.1", pm_test::closed_port(), Deadline::in(5s));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::Failed);
    EXPECT_EQ(refused.error().text, "Connection refused");
    // "localhost" resolves through the system to every loopback address, each tried.
    auto by_name = Stream::connect("localhost", pm_test::closed_port(), Deadline::in(5s));
    ASSERT_FALSE(by_name.ok());
    EXPECT_EQ(by_name.error().kind, ErrorKind::Failed);
  }
}

// A peer that goes away: Closed on read, during a handshake, and a server that
// speaks plain text where TLS is expected.
TEST(NetTransport, PeerClosingOrSpeakingPlainTextIsReported) {
  pm_test::TempDir dir("pm-net-");
  pm_test::ScopedEnv env({{"SSL_CERT_FILE", pm_test::shared_test_ca().ca_cert}, {"SSL_CERT_DIR", dir.file("none")}});
  ScriptedServer server;
  server.add_session(Script().send("* BYE going").drop());
  server.add_session(Script().drop());
  server.add_session(Script().send("* OK I speak no TLS").stall());
  ASSERT_TRUE(server.start().ok());

  Stream a = connect_plain(server);
  EXPECT_EQ(*a.read_line(Deadline::in(5s)), "* BYE going");
  auto r = a.read_line(Deadline::in(5s));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Closed);

  Stream b = connect_plain(server);
  auto hs = b.start_tls("localhost", Deadline::in(5s));
  ASSERT_FALSE(hs.ok());
  EXPECT_EQ(hs.error().kind, ErrorKind::Tls) << hs.error().text;

  Stream c = connect_plain(server);
  hs = c.start_tls("localhost", Deadline::in(5s));
  ASSERT_FALSE(hs.ok());
  EXPECT_EQ(hs.error().kind, ErrorKind::Tls) << hs.error().text;
  EXPECT_FALSE(hs.error().text.empty());
}

TEST(NetTransport, ServerNamesAreCheckedBeforeTls) {
  using mail_v2::net::is_valid_tls_server_name;
  for (const char* ok : {"localhost", "imap.example.test", "mail-1.example.test.", "_srv.example.test", "127.0.0.1",
                         "::1", "2001:db8::5"})
    EXPECT_TRUE(is_valid_tls_server_name(ok)) << ok;
  for (const char* bad : {"", ".", "a..b", "-a.test", "a-.test", "exa mple.test", "mail.exämple.test", "a/b",
                          "[::1]", "host:993"})
    EXPECT_FALSE(is_valid_tls_server_name(bad)) << bad;
  EXPECT_FALSE(is_valid_tls_server_name(std::string(64, 'a') + ".test"));
  EXPECT_TRUE(is_valid_tls_server_name(std::string(63, 'a') + ".test"));
}

// End to end with Dovecot: implicit TLS and STARTTLS, checked against the
// test CA only, then a sign-in.
class NetTransportDovecot : public pm_test::ImapPeersTest {};

TEST_F(NetTransportDovecot, SignsInOverImplicitTlsAndAfterStartTls) {
  const auto& p = peers();
  pm_test::TempDir dir("pm-net-");
  pm_test::ScopedEnv env({{"SSL_CERT_FILE", p.ca_cert}, {"SSL_CERT_DIR", dir.file("none")}});
  auto login = "a1 LOGIN \"" + p.alice.address + "\" \"" + p.alice.password + "\"\r\n";

  auto s = Stream::connect(p.hostname, p.imaps_port, Deadline::in(5s));
  ASSERT_TRUE(s.ok()) << s.error().text;
  ASSERT_TRUE(s->start_tls(p.hostname, Deadline::in(5s)).ok());
  auto greeting = s->read_line(Deadline::in(5s));
  ASSERT_TRUE(greeting.ok()) << greeting.error().text;
  EXPECT_EQ(greeting->rfind("* OK", 0), 0u) << *greeting;
  ASSERT_TRUE(s->write_all(login, Deadline::in(5s)).ok());
  std::string line;
  do line = s->read_line(Deadline::in(5s)).value_or(std::string("(error)"));
  while (line.rfind("a1 ", 0) != 0 && line != "(error)");
  EXPECT_EQ(line.rfind("a1 OK", 0), 0u) << line;

  auto t = Stream::connect(p.imap_strict_host, p.imap_starttls_port, Deadline::in(5s));
  ASSERT_TRUE(t.ok()) << t.error().text;
  EXPECT_EQ(t->read_line(Deadline::in(5s))->rfind("* OK", 0), 0u);
  ASSERT_TRUE(t->write_all("a1 STARTTLS\r\n", Deadline::in(5s)).ok());
  EXPECT_EQ(t->read_line(Deadline::in(5s))->rfind("a1 OK", 0), 0u);
  auto hs = t->start_tls(p.hostname, Deadline::in(5s));
  ASSERT_TRUE(hs.ok()) << hs.error().text;
  ASSERT_TRUE(t->write_all(login, Deadline::in(5s)).ok());
  do line = t->read_line(Deadline::in(5s)).value_or(std::string("(error)"));
  while (line.rfind("a1 ", 0) != 0 && line != "(error)");
  EXPECT_EQ(line.rfind("a1 OK", 0), 0u) << line;
}
