/*
 * Turns decimal text into a 64-bit value in one pass, remembering an overflow instead of stopping
 * at it.
 */
#include "os/decimal.h"

#include <limits>

namespace os {

std::variant<std::uint64_t, DecimalError> parse_u64(std::string_view text) {
  if (text.empty()) return DecimalError::empty;
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return DecimalError::invalid_digit;
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return DecimalError::invalid_digit;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Dividing keeps the test itself from overflowing: at 1844674407370955161 a next digit of 5
    // still fits, 6 does not.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
    if (!overflow) value = value * 10 + digit;
  }
  if (overflow) return DecimalError::too_large;
  return value;
}

}  // namespace os
