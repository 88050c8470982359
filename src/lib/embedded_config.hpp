// What the build step compiles in besides the asset table: the application
// configuration text, the capability files and the default window icon. Defined
// in the generated source; read only by the context builder.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace app::detail {

struct EmbeddedFile {
  std::string_view name;
  std::string_view text;
};

struct EmbeddedIcon {
  std::uint32_t width;
  std::uint32_t height;
  std::span<const std::uint8_t> rgba;
};

// config/pellmora.conf.json, as written.
std::string_view embedded_config_json();
// config/capabilities/*.json, sorted by file name.
std::span<const EmbeddedFile> embedded_capability_files();
// The permission manifests of the facilities (config/permissions/*.json with
// every command's allow and deny permissions), as a JSON array sorted by key.
std::string_view embedded_permission_manifests_json();
// The access table resolved from the capabilities at build time (JSON object:
// has_app_manifest, allowed, denied, command_scopes, global_scopes).
std::string_view embedded_access_table_json();
// The first PNG file of the configured icon list, decoded to RGBA.
EmbeddedIcon embedded_window_icon();

}  // namespace app::detail
