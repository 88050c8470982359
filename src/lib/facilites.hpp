// Registration of the desktop facilities in their fixed order: single-instance
// guard, window geometry, system opener, native dialogs, notifications, deep
// links, self-updater, process control.
#pragma once

#include <functional>
#include <memory>

#include "platform/facilities.hpp"

namespace app {

// The order in which the facilities are registered.
inline constexpr platform::FacilityKind ORDRE_FACILITES[] = {
    platform::FacilityKind::single_instance, platform::FacilityKind::window_state,
    platform::FacilityKind::opener,          platform::FacilityKind::dialogs,
    platform::FacilityKind::notifications,   platform::FacilityKind::deep_link,
    platform::FacilityKind::updater,         platform::FacilityKind::process,
};

// The implementations to register. A facility that is not given is left out
// (the order of the others holds); the self-updater and process control are
// always registered, inert.
struct FacilitesFournies {
  std::shared_ptr<platform::SingleInstance> instance_unique;
  std::shared_ptr<platform::WindowStateStore> geometrie;
  std::shared_ptr<platform::SystemOpener> ouvreur;
  std::shared_ptr<platform::NativeDialogs> dialogues;
  std::shared_ptr<platform::Notifications> notifications;
  std::shared_ptr<platform::DeepLinks> liens_profonds;
};

void enregistrer_facilites(platform::FacilityRegistry& registre, const FacilitesFournies& f);

}  // namespace app
