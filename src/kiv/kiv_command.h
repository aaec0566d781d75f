#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kiv/settings.h"
#include "tool/tool_command.h"

namespace kiv {

/// The variables set for kiv in the Sandbox at `sandbox_root`, on top of
/// the inherited environment, in this order: HOME and USERPROFILE (both the
/// root), VRN_HOME (the tool home) and VRN_TRAMPOLINE_GUARD=1, the XDG base
/// directories at their defaults for that HOME, TMPDIR and XDG_RUNTIME_DIR
/// in the Sandbox's tmp and runtime directories.
std::vector<std::pair<std::string, std::string>> sandbox_variables(
    const std::filesystem::path& sandbox_root);

/// The command for kiv in the Sandbox at `sandbox_root`: program
/// settings.program; the inherited environment with sandbox_variables on
/// top of it; HOME as the marker of the run's processes; and the output
/// cap. No arguments, working directory or limit yet.
tool::ToolCommand tool_command(const Settings& settings, const std::filesystem::path& sandbox_root);

}  // namespace kiv
