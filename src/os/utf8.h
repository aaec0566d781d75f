#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace os {

/// One step of UTF-8 decoding.
struct Utf8Step {
  char32_t code_point = 0;  // the decoded scalar value; 0 when !valid
  std::size_t length = 0;   // bytes consumed, at least 1 for non-empty input
  bool valid = false;
};

/// Decodes the sequence that starts at `bytes[at]` (which must be in range).
/// An ill-formed sequence consumes its maximal subpart: the longest prefix
/// that could still begin a well-formed sequence, or one byte if none could.
Utf8Step decode_utf8(std::string_view bytes, std::size_t at) noexcept;

/// Offset of the first ill-formed sequence, or npos when `bytes` is valid.
std::size_t first_invalid_utf8(std::string_view bytes) noexcept;

inline bool is_valid_utf8(std::string_view bytes) noexcept {
  return first_invalid_utf8(bytes) == std::string_view::npos;
}

/// `bytes` as UTF-8 text, each maximal ill-formed subpart replaced by one
/// U+FFFD, as the Unicode standard recommends. Valid input comes back
/// unchanged.
std::string lossy_utf8(std::string_view bytes);

}  // namespace os
