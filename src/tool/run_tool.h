#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "tool/tool_output.h"

namespace tool {

/// Runs the tool under test once: tool_command(sandbox_root), working
/// directory sandbox_root/work (which the case has made), `args` in order,
/// stopped at `limit` times the configured time scale, each output stream
/// kept up to the configured cap (see run_settings.h). A run stopped at its limit is returned like any
/// other. When the tool cannot be started or waited for, the case fails at
/// `where` with spawn_failure_message + ": " + the error's description.
ToolOutput run_tool(const std::filesystem::path& sandbox_root, std::vector<std::string> args,
                    std::chrono::seconds limit, std::string_view spawn_failure_message,
                    std::source_location where = std::source_location::current());

/// `limit` times `scale`, rounded up to whole milliseconds; none when that
/// is too long to count (over a century).
std::optional<std::chrono::milliseconds> scaled_limit(std::chrono::seconds limit, double scale);

}  // namespace tool
