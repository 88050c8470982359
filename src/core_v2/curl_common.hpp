// What every libcurl user of the program shares: the one-time global set-up of
// libcurl and its TLS library, and the trust settings of a transfer.
#pragma once

#include <string>

typedef void CURL;  // same declaration as <curl/curl.h>

namespace core_v2::curl_common {

// Initialises libcurl (and through it OpenSSL) once per process; later calls do
// nothing. Safe to call from any thread.
void ensure_global_init();

// Server certificates are always verified, host name included. When SSL_CERT_FILE
// or SSL_CERT_DIR is set, libcurl is given that file or folder as its trust store
// (OpenSSL's own default paths honour those variables, libcurl's do not);
// otherwise the system's CA bundle applies.
void apply_trust_settings(CURL* curl);

// A header line without its line ending, split at the first ":"; the value is
// trimmed of spaces and tabs. False for a status line or the blank end line.
bool split_header_line(const std::string& line, std::string& name, std::string& value);

}  // namespace core_v2::curl_common
