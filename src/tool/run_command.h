#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "tool/tool_command.h"
#include "tool/tool_output.h"

namespace tool {

/// The outcome of run_command.
struct RunResult {
  /// Present when the run was carried out, including a run stopped at its
  /// limit.
  std::optional<ToolOutput> output;
  /// When `output` is absent: what failed, with the program and the OS
  /// error, e.g. "starting /x/kiv in /tmp/.tmpAb12Cd/work: No such file or
  /// directory (errno 2)".
  std::string error;
  /// The limit passed and the process group was killed.
  bool limit_reached = false;
  /// When the limit fell due, or would have: the moment the tool's stdin
  /// was closed plus the limit. Absent without a limit or when the tool did
  /// not start. Lets a caller tell how late a stopped run came back.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

/// Runs `command` once to completion: stdin at end of input at once, stdout
/// and stderr drained whole by two reader threads, the wait bounded by the
/// limit, then every process left in the tool's group killed and the tool
/// reaped. Returns within the limit plus about the output grace even when a
/// process outside the group holds the pipes. Never ends the case itself.
RunResult run_command(const ToolCommand& command);

}  // namespace tool
