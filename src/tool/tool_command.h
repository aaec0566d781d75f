#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tool {

/// How long the output readers keep going after the tool's process group is
/// gone, for a process outside the group that still holds the pipes.
inline constexpr std::chrono::milliseconds default_output_grace{1000};

/// Bytes kept of each output stream unless a command says otherwise.
inline constexpr std::size_t default_output_cap = std::size_t{1} << 30;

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
  /// Bytes kept of each of stdout and stderr. What comes past it is still
  /// read, so the tool never blocks on a full pipe, but thrown away, and
  /// the run fails rather than judge a tool by part of its output.
  std::size_t output_cap = default_output_cap;
  /// "NAME=value": an environment entry that every process of this run
  /// inherits. Once the tool has ended, each process adopted from it (see
  /// adopted_processes.h) that still carries the entry is stopped and
  /// reaped. Empty: none is looked for.
  std::string descendant_marker;
};

/// The command for the tool under test in the Sandbox at `sandbox_root`:
/// program fixtures::tool_exe_path(); HOME and USERPROFILE (both the root),
/// VRN_HOME (root/.vrn) and VRN_TRAMPOLINE_GUARD=1; the XDG base
/// directories at their defaults for that HOME; TMPDIR and XDG_RUNTIME_DIR
/// in the Sandbox's tmp and runtime directories; and HOME as the marker of
/// the run's processes. Nothing else is set.
ToolCommand tool_command(const std::filesystem::path& sandbox_root);

}  // namespace tool
