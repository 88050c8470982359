// Page serving: every request decompresses its entry anew (no cache).
#include <benchmark/benchmark.h>

#include "lib/assets.hpp"

static void BM_ResolveMailPage(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(app::assets::resolve_request("pellmora-app://localhost/mail-v2.html"));
}
BENCHMARK(BM_ResolveMailPage);

static void BM_ResolvePurify(benchmark::State& state) {
  // Adds up the body sizes of all iterations, because SetBytesProcessed takes the total of the
  // whole run and derives the bytes-per-second rate from it.
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = app::assets::resolve_request("pellmora-app://localhost/purify.min.js");
    bytes += r.body.size();
    // Keeps the compiler from discarding the response, of which only the body size is read
    // otherwise.
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ResolvePurify);

static void BM_ResolveMiss(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(app::assets::resolve_request("pellmora-app://localhost/absent/page"));
}
BENCHMARK(BM_ResolveMiss);
BENCHMARK_MAIN();
