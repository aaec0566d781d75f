/*
 * Builds a command from the sandbox and the process-wide settings, has run_command carry it out,
 * and returns the output or fails the case.
 */
#include "tool/run_tool.h"

#include <utility>

#include "harness/failure.h"
#include "tool/run_command.h"
#include "tool/run_settings.h"
#include "tool/tool_command.h"

namespace tool {

std::optional<std::chrono::milliseconds> scaled_limit(std::chrono::seconds limit, double scale) {
  using Milliseconds = std::chrono::duration<double, std::milli>;
  // Floating point keeps a fractional scale exact enough and cannot overflow as an integer count
  // would: 10 s at 1.5 gives 15000 ms.
  const Milliseconds scaled = Milliseconds(limit) * scale;
  // A limit too large to count in milliseconds is no limit at all.
  if (!(scaled < Milliseconds(std::chrono::hours(24 * 365 * 100)))) return std::nullopt;
  // Rounding up never shortens a limit: 1000.5 ms becomes 1001.
  return std::chrono::ceil<std::chrono::milliseconds>(scaled);
}

ToolOutput run_tool(const std::filesystem::path& sandbox_root, std::vector<std::string> args,
                    std::chrono::seconds limit, std::string_view spawn_failure_message,
                    std::source_location where) {
  const RunSettings& settings = run_settings();
  ToolCommand command = tool_command(sandbox_root);
  command.working_dir = sandbox_root / "work";
  for (std::string& arg : args) command.args.push_back(std::move(arg));
  command.limit = scaled_limit(limit, settings.time_scale);
  command.output_cap = settings.output_cap;
  RunResult run = run_command(command);
  // A run stopped at its limit still has output and is returned; one past the output cap has none
  // and fails the case.
  if (!run.output) {
    std::string message(spawn_failure_message);
    message += ": ";
    message += run.error;
    harness::fail(std::move(message), where);
  }
  return std::move(*run.output);
}

}  // namespace tool
