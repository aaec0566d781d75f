#pragma once

#include <string>
#include <string_view>

namespace harness {

/// Colours by role; only outcome words are ever coloured.
enum class Role { success, failure, ignored };

/// Wraps `word` in the ANSI colour of `role` when `enabled`.
std::string paint(std::string_view word, Role role, bool enabled);

}  // namespace harness
