// pm-embed-assets: build-time generator of the embedded asset table.
//
//   pm-embed-assets --web DIR --config DIR --out FILE.cpp
//       Compresses every file under DIR (web) as one brotli stream, computes the
//       hash sources of the inline scripts of every HTML page, and writes a C++
//       source with the asset table, the page-hash map, the application
//       configuration text, the capability files, the permission manifests with
//       the access table resolved from the capabilities, and the default window
//       icon as raw RGBA pixels. Fails (exit 1) when "mail-v2.html" holds an inline
//       script, a style element, a style attribute or an event-handler attribute.
//
//   pm-embed-assets --inspect-html FILE
//       Prints, for one HTML page, each hash source on a line "hash <source>",
//       each policy violation on a line "violation <text>", then a line "---" and
//       the page as it would be stored.
//
// HTML pages are stored rewritten: every style element without a nonce gets the
// style-nonce placeholder as its nonce, and attributes written without a value
// come out with an empty one (defer -> defer=""). Nothing else of the text moves.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gumbo.h>
#include <openssl/evp.h>

#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStyleNoncePlaceholder = "__PM_STYLE_NONCE__";
// The mail page obeys a policy without 'unsafe-inline' for scripts and with only a
// hash for styles: none of its markup may need either.
constexpr std::string_view kStrictPage = "mail-v2.html";

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (!in.good() && !in.eof()) return std::nullopt;
  return std::move(ss).str();
}

std::string base64(const unsigned char* data, size_t len) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < len; i += 3) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  if (i + 1 == len) {
    uint32_t v = data[i] << 16;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == len) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string sha256_source(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return "'sha256-" + base64(md, len) + "'";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string tag_name(const GumboElement& el) {
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  GumboStringPiece piece = el.original_tag;
  if (piece.length == 0) return {};
  gumbo_tag_from_original_text(&piece);
  return lower(std::string_view(piece.data, piece.length));
}

struct PageResult {
  std::string stored;                 // the page as stored in the table
  std::vector<std::string> hashes;    // hash sources of inline scripts, document order
  std::vector<std::string> violations;
};

struct Insert {
  size_t offset;
  std::string text;
};

void walk(const GumboNode* node, std::string_view src, bool strict, PageResult& res,
          std::vector<Insert>& inserts) {
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
  const GumboElement& el = node->v.element;
  const std::string name = tag_name(el);
  const bool in_source = el.original_tag.length > 0;
  auto where = [&]() {
    return "line " + std::to_string(el.start_pos.line) + ", column " +
           std::to_string(el.start_pos.column);
  };

  bool has_src = false, has_nonce = false;
  for (unsigned i = 0; i < el.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
    const std::string an = lower(a->name);
    if (an == "src") has_src = true;
    if (an == "nonce") has_nonce = true;
    if (strict && an == "style")
      res.violations.push_back("style attribute on <" + name + "> at " + where());
    if (strict && an.size() > 2 && an.compare(0, 2, "on") == 0)
      res.violations.push_back("event-handler attribute " + an + " on <" + name + "> at " + where());
    // An attribute written without "=value" comes out with an empty value. The
    // parser reports such a value as the name itself (or as empty).
    const bool no_value = a->original_value.length == 0 || a->original_value.data == a->original_name.data;
    if (in_source && no_value && a->original_name.length > 0) {
      size_t after = static_cast<size_t>(a->original_name.data - src.data()) + a->original_name.length;
      size_t j = after;
      while (j < src.size() && (src[j] == ' ' || src[j] == '\t' || src[j] == '\n' || src[j] == '\r' || src[j] == '\f')) ++j;
      if (j >= src.size() || src[j] != '=') inserts.push_back({after, "=\"\""});
    }
  }

  if (name == "script" && !has_src) {
    std::string text;
    for (unsigned i = 0; i < el.children.length; ++i) {
      const auto* c = static_cast<const GumboNode*>(el.children.data[i]);
      if (c->type == GUMBO_NODE_TEXT || c->type == GUMBO_NODE_WHITESPACE || c->type == GUMBO_NODE_CDATA)
        text += c->v.text.text;
    }
    res.hashes.push_back(sha256_source(text));
    if (strict) res.violations.push_back("inline script at " + where());
  }
  if (name == "style") {
    if (strict) res.violations.push_back("style element at " + where());
    if (!has_nonce && in_source) {
      // Right after "<style".
      size_t at = static_cast<size_t>(el.original_tag.data - src.data()) + 1 + std::strlen("style");
      inserts.push_back({at, " nonce=\"" + std::string(kStyleNoncePlaceholder) + "\""});
    }
  }
  for (unsigned i = 0; i < el.children.length; ++i)
    walk(static_cast<const GumboNode*>(el.children.data[i]), src, strict, res, inserts);
}

PageResult process_html(std::string_view src, bool strict) {
  PageResult res;
  std::vector<Insert> inserts;
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, src.data(), src.size());
  walk(out->root, src, strict, res, inserts);
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  std::stable_sort(inserts.begin(), inserts.end(),
                   [](const Insert& a, const Insert& b) { return a.offset > b.offset; });
  res.stored.assign(src);
  for (const Insert& ins : inserts) res.stored.insert(ins.offset, ins.text);
  return res;
}

std::optional<std::vector<uint8_t>> brotli(std::string_view data) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 64);
  size_t out_len = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &out_len, out.data()))
    return std::nullopt;
  out.resize(out_len);
  return out;
}

// A C++ string literal with every byte outside plain printable ASCII escaped as
// three-digit octal (never ambiguous with what follows).
std::string cxx_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

void emit_bytes(std::ostream& os, const std::string& name, const std::vector<uint8_t>& bytes) {
  os << "alignas(16) const std::uint8_t " << name << "[] = {";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) os << "\n ";
    os << ' ' << static_cast<unsigned>(bytes[i]) << ',';
  }
  os << "\n};\n";
}

int fail(const std::string& msg) {
  std::cerr << "pm-embed-assets: " << msg << "\n";
  return 1;
}

int inspect(const fs::path& file) {
  auto text = read_file(file);
  if (!text) return fail("cannot read " + file.string());
  PageResult r = process_html(*text, file.filename() == kStrictPage);
  for (const auto& h : r.hashes) std::cout << "hash " << h << "\n";
  for (const auto& v : r.violations) std::cout << "violation " << v << "\n";
  std::cout << "---\n" << r.stored;
  return 0;
}

struct Icon {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

std::optional<Icon> decode_png(const fs::path& p, std::string& error) {
  GError* gerr = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(p.c_str(), &gerr);
  if (!pb) {
    error = gerr ? gerr->message : "unknown error";
    if (gerr) g_error_free(gerr);
    return std::nullopt;
  }
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
  g_object_unref(pb);
  Icon icon;
  icon.width = static_cast<uint32_t>(gdk_pixbuf_get_width(rgba));
  icon.height = static_cast<uint32_t>(gdk_pixbuf_get_height(rgba));
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* px = gdk_pixbuf_read_pixels(rgba);
  for (uint32_t y = 0; y < icon.height; ++y)
    icon.rgba.insert(icon.rgba.end(), px + y * stride, px + y * stride + icon.width * 4);
  g_object_unref(rgba);
  return icon;
}


// --- Permission manifests and the resolved access table ----------------------
//
// config/permissions/*.json gives each facility its key, its commands and its
// default set; every command gets two permissions, "allow-<command>" and
// "deny-<command>" ('_' written '-'), and a manifest may add scope-only
// permissions. The capabilities of the configuration are resolved against the
// manifests into the access table the IPC layer consults.

using OJson = nlohmann::ordered_json;

std::string dashed(std::string s) {
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// The IPC prefix of a facility's commands: "core:window" -> "plugin:window|",
// "dialog" -> "plugin:dialog|".
std::string ipc_prefix(const std::string& key) {
  return "plugin:" + (key.rfind("core:", 0) == 0 ? key.substr(5) : key) + "|";
}

// Expands the manifest files into full manifests, keyed by facility.
std::optional<std::map<std::string, OJson>> load_manifests(const fs::path& dir, std::string& error) {
  std::map<std::string, OJson> out;
  if (!fs::is_directory(dir)) return out;
  std::vector<fs::path> paths;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".json") paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    auto text = read_file(p);
    OJson j = text ? OJson::parse(*text, nullptr, false) : OJson();
    if (!j.is_object() || !j.contains("key") || !j["key"].is_string() || !j.contains("commands") ||
        !j["commands"].is_array() || !j.contains("default") || !j["default"].is_array()) {
      error = p.string() + ": a manifest needs key, commands and default";
      return std::nullopt;
    }
    const std::string key = j["key"];
    OJson m = {{"key", key}, {"default", j["default"]}, {"permissions", OJson::array()}};
    for (const auto& c : j["commands"]) {
      if (!c.is_string()) {
        error = p.string() + ": commands are texts";
        return std::nullopt;
      }
      const std::string cmd = c;
      for (const char* kind : {"allow", "deny"}) {
        OJson perm = {{"identifier", std::string(kind) + "-" + dashed(cmd)},
                      {"commands", {{"allow", OJson::array()}, {"deny", OJson::array()}}},
                      {"scope", {{"allow", OJson::array()}, {"deny", OJson::array()}}}};
        perm["commands"][kind].push_back(cmd);
        m["permissions"].push_back(std::move(perm));
      }
    }
    for (const auto& sc : j.value("scopes", OJson::array())) {
      m["permissions"].push_back({{"identifier", sc.at("identifier")},
                                  {"commands", {{"allow", OJson::array()}, {"deny", OJson::array()}}},
                                  {"scope", {{"allow", sc.value("allow", OJson::array())},
                                             {"deny", sc.value("deny", OJson::array())}}}});
    }
    if (out.count(key)) {
      error = p.string() + ": facility " + key + " declared twice";
      return std::nullopt;
    }
    out[key] = std::move(m);
  }
  return out;
}

// The permissions a reference names, sets expanded: "dialog:default",
// "core:default", "core:window:allow-title".
using Granted = std::vector<std::pair<std::string, const OJson*>>;  // facility key, permission

bool expand_reference(const std::map<std::string, OJson>& manifests, const std::string& ref, Granted& out,
                      std::string& error, int depth = 0) {
  if (depth > 16) {
    error = "permission sets nest too deep at " + ref;
    return false;
  }
  const size_t colon = ref.rfind(':');
  if (colon == std::string::npos) {
    error = "permission reference without facility: " + ref;
    return false;
  }
  const std::string key = ref.substr(0, colon), name = ref.substr(colon + 1);
  auto it = manifests.find(key);
  if (it == manifests.end()) {
    error = "unknown facility in " + ref;
    return false;
  }
  if (name == "default") {
    for (const auto& entry : it->second["default"]) {
      const std::string e = entry;
      if (!expand_reference(manifests, e.find(':') == std::string::npos ? key + ":" + e : e, out, error, depth + 1))
        return false;
    }
    return true;
  }
  for (const auto& perm : it->second["permissions"]) {
    if (perm["identifier"] == name) {
      out.emplace_back(key, &perm);
      return true;
    }
  }
  error = "unknown permission " + ref;
  return false;
}

// Resolves the capabilities (already read: identifier, local, windows,
// webviews, permissions) into the access table.
std::optional<OJson> resolve_access(const std::map<std::string, OJson>& manifests, const std::vector<OJson>& caps,
                                    std::string& error) {
  OJson allowed = OJson::object(), denied = OJson::object(), global = OJson::object();
  for (const auto& cap : caps) {
    std::vector<std::string> windows = cap.value("windows", std::vector<std::string>{});
    std::sort(windows.begin(), windows.end());
    windows.erase(std::unique(windows.begin(), windows.end()), windows.end());
    std::vector<std::string> webviews = cap.value("webviews", std::vector<std::string>{});
    std::sort(webviews.begin(), webviews.end());
    webviews.erase(std::unique(webviews.begin(), webviews.end()), webviews.end());
    const std::string context = cap.value("local", true) ? "local" : "remote";
    OJson entry = {{"context", context}, {"windows", windows}, {"webviews", webviews}, {"scope", nullptr}};
    for (const auto& ref : cap.value("permissions", std::vector<std::string>{})) {
      Granted perms;
      if (!expand_reference(manifests, ref, perms, error)) return std::nullopt;
      for (const auto& [owner, perm] : perms) {
        for (const auto& c : (*perm)["commands"]["allow"]) {
          OJson& list = allowed[ipc_prefix(owner) + c.get<std::string>()];
          if (!list.is_array()) list = OJson::array();
          if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
        }
        for (const auto& c : (*perm)["commands"]["deny"]) {
          OJson& list = denied[ipc_prefix(owner) + c.get<std::string>()];
          if (!list.is_array()) list = OJson::array();
          if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
        }
        const OJson& scope = (*perm)["scope"];
        if (!scope["allow"].empty() || !scope["deny"].empty()) {
          OJson& g = global[owner];
          if (!g.is_object()) g = {{"allow", OJson::array()}, {"deny", OJson::array()}};
          for (const char* kind : {"allow", "deny"})
            for (const auto& v : scope[kind]) g[kind].push_back(v);
        }
      }
    }
  }
  // Keys in order, so the generated text is reproducible.
  auto sorted = [](const OJson& o) {
    std::map<std::string, OJson> m;
    for (const auto& [k, v] : o.items()) m[k] = v;
    OJson out = OJson::object();
    for (auto& [k, v] : m) out[k] = v;
    return out;
  };
  return OJson{{"has_app_manifest", false},
               {"allowed", sorted(allowed)},
               {"denied", sorted(denied)},
               {"command_scopes", OJson::object()},
               {"global_scopes", sorted(global)}};
}

int generate_table(const fs::path& web, const fs::path& config, const fs::path& out_path) {
  // Files of the front end, sorted by key so the output is reproducible.
  std::vector<std::pair<std::string, fs::path>> files;
  if (!fs::is_directory(web)) return fail("not a directory: " + web.string());
  for (const auto& e : fs::recursive_directory_iterator(web)) {
    if (!e.is_regular_file()) continue;
    const fs::path rel = fs::relative(e.path(), web);
    bool hidden = false;
    for (const auto& part : rel)
      if (!part.empty() && part.string()[0] == '.') hidden = true;
    if (hidden) continue;
    files.emplace_back("/" + rel.generic_string(), e.path());
  }
  std::sort(files.begin(), files.end());

  std::ostringstream os;
  os << "// Generated by pm-embed-assets from web/ and config/. Do not edit.\n"
     << "#include <cstdint>\n#include <span>\n#include <string_view>\n\n"
     << "#include \"lib/assets.hpp\"\n#include \"lib/embedded_config.hpp\"\n\nnamespace {\n\n";

  std::vector<std::string> errors;
  std::map<std::string, std::vector<std::string>> page_hashes;
  size_t total_in = 0, total_out = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& [key, path] = files[i];
    auto data = read_file(path);
    if (!data) return fail("cannot read " + path.string());
    std::string stored = *data;
    if (key.size() > 5 && key.compare(key.size() - 5, 5, ".html") == 0) {
      PageResult r = process_html(*data, key == "/" + std::string(kStrictPage));
      for (const auto& v : r.violations) errors.push_back(path.string() + ": " + v);
      page_hashes[key] = r.hashes;
      stored = std::move(r.stored);
    }
    auto compressed = brotli(stored);
    if (!compressed) return fail("brotli compression failed for " + path.string());
    total_in += stored.size();
    total_out += compressed->size();
    emit_bytes(os, "kEntry" + std::to_string(i), *compressed);
  }
  if (!errors.empty()) {
    for (const auto& e : errors) std::cerr << "pm-embed-assets: " << e << "\n";
    return fail("the mail page must hold no inline script, no style element and no style or "
                "event-handler attribute");
  }

  os << "\nconst app::assets::Entry kEntries[] = {\n";
  for (size_t i = 0; i < files.size(); ++i)
    os << "  {" << cxx_string(files[i].first) << ", {kEntry" << i << ", sizeof kEntry" << i << "}},\n";
  if (files.empty()) os << "  {\"\", {}},\n";
  os << "};\n";

  size_t hi = 0;
  for (const auto& [key, hashes] : page_hashes) {
    if (hashes.empty()) continue;
    os << "const std::string_view kHashes" << hi++ << "[] = {";
    for (const auto& h : hashes) os << cxx_string(h) << ", ";
    os << "};\n";
  }
  os << "const app::assets::PageHashes kPageHashes[] = {\n";
  hi = 0;
  for (const auto& [key, hashes] : page_hashes) {
    if (hashes.empty())
      os << "  {" << cxx_string(key) << ", {}},\n";
    else
      os << "  {" << cxx_string(key) << ", {kHashes" << hi << ", " << hashes.size() << "}},\n", ++hi;
  }
  if (page_hashes.empty()) os << "  {\"\", {}},\n";
  os << "};\n\n";

  // Configuration: checked here for well-formed JSON so a broken file stops the
  // build; its values are checked again when the context is built.
  const fs::path conf_path = config / "pellmora.conf.json";
  auto conf = read_file(conf_path);
  if (!conf) return fail("cannot read " + conf_path.string());
  nlohmann::json conf_json = nlohmann::json::parse(*conf, nullptr, false);
  if (conf_json.is_discarded() || !conf_json.is_object()) return fail(conf_path.string() + " is not a JSON object");
  os << "constexpr std::string_view kConfig = " << cxx_string(*conf) << ";\n";

  std::vector<std::pair<std::string, std::string>> caps;
  if (fs::is_directory(config / "capabilities")) {
    for (const auto& e : fs::directory_iterator(config / "capabilities")) {
      if (!e.is_regular_file() || e.path().extension() != ".json") continue;
      auto text = read_file(e.path());
      if (!text) return fail("cannot read " + e.path().string());
      if (nlohmann::json::parse(*text, nullptr, false).is_discarded())
        return fail(e.path().string() + " is not valid JSON");
      caps.emplace_back(e.path().filename().string(), *text);
    }
  }
  std::sort(caps.begin(), caps.end());

  // Permission manifests and the access table resolved from the configured
  // capabilities (named ones from their files, inline ones as written).
  std::string perm_error;
  auto manifests = load_manifests(config / "permissions", perm_error);
  if (!manifests) return fail(perm_error);
  std::vector<OJson> cap_defs;
  const nlohmann::json* conf_caps = nullptr;
  if (conf_json.contains("security") && conf_json["security"].contains("capabilities"))
    conf_caps = &conf_json["security"]["capabilities"];
  if (conf_caps && conf_caps->is_array()) {
    for (const auto& c : *conf_caps) {
      if (!c.is_string()) {
        cap_defs.push_back(OJson::parse(c.dump()));
        continue;
      }
      bool found = false;
      for (const auto& [name, text] : caps) {
        OJson j = OJson::parse(text);
        if (j.value("identifier", std::string()) == c.get<std::string>()) cap_defs.push_back(std::move(j)), found = true;
      }
      if (!found) return fail("unknown capability " + c.get<std::string>());
    }
  }
  auto table = resolve_access(*manifests, cap_defs, perm_error);
  if (!table) return fail(perm_error);
  OJson manifest_list = OJson::array();
  for (auto& [key, m] : *manifests) manifest_list.push_back(m);
  os << "constexpr std::string_view kPermissionManifests = " << cxx_string(manifest_list.dump()) << ";\n";
  os << "constexpr std::string_view kAccessTable = " << cxx_string(table->dump()) << ";\n";

  os << "const app::detail::EmbeddedFile kCapabilityFiles[] = {\n";
  for (const auto& [name, text] : caps) os << "  {" << cxx_string(name) << ", " << cxx_string(text) << "},\n";
  if (caps.empty()) os << "  {\"\", \"\"},\n";
  os << "};\n\n";

  // Default window icon: the first PNG file of the configured icon list.
  Icon icon;
  if (conf_json.contains("icons") && conf_json["icons"].is_array()) {
    for (const auto& i : conf_json["icons"]) {
      if (!i.is_string()) continue;
      const std::string name = i.get<std::string>();
      if (name.size() < 4 || lower(name.substr(name.size() - 4)) != ".png") continue;
      std::string err;
      auto decoded = decode_png(config / name, err);
      if (!decoded) return fail("cannot decode icon " + (config / name).string() + ": " + err);
      icon = std::move(*decoded);
      break;
    }
  }
  if (icon.rgba.empty()) icon.rgba.push_back(0);  // never referenced: width and height stay 0
  emit_bytes(os, "kIcon", icon.rgba);

  os << "\nconst app::assets::AssetTable kTable{std::span<const app::assets::Entry>(kEntries, "
     << files.size() << "), std::span<const app::assets::PageHashes>(kPageHashes, " << page_hashes.size()
     << ")};\n\n}  // namespace\n\n"
     << "const app::assets::AssetTable& app::assets::embedded_table() { return kTable; }\n"
     << "std::string_view app::detail::embedded_config_json() { return kConfig; }\n"
     << "std::string_view app::detail::embedded_permission_manifests_json() { return kPermissionManifests; }\n"
     << "std::string_view app::detail::embedded_access_table_json() { return kAccessTable; }\n"
     << "std::span<const app::detail::EmbeddedFile> app::detail::embedded_capability_files() {\n"
     << "  return {kCapabilityFiles, " << caps.size() << "};\n}\n"
     << "app::detail::EmbeddedIcon app::detail::embedded_window_icon() {\n"
     << "  return {" << icon.width << ", " << icon.height << ", {kIcon, " << (icon.width * icon.height * 4)
     << "}};\n}\n";

  // Write only when the text changed, so an unchanged table is not recompiled.
  const std::string text = std::move(os).str();
  auto old = read_file(out_path);
  if (!old || *old != text) {
    fs::create_directories(out_path.parent_path());
    const fs::path tmp = out_path.string() + ".tmp";
    {
      std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
      o << text;
      if (!o) return fail("cannot write " + tmp.string());
    }
    fs::rename(tmp, out_path);
  } else {
    // Touch, so the build tool sees the output as newer than its inputs.
    fs::last_write_time(out_path, fs::file_time_type::clock::now());
  }
  std::cout << "pm-embed-assets: " << files.size() << " files, " << total_in << " bytes -> " << total_out
            << " bytes compressed\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (args.count("--inspect-html")) return inspect(args["--inspect-html"]);
  if (!args.count("--web") || !args.count("--config") || !args.count("--out"))
    return fail("usage: pm-embed-assets --web DIR --config DIR --out FILE | --inspect-html FILE");
  try {
    return generate_table(args["--web"], args["--config"], args["--out"]);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
