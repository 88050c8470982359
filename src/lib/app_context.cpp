/*
 * Turns the configuration compiled into the program into one checked AppContext and hands it to
 * the shell. build_context reads the JSON, validates it piece by piece and stops at the first
 * error, which travels back as text in a util::Result. The capabilities and access table it fills
 * then answer window, command and URL questions by matching glob patterns. contexte_ou_sortie
 * obtains the context through build_context_on_own_thread or ends the process, and
 * resolveur_du_contexte wraps the shared, const context in a closure that answers page requests.
 * Patterns must come from GlobPattern::compile, because the matcher relies on the checks made
 * there and does not repeat them.
 */
#include "lib/app_context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "lib/demarrage.hpp"
#include "lib/embedded_config.hpp"
#include "lib/shell_gtk.hpp"
#include "util/app_identity.hpp"

namespace app {
namespace {

using Json = nlohmann::ordered_json;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Reads a plain decimal number for parse_semver. Empty text, a sign, any other non-digit and a
// leading zero are refused, so "0" passes while "01" does not.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    // Tested before multiplying: at this limit v * 10 + 9 still fits in 64 bits, so the next line
    // cannot wrap around.
    if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones of a pre-release part
// carry no leading zero.
bool valid_identifiers(std::string_view s, bool numeric_without_leading_zero) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t end = s.find('.', start);
    std::string_view id = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty identifier comes from a leading, trailing or doubled dot, as in "rc..1".
    if (id.empty()) return false;
    bool numeric = true;
    for (char c : id) {
      if (!is_ident_char(c)) return false;
      numeric = numeric && is_digit(c);
    }
    // With the flag set "rc.01" is refused, but "01a" passes because a letter makes the identifier
    // non-numeric. Build metadata is checked without the flag, so "01" is accepted there.
    if (numeric && numeric_without_leading_zero && id.size() > 1 && id[0] == '0') return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Lower-case ASCII letters, digits and hyphens, beginning with a letter and not
// ending with a hyphen.
bool valid_identifier(std::string_view s) {
  // The emptiness test comes first because s[0] and back() need at least one character.
  if (s.empty() || s.size() > 116 || !(s[0] >= 'a' && s[0] <= 'z') || s.back() == '-') return false;
  for (char c : s)
    if (!(is_digit(c) || (c >= 'a' && c <= 'z') || c == '-')) return false;
  return true;
}

// "facility:permission", each part a valid identifier.
bool valid_permission(std::string_view s) {
  // The split is at the first colon. In "a:b:c" the second part is "b:c", which valid_identifier
  // refuses because a colon is outside its alphabet, so exactly one colon can pass.
  size_t colon = s.find(':');
  return colon != std::string_view::npos && valid_identifier(s.substr(0, colon)) &&
         valid_identifier(s.substr(colon + 1));
}

// Copies a JSON array of strings. Null counts as an empty list, which lets callers pass a null
// default for an absent key; any other non-array, or a non-string element, is an error that begins
// with `what`.
util::Result<std::vector<std::string>, std::string> string_list(const Json& j, const char* what) {
  std::vector<std::string> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return util::err(std::string(what) + " : liste attendue");
  for (const auto& v : j) {
    if (!v.is_string()) return util::err(std::string(what) + " : texte attendu");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Validates one capability object and copies it into a Capability. The identifier is checked first
// so that later errors can quote it. A description that is not text is ignored, while a `local`
// that is not a boolean is an error; without the key, the default of the struct stands.
util::Result<Capability, std::string> make_capability(const Json& j) {
  if (!j.is_object() || !j.contains("identifier") || !j["identifier"].is_string())
    return util::err(std::string("capacite sans identifiant"));
  Capability cap;
  cap.identifier = j["identifier"].get<std::string>();
  if (!valid_identifier(cap.identifier)) return util::err("identifiant de capacite refuse : " + cap.identifier);
  if (j.contains("description") && j["description"].is_string()) cap.description = j["description"].get<std::string>();
  if (j.contains("local")) {
    if (!j["local"].is_boolean()) return util::err("capacite " + cap.identifier + " : local doit etre booleen");
    cap.local = j["local"].get<bool>();
  }
  auto remote = string_list(j.value("remote", Json()), "remote");
  auto windows = string_list(j.value("windows", Json()), "windows");
  auto webviews = string_list(j.value("webviews", Json()), "webviews");
  auto perms = string_list(j.value("permissions", Json()), "permissions");
  auto platforms = string_list(j.value("platforms", Json()), "platforms");
  // All five results are tested before any is dereferenced below, since an errored result holds no
  // list to move from.
  for (auto* r : {&remote, &windows, &webviews, &perms, &platforms})
    if (!*r) return util::err("capacite " + cap.identifier + " : " + r->error());
  cap.remote_urls = std::move(*remote);
  cap.platforms = std::move(*platforms);
  for (const auto& p : *perms) {
    if (!valid_permission(p)) return util::err("capacite " + cap.identifier + " : permission refusee : " + p);
    cap.permissions.push_back(p);
  }
  // Window and web-view patterns go through the same loop: each pair joins a source list to the
  // capability field that receives its compiled patterns. One malformed pattern rejects the whole
  // capability.
  for (const auto& [src, dst] : {std::pair{&*windows, &cap.windows}, std::pair{&*webviews, &cap.webviews}}) {
    for (const auto& pattern : *src) {
      auto g = GlobPattern::compile(pattern);
      if (!g) return util::err("capacite " + cap.identifier + " : " + g.error());
      dst->push_back(std::move(*g));
    }
  }
  return cap;
}

// Stricter than string_list: null is refused here. The caller supplies an empty array when the key
// is absent, so a missing list is accepted but an explicit null is not.
util::Result<std::vector<GlobPattern>, std::string> patterns(const Json& j) {
  std::vector<GlobPattern> out;
  if (!j.is_array()) return util::err(std::string("table d'acces : liste de motifs attendue"));
  for (const auto& v : j) {
    if (!v.is_string()) return util::err(std::string("table d'acces : motif attendu"));
    auto g = GlobPattern::compile(v.get<std::string>());
    if (!g) return util::err(g.error());
    out.push_back(std::move(*g));
  }
  return out;
}

// The compiled-in access table and the command names of the manifests.
util::Result<AccessTable, std::string> make_access_table(std::string_view table_json, std::string_view manifests_json) {
  AccessTable t;
  Json table = Json::parse(table_json, nullptr, false);
  Json manifests = Json::parse(manifests_json, nullptr, false);
  // Parsing runs with exceptions off, so malformed text yields a discarded value. That value is
  // neither object nor array, and this one test covers both bad syntax and a wrong top-level type.
  if (!table.is_object() || !manifests.is_array()) return util::err(std::string("table d'acces illisible"));
  t.has_app_manifest = table.value("has_app_manifest", false);
  for (auto [name, dst] : {std::pair{"allowed", &t.allowed}, std::pair{"denied", &t.denied}}) {
    if (!table.contains(name) || !table[name].is_object()) return util::err(std::string("table d'acces incomplete"));
    for (const auto& [cmd, entries] : table[name].items()) {
      for (const auto& e : entries) {
        AccessEntry a;
        // A missing context counts as not local, although the default of the field is true: an
        // entry has to say "local" to apply to local pages.
        a.local = e.value("context", std::string()) == "local";
        auto w = patterns(e.value("windows", Json::array()));
        auto v = patterns(e.value("webviews", Json::array()));
        if (!w) return util::err(w.error());
        if (!v) return util::err(v.error());
        a.windows = std::move(*w);
        a.webviews = std::move(*v);
        (*dst)[cmd].push_back(std::move(a));
      }
    }
  }
  // Scopes are optional, unlike "allowed" and "denied". A facility without one gets no map entry,
  // and scope_admits then refuses its URLs.
  const Json scopes = table.value("global_scopes", Json::object());
  for (const auto& [facility, scope] : scopes.items()) {
    AccessTable::Scope sc;
    for (auto [kind, dst] : {std::pair{"allow", &sc.allow}, std::pair{"deny", &sc.deny}}) {
      for (const auto& v : scope.value(kind, Json::array())) {
        auto g = GlobPattern::compile(v.value("url", std::string()));
        if (!g) return util::err(g.error());
        dst->push_back(std::move(*g));
      }
    }
    t.global_scopes[facility] = std::move(sc);
  }
  for (const auto& m : manifests) {
    const std::string key = m.value("key", std::string());
    // rfind with position 0 is a prefix test. A key "core:window" gives "plugin:window|" and a key
    // "opener" gives "plugin:opener|", matching the way pages write commands.
    const std::string prefix = "plugin:" + (key.rfind("core:", 0) == 0 ? key.substr(5) : key) + "|";
    for (const auto& p : m.value("permissions", Json::array())) {
      for (const auto& c : p["commands"]["allow"]) t.known.insert(prefix + c.get<std::string>());
    }
  }
  return t;
}

// Walks nested objects key by key and returns null as soon as a step is missing or is not an
// object. The pointer refers into `j`, so it is valid only while `j` lives unchanged.
const Json* member(const Json& j, std::initializer_list<const char*> path) {
  const Json* cur = &j;
  for (const char* k : path) {
    // contains() has to come first: operator[] on a const object requires the key to exist.
    if (!cur->is_object() || !cur->contains(k)) return nullptr;
    cur = &(*cur)[k];
  }
  return cur;
}

// Folds a missing value and a value of the wrong type into empty text, so callers that need the
// value must test for empty themselves, as build_context does for the policy.
std::string text_at(const Json& j, std::initializer_list<const char*> path) {
  const Json* v = member(j, path);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

// Cuts the text from the right: build metadata, then pre-release, then the three numbers.
// "2.0.1-rc.1+5" gives build "5", pre-release "rc.1" and the core "2.0.1".
util::Result<SemVer, std::string> parse_semver(std::string_view text) {
  const auto bad = [&] { return util::err("version non semantique : " + std::string(text)); };
  SemVer v;
  std::string_view core = text;
  // The plus is handled before the dash because build metadata may itself contain dashes. In
  // "1.0.0+a-b" a search for the dash first would wrongly find a pre-release part.
  size_t plus = core.find('+');
  if (plus != std::string_view::npos) {
    std::string_view build = core.substr(plus + 1);
    if (!valid_identifiers(build, false)) return bad();
    v.build = std::string(build);
    core = core.substr(0, plus);
  }
  size_t dash = core.find('-');
  if (dash != std::string_view::npos) {
    std::string_view pre = core.substr(dash + 1);
    if (!valid_identifiers(pre, true)) return bad();
    v.pre_release = std::string(pre);
    core = core.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = core.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return bad();
    auto n = parse_number(core.substr(0, dot));
    if (!n) return bad();
    *parts[i] = *n;
    core = i < 2 ? core.substr(dot + 1) : std::string_view();
  }
  return v;
}

// Checks the syntax and stores the text unchanged; matching reads that text directly. Acceptance
// guarantees that every backslash outside a class has a character after it and that every class is
// closed, which keeps the index arithmetic of the matcher inside the pattern.
util::Result<GlobPattern, std::string> GlobPattern::compile(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (++i >= pattern.size()) return util::err("motif de fenetre invalide : " + std::string(pattern));
    } else if (pattern[i] == '[') {
      size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
      // A "]" directly after the opening, or after the negation sign, is a member and not the end.
      // "[]a]" is therefore a class of "]" and "a", while "[]" is unclosed and refused.
      if (j < pattern.size() && pattern[j] == ']') ++j;
      while (j < pattern.size() && pattern[j] != ']') ++j;
      if (j >= pattern.size()) return util::err("motif de fenetre invalide : " + std::string(pattern));
      i = j;
    } else if (pattern[i] == ']') {
      return util::err("motif de fenetre invalide : " + std::string(pattern));
    }
  }
  GlobPattern g;
  g.text_ = std::string(pattern);
  return g;
}

namespace {

// Matches one class "[...]" starting at p[i] against c; sets `next` to the index
// after the class.
bool class_matches(std::string_view p, size_t i, char c, size_t& next) {
  // No bounds check is needed on p[j] in this function, because compile has already found the
  // closing bracket by the same rules. A backslash inside a class is an ordinary member.
  size_t j = i + 1;
  bool negate = false;
  if (p[j] == '!' || p[j] == '^') negate = true, ++j;
  bool found = false;
  bool first = true;
  // `first` lets a leading "]" be read as a member, in step with compile.
  while (first || p[j] != ']') {
    first = false;
    char lo = p[j];
    // A dash forms a range only when a member follows it. "[a-c]" accepts a, b and c, but in
    // "[a-]" the dash stands before the bracket and is matched literally.
    if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
      if (c >= lo && c <= p[j + 2]) found = true;
      j += 3;
    } else {
      if (c == lo) found = true;
      ++j;
    }
  }
  next = j + 1;
  return found != negate;
}

// Matches without recursion by remembering just the latest star. For "a*bc" against "abbc", the
// star first takes nothing and "c" fails against the second "b"; the star then grows to one
// character and the rest matches. An earlier star never needs revisiting, since the latest one can
// absorb whatever the earlier would have taken.
bool glob_match(std::string_view p, std::string_view s) {
  size_t pi = 0, si = 0;
  size_t star_p = std::string_view::npos, star_s = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star_p = pi++;
      star_s = si;
      continue;
    }
    // When the pattern is used up but text remains, this block is skipped and the code below
    // either lengthens the run of the star or fails.
    if (pi < p.size()) {
      size_t next = pi + 1;
      bool ok;
      if (p[pi] == '?') ok = true;
      else if (p[pi] == '[') ok = class_matches(p, pi, s[si], next);
      else if (p[pi] == '\\') ok = p[pi + 1] == s[si], next = pi + 2;
      else ok = p[pi] == s[si];
      if (ok) {
        pi = next;
        ++si;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    // Resume just after the star and let it swallow one more character. star_s grows on each
    // retry, so the loop ends.
    pi = star_p + 1;
    si = ++star_s;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Trailing stars have matched the empty run; anything else left in the pattern means the text
  // was too short.
  return pi == p.size();
}

}  // namespace

bool GlobPattern::matches(std::string_view label) const { return glob_match(text_, label); }

// A denial outranks a grant, and a command in neither table is refused. An entry counts only when
// its origin kind equals `local`, so a denial for remote pages does not block a local one, and an
// entry without window patterns selects nothing.
bool AccessTable::admits(std::string_view command, std::string_view label, bool local) const {
  auto selected = [&](const std::map<std::string, std::vector<AccessEntry>, std::less<>>& m) {
    auto it = m.find(command);
    if (it == m.end()) return false;
    for (const auto& e : it->second) {
      if (e.local != local) continue;
      for (const auto& w : e.windows)
        if (w.matches(label)) return true;
    }
    return false;
  };
  return !selected(denied) && selected(allowed);
}

// Deny patterns are tried before allow patterns, so a URL matching both is refused. A URL matching
// neither is refused as well.
bool AccessTable::scope_admits(std::string_view facility, std::string_view url) const {
  auto it = global_scopes.find(facility);
  if (it == global_scopes.end()) return false;
  for (const auto& d : it->second.deny)
    if (d.matches(url)) return false;
  for (const auto& a : it->second.allow)
    if (a.matches(url)) return true;
  return false;
}

// A capability with an empty window list matches no window.
bool Capability::matches_window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.matches(label)) return true;
  return false;
}

// Requires `assets` to be set, which build_context does in its last step. Before "::" the name
// means the namespace, whereas *assets is the member. The empty nonce source makes the asset code
// draw from the operating system.
assets::Response AppContext::resolve(std::string_view url) const {
  return assets::resolve(*assets, url, csp, {});
}

util::Result<AppContext, std::string> build_context() {
  const Json conf = Json::parse(detail::embedded_config_json(), nullptr, false);
  if (conf.is_discarded() || !conf.is_object()) return util::err(std::string("configuration illisible"));

  AppContext ctx;
  // 1. Configuration.
  ctx.product_name = text_at(conf, {"productName"});
  ctx.version = text_at(conf, {"version"});
  ctx.identifier = text_at(conf, {"identifier"});
  // The configuration and the constants compiled into the code must carry the same identity; if
  // one is changed without the other, start-up fails here.
  if (ctx.product_name != util::identity::kProductName || ctx.version != util::identity::kVersion ||
      ctx.identifier != util::identity::kBundleId)
    return util::err(std::string("identite compilee incoherente"));
  ctx.frontend_dist = text_at(conf, {"frontend", "dist"});

  ctx.csp = text_at(conf, {"security", "csp"});
  if (ctx.csp.empty()) return util::err(std::string("politique de securite absente"));
  // Splits on a semicolon plus space, the first word of each part being the name. "default-src
  // 'self'; img-src data:" gives two directives with one source each. A semicolon without a space
  // after it does not separate.
  for (size_t start = 0; start < ctx.csp.size();) {
    size_t end = ctx.csp.find("; ", start);
    std::string part = ctx.csp.substr(start, end == std::string::npos ? std::string::npos : end - start);
    CspDirective d;
    size_t sp = part.find(' ');
    d.name = part.substr(0, sp);
    while (sp != std::string::npos) {
      size_t next = part.find(' ', sp + 1);
      d.sources.push_back(part.substr(sp + 1, next == std::string::npos ? std::string::npos : next - sp - 1));
      sp = next;
    }
    ctx.csp_directives.push_back(std::move(d));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  // The configured flag forbids and the stored one permits, hence the negation. A missing or
  // non-boolean value leaves the default, true.
  if (const Json* f = member(conf, {"security", "forbidAssetCspModification"}); f && f->is_boolean())
    ctx.asset_csp_modification = !f->get<bool>();

  const Json* caps = member(conf, {"security", "capabilities"});
  if (!caps || !caps->is_array()) return util::err(std::string("liste de capacites absente"));
  // An entry is either the identifier of an embedded capability file or a capability object
  // written in place. Both end in make_capability and undergo the same checks.
  for (const auto& c : *caps) {
    Json def;
    if (c.is_string()) {
      const std::string id = c.get<std::string>();
      // The search does not stop at a match, so among files with the same identifier the last one
      // is used. Files that do not parse are passed over, and `def` stays null when none matches.
      for (const auto& f : detail::embedded_capability_files()) {
        Json j = Json::parse(f.text, nullptr, false);
        if (!j.is_discarded() && j.is_object() && j.value("identifier", std::string()) == id) def = std::move(j);
      }
      if (def.is_null()) return util::err("capacite inconnue : " + id);
    } else {
      def = c;
    }
    auto cap = make_capability(def);
    if (!cap) return util::err(cap.error());
    ctx.capabilities.push_back(std::move(*cap));
  }

  auto icons = string_list(conf.value("icons", Json()), "icons");
  if (!icons) return util::err(icons.error());
  ctx.icons = std::move(*icons);

  const Json plugins = conf.value("plugins", Json::object());
  if (!plugins.is_object()) return util::err(std::string("configuration des modules invalide"));
  // ordered_json keeps insertion order, so the dumped text has "deep-link" before "updater"
  // whatever their order in the configuration. Other plug-ins are dropped.
  Json plugin_config = Json::object();
  for (const char* name : {"deep-link", "updater"})
    if (plugins.contains(name)) plugin_config[name] = plugins[name];
  ctx.plugin_config_json = plugin_config.dump();
  // A missing step in the path becomes null, which string_list turns into an empty list, so absent
  // schemes are no error.
  auto schemes = string_list(member(plugin_config, {"deep-link", "desktop", "schemes"}) ? *member(plugin_config, {"deep-link", "desktop", "schemes"}) : Json(), "schemes");
  if (!schemes) return util::err(schemes.error());
  ctx.deep_link_schemes = std::move(*schemes);
  auto endpoints = string_list(member(plugin_config, {"updater", "endpoints"}) ? *member(plugin_config, {"updater", "endpoints"}) : Json(), "endpoints");
  if (!endpoints) return util::err(endpoints.error());
  ctx.updater.endpoints = std::move(*endpoints);
  ctx.updater.pubkey = text_at(plugin_config, {"updater", "pubkey"});
  ctx.updater.windows_install_mode = text_at(plugin_config, {"updater", "windows", "installMode"});

  // 2. Package information; the version must be semantic.
  auto semver = parse_semver(ctx.version);
  if (!semver) return util::err(semver.error());
  ctx.package.name = ctx.product_name;
  ctx.package.version_text = ctx.version;
  ctx.package.version = std::move(*semver);
  ctx.package.package_name = text_at(conf, {"package", "name"});
  ctx.package.authors = text_at(conf, {"package", "authors"});
  ctx.package.description = text_at(conf, {"package", "description"});

  // 3. The permission manifests and the access table resolved from them.
  ctx.permission_manifests_json = std::string(detail::embedded_permission_manifests_json());
  // The table is built from the manifest text already stored in the context; its command names are
  // copied out, so moving the context later does not disturb them.
  auto table = make_access_table(detail::embedded_access_table_json(), ctx.permission_manifests_json);
  if (!table) return util::err(table.error());
  ctx.access = std::move(*table);

  // 4. Assets and the default window icon.
  ctx.assets = &assets::embedded_table();
  // The icon keeps a span over the pixels and copies none, so the embedded bytes must outlive the
  // context.
  const detail::EmbeddedIcon icon = detail::embedded_window_icon();
  ctx.default_window_icon = {icon.width, icon.height, icon.rgba};
  return ctx;
}

// `job` lives on the stack of the caller, which is sound because the function joins the thread
// before reading the result or returning.
util::Result<std::shared_ptr<const AppContext>, std::string> build_context_on_own_thread() {
  struct Job {
    std::optional<util::Result<AppContext, std::string>> result;
  } job;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return util::err(std::string(kEchecFilContexte));
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        static_cast<Job*>(arg)->result.emplace(build_context());
        return nullptr;
      },
      &job);
  // The attributes matter only while the thread is being created, so they are released here,
  // before the rc test, on both outcomes.
  pthread_attr_destroy(&attr);
  if (rc != 0) return util::err(std::string(kEchecFilContexte));
  // Joining waits for the build and also makes the result written by the other thread visible to
  // this one.
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) return util::err(job.result ? job.result->error() : std::string("echec"));
  return std::shared_ptr<const AppContext>(std::make_shared<AppContext>(std::move(**job.result)));
}

// Returns a usable context or does not return at all, so callers need no null check.
std::shared_ptr<const AppContext> contexte_ou_sortie() {
  auto contexte = build_context_on_own_thread();
  if (contexte) return std::move(*contexte);
  // The two failures are told apart by comparing the error text, so the thread message must stay
  // identical in both places. The detailed reason from build_context is replaced by the fixed line
  // and is not printed.
  const std::string ligne = contexte.error() == kEchecFilContexte ? std::string(kEchecFilContexte)
                                                                  : std::string(LIGNE_ECHEC_CONTEXTE);
  std::fprintf(stderr, "%s\n", ligne.c_str());
  std::fflush(stderr);
  std::exit(CODE_SORTIE_CONTEXTE);
}

// The closure holds its own shared reference, so the context and its asset pointer stay available
// for as long as any copy of the resolver exists.
ResolveurPages resolveur_du_contexte(std::shared_ptr<const AppContext> contexte) {
  return [contexte = std::move(contexte)](std::string_view url) {
    assets::Response r = contexte->resolve(url);
    ReponsePage p;
    p.statut = r.status;
    p.type = r.content_type;
    // Taken by non-const reference so that names and values can be moved out; `r` is local and is
    // discarded afterwards.
    for (auto& h : r.headers) {
      // The content type travels on its own; WebKit sets the header from it.
      if (h.name == "Content-Type") continue;
      p.entetes.emplace_back(std::move(h.name), std::move(h.value));
    }
    p.corps = std::move(r.body);
    return p;
  };
}

}  // namespace app
