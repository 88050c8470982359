/*
 * Serves the embedded web pages: it turns a request URL into an asset key, unpacks the Brotli data
 * and builds a response with its headers. resolve drives the work, trying several keys through
 * lookup and treating HTML specially. For a page it replaces nonce placeholders in the text and
 * adds the same nonces, plus the hashes stored for that page, to a parsed copy of the configured
 * policy. The body and the policy header must come from the same call, since the nonces are drawn
 * afresh for each response. resolve_request is the entry that finds the table and policy by
 * itself.
 */
#include "lib/assets.hpp"

#include <brotli/decode.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "lib/app_context.hpp"

namespace app::assets {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  // The length test must come first, because the unsigned subtraction would wrap for a text
  // shorter than the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" with two hex digits becomes that byte; any other "%" stays as written.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so a "%2" at the end stays as it is. Decoding is a
    // single pass: "%2541" becomes "%41" and not "A".
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one
// (overlong forms, surrogates and values above U+10FFFF are invalid).
size_t utf8_sequence(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  // These bounds apply to the second byte alone; some lead bytes narrow them. ED allows at most
  // 9F, so ED A0 80, which would encode the surrogate U+D800, is refused.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) n = 3, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) n = 3;
  else if (c == 0xED) n = 3, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) n = 3;
  else if (c == 0xF0) n = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) n = 4, hi = 0x8F;
  else return 0;
  if (i + 1 >= s.size() || b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (i + k >= s.size() || b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence(s, i);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    out += "\xEF\xBF\xBD";
    // Skip the maximal subpart: the lead byte and the continuation bytes that
    // would still have been valid after it.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // For E2 82 41 the first two bytes give one U+FFFD and "A" is kept. For ED A0 80 the second
    // byte is already out of range, so each of the three bytes gets its own replacement.
    size_t skip = 1;
    if (c >= 0xC2 && c <= 0xF4) {
      unsigned char lo = 0x80, hi = 0xBF;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
      const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      while (skip < need && i + skip < s.size()) {
        const unsigned char d = static_cast<unsigned char>(s[i + skip]);
        if (d < (skip == 1 ? lo : 0x80) || d > (skip == 1 ? hi : 0xBF)) break;
        ++skip;
      }
    }
    i += skip;
  }
  return out;
}

// Replaces each occurrence of `placeholder` by a fresh nonce; returns the nonces in
// order of occurrence, or none when the random source failed.
std::optional<std::vector<std::string>> fill_nonces(std::string& text, std::string_view placeholder,
                                                    const NonceSource& nonce) {
  std::vector<std::string> nonces;
  size_t pos = 0;
  while ((pos = text.find(placeholder, pos)) != std::string::npos) {
    // An empty nonce source means the operating system. Every occurrence draws its own number,
    // written in decimal.
    const std::optional<std::uint64_t> value = nonce ? nonce() : os_random_u64();
    // The text may already be partly rewritten at this point, so the caller has to discard it on
    // failure.
    if (!value) return std::nullopt;
    std::string n = std::to_string(*value);
    text.replace(pos, placeholder.size(), n);
    // Continue after the inserted digits so that the search does not rescan them.
    pos += n.size();
    nonces.push_back(std::move(n));
  }
  return nonces;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits on semicolons and on runs of spaces, dropping empty parts, so a trailing ";" adds
// nothing. Repeated names are kept as separate directives.
std::vector<Directive> parse_policy(std::string_view csp) {
  std::vector<Directive> out;
  size_t start = 0;
  while (start <= csp.size()) {
    size_t end = csp.find(';', start);
    if (end == std::string_view::npos) end = csp.size();
    std::string_view part = csp.substr(start, end - start);
    Directive d;
    size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && part[i] == ' ') ++i;
      size_t j = i;
      while (j < part.size() && part[j] != ' ') ++j;
      if (j > i) {
        if (d.name.empty()) d.name = std::string(part.substr(i, j - i));
        else d.sources.emplace_back(part.substr(i, j - i));
      }
      i = j;
    }
    if (!d.name.empty()) out.push_back(std::move(d));
    // When the last part ends at csp.size(), this moves start past the end and finishes the loop.
    start = end + 1;
  }
  return out;
}

// Finds the first directive of that name or appends an empty one. The reference points into the
// vector and is invalidated when a further directive is appended.
Directive& directive(std::vector<Directive>& policy, std::string_view name) {
  for (auto& d : policy)
    if (d.name == name) return d;
  policy.push_back({std::string(name), {}});
  return policy.back();
}

void extend(std::vector<Directive>& policy, std::string_view name, const std::vector<std::string>& nonces,
            const std::vector<std::string>& hashes) {
  // With nothing to add the policy must stay as configured; going on would create a directive
  // holding just 'self'.
  if (nonces.empty() && hashes.empty()) return;
  Directive& d = directive(policy, name);
  bool has_self = false;
  for (const auto& s : d.sources) has_self = has_self || s == "'self'";
  // A directive created here takes the place of default-src for its resource type, so 'self' is
  // added to keep files of the same origin loadable. "default-src 'none'" with nonce 123 becomes
  // "default-src 'none'; script-src 'self' 'nonce-123'".
  if (!has_self) d.sources.emplace_back("'self'");
  for (const auto& n : nonces) d.sources.push_back("'nonce-" + n + "'");
  for (const auto& h : hashes) d.sources.push_back(h);
}

std::string write_policy(const std::vector<Directive>& policy) {
  std::string out;
  for (const auto& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

}  // namespace

// Compares names without regard to ASCII letter case, as HTTP header names require, and returns a
// copy of the first match.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      char a = h.name[i], b = name[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      same = a == b;
    }
    if (same) return h.value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> os_random_u64() {
  std::uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on until all eight are filled. Any other error gives no value, never a partly filled one.
  while (got < sizeof v) {
    ssize_t n = getrandom(p + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    got += static_cast<size_t>(n);
  }
  return v;
}

// Finds an exact key by linear scan and decompresses that entry on each call. The first entry with
// the key decides: if it cannot be unpacked, no later duplicate is tried.
std::optional<std::vector<std::uint8_t>> lookup(const AssetTable& table, std::string_view key) {
  for (const Entry& e : table.entries) {
    if (e.key != key) continue;
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return std::nullopt;
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 64 * 1024> buf;
    size_t avail_in = e.brotli.size();
    const std::uint8_t* next_in = e.brotli.data();
    BrotliDecoderResult r;
    // Each round yields at most 65,536 bytes, and the loop repeats only while output is pending. A
    // request for more input ends it, because the whole stream was supplied at the start.
    do {
      size_t avail_out = buf.size();
      std::uint8_t* next_out = buf.data();
      r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.insert(out.end(), buf.data(), next_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Released before the result is examined, so both returns below leave no decoder behind.
    BrotliDecoderDestroyInstance(st);
    // A stream that is corrupt, truncated or followed by stray bytes counts as absent.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::vector<std::string> page_hash_sources(const AssetTable& table, std::string_view key) {
  for (const PageHashes& p : table.page_hashes)
    if (p.key == key) return {p.sources.begin(), p.sources.end()};
  return {};
}

std::string_view content_type_for(std::string_view key) {
  struct Kind {
    std::string_view ext, type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html"},      {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},        {".woff2", "font/woff2"},    {".woff", "font/woff"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".ico", "image/x-icon"},    {".txt", "text/plain"},
  };
  // The order of the table does not matter, since each suffix includes its dot: "/app.mjs" does
  // not end in ".js". Letter case does matter, so "/logo.PNG" gets the generic type.
  for (const Kind& k : kinds)
    if (ends_with(key, k.ext)) return k.type;
  return "application/octet-stream";
}

Response resolve(const AssetTable& table, std::string_view url, std::string_view configured_csp,
                 const NonceSource& nonce) {
  // 1. Path: up to the first "?" or "#", without the local origin, one trailing "/" dropped.
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  // The query was cut off before decoding, so an encoded "%3F" remains part of the name. After the
  // origin is removed, "/docs/?x=1" leads to the keys "/docs", "/docs.html", "/docs/index.html"
  // and "/index.html".
  if (path.substr(0, kOrigin.size()) == kOrigin) path.remove_prefix(kOrigin.size());
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // 2. Percent-decoded, invalid UTF-8 replaced.
  const std::string decoded = to_valid_utf8(percent_decode(path));
  // 3. The name.
  std::string name = decoded.empty() ? "index.html" : decoded;
  if (!decoded.empty() && decoded.front() == '/') name.erase(0, 1);
  // 4. Candidates, first that yields bytes.
  const std::string candidates[] = {"/" + name, "/" + name + ".html", "/" + name + "/index.html", "/index.html"};

  Response res;
  // This header must stay first: the nonce failure path below copies headers.front().
  res.headers.push_back({"Access-Control-Allow-Origin", std::string(kOrigin)});
  // Because "/index.html" is the last candidate, an unknown path is answered with the start page
  // and status 200, even when it looks like an image name.
  for (const std::string& key : candidates) {
    auto bytes = lookup(table, key);
    if (!bytes) continue;
    res.status = 200;
    res.content_type = std::string(content_type_for(key));
    res.headers.push_back({"Content-Type", res.content_type});
    if (ends_with(key, ".html")) {
      std::string text = to_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      std::vector<Directive> policy = parse_policy(configured_csp);
      // Placeholders are filled before the policy is written, so that the header can list the very
      // nonces now present in the text.
      const auto script_nonces = fill_nonces(text, kScriptNoncePlaceholder, nonce);
      const auto style_nonces = fill_nonces(text, kStyleNoncePlaceholder, nonce);
      if (!script_nonces || !style_nonces) {
        // A page must not go out with a guessable nonce.
        Response failed;
        failed.status = 500;
        failed.headers.push_back(res.headers.front());
        return failed;
      }
      // Stored page hashes go to script-src only; style-src receives nonces alone.
      extend(policy, "script-src", *script_nonces, page_hash_sources(table, key));
      extend(policy, "style-src", *style_nonces, {});
      res.headers.push_back({"Content-Security-Policy", write_policy(policy)});
      res.body.assign(text.begin(), text.end());
    } else {
      res.body = std::move(*bytes);
    }
    return res;
  }
  return res;  // 404: nothing answers, not even "/index.html"
}

// The policy is taken from a full context build on the first call and kept for the life of the
// process; initialisation of the static is thread-safe. If that build fails, the base policy stays
// "default-src 'none'" from then on.
Response resolve_request(std::string_view url) {
  static const std::string csp = [] {
    auto ctx = build_context();
    return ctx ? ctx->csp : std::string("default-src 'none'");
  }();
  return resolve(embedded_table(), url, csp, {});
}

}  // namespace app::assets
