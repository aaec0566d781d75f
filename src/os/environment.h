#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace os {

/// This process's environment, "NAME=value" entries in the order the
/// process holds them. The one reader of `environ`: a program's main takes
/// one snapshot here and hands it down as a value (to the harness, to the
/// settings of kiv's runs, to the spool reader it starts), so nothing below
/// main looks at the environment itself. Safe while no thread changes the
/// environment; the suite never does, since cases run in parallel.
std::vector<std::string> process_environment();

/// The value of `name` in `entries` ("NAME=value"), or nothing when it is
/// absent. The first entry of that name wins, as for getenv.
std::optional<std::string> find_variable(std::span<const std::string> entries,
                                         std::string_view name);

}  // namespace os
