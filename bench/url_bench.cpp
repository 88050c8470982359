// URL parsing and the image URL checks: the cost per URL of what the sanitiser,
// the shell's URL policy and the image proxy do for every link and image.
#include <benchmark/benchmark.h>

#include <string>

#include "mail_v2/safety/image_proxy.hpp"
#include "util/url.hpp"

namespace {

void BM_ParseUrl(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto u = util::parse_url(text);
    benchmark::DoNotOptimize(u);
  }
}

BENCHMARK_CAPTURE(BM_ParseUrl, ascii_https,
                  std::string("https://images.example.com/newsletter/2024/header.png?utm_source=mail&id=42"));
BENCHMARK_CAPTURE(BM_ParseUrl, idn_host, std::string("https://bücher.例え.example/katalog/ß?x=1"));
BENCHMARK_CAPTURE(BM_ParseUrl, ipv4_number_form, std::string("http://0x7f.1:8080/a/./b/../c"));
BENCHMARK_CAPTURE(BM_ParseUrl, mailto, std::string("mailto:someone@example.com?subject=Bonjour%20%C3%A0%20tous"));

void BM_ValidateRemoteImageUrl(benchmark::State& state) {
  const std::string text = "https://images.example.com/newsletter/2024/header.png?utm_source=mail&id=42";
  for (auto _ : state) {
    auto r = mail_v2::image_proxy::validate_remote_image_url(text);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ValidateRemoteImageUrl);

}  // namespace

BENCHMARK_MAIN();
