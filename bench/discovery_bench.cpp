// Server discovery when nothing answers: every request of the pipeline goes to a
// local server that accepts connections and never says a word (each request then
// runs into its 3 s limit; goal: the whole pipeline within 34 s), or to a closed
// port (every request refused at once; goal: well under 1 s). The time-outs are
// the program's own; nothing leaves the machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "mail_v2/discovery/pipeline.hpp"

namespace ad = mail_v2::autodiscover;

namespace {

int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 64);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Accepts every connection and keeps it open without reading or writing.
class SilentServer {
 public:
  SilentServer() : fd_(listen_loopback(port_)), thread_([this] { run(); }) {}
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) held_.push_back(c);
      }
    }
  }
  std::uint16_t port_ = 0;
  int fd_;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

ad::DiscoveryEndpoints endpoints_to(std::uint16_t port) {
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  ad::DiscoveryEndpoints e;
  e.doh_first = base + "/dns-query";
  e.doh_second = base + "/resolve";
  e.ispdb_base = base + "/v1.1/";
  e.connect_to = {":443:127.0.0.1:" + std::to_string(port)};
  return e;
}

void BM_PipelineSilentServer(benchmark::State& state) {
  SilentServer server;
  const auto endpoints = endpoints_to(server.port());
  for (auto _ : state) {
    auto r = ad::discover_for_email_async("user@silent.localhost", endpoints);
    if (!r || r->detection_source != ad::DetectionSource::Heuristic) state.SkipWithError("expected the guess");
  }
}
BENCHMARK(BM_PipelineSilentServer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_PipelineRefusedConnections(benchmark::State& state) {
  std::uint16_t port = 0;
  ::close(listen_loopback(port));  // a port nobody listens on
  const auto endpoints = endpoints_to(port);
  for (auto _ : state) {
    auto r = ad::discover_for_email_async("user@refused.localhost", endpoints);
    if (!r || r->detection_source != ad::DetectionSource::Heuristic) state.SkipWithError("expected the guess");
  }
}
BENCHMARK(BM_PipelineRefusedConnections)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
