#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tool {

/// A child's environment: the "NAME=value" entries of `inherited` except
/// those whose name is overridden, then `overrides` in order (when a name is
/// given twice, the later value wins).
std::vector<std::string> merged_environment(
    std::span<const std::string> inherited,
    std::span<const std::pair<std::string, std::string>> overrides);

}  // namespace tool
