#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

namespace os {

/// Why a text is not an unsigned decimal number.
enum class DecimalError { empty, invalid_digit, too_large };

/// Parses an unsigned 64-bit decimal number (zero included; a leading '+'
/// is allowed). Every character is checked before an overflow is
/// reported, so "99…9x" is an invalid digit rather than too large.
std::variant<std::uint64_t, DecimalError> parse_u64(std::string_view text);

}  // namespace os
