#include "tool/run_tool.h"

#include <utility>

#include "harness/failure.h"
#include "tool/run_command.h"
#include "tool/tool_command.h"

namespace tool {

ToolOutput run_tool(const std::filesystem::path& sandbox_root, std::vector<std::string> args,
                    std::chrono::seconds limit, std::string_view spawn_failure_message,
                    std::source_location where) {
  ToolCommand command = tool_command(sandbox_root);
  command.working_dir = sandbox_root / "work";
  for (std::string& arg : args) command.args.push_back(std::move(arg));
  // A limit too large to count in milliseconds is no limit at all.
  if (limit < std::chrono::hours(24 * 365 * 100)) {
    command.limit = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  }
  RunResult run = run_command(command);
  if (!run.output) {
    std::string message(spawn_failure_message);
    message += ": ";
    message += run.error;
    harness::fail(std::move(message), where);
  }
  return std::move(*run.output);
}

}  // namespace tool
