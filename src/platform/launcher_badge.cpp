#include "platform/launcher_badge.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

namespace platform {

namespace {

// A session bus the environment names, or the per-user bus socket; never the
// X11 autolaunch, which would start a bus of our own that outlives us.
bool session_bus_known() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

std::string launcher_app_uri(const std::string& desktop_id) { return "application://" + desktop_id; }

util::Result<void, std::string> send_launcher_badge(const std::string& app_uri, std::int64_t count) {
  if (!session_bus_known()) return util::err(std::string("aucun bus de session"));
  GError* error = nullptr;
  // The process's shared connection, held for the life of the process once made
  // (the signal leaves from GIO's worker thread after this returns).
  static std::mutex mu;
  static GDBusConnection* held = nullptr;
  GDBusConnection* bus = nullptr;
  {
    std::lock_guard<std::mutex> g(mu);
    if (held == nullptr) held = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (held != nullptr) bus = G_DBUS_CONNECTION(g_object_ref(held));
  }
  if (bus == nullptr) {
    std::string text = error != nullptr ? error->message : "bus de session indisponible";
    g_clear_error(&error);
    return util::err(std::move(text));
  }
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count > 0 ? count : 0));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
  const gboolean sent = g_dbus_connection_emit_signal(bus, nullptr, kLauncherEntryPath, "com.canonical.Unity.LauncherEntry",
                                                      "Update", g_variant_new("(sa{sv})", app_uri.c_str(), &props), &error);
  g_object_unref(bus);
  if (!sent) {
    std::string text = error != nullptr ? error->message : "signal non envoye";
    g_clear_error(&error);
    return util::err(std::move(text));
  }
  return util::ok_void;
}

}  // namespace platform
