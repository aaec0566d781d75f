#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tool {

/// How long the output readers keep going after the tool's process group is
/// gone, for a process outside the group that still holds the pipes.
inline constexpr std::chrono::milliseconds default_output_grace{1000};

/// A program to run once: what run_command needs.
struct ToolCommand {
  std::filesystem::path program;
  /// argv[1..]; argv[0] is the program's path.
  std::vector<std::string> args;
  /// Set on top of the inherited environment, in this order; the suite's own
  /// environment is never changed.
  std::vector<std::pair<std::string, std::string>> env;
  /// Unset: the suite's working directory.
  std::optional<std::filesystem::path> working_dir;
  /// Counted from the moment the tool's stdin is closed. Unset: no limit.
  std::optional<std::chrono::milliseconds> limit;
  std::chrono::milliseconds output_grace = default_output_grace;
};

/// The command for the tool under test in the Sandbox at `sandbox_root`:
/// program fixtures::tool_exe_path(), and HOME, USERPROFILE (both the root),
/// VRN_HOME (root/.vrn) and VRN_TRAMPOLINE_GUARD=1. Nothing else is set.
ToolCommand tool_command(const std::filesystem::path& sandbox_root);

}  // namespace tool
