// Building an outgoing message at the attachment limit: 36,700,160 bytes in
// three files. Measures the build time, and the peak resident memory of a
// fresh process that builds one such message (goal: under 200 MiB).
//
//   mime_build_bench                  time per build, then the peak RSS line
//   mime_build_bench --rss-probe      (internal) one build, then exit

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "mail_v2/smtp/smtp_client.hpp"

namespace sc = mail_v2::smtp_client;

namespace {

std::vector<sc::MimeAttachmentPayload> payloads() {
  std::vector<sc::MimeAttachmentPayload> out;
  const std::size_t sizes[3] = {sc::kMaxAttachmentBytes / 2, sc::kMaxAttachmentBytes / 3,
                                sc::kMaxAttachmentBytes - sc::kMaxAttachmentBytes / 2 - sc::kMaxAttachmentBytes / 3};
  const char* names[3] = {"rapport.pdf", "photo.jpg", "donnees.csv"};
  const char* types[3] = {"application/pdf", "image/jpeg", "text/csv"};
  std::uint32_t x = 12345;
  for (int i = 0; i < 3; ++i) {
    sc::MimeAttachmentPayload p{names[i], types[i], std::vector<std::uint8_t>(sizes[i])};
    for (auto& b : p.data) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(x >> 24);
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::size_t build_once(const std::vector<sc::MimeAttachmentPayload>& atts) {
  auto r = sc::build_mime_message({"Alice", "alice@example.org"}, {{"Bob", "bob@example.net"}}, {}, {},
                                  "Pieces jointes", "Voici les fichiers.", "", std::nullopt, {}, atts);
  if (!r) {
    std::fprintf(stderr, "build failed: %s\n", r.error().c_str());
    std::exit(1);
  }
  return r->raw.size();
}

void BM_BuildAtAttachmentLimit(benchmark::State& state) {
  const auto atts = payloads();
  std::size_t size = 0;
  for (auto _ : state) size = build_once(atts);
  state.counters["message_MiB"] = static_cast<double>(size) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * sc::kMaxAttachmentBytes);
}
BENCHMARK(BM_BuildAtAttachmentLimit)->Unit(benchmark::kMillisecond);

// Runs this program again as a probe and reports the child's peak RSS.
void report_probe_rss(const char* self) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/proc/self/exe", self, "--rss-probe", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  const double mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  std::printf("peak RSS of one build at the limit (fresh process): %.1f MiB (goal < 200 MiB)%s\n", mib,
              WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : " [probe failed]");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--rss-probe") == 0) {
    const auto atts = payloads();
    build_once(atts);
    return 0;
  }
  report_probe_rss(argv[0]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
