// Fuzz target: whatever HTML comes in, the sanitiser's output holds only what the
// mail policy allows once parsed again, sanitising it again changes nothing, texts
// crossing the parser as stand-ins come out as parsed as written, and it
// is never more than a small multiple of the input (run-fuzz.sh bounds the time of
// one input).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail_v2/safety/sanitize.hpp"
#include "support/html_policy_check.hpp"

namespace sz = mail_v2::sanitize;

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "property broken: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void expect_clean(const std::string& out, pm_test::HtmlPolicyOptions options, const char* what) {
  std::string v = pm_test::html_policy_violation(out, options);
  if (!v.empty()) fail(what, v + "\n" + out);
}

// The bound the sanitiser keeps its output within.
void expect_linear(std::string_view input, const std::string& out, const char* what) {
  if (out.size() > 16 * input.size() + (64 << 10)) fail(what, "output of " + std::to_string(out.size()) + " bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto remote = sz::build_email_sanitizer_builder(true);
  const std::string a = remote.clean(input);
  expect_clean(a, {.remote_img_src = true}, "policy with remote sources");
  expect_linear(input, a, "output of the policy with remote sources too large");
  if (remote.clean(a) != a) fail("policy with remote sources is not stable", a);
  // Text that crosses the parser as stand-ins comes out as the text parsed as written.
  const std::string written = sz::clean_with_text_stand_ins(input, true, 0).html;
  if (written != a) fail("stand-ins of long texts change the result", a + "\n" + written);
  if (sz::clean_with_text_stand_ins(input, true, 1).html != written) fail("stand-ins of every text change the result", a);

  const std::string b = sz::sanitize_email_html_with_proxied_images(input);
  expect_clean(b, {}, "final pass");
  expect_linear(input, b, "output of the final pass too large");
  if (sz::sanitize_email_html_with_proxied_images(b) != b) fail("final pass is not stable", b);

  const std::string inlined = sz::inline_cid_images(input, {{"a@b", "image/png", {1, 2, 3}}});
  const auto c = sz::sanitize_email_html(inlined);
  expect_clean(c.html, {.remote_markers = true}, "neutralised remote images");
  expect_linear(inlined, c.html, "output of the neutralising pass too large");
  if (pm_test::count_remote_markers(c.html) != c.remote_count) fail("remote count", c.html);
  if (sz::extract_neutralized_remote_urls(c.html) != c.remote_urls) fail("remote URL list", c.html);
  return 0;
}
