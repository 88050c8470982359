// The compiled-in application context: identity, version, content security
// policy, capabilities, plug-in configuration, package information, default
// window icon and the embedded asset table.
//
// Everything comes from config/ and web/, compiled in at build time; nothing is
// read from a file, the environment or the user. The shell builds the context once
// at start-up on a thread with an 8 MiB stack (build_context_on_own_thread) and
// keeps it read-only for the life of the process, so any thread may read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/assets.hpp"
#include "util/result.hpp"

namespace app {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // empty when none
  std::string build;        // empty when none
};

// Semantic Versioning 2.0.0; an error text when the text is not one.
util::Result<SemVer, std::string> parse_semver(std::string_view text);

// A window-label pattern: "*" is any run of characters (the empty run too), "?"
// one character, "[…]" a class; matched against the whole label, letter case
// significant.
class GlobPattern {
 public:
  static util::Result<GlobPattern, std::string> compile(std::string_view pattern);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct Capability {
  std::string identifier;
  std::string description;               // empty when none
  bool local = true;                      // applies to pages of the asset scheme
  std::vector<std::string> remote_urls;   // other origins it applies to
  std::vector<GlobPattern> windows;       // window-label patterns
  std::vector<GlobPattern> webviews;      // web-view label patterns
  std::vector<std::string> permissions;   // "facility:permission" or "facility:default"
  std::vector<std::string> platforms;     // empty: every platform

  bool matches_window(std::string_view label) const;
};

// One grant of a facility command: the origin it applies to and the window
// and web-view label patterns it names.
struct AccessEntry {
  bool local = true;
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
};

// The access table resolved at build time from the capabilities and the
// facilities' permission manifests. Commands are written as the pages send
// them: "plugin:<facility>|<command>".
struct AccessTable {
  // No permissions are declared for the application's own commands: they go
  // to the command router without a lookup.
  bool has_app_manifest = false;
  std::map<std::string, std::vector<AccessEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<AccessEntry>, std::less<>> denied;
  // Global scopes by facility key ("opener"): allowed and denied URL patterns.
  struct Scope {
    std::vector<GlobPattern> allow;
    std::vector<GlobPattern> deny;
  };
  std::map<std::string, Scope, std::less<>> global_scopes;
  // Every command of every manifest, granted or not.
  std::set<std::string, std::less<>> known;

  // Whether a page of that origin in the window `label` may run `command`.
  bool admits(std::string_view command, std::string_view label, bool local) const;
  // Whether the facility's global scope admits the URL (no scope: refused).
  bool scope_admits(std::string_view facility, std::string_view url) const;
};

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;               // Base64 of a minisign public key file
  std::string windows_install_mode;
};

struct PackageInfo {
  std::string name;          // the product name
  std::string version_text;  // "2.0.1"
  SemVer version;
  std::string package_name;  // "pellmora-desktop"
  std::string authors;
  std::string description;
};

struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, compiled in
};

struct AppContext {
  // Identity.
  std::string product_name;  // "Pellmora Mail"
  std::string version;       // "2.0.1"
  std::string identifier;    // "ch.pellmora.mail": names the data/config folders and the socket

  // Front end: the folder the asset table was built from (relative to config/).
  std::string frontend_dist;

  // Security: the configured content security policy as one text (directives
  // joined by "; ") and as directives, in configured order.
  std::string csp;
  std::vector<CspDirective> csp_directives;
  // Whether the asset server may add nonce and hash sources to served pages.
  bool asset_csp_modification = true;
  // Capabilities in configured order: "local-native", then "local-updater".
  std::vector<Capability> capabilities;

  // Icon files listed by the configuration, in order.
  std::vector<std::string> icons;

  // Plug-in configuration object as compact JSON text ("deep-link" first, then
  // "updater"), and the parts of it the program reads.
  std::string plugin_config_json;
  std::vector<std::string> deep_link_schemes;  // "mailto", "pellmora-mail"
  UpdaterConfig updater;

  // The facilities' permission manifests as compiled in (JSON array) and the
  // access table resolved from them.
  std::string permission_manifests_json;
  AccessTable access;

  PackageInfo package;
  WindowIcon default_window_icon;
  const assets::AssetTable* assets = nullptr;

  // Answers a request of the local origin (see assets::resolve).
  assets::Response resolve(std::string_view url) const;
};

// Builds the context from the compiled-in configuration on the calling thread.
// Fails only when a compiled-in value does not hold (version not semantic, a
// capability identifier or permission refused, a window pattern that is not a
// valid glob); the text says which.
util::Result<AppContext, std::string> build_context();

// Runs build_context() on a thread of its own with an 8 MiB stack (8,388,608
// bytes), waits for it and returns the finished context.
// When that thread cannot be started, the error is exactly kEchecFilContexte.
inline constexpr std::size_t kContextThreadStack = 8u * 1024u * 1024u;
inline constexpr std::string_view kEchecFilContexte = "unable to create thread with 8MiB stack";
util::Result<std::shared_ptr<const AppContext>, std::string> build_context_on_own_thread();

// The start-up step that builds the context: on failure it writes its fixed line
// on standard error (kEchecFilContexte when the thread cannot be started, else
// the line of a context that failed to build) and ends the process with code 101.
std::shared_ptr<const AppContext> contexte_ou_sortie();

}  // namespace app
