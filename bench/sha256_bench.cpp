// SHA-256: the self-contained routine (PKCE challenges, small inputs) against
// the OpenSSL-backed digest the blob store and thread ids use.
#include <benchmark/benchmark.h>

#include <string>

#include "core_v2/fs_safe.hpp"
#include "core_v2/sha256.hpp"

// Times two SHA-256 routines on the same inputs, 43 bytes, 4 KiB and 1 MiB of one repeated letter,
// so their rates compare size by size; a change to one size list belongs in the other too. A
// filename clean-up is timed beside them.
static void BM_Sha256SelfContained(benchmark::State& state) {
  const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(mail_v2::sha256::sha256(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256SelfContained)->Arg(43)->Arg(4096)->Arg(1 << 20);

static void BM_Sha256OpenSsl(benchmark::State& state) {
  const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(core_v2::fs_safe::sha256_bytes(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256OpenSsl)->Arg(43)->Arg(4096)->Arg(1 << 20);

// The name mixes outer spaces, accents and a long dash, so multi-byte UTF-8 is covered; only time
// per call is reported.
static void BM_SanitizeFilename(benchmark::State& state) {
  const std::string name = "  Rapport trimestriel – version définitive (corrigée).pdf ";
  for (auto _ : state) benchmark::DoNotOptimize(core_v2::fs_safe::sanitize_filename(name));
}
BENCHMARK(BM_SanitizeFilename);
BENCHMARK_MAIN();
