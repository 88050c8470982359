// Strict Base64 (RFC 4648). Decoders refuse anything that the matching encoder
// would not have produced: wrong alphabet, white space, missing or extra padding,
// and non-zero bits left over in the last character.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// Standard alphabet with "=" padding.
std::string base64_encode(const std::uint8_t* data, std::size_t len);
std::string base64_encode(std::string_view bytes);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// URL-safe alphabet ("-", "_") without padding.
std::string base64url_encode(const std::uint8_t* data, std::size_t len);
std::string base64url_encode(std::string_view bytes);
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace util
