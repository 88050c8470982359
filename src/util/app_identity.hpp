// The product's identity, defined once in config/pellmora.conf.json (the build
// writes it into a generated header). Every layer that names the product's
// folders, keychain service or socket takes the identifier from here.
#pragma once

#include <string_view>

#include "pellmora_identity.h"

namespace util::identity {

inline constexpr std::string_view kProductName = PM_PRODUCT_NAME;  // "Pellmora Mail"
inline constexpr std::string_view kVersion = PM_VERSION;           // "2.0.1"
inline constexpr std::string_view kBundleId = PM_IDENTIFIER;       // "ch.pellmora.mail"

}  // namespace util::identity
