#include "tool/tool_command.h"

#include "fixtures/tool_exe_path.h"

namespace tool {

ToolCommand tool_command(const std::filesystem::path& sandbox_root) {
  ToolCommand command;
  command.program = std::filesystem::path(fixtures::tool_exe_path());
  command.env = {
      {"HOME", sandbox_root.native()},
      {"USERPROFILE", sandbox_root.native()},
      {"VRN_HOME", (sandbox_root / ".vrn").native()},
      {"VRN_TRAMPOLINE_GUARD", "1"},
  };
  return command;
}

}  // namespace tool
