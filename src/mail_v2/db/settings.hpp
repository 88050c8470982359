// The user's mail preferences: one JSON document in app_settings under the key
// "mail_settings".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace util {
class RecordWriter;
class RecordReader;
}  // namespace util

namespace mail_v2::db {

struct AppSettingsDto {
  std::string density = "comfortable";            // compact | comfortable
  std::uint32_t undo_send_secs = 5;               // 0..30
  std::uint32_t sync_window_days = 90;            // 7..3650
  std::string kesto_mode = "auto";                // auto | local | cloud
  std::string remote_images_policy = "block_all"; // block_all | trusted_contacts
  std::optional<std::string> kesto_local_dir;
  bool close_to_tray = true;

  static AppSettingsDto defaults() { return AppSettingsDto{}; }
};

// A partial change: an absent (or null) field leaves that setting unchanged.
struct AppSettingsPatch {
  std::optional<std::string> density;
  std::optional<std::uint32_t> undo_send_secs;
  std::optional<std::uint32_t> sync_window_days;
  std::optional<std::string> kesto_mode;
  std::optional<std::string> remote_images_policy;
  std::optional<std::string> kesto_local_dir;
  std::optional<bool> close_to_tray;

  // Reads the command argument: an object (unknown keys ignored, a repeated key
  // refused) or an array of the seven values in key order; a value of the wrong
  // type (a negative number included) refuses the whole argument.
  static util::Result<AppSettingsPatch, std::string> from_command(std::string_view json_text);
};

// The stored document after the patch: allowed texts only (others ignored),
// undo_send_secs at most 30, sync_window_days within 7..3650, kesto_local_dir
// trimmed (empty clears it).
AppSettingsDto apply_settings_patch(AppSettingsDto current, const AppSettingsPatch& patch);

// Reads a stored document by the stored form's rules (close_to_tray absent reads
// as false); none when it is unreadable.
std::optional<AppSettingsDto> read_stored_settings(std::string_view json_text);

void write_record(util::RecordWriter& w, const AppSettingsDto& v);
void read_record(util::RecordReader& r, AppSettingsDto& v);
void write_record(util::RecordWriter& w, const AppSettingsPatch& v);
void read_record(util::RecordReader& r, AppSettingsPatch& v);

}  // namespace mail_v2::db
