#pragma once

#include <filesystem>

#include "kiv/settings.h"
#include "tool/tool_command.h"

namespace kiv {

/// The command for kiv in the Sandbox at `sandbox_root`: program
/// settings.program; the inherited environment with, on top of it, HOME and
/// USERPROFILE (both the root), VRN_HOME (the tool home) and
/// VRN_TRAMPOLINE_GUARD=1, the XDG base directories at their defaults for
/// that HOME, TMPDIR and XDG_RUNTIME_DIR in the Sandbox's tmp and runtime
/// directories; HOME as the marker of the run's processes; and the output
/// cap. No arguments, working directory or limit yet.
tool::ToolCommand tool_command(const Settings& settings, const std::filesystem::path& sandbox_root);

}  // namespace kiv
