// Parsing of fetched messages into store records (GMime, body selection, cid
// inlining, sanitising, blob writes): microseconds per message on Python's
// collection of odd and broken test messages (Debian libpython3.11-testsuite)
// and on generated 20 KB messages (text, HTML with images, one attachment).
// Blobs go to a fresh folder under /tmp, removed at the end.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core_v2/blob_store.hpp"
#include "mail_v2/mime/message_parse.hpp"
#include "message_gen.hpp"

namespace fs = std::filesystem;

namespace {

struct BlobRoot {
  fs::path dir;
  BlobRoot() {
    char tmpl[] = "/tmp/pm-parse-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~BlobRoot() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

BlobRoot& blob_root() {
  static BlobRoot r;
  return r;
}

std::vector<std::string> python_corpus() {
  std::vector<std::string> out;
  const fs::path dir = "/usr/lib/python3.11/test/test_email/data";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().rfind("msg_", 0) != 0) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    out.push_back(ss.str());
  }
  return out;
}

void report(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["us_per_msg"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["avg_KB"] = static_cast<double>(bytes) / 1024.0 / static_cast<double>(state.iterations());
}

void run(benchmark::State& state, const std::vector<std::string>& corpus) {
  if (corpus.empty()) {
    state.SkipWithError("no messages (install Debian libpython3.11-testsuite)");
    return;
  }
  core_v2::blob_store::BlobStore blobs(blob_root().dir);
  std::size_t i = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string& raw = corpus[i++ % corpus.size()];
    auto r = mail_v2::mime::parse_raw_rfc5322_message(raw, "acc", "folder", 1, 1, std::nullopt, 0, true, false, false,
                                                      blobs);
    benchmark::DoNotOptimize(r);
    bytes += raw.size();
  }
  report(state, bytes);
}

void BM_ParsePythonCorpus(benchmark::State& state) {
  static const std::vector<std::string> corpus = python_corpus();
  run(state, corpus);
}
BENCHMARK(BM_ParsePythonCorpus)->Unit(benchmark::kMicrosecond);

// arg 0: the same 256 messages again and again (their blobs exist after the
// first round); arg 1: every message new (every blob written).
void BM_ParseGenerated20K(benchmark::State& state) {
  static const std::vector<std::string> corpus = [] {
    std::vector<std::string> v;
    for (std::uint32_t i = 0; i < 256; ++i) v.push_back(pm_bench::generate_message_20k(i));
    return v;
  }();
  if (state.range(0) == 0) {
    run(state, corpus);
    return;
  }
  core_v2::blob_store::BlobStore blobs(blob_root().dir);
  std::uint32_t next = 1'000'000;
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string raw = pm_bench::generate_message_20k(next++);
    state.ResumeTiming();
    auto r = mail_v2::mime::parse_raw_rfc5322_message(raw, "acc", "folder", 1, 1, std::nullopt, 0, true, false, false,
                                                      blobs);
    benchmark::DoNotOptimize(r);
    bytes += raw.size();
  }
  report(state, bytes);
}
BENCHMARK(BM_ParseGenerated20K)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
