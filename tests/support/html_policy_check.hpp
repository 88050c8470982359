// An independent check of sanitised mail HTML: parses the text again as a body
// fragment and reports the first element, attribute or URL that the mail policy
// does not allow. Used by the sanitiser tests and its fuzz target.
#pragma once

#include <string>
#include <string_view>

namespace pm_test {

struct HtmlPolicyOptions {
  bool remote_img_src = false;  // http(s) image sources may stand
  bool remote_markers = false;  // `data-pm-remote-src` (http(s) only) may stand on img
};

// Empty when the HTML holds only what the policy allows; else what is wrong.
std::string html_policy_violation(std::string_view html, HtmlPolicyOptions options);

// Number of `img` elements that carry `data-pm-remote-src` once parsed again.
std::size_t count_remote_markers(std::string_view html);

}  // namespace pm_test
