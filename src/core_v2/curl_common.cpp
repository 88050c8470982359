/*
 * Gives libcurl users a single global set-up, certificate checks for their handles and a header
 * line splitter.
 */
#include "core_v2/curl_common.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

namespace core_v2::curl_common {

void ensure_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void apply_trust_settings(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  // An empty variable counts as unset and leaves libcurl's own default in place.
  if (file && *file) curl_easy_setopt(curl, CURLOPT_CAINFO, file);
  if (dir && *dir) curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
}

bool split_header_line(const std::string& line, std::string& name, std::string& value) {
  auto colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  // Later colons stay in the value: "Date: 10:30" gives "Date" and "10:30". A value of blanks
  // alone ends up empty.
  name = line.substr(0, colon);
  std::size_t b = colon + 1, e = line.size();
  while (b < e && (line[b] == ' ' || line[b] == '\t')) ++b;
  while (e > b && (line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
  value = line.substr(b, e - b);
  return true;
}

}  // namespace core_v2::curl_common
