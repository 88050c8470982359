/*
 * Runs a Python web server as a child process and controls it over two pipes: one-line commands go
 * to its standard input, one-line answers come from its standard output. start() returns only
 * after the child has announced its ports. After that everything goes through command(), and the
 * counters are read from the JSON answer to "stats". Answers are matched to commands by order
 * alone, so calls on one object must not overlap.
 */
#include "http_test_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "util/utf8.hpp"

namespace pm_test {
namespace {

// Reads one line (without its "\n"), waiting at most timeout_ms in all.
bool read_line(int fd, std::string& line, int timeout_ms) {
  line.clear();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char c;
    // One byte at a time, so nothing after the newline is taken from the pipe and the next call
    // finds its line whole. A result of 0 means the server closed its end.
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

}  // namespace

util::Result<std::unique_ptr<HttpTestServer>, std::string> HttpTestServer::start(const std::string& cert_chain,
                                                                                 const std::string& key) {
  const char* source_dir = std::getenv("PM_SOURCE_DIR");
  if (!source_dir || !*source_dir) return util::err(std::string("PM_SOURCE_DIR is not set"));
  const std::string script = std::string(source_dir) + "/tests/support/http_test_server.py";
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps these descriptors out of the executed program. The copies that dup2()
  // makes on 0 and 1 do not inherit the flag, so they stay open there.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return util::err(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return util::err(std::string("pipe: ") + std::strerror(errno));
  }
  pid_t pid = ::fork();
  if (pid < 0) return util::err(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    const char* argv[] = {"/usr/bin/python3", script.c_str(), cert_chain.c_str(), key.c_str(), nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // From here the object owns the process and both pipe ends, so the error returns below also
  // close them and end the child.
  std::unique_ptr<HttpTestServer> s(new HttpTestServer());
  s->pid_ = pid;
  s->to_server_ = in_pipe[1];
  s->from_server_ = out_pipe[0];
  std::string line;
  // If python3 cannot be run, the child exits and its pipe end closes, so this fails at once
  // instead of after 20 seconds.
  if (!read_line(s->from_server_, line, 20000)) return util::err(std::string("test server did not start"));
  // The HTTPS port comes first: "READY 8443 8080" sets https_port_ to 8443 and http_port_ to 8080.
  if (std::sscanf(line.c_str(), "READY %d %d", &s->https_port_, &s->http_port_) != 2)
    return util::err("test server: " + line);
  return s;
}

HttpTestServer::~HttpTestServer() {
  if (to_server_ >= 0) ::close(to_server_);
  if (from_server_ >= 0) ::close(from_server_);
  // waitpid() blocks until the child has exited, so no zombie process stays behind.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

std::string HttpTestServer::https_url(const std::string& path, const std::string& host) const {
  return "https://" + host + ":" + std::to_string(https_port_) + path;
}

std::string HttpTestServer::http_url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + path;
}

// `cmd` must be a single line. A failed write or read gives "{}", which still parses as JSON, so
// the counters then come out as 0.
std::string HttpTestServer::command(const std::string& cmd) {
  std::string msg = cmd + "\n";
  if (::write(to_server_, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) return "{}";
  std::string line;
  if (!read_line(from_server_, line, 20000)) return "{}";
  return line;
}

nlohmann::json HttpTestServer::stats() { return nlohmann::json::parse(command("stats")); }

std::optional<std::uint64_t> HttpTestServer::endless_written(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    auto s = stats();
    // Both values come from the same snapshot, and the byte count is taken only once the path is
    // listed as ended. Gives nullopt after 60 seconds.
    if (s["ended"].contains(path)) return s["written"][path].get<std::uint64_t>();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

int HttpTestServer::count(const std::string& path) {
  auto s = stats();
  // A missing "counts" key becomes a null value here, on which contains() is false, so the result
  // is 0.
  auto& counts = s["counts"];
  return counts.contains(path) ? counts[path].get<int>() : 0;
}

int HttpTestServer::total_requests() {
  int total = 0;
  // Kept in a variable because the loop refers into it; a temporary would be gone before the first
  // pass.
  auto s = stats();
  for (auto& [k, v] : s["counts"].items()) total += v.get<int>();
  return total;
}

int HttpTestServer::requests_of_any_method() {
  int total = 0;
  auto s = stats();
  for (auto& [k, v] : s["requests"].items()) total += v.get<int>();
  return total;
}

int HttpTestServer::connections() {
  int total = 0;
  auto s = stats();
  for (auto& [k, v] : s["connections"].items()) total += v.get<int>();
  return total;
}

// command() also reads the answer, which keeps it from being taken for the reply to the next
// command.
void HttpTestServer::reset() { command("reset"); }

// dump() without an indent writes no line breaks, so the spec fits in one command line.
void HttpTestServer::route(const nlohmann::json& spec) { command("route " + spec.dump()); }

void HttpTestServer::clear_routes() { command("clear"); }

// The environment is changed only after the CA, certificate and server all succeeded. The change
// affects the whole process and remains after the server is gone.
util::Result<TrustedHttpsServer, std::string> start_trusted_https_server(const std::string& dir,
                                                                        const CertOptions& leaf) {
  auto ca = make_test_ca(dir);
  if (!ca) return util::err(std::move(ca).error());
  auto cert = issue_cert(*ca, "stub", leaf);
  if (!cert) return util::err(std::move(cert).error());
  auto server = HttpTestServer::start(cert->chain, cert->key);
  if (!server) return util::err(std::move(server).error());
  ::setenv("SSL_CERT_FILE", ca->ca_cert.c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  // A proxy set in the environment could draw the client's requests away from the local server.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(v);
  }
  return TrustedHttpsServer{std::move(*ca), std::move(*server)};
}

std::string HttpTestServer::posted(const std::string& path) {
  auto s = stats();
  auto& p = s["posted"];
  if (!p.contains(path)) return {};
  // Latin-1 text back to the bytes sent.
  std::string out;
  // Each code point stands for one byte: 0xE9 arrives as U+00E9, two bytes in UTF-8, and becomes
  // the single byte 0xE9 again. Text that cannot be decoded gives an empty result.
  for (char32_t c : util::decode_utf8(p[path].get<std::string>()).value_or(U"")) out.push_back(static_cast<char>(c));
  return out;
}

}  // namespace pm_test
