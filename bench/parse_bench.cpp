// Parsing of fetched messages into store records (GMime, body selection, cid
// inlining, sanitising, blob writes): microseconds per message on Python's
// collection of odd and broken test messages (Debian libpython3.11-testsuite)
// and on generated 20 KB messages (text, HTML with images, one attachment).
// Blobs go to a fresh folder under /tmp, removed at the end.
// BM_ParseManyParts: one message of 1,000 to 100,000 small attachment parts, of
// which the store keeps the first 1,000 (MessageStoreLimits). The time per
// part (cpu_us_per_part) falls as the count grows a hundredfold, the kept parts
// costing the most, so the parse stays linear; blob_files counts what one such
// message leaves in the store. bench/many_parts_side_by_side.py times notmuch
// indexing the same message.
#include <benchmark/benchmark.h>

#include <cstdio>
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

// One multipart/mixed message of `parts` tiny attachments, each different.
std::string many_parts_message(std::size_t parts) {
  std::string m =
      "From: a@corp.test\r\nTo: b@corp.test\r\nSubject: parts\r\nMessage-ID: <many@corp.test>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nBonjour\r\n";
  m.reserve(m.size() + parts * 110);
  for (std::size_t i = 0; i < parts; ++i) {
    const std::string n = std::to_string(i);
    m += "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"p" + n +
         ".bin\"\r\n\r\npart " + n + "\r\n";
  }
  m += "--b--\r\n";
  return m;
}

std::size_t files_under(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) ++n;
  }
  return n;
}

void BM_ParseManyParts(benchmark::State& state) {
  const auto parts = static_cast<std::size_t>(state.range(0));
  const std::string raw = many_parts_message(parts);
  char tmpl[] = "/tmp/pm-parse-parts-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  std::size_t kept = 0;
  {
    // Written as synchronisation writes them: synced once per message, not per file.
    core_v2::blob_store::BlobStore blobs(dir, core_v2::blob_store::BlobStore::Durability::on_flush);
    for (auto _ : state) {
      auto r = mail_v2::mime::parse_raw_rfc5322_message(raw, "acc", "folder", 1, 1, std::nullopt, 0, true, false,
                                                        false, blobs);
      if (!r) {
        state.SkipWithError(r.error().c_str());
        break;
      }
      (void)blobs.flush();
      kept = r->input.attachments.size();
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(raw.size() * state.iterations()));
  state.counters["MB"] = static_cast<double>(raw.size()) / 1e6;
  state.counters["parts_kept"] = static_cast<double>(kept);
  state.counters["blob_files"] = static_cast<double>(files_under(dir));
  state.counters["cpu_us_per_part"] = benchmark::Counter(static_cast<double>(state.iterations() * parts) * 1e-6,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_ParseManyParts)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
