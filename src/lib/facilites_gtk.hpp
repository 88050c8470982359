// The desktop facilities on GIO, GTK and libnotify.
#pragma once

#include <memory>

#include "platform/facilities.hpp"

namespace app {

// Opens URIs with the default application (g_app_info_launch_default_for_uri,
// never a shell); reveals files through org.freedesktop.FileManager1, else
// opens their folder.
std::shared_ptr<platform::SystemOpener> ouvreur_gio();

// File dialogs with GtkFileChooserNative, run on the main thread; the caller waits.
std::shared_ptr<platform::NativeDialogs> dialogues_gtk();

// libnotify; silent when no notification daemon answers.
std::shared_ptr<platform::Notifications> notifications_libnotify(std::string_view nom_application);

}  // namespace app
