/*
 * Fills the registry by walking the fixed order array and choosing for each kind either the
 * supplied implementation or an inert one.
 */
#include "lib/facilites.hpp"

namespace app {

void enregistrer_facilites(platform::FacilityRegistry& registre, const FacilitesFournies& f) {
  for (platform::FacilityKind k : ORDRE_FACILITES) {
    // Fresh on each pass, so a kind that was not supplied stays null and is skipped below.
    std::shared_ptr<platform::Facility> impl;
    switch (k) {
      case platform::FacilityKind::single_instance: impl = f.instance_unique; break;
      case platform::FacilityKind::window_state: impl = f.geometrie; break;
      case platform::FacilityKind::opener: impl = f.ouvreur; break;
      case platform::FacilityKind::dialogs: impl = f.dialogues; break;
      case platform::FacilityKind::notifications: impl = f.notifications; break;
      case platform::FacilityKind::deep_link: impl = f.liens_profonds; break;
      case platform::FacilityKind::updater:
      case platform::FacilityKind::process:
        // Built here rather than supplied, so these two are never skipped.
        impl = std::make_shared<platform::InertFacility>(k);
        break;
    }
    if (impl) registre.add(std::move(impl));
  }
}

}  // namespace app
