/*
 * Builds a child's environment by filtering the inherited entries against the override names, then
 * appending each override that no later one replaces.
 */
#include "tool/environment.h"

#include <algorithm>
#include <string_view>

namespace tool {
namespace {

std::string_view entry_name(std::string_view entry) {
  // Without an '=', find gives npos and the whole entry counts as the name.
  return entry.substr(0, entry.find('='));
}

}  // namespace

std::vector<std::string> merged_environment(
    std::span<const std::string> inherited,
    std::span<const std::pair<std::string, std::string>> overrides) {
  auto overridden = [&](std::string_view name) {
    return std::any_of(overrides.begin(), overrides.end(),
                       [&](const auto& o) { return o.first == name; });
  };
  std::vector<std::string> merged;
  merged.reserve(inherited.size() + overrides.size());
  for (const std::string& entry : inherited) {
    if (!overridden(entry_name(entry))) merged.push_back(entry);
  }
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    // At the last index this is an empty span, so the last override is kept. A=1, B=2, A=3 yields
    // B=2, A=3.
    const auto later = overrides.subspan(i + 1);
    const bool given_again = std::any_of(
        later.begin(), later.end(), [&](const auto& o) { return o.first == overrides[i].first; });
    if (!given_again) merged.push_back(overrides[i].first + "=" + overrides[i].second);
  }
  return merged;
}

}  // namespace tool
