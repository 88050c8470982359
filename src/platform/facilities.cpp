/*
 * Names facility kinds and keeps a registry holding at most one non-null facility per kind, in
 * registration order.
 */
#include "platform/facilities.hpp"

namespace platform {

std::string_view facility_name(FacilityKind kind) {
  switch (kind) {
    case FacilityKind::single_instance: return "single-instance";
    case FacilityKind::window_state: return "window-state";
    case FacilityKind::opener: return "opener";
    case FacilityKind::dialogs: return "dialogs";
    case FacilityKind::notifications: return "notifications";
    case FacilityKind::deep_link: return "deep-link";
    case FacilityKind::updater: return "updater";
    case FacilityKind::process: return "process";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

bool FacilityRegistry::add(std::shared_ptr<Facility> facility) {
  // Refusing null here lets the loop below and order() dereference entries unchecked.
  if (!facility) return false;
  for (const auto& f : items_) {
    if (f->kind() == facility->kind()) return false;
  }
  items_.push_back(std::move(facility));
  return true;
}

std::vector<FacilityKind> FacilityRegistry::order() const {
  std::vector<FacilityKind> out;
  out.reserve(items_.size());
  for (const auto& f : items_) out.push_back(f->kind());
  return out;
}

}  // namespace platform
