// Embedded pages and the answer to a request of the local origin.
//
// Every file of web/ is compiled into the program as one brotli stream (the
// asset table, generated at build time). The web views load the pages from the
// asset scheme "pellmora-app" under the host "localhost"; the scheme handler
// passes each request URL to resolve_request() and sends back what it returns.
//
// Everything here is read-only after start-up and safe to call from any thread;
// every call decompresses its entry into a buffer of its own (no cache).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app::assets {

inline constexpr std::string_view kScheme = "pellmora-app";
inline constexpr std::string_view kHost = "localhost";
// The local origin: scheme, "://" and host, no trailing slash.
inline constexpr std::string_view kOrigin = "pellmora-app://localhost";
// The page every window opens.
inline constexpr std::string_view kStartPage = "pellmora-app://localhost/mail-v2.html";

// Placeholders that the build writes into HTML pages and the resolver replaces
// by a fresh nonce per occurrence. Style elements without a nonce get the style
// placeholder as their nonce attribute at build time.
inline constexpr std::string_view kScriptNoncePlaceholder = "__PM_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__PM_STYLE_NONCE__";

// One file: key "/path/relative/to/web" (leading "/", exact letter case), value
// the file's bytes as one brotli stream (HTML pages as the build rewrote them).
struct Entry {
  std::string_view key;
  std::span<const std::uint8_t> brotli;
};

// Hash sources ("'sha256-…'") of the inline scripts of one HTML page.
struct PageHashes {
  std::string_view key;
  std::span<const std::string_view> sources;
};

struct AssetTable {
  std::span<const Entry> entries;
  std::span<const PageHashes> page_hashes;
};

// The table compiled into the program (generated from web/ at build time).
const AssetTable& embedded_table();

// Decompressed bytes of an entry; none when the key is absent or its stream does
// not decompress.
std::optional<std::vector<std::uint8_t>> lookup(const AssetTable& table, std::string_view key);

// Hash sources of a page (empty when the page has none or is unknown).
std::vector<std::string> page_hash_sources(const AssetTable& table, std::string_view key);

struct Header {
  std::string name;
  std::string value;
};

struct Response {
  // 200 with the file; 404 with an empty body when no entry answers the request
  // (the table holds no "/index.html" to fall back on); 500 with an empty body when
  // the OS random source gives no nonce for a page that needs one.
  int status = 404;
  // Also present as a "Content-Type" header; empty on 404.
  std::string content_type;
  // Always "Access-Control-Allow-Origin: pellmora-app://localhost"; "Content-Type"
  // on 200; "Content-Security-Policy" for HTML pages.
  std::vector<Header> headers;
  std::vector<std::uint8_t> body;

  // Value of the first header with that name (ASCII case ignored), or none.
  std::optional<std::string> header(std::string_view name) const;
};

// Source of nonces; the default draws 64 random bits from the OS per nonce. None
// means no random value could be had: the page is then not served.
using NonceSource = std::function<std::optional<std::uint64_t>()>;

// Answers one request of the local origin from `table`, with `configured_csp`
// (directives separated by "; ") as the base policy of HTML pages.
Response resolve(const AssetTable& table, std::string_view url, std::string_view configured_csp,
                 const NonceSource& nonce = {});

// The same with the compiled-in table and the configured content security policy
// of the application context. This is what the scheme handler calls.
Response resolve_request(std::string_view url);

// Content type of a key by its extension ("text/html", "text/javascript",
// "text/css", "font/woff2", …; "application/octet-stream" when unknown).
std::string_view content_type_for(std::string_view key);

// 64 random bits from the OS random source (getrandom); none when it fails.
std::optional<std::uint64_t> os_random_u64();

}  // namespace app::assets
