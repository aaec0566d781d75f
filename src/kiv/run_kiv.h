#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/run_log.h"
#include "kiv/settings.h"
#include "tool/run_command.h"
#include "tool/tool_output.h"

namespace kiv {

/// Runs kiv once: tool_command(settings, sandbox_root), working directory
/// sandbox_root/work (which the case has made), `args` in order, stopped at
/// `limit` times settings.time_scale, each output stream kept up to
/// settings.output_cap, walled in as settings.walls says. A
/// run stopped at its limit is returned like any other. Otherwise a run
/// without its whole output fails the case at `where` (see
/// failure_message). Confined, every process of the run has ended when this
/// returns.
tool::ToolOutput run_tool(const Settings& settings, const std::filesystem::path& sandbox_root,
                          std::vector<std::string> args, std::chrono::seconds limit,
                          std::string_view spawn_failure_message,
                          std::source_location where = std::source_location::current());

/// The same, and the run goes into `log` (before the case fails for it),
/// which shows it when the case fails.
tool::ToolOutput run_tool(const Settings& settings, RunLog& log,
                          const std::filesystem::path& sandbox_root, std::vector<std::string> args,
                          std::chrono::seconds limit, std::string_view spawn_failure_message,
                          std::source_location where = std::source_location::current());

/// The case's failure message for a run's error, or nothing when the case
/// goes on to judge the output (no error, or the time limit). A kiv that
/// could not be started or waited for, or whose output could not be read:
/// spawn_failure_message + ": " + what failed; one that could not be
/// confined: spawn_failure_message + ": kiv could not be confined: " + the
/// reason. Output past the cap: which
/// stream, the cap and what was discarded, and the variable that sets it.
std::optional<std::string> failure_message(const tool::RunError& error,
                                           std::string_view spawn_failure_message);

/// `limit` times `scale`, rounded up to whole milliseconds; none when that
/// is too long to count (over tool::longest_limit).
std::optional<std::chrono::milliseconds> scaled_limit(std::chrono::seconds limit, double scale);

}  // namespace kiv
