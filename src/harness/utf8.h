#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace harness {

/// Length of the well-formed UTF-8 sequence at the start of `bytes`, or 0
/// when it starts with an ill-formed one. Sets `ill_formed_length` to the
/// length of the maximal ill-formed subpart (at least 1) in that case.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t& ill_formed_length);

/// `bytes` as UTF-8 text, each maximal ill-formed subpart replaced by one
/// U+FFFD. Valid input comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

/// True when `bytes` is entirely well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace harness
