// Mail settings: one JSON document under the key "mail_settings".
#include <algorithm>

#include "mail_v2/db/internal.hpp"
#include "util/clock.hpp"
#include "util/utf8.hpp"

namespace mail_v2::db {

using internal::R;
using internal::Stmt;

// This is the form update_settings stores, so the key names must match those in read_record below.
// A key renamed on one side only would make stored settings unreadable, and the defaults would
// take their place.
void write_record(util::RecordWriter& w, const AppSettingsDto& v) {
  w.field("density", v.density)
      .field("undo_send_secs", v.undo_send_secs)
      .field("sync_window_days", v.sync_window_days)
      .field("kesto_mode", v.kesto_mode)
      .field("remote_images_policy", v.remote_images_policy)
      .field("kesto_local_dir", v.kesto_local_dir)
      .field("close_to_tray", v.close_to_tray);
}

// The stored form: five required keys; kesto_local_dir absent or null is none;
// close_to_tray absent reads as false.
void read_record(util::RecordReader& r, AppSettingsDto& v) {
  // The list has to name all the keys the writer above puts out; a new setting belongs in both.
  r.expect_keys({"density", "undo_send_secs", "sync_window_days", "kesto_mode", "remote_images_policy",
                 "kesto_local_dir", "close_to_tray"});
  r.req("density", v.density);
  r.req("undo_send_secs", v.undo_send_secs);
  r.req("sync_window_days", v.sync_window_days);
  r.req("kesto_mode", v.kesto_mode);
  r.req("remote_images_policy", v.remote_images_policy);
  r.opt("kesto_local_dir", v.kesto_local_dir);
  // Asking first keeps a stored text without this key readable, where a plain req would treat it
  // as a missing required key. A setting added later needs the same care.
  if (r.has("close_to_tray"))
    r.req("close_to_tray", v.close_to_tray);
  else
    v.close_to_tray = false;
}

void write_record(util::RecordWriter& w, const AppSettingsPatch& v) {
  w.field("density", v.density)
      .field("undo_send_secs", v.undo_send_secs)
      .field("sync_window_days", v.sync_window_days)
      .field("kesto_mode", v.kesto_mode)
      .field("remote_images_policy", v.remote_images_policy)
      .field("kesto_local_dir", v.kesto_local_dir)
      .field("close_to_tray", v.close_to_tray);
}

// Every key is optional here, and a field left empty means no change to that setting.
void read_record(util::RecordReader& r, AppSettingsPatch& v) {
  r.expect_keys({"density", "undo_send_secs", "sync_window_days", "kesto_mode", "remote_images_policy",
                 "kesto_local_dir", "close_to_tray"});
  r.opt("density", v.density);
  r.opt("undo_send_secs", v.undo_send_secs);
  r.opt("sync_window_days", v.sync_window_days);
  r.opt("kesto_mode", v.kesto_mode);
  r.opt("remote_images_policy", v.remote_images_policy);
  // A null reads the same as an absent key, so it cannot clear the folder; a blank string does
  // that, in apply_settings_patch.
  r.opt("kesto_local_dir", v.kesto_local_dir);
  r.opt("close_to_tray", v.close_to_tray);
}

// Checks the form of the JSON only. Unknown words and numbers out of range get through, and are
// dealt with when the patch is applied.
util::Result<AppSettingsPatch, std::string> AppSettingsPatch::from_command(std::string_view json_text) {
  return util::from_json_text<AppSettingsPatch>(json_text);
}

// The reason for a failure is dropped, and values are taken as stored, without the limits that
// apply_settings_patch puts on new ones.
std::optional<AppSettingsDto> read_stored_settings(std::string_view json_text) {
  auto doc = util::from_json_text<AppSettingsDto>(json_text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// Works on its own copy and touches no store. A word that is not among the accepted ones is passed
// over without an error and the old value stays, while a number out of range is brought to the
// nearest limit.
AppSettingsDto apply_settings_patch(AppSettingsDto s, const AppSettingsPatch& p) {
  if (p.density && (*p.density == "compact" || *p.density == "comfortable")) s.density = *p.density;
  // 45 becomes 30; 0 is kept as it is.
  if (p.undo_send_secs) s.undo_send_secs = std::min<std::uint32_t>(*p.undo_send_secs, 30);
  // 1 becomes 7 and 5000 becomes 3650.
  if (p.sync_window_days) s.sync_window_days = std::clamp<std::uint32_t>(*p.sync_window_days, 7, 3650);
  if (p.kesto_mode && (*p.kesto_mode == "auto" || *p.kesto_mode == "local" || *p.kesto_mode == "cloud"))
    s.kesto_mode = *p.kesto_mode;
  if (p.remote_images_policy &&
      (*p.remote_images_policy == "block_all" || *p.remote_images_policy == "trusted_contacts"))
    s.remote_images_policy = *p.remote_images_policy;
  if (p.kesto_local_dir) {
    // The view points into the patch, which outlives it here; the setting gets a string of its
    // own.
    std::string_view dir = util::trim(*p.kesto_local_dir);
    if (dir.empty())
      s.kesto_local_dir.reset();
    else
      s.kesto_local_dir = std::string(dir);
  }
  if (p.close_to_tray) s.close_to_tray = *p.close_to_tray;
  return s;
}

namespace {

constexpr const char* kSettingsKey = "mail_settings";

// Under the caller's lock. No row, or a text that cannot be read, gives the
// defaults (the stored text is left as it is).
R<AppSettingsDto> read_settings_locked(sqlite3* db) {
  auto st = Stmt::prepare(db, "SELECT value_json FROM app_settings WHERE key = ?1");
  if (!st) return util::err(st.error());
  st->bind_text(1, kSettingsKey);
  auto row = st->step();
  if (!row) return util::err(std::move(row).error());
  if (!*row) return AppSettingsDto::defaults();
  auto text = st->opt_text(0);
  // A value that is NULL or could not be read as text is treated like a missing row, not as an
  // error.
  if (!st->ok() || !text) return AppSettingsDto::defaults();
  auto doc = read_stored_settings(*text);
  return doc ? std::move(*doc) : AppSettingsDto::defaults();
}

}  // namespace

// Defaults given for a missing row are not written back; a row first appears with update_settings.
DbResult<AppSettingsDto> MailDb::get_settings() {
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  return read_settings_locked(lock->raw());
}

DbResult<AppSettingsDto> MailDb::update_settings(const AppSettingsPatch& patch) {
  // Read, patch and write under one hold of the lock: two patches running at once
  // are applied one after the other and neither is lost.
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  // Declared after the lock, so it is destroyed before the lock is released and its whole life
  // falls under the lock.
  internal::DurableCommits durable(lock->raw());
  sqlite3* db = lock->raw();
  // Unreadable stored text gives the defaults here as well, and the write below then replaces that
  // text with the defaults plus the patch. A database error, in contrast, ends the call before
  // anything is written.
  auto current = read_settings_locked(db);
  if (!current) return util::err(std::move(current).error());
  AppSettingsDto next = apply_settings_patch(std::move(*current), patch);
  const std::string json = util::to_json_text(next);
  const std::int64_t now = util::now_unix();
  auto st = Stmt::prepare(db,
                          "INSERT INTO app_settings (key, value_json, updated_at) VALUES (?1, ?2, ?3) "
                          "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, "
                          "updated_at = excluded.updated_at");
  if (!st) return util::err(st.error());
  st->bind_text(1, kSettingsKey).bind_text(2, json).bind_int(3, now);
  if (auto r = st->run(); !r) return util::err(std::move(r).error());
  // The caller gets the settings as stored, after limits and ignored words, which may differ from
  // what the patch asked for.
  return next;
}

}  // namespace mail_v2::db
