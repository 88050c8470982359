// UTF-8 and Unicode helpers the system needs and the standard library lacks.
// All positions and lengths are in bytes unless a name says "scalars".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace util {

bool is_valid_utf8(std::string_view s) noexcept;
// The length of the well-formed UTF-8 sequence at s[i] (1 for ASCII), with its
// scalar in `c`; 0 when the bytes there are not one (i must be inside s).
std::size_t utf8_sequence_at(std::string_view s, std::size_t i, char32_t& c) noexcept;
// Decodes valid UTF-8; none when the input is not valid UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view s);
// Appends the UTF-8 form of a Unicode scalar value (surrogates and values above
// U+10FFFF become U+FFFD).
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view s);
// Invalid sequences are replaced by U+FFFD, one per maximal invalid subpart.
std::string to_valid_utf8(std::string_view s);

// Unicode White_Space property (not isspace).
bool is_unicode_whitespace(char32_t c) noexcept;
// Trimming of Unicode White_Space; the input must be valid UTF-8 (invalid bytes are
// never treated as white space).
std::string_view trim(std::string_view s) noexcept;
std::string_view trim_start(std::string_view s) noexcept;
std::string_view trim_end(std::string_view s) noexcept;
// True when the text is empty or only white space.
bool is_blank(std::string_view s) noexcept;

// Number of Unicode scalar values of valid UTF-8.
std::size_t count_scalars(std::string_view s) noexcept;
// The first n scalar values (the whole text when it has fewer).
std::string_view take_scalars(std::string_view s, std::size_t n) noexcept;
// The longest prefix of at most max_bytes bytes that ends on a character boundary.
std::string_view cut_at_boundary(std::string_view s, std::size_t max_bytes) noexcept;

// ASCII-only case handling: other bytes are left exactly as they are.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool eq_ignore_ascii_case(std::string_view a, std::string_view b) noexcept;
bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix) noexcept;

// A text in double quotes as error values show it in their debug form: '"' and
// '\\' preceded by a backslash, tab, CR, LF and NUL as \t \r \n \0, any other
// control character as \u{hex}; invalid UTF-8 is read with U+FFFD.
std::string debug_quoted(std::string_view text);

// Control characters: C0 is U+0000..U+001F, C1 is U+0080..U+009F; is_control also
// counts U+007F (DEL).
constexpr bool is_c0(char32_t c) noexcept { return c <= 0x1F; }
constexpr bool is_c1(char32_t c) noexcept { return c >= 0x80 && c <= 0x9F; }
constexpr bool is_control(char32_t c) noexcept { return is_c0(c) || c == 0x7F || is_c1(c); }

}  // namespace util
