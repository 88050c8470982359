// Sets (or unsets) environment variables for one scope and puts the previous
// values back at its end.
//
//   pm_test::ScopedEnv env({{"SSL_CERT_FILE", ca.ca_cert}, {"SSL_CERT_DIR", "/nonexistent"}});
//   pm_test::ScopedEnv none({{"HTTPS_PROXY", std::nullopt}});   // unset
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pm_test {

class ScopedEnv {
 public:
  using Entry = std::pair<std::string, std::optional<std::string>>;
  explicit ScopedEnv(std::vector<Entry> entries) {
    for (auto& [name, value] : entries) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      apply(name, value);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  std::vector<Entry> saved_;
};

}  // namespace pm_test
