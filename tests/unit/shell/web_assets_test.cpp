// The real asset table built from web/, the build tool that makes it, and the
// vendored page-side sanitiser.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/app_context.hpp"
#include "lib/assets.hpp"
#include "core_v2/sha256.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kSource = PM_SOURCE_DIR;
const fs::path kTool = fs::path(PM_BINARY_DIR) / "tools" / "pm-embed-assets";

// A file that cannot be opened reads as empty, so it shows up as a failed comparison.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates missing folders and replaces existing content. The stream closes within the statement,
// so a tool started next reads the whole text.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// What run() returns: the exit code, or -1 when the command could not be started or did not exit
// normally.
struct Ran {
  int status;
  std::string out;
};

// Runs a command line (arguments already quoted) and captures standard output.
Ran run(const std::string& cmd) {
  Ran r{-1, {}};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // Output has been read to its end by now, so the command cannot be stuck on a full pipe while
  // pclose waits for it.
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Wraps a path for the shell; the path itself must hold no single quote.
std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

// The form a content security policy uses for a hash: the 32-byte digest becomes 44 base64
// characters between 'sha256- and the closing quote.
std::string hash_source(std::string_view text) {
  auto d = mail_v2::sha256::sha256(text);
  return "'sha256-" + util::base64_encode(d.data(), d.size()) + "'";
}

std::vector<std::pair<std::string, fs::path>> web_files() {
  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& e : fs::recursive_directory_iterator(kSource / "web")) {
    if (!e.is_regular_file()) continue;
    const fs::path rel = fs::relative(e.path(), kSource / "web");
    // Dot files are not expected in the table. The test looks at the file name alone, not at the
    // folders above it.
    if (rel.filename().string().front() == '.') continue;
    files.emplace_back("/" + rel.generic_string(), e.path());
  }
  return files;
}

TEST(EmbeddedAssets, MailPageGoesOutWithExactlyTheConfiguredPolicy) {
  auto ctx = app::build_context();
  ASSERT_TRUE(ctx);
  auto r = app::assets::resolve_request("pellmora-app://localhost/mail-v2.html");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/html");
  const std::string csp = r.header("Content-Security-Policy").value_or("");
  EXPECT_EQ(csp, ctx->csp);
  EXPECT_EQ(csp.find("nonce-"), std::string::npos);
  EXPECT_EQ(csp.find("sha256-"), std::string::npos);
  size_t separators = 0;
  for (size_t p = csp.find("; "); p != std::string::npos; p = csp.find("; ", p + 2)) ++separators;
  // Nine separators mean ten directives.
  EXPECT_EQ(separators, 9u);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin").value_or(""), "pellmora-app://localhost");
  EXPECT_TRUE(app::assets::page_hash_sources(app::assets::embedded_table(), "/mail-v2.html").empty());
  // The page as served is the page as stored: no placeholder to fill.
  const std::string body(r.body.begin(), r.body.end());
  EXPECT_EQ(body.find("__PM_"), std::string::npos);
  EXPECT_NE(body.find("<title>Pellmora Mail</title>"), std::string::npos);
}

TEST(EmbeddedAssets, TableHoldsEveryWebFileAndBrotliDecodesEachToItsSource) {
  const auto& table = app::assets::embedded_table();
  std::set<std::string> keys;
  for (const auto& e : table.entries) keys.insert(std::string(e.key));
  std::set<std::string> expected;
  pm_test::TempDir tmp("pm-assets-");
  for (const auto& [key, path] : web_files()) {
    expected.insert(key);
    const app::assets::Entry* entry = nullptr;
    for (const auto& e : table.entries)
      if (e.key == key) entry = &e;
    // Stops before entry is dereferenced below.
    ASSERT_NE(entry, nullptr) << key;
    // Decoded by the brotli command, independently of the program's decoder.
    const fs::path stream = fs::path(tmp.path()) / "entry.br";
    write(stream, std::string_view(reinterpret_cast<const char*>(entry->brotli.data()), entry->brotli.size()));
    Ran d = run("brotli -d -c " + quote(stream));
    ASSERT_EQ(d.status, 0) << key;
    std::string want = read(path);
    if (key.size() > 5 && key.substr(key.size() - 5) == ".html") {
      // Pages are stored as the build step rewrote them.
      Ran inspect = run(quote(kTool) + " --inspect-html " + quote(path));
      ASSERT_EQ(inspect.status, 0);
      // The tool prints hash lines, then a "---" line, then the rewritten page; the 4 skips the
      // marker with its newline.
      want = inspect.out.substr(inspect.out.find("---\n") + 4);
    }
    EXPECT_EQ(d.out, want) << key;
    // The same bytes again, this time through the program's own decoder.
    auto served = app::assets::lookup(table, key);
    ASSERT_TRUE(served) << key;
    EXPECT_EQ(std::string(served->begin(), served->end()), want) << key;
  }
  // The loop starts from the files, so this comparison is what catches a table entry that has no
  // file.
  EXPECT_EQ(keys, expected);
}

// A record of tools/vendored/ ("key value" lines, # comments).
std::map<std::string, std::string> read_record(const std::string& name) {
  std::map<std::string, std::string> record;
  std::istringstream in(read(kSource / "tools" / "vendored" / name));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Split at the first space, so a value may contain spaces.
    const size_t sp = line.find(' ');
    record[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return record;
}

std::string sha256_hex(const std::string& bytes) {
  auto d = mail_v2::sha256::sha256(bytes);
  std::string hex;
  for (auto b : d) {
    // Two hex digits and the terminating null.
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  return hex;
}

TEST(EmbeddedAssets, VendoredSanitiserIsDomPurify259AsRecorded) {
  auto record = read_record("dompurify.txt");
  // A key missing from the record reads as an empty string, so the comparison fails without an
  // exception.
  EXPECT_EQ(record["package"], "dompurify");
  EXPECT_EQ(record["version"], "2.5.9");
  ASSERT_EQ(record["file"], "web/purify.min.js");
  const std::string js = read(kSource / record["file"]);
  EXPECT_EQ(sha256_hex(js), record["sha256"]);
  // Ties the recorded version to the file itself, whose banner must carry the same number.
  EXPECT_EQ(js.rfind("/*! @license DOMPurify 2.5.9 ", 0), 0u);
}

TEST(EmbeddedAssets, VendoredTypefaceIsTheGeistSubsetAsRecorded) {
  auto record = read_record("geist.txt");
  EXPECT_EQ(record["package"], "geist");
  EXPECT_EQ(record["version"], "1.7.2");
  EXPECT_EQ(record["licence"], "OFL-1.1");
  ASSERT_EQ(record["file"], "web/fonts/Geist-Latin-400-700.woff2");
  const std::string font = read(kSource / record["file"]);
  EXPECT_EQ(sha256_hex(font), record["sha256"]);
  // The signature that opens a WOFF2 file.
  EXPECT_EQ(font.substr(0, 4), "wOF2");
  EXPECT_NE(read(kSource / "tools" / "vendored" / "Geist-OFL.txt").find("SIL Open Font License, Version 1.1"),
            std::string::npos);
}

// The page's own policy differs from the configured one in style-src (a hash in
// place of 'unsafe-inline') and frame-src ('self' alone) only.
TEST(EmbeddedAssets, MailPageOwnPolicyIsTheStricterOne) {
  auto ctx = app::build_context();
  ASSERT_TRUE(ctx);
  const std::string page = read(kSource / "web" / "mail-v2.html");
  const std::string marker = "http-equiv=\"Content-Security-Policy\" content=\"";
  const size_t at = page.find(marker);
  ASSERT_NE(at, std::string::npos);
  const size_t start = at + marker.size();
  // The policy runs up to the next double quote; the single quotes inside it are part of the
  // value.
  const std::string meta = page.substr(start, page.find('"', start) - start);
  std::string want = ctx->csp;
  const std::string frame_css_hash = [&] {
    // Takes the hash with both its quotes. Searching from s + 1 skips the opening quote, and the
    // added 1 keeps the closing one.
    const size_t s = meta.find("'sha256-");
    return s == std::string::npos ? std::string() : meta.substr(s, meta.find('\'', s + 1) + 1 - s);
  }();
  // 9 characters of frame plus 44 of base64 make 53. A policy without a hash gives an empty string
  // and stops here.
  ASSERT_EQ(frame_css_hash.size(), std::string("'sha256-'").size() + 44);
  // If the configured policy no longer holds this text, find returns npos and replace throws,
  // which fails the test.
  want.replace(want.find("style-src 'self' 'unsafe-inline'"), std::string("style-src 'self' 'unsafe-inline'").size(),
               "style-src 'self' " + frame_css_hash);
  want.replace(want.find("frame-src 'self' data: blob:"), std::string("frame-src 'self' data: blob:").size(),
               "frame-src 'self'");
  EXPECT_EQ(meta, want);

  // The hash admits the reader frame's style sheet when the page script carries it.
  const std::string js = read(kSource / "web" / "mail-v2.js");
  const size_t def = js.find("FRAME_CSS =");
  if (def == std::string::npos) GTEST_SKIP() << "mail-v2.js holds no FRAME_CSS yet";
  // FRAME_CSS is one or more string literals joined by "+".
  std::string css;
  size_t i = def + std::string("FRAME_CSS =").size();
  while (i < js.size()) {
    while (i < js.size() && (js[i] == ' ' || js[i] == '\n' || js[i] == '+')) ++i;
    // After the last literal this is another character, such as the semicolon, and the loop ends.
    // At the very end of the text it reads as null, which ends it too.
    const char q = js[i];
    if (q != '\'' && q != '"' && q != '`') break;
    for (++i; i < js.size() && js[i] != q; ++i) {
      // The backslash is dropped and the next character kept as it is. This suits escaped quotes,
      // but an escape such as \n would come out as the letter n.
      if (js[i] == '\\') ++i;
      css += js[i];
    }
    ++i;
  }
  EXPECT_EQ(css.size(), 1398u);
  // The hash covers the exact bytes, so any edit to FRAME_CSS needs a new hash in the page's
  // policy.
  EXPECT_EQ(hash_source(css), frame_css_hash);
}

TEST(AssetTool, HashesInlineScriptsAndRewritesStyleNoncesAndBooleanAttributes) {
  pm_test::TempDir tmp("pm-assets-");
  // Quotes, a line break and a '<' inside the script show that the hash is taken over the raw
  // text.
  const std::string script = "window.start(\"x\");\n  var a = 1 < 2;";
  const fs::path page = fs::path(tmp.path()) / "index.html";
  write(page, "<!DOCTYPE html><html><head><script>" + script +
                  "</script><script src=\"a.js\" defer></script><script></script>"
                  "<style>p{}</style><style nonce=\"n\">q{}</style></head>"
                  "<body><input disabled type=\"checkbox\" checked = \"\"></body></html>");
  Ran r = run(quote(kTool) + " --inspect-html " + quote(page));
  ASSERT_EQ(r.status, 0);
  // The inline script and the empty one each get a hash, in page order; the script with a src gets
  // none.
  EXPECT_EQ(r.out.substr(0, r.out.find("---\n")),
            "hash " + hash_source(script) + "\nhash " + hash_source("") + "\n");
  // Bare attributes gain an empty value, while checked keeps its own spacing. The placeholder goes
  // to the style without a nonce, and the other style keeps "n".
  EXPECT_EQ(r.out.substr(r.out.find("---\n") + 4),
            "<!DOCTYPE html><html><head><script>" + script +
                "</script><script src=\"a.js\" defer=\"\"></script><script></script>"
                "<style nonce=\"__PM_STYLE_NONCE__\">p{}</style><style nonce=\"n\">q{}</style></head>"
                "<body><input disabled=\"\" type=\"checkbox\" checked = \"\"></body></html>");
}

TEST(AssetTool, RefusesAMailPageThatNeedsInlineScriptOrStyle) {
  pm_test::TempDir tmp("pm-assets-");
  const fs::path web = fs::path(tmp.path()) / "web";
  const fs::path out = fs::path(tmp.path()) / "out.cpp";
  // Standard error is merged into the output, because the refusal messages are searched below.
  const std::string tool = quote(kTool) + " --web " + quote(web) + " --config " + quote(kSource / "config") +
                           " --out " + quote(out) + " 2>&1";
  const std::string clean = "<!DOCTYPE html><html><head><script src=\"a.js\" defer></script></head>"
                            "<body><svg viewBox=\"0 0 1 1\"><path d=\"M0 0\"/></svg></body></html>";
  write(web / "mail-v2.html", clean);
  // Inline style and handlers are accepted on another page, so the rule is tied to mail-v2.html.
  write(web / "other.html", "<html><body><p style=\"x\" onclick=\"y()\">ok elsewhere</p></body></html>");
  // This run must succeed first: it shows that the later failures come from the page and not from
  // the command line.
  ASSERT_EQ(run(tool).status, 0);
  EXPECT_TRUE(fs::exists(out));

  // One reason for refusal per page. The capitals in ONERROR show that letter case does not
  // matter, and style inside an svg counts as well.
  const std::vector<std::string> faults = {
      "<html><head><script>alert(1)</script></head></html>",
      "<html><head><style>p{}</style></head></html>",
      "<html><body><div style=\"color:red\"></div></body></html>",
      "<html><body><button onclick=\"go()\">x</button></body></html>",
      "<html><body><img src=\"a.png\" ONERROR=\"go()\"></body></html>",
      "<html><body><svg><rect style=\"fill:red\"/></svg></body></html>",
      "<html><body><svg><style>rect{}</style></svg></body></html>",
  };
  for (const auto& page : faults) {
    write(web / "mail-v2.html", page);
    Ran r = run(tool);
    // Judged by the exit code, since out.cpp is already there from the first run.
    EXPECT_NE(r.status, 0) << page;
    EXPECT_NE(r.out.find("mail-v2.html"), std::string::npos) << r.out;
  }
}

}  // namespace
