// Sanitiser throughput on generated newsletters (20 KB, 200 KB, 2 MB) and on a
// message with 20 large cid: images (inlining, then sanitising, as the sync does).
// Besides the time, each benchmark reports the peak heap used by one call, over
// the input size (counters peak_MB and peak_x_input), measured by counting every
// allocation of the process (malloc is interposed below).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "mail_v2/safety/sanitize.hpp"

// ---------------------------------------------------------------------------
// Heap accounting: every allocation of the process goes through these.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};
// Off for the side-by-side timing, which measures no peak: the accounting would
// cost our side time the peer does not pay.
bool g_counting = true;

void note_alloc(void* p) {
  if (p == nullptr || !g_counting) return;
  auto now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
             static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
void note_free(void* p) {
  if (p != nullptr && g_counting) g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  note_alloc(p);
  return p;
}
void* calloc(size_t a, size_t b) {
  void* p = __libc_calloc(a, b);
  note_alloc(p);
  return p;
}
void* realloc(void* old, size_t n) {
  note_free(old);
  void* p = __libc_realloc(old, n);
  note_alloc(p != nullptr ? p : (n != 0 ? old : nullptr));
  return p;
}
void free(void* p) {
  note_free(p);
  __libc_free(p);
}
void* memalign(size_t a, size_t n) {
  void* p = __libc_memalign(a, n);
  note_alloc(p);
  return p;
}
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
  void* p = memalign(a, n);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
}

namespace {

namespace sz = mail_v2::sanitize;

// A marketing newsletter as mail tools write them: nested layout tables, inline
// styles and classes, fonts, tracking links and pixels, remote images, comments.
// `variant` changes the numbers and words, so that a corpus of many newsletters
// is not one text repeated.
std::string newsletter(std::size_t target, int variant = 0) {
  static constexpr std::string_view kWords[] = {"d'&eacute;t&eacute;", "de printemps", "de No&euml;l",
                                                "de rentr&eacute;e", "de soldes"};
  const std::string season(kWords[static_cast<std::size_t>(variant) % std::size(kWords)]);
  std::string h =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Lettre</title>"
      "<style>td{font-family:Arial}.btn{color:#fff}</style></head><body style=\"margin:0\">"
      "<center><table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" bgcolor=\"#eeeeee\">";
  for (int i = 0; h.size() < target; ++i) {
    const std::string n = std::to_string(variant * 1000 + i);
    h += "<tr><td align=\"center\" class=\"row\" style=\"padding:12px 0\"><!--[if mso]><table><tr><td><![endif]-->"
         "<table width=\"600\" class=\"inner\" style=\"background:#fff\"><tr>"
         "<td width=\"200\" valign=\"top\"><a href=\"https://click.example.com/t/" + n +
         "?u=8812&amp;l=img\" target=\"_blank\"><img src=\"https://cdn.example.com/news/" + n +
         ".jpg\" width=\"200\" height=\"150\" alt=\"Produit " + n + "\" style=\"display:block;border:0\"></a></td>"
         "<td style=\"padding:0 16px\"><h2 style=\"font-size:20px;color:#333\">Offre num&eacute;ro " + n +
         "</h2><p style=\"line-height:1.5\"><font face=\"Arial\" size=\"2\">Profitez de nos prix " + season + " : "
         "<b>-20&nbsp;%</b> sur la s&eacute;lection, livraison offerte d&egrave;s 50&nbsp;&euro; "
         "&amp; retours gratuits.</font> <span class=\"small\" onclick=\"track()\">Voir les conditions</span>.</p>"
         "<a class=\"btn\" href=\"https://click.example.com/t/" + n +
         "?u=8812&amp;l=btn\" style=\"background:#d00;padding:8px\">Acheter</a></td></tr></table>"
         "<!--[if mso]></td></tr></table><![endif]--></td></tr>\n";
  }
  h += "</table><img src=\"https://open.example.com/o.gif?u=8812\" width=\"1\" height=\"1\"></center></body></html>";
  return h;
}

struct Peak {
  double mb;
  double ratio;
};

template <class F>
Peak measure_peak(std::size_t input_bytes, F&& f) {
  const auto base = g_live.load();
  g_peak.store(base);
  f();
  const double extra = static_cast<double>(g_peak.load() - base);
  return {extra / 1e6, extra / static_cast<double>(input_bytes)};
}

void report(benchmark::State& state, std::size_t input_bytes, Peak p) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input_bytes));
  state.counters["input_MB"] = static_cast<double>(input_bytes) / 1e6;
  state.counters["peak_MB"] = p.mb;
  state.counters["peak_x_input"] = p.ratio;
}

void BM_SanitizeNewsletter(benchmark::State& state) {
  const std::string html = newsletter(static_cast<std::size_t>(state.range(0)));
  const Peak p = measure_peak(html.size(), [&] { benchmark::DoNotOptimize(sz::sanitize_email_html(html)); });
  for (auto _ : state) benchmark::DoNotOptimize(sz::sanitize_email_html(html));
  report(state, html.size(), p);
}
BENCHMARK(BM_SanitizeNewsletter)->Arg(20 << 10)->Arg(200 << 10)->Arg(2 << 20)->Unit(benchmark::kMillisecond);

// Hostile markup: block elements nested without end, the case whose tree building
// grows with the square of the depth unless the nesting is limited first.
void BM_SanitizeDeepDivs(benchmark::State& state) {
  std::string html;
  for (std::int64_t i = 0; i < state.range(0); ++i) html += "<div>";
  html += "x";
  for (auto _ : state) benchmark::DoNotOptimize(sz::sanitize_email_html(html));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_SanitizeDeepDivs)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_FinalPassNewsletter(benchmark::State& state) {
  const std::string html = sz::sanitize_email_html(newsletter(static_cast<std::size_t>(state.range(0)))).html;
  const Peak p =
      measure_peak(html.size(), [&] { benchmark::DoNotOptimize(sz::sanitize_email_html_with_proxied_images(html)); });
  for (auto _ : state) benchmark::DoNotOptimize(sz::sanitize_email_html_with_proxied_images(html));
  report(state, html.size(), p);
}
BENCHMARK(BM_FinalPassNewsletter)->Arg(200 << 10)->Unit(benchmark::kMillisecond);

// 20 inline images of the given size each in a short HTML body: inlining, then
// sanitising the result. Throughput counts the HTML and the image bytes.
void BM_InlineAndSanitizeCidImages(benchmark::State& state) {
  const auto image_bytes = static_cast<std::size_t>(state.range(0));
  std::string html = "<div><p>Bonjour,</p><p>voici les photos de la sortie :</p>";
  std::vector<sz::InlineImagePart> parts;
  for (int i = 0; i < 20; ++i) {
    const std::string id = "photo" + std::to_string(i) + "@mail.example.com";
    html += "<p><img src=\"cid:" + id + "\" width=\"640\" alt=\"photo " + std::to_string(i) + "\"></p>";
    std::vector<std::uint8_t> bytes(image_bytes);
    for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<std::uint8_t>(k * 131 + i);
    parts.push_back({"<" + id + ">", "image/jpeg", std::move(bytes)});
  }
  html += "<p>Bonne journ&eacute;e</p></div>";
  const std::size_t input = html.size() + 20 * image_bytes;
  auto run = [&] { benchmark::DoNotOptimize(sz::sanitize_email_html(sz::inline_cid_images(html, parts))); };
  const Peak p = measure_peak(input, run);
  for (auto _ : state) run();
  report(state, input, p);
}
BENCHMARK(BM_InlineAndSanitizeCidImages)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// The corpus of the side-by-side run (bench/sanitize_side_by_side.mjs): fifty
// different newsletters of about 20 KB.
constexpr int kCorpusSize = 50;
std::vector<std::string> corpus() {
  std::vector<std::string> c;
  for (int v = 0; v < kCorpusSize; ++v) c.push_back(newsletter(20 << 10, v));
  return c;
}

void BM_SanitizeCorpus(benchmark::State& state) {
  const std::vector<std::string> docs = corpus();
  std::size_t bytes = 0;
  for (const auto& d : docs) bytes += d.size();
  for (auto _ : state)
    for (const auto& d : docs) benchmark::DoNotOptimize(sz::sanitize_email_html(d));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SanitizeCorpus)->Unit(benchmark::kMillisecond);

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_file(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

std::string corpus_name(const std::string& dir, int i) {
  char name[32];
  std::snprintf(name, sizeof name, "/news-%02d.html", i);
  return dir + name;
}

// --write-corpus DIR: the corpus as files news-00.html ... news-49.html.
int write_corpus(const std::string& dir) {
  const auto docs = corpus();
  for (int i = 0; i < kCorpusSize; ++i)
    if (!write_file(corpus_name(dir, i), docs[static_cast<std::size_t>(i)])) return 1;
  return 0;
}

// --time-corpus DIR SECONDS: sanitises the files of the corpus in turn, round
// after round, for at least SECONDS, with no heap accounting; prints one JSON
// line with the bytes, the seconds and the rate.
int time_corpus(const std::string& dir, double seconds) {
  g_counting = false;
  std::vector<std::string> docs;
  std::size_t bytes = 0;
  for (int i = 0; i < kCorpusSize; ++i) {
    docs.push_back(read_file(corpus_name(dir, i)));
    bytes += docs.back().size();
  }
  for (const auto& d : docs) benchmark::DoNotOptimize(sz::sanitize_email_html(d));  // warm-up round
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::size_t done = 0;
  double elapsed = 0;
  do {
    for (const auto& d : docs) benchmark::DoNotOptimize(sz::sanitize_email_html(d));
    done += bytes;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  std::printf("{\"bytes\":%zu,\"seconds\":%.6f,\"mb_per_s\":%.3f}\n", done, elapsed, done / elapsed / 1e6);
  return 0;
}

// --write-outputs DIR OUT: what the sanitiser makes of each file of the corpus
// (HTML, then the remote URLs and their count), to compare two builds.
int write_outputs(const std::string& dir, const std::string& out) {
  for (int i = 0; i < kCorpusSize; ++i) {
    const auto r = sz::sanitize_email_html(read_file(corpus_name(dir, i)));
    std::string text = r.html;
    text += "\n--\n";
    for (const auto& u : r.remote_urls) text += u + "\n";
    text += std::to_string(r.remote_count) + "\n";
    if (!write_file(corpus_name(out, i), text)) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--write-corpus" && argc == 3) return write_corpus(argv[2]);
  if (mode == "--time-corpus" && argc == 4) return time_corpus(argv[2], std::atof(argv[3]));
  if (mode == "--write-outputs" && argc == 4) return write_outputs(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
