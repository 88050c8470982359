// SHA-256 (FIPS 180-4), self-contained, and secure random bytes reported as text.
// Used by the OAuth2 sign-in (PKCE challenge, verifier and state).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace mail_v2::sha256 {

using Digest = std::array<std::uint8_t, 32>;

// One-shot digest of the whole input.
Digest sha256(std::span<const std::uint8_t> bytes);
Digest sha256(std::string_view bytes);

// Text of the failure of fill_random_bytes.
inline constexpr std::string_view kRandomFailure = "erreur cryptographique : generation aleatoire OS indisponible";

// Fills the whole buffer from the OS secure random source; on failure answers
// "erreur cryptographique : generation aleatoire OS indisponible" and the
// buffer's content is unspecified.
util::Result<void, std::string> fill_random_bytes(std::span<std::uint8_t> buffer);

}  // namespace mail_v2::sha256
