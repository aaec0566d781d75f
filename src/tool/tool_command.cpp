#include "tool/tool_command.h"

#include "fixtures/sandbox.h"
#include "fixtures/tool_exe_path.h"

namespace tool {

ToolCommand tool_command(const std::filesystem::path& sandbox_root) {
  ToolCommand command;
  command.program = std::filesystem::path(fixtures::tool_exe_path());
  const std::string& root = sandbox_root.native();
  command.env = {
      {"HOME", root},
      {"USERPROFILE", root},
      {"VRN_HOME", (sandbox_root / ".vrn").native()},
      {"VRN_TRAMPOLINE_GUARD", "1"},
      // The tool's own directories lie in the Sandbox too: it must not read
      // the developer's configuration, write into their data, or reach the
      // sockets of the kiv they are using.
      {"XDG_CONFIG_HOME", (sandbox_root / ".config").native()},
      {"XDG_DATA_HOME", (sandbox_root / ".local" / "share").native()},
      {"XDG_CACHE_HOME", (sandbox_root / ".cache").native()},
      {"XDG_STATE_HOME", (sandbox_root / ".local" / "state").native()},
      {"TMPDIR", (sandbox_root / fixtures::tool_tmp_dir).native()},
      {"XDG_RUNTIME_DIR", (sandbox_root / fixtures::tool_runtime_dir).native()},
  };
  // Every process the tool starts inherits HOME unless it clears its
  // environment, so it names the processes that belong to this Sandbox.
  command.descendant_marker = "HOME=" + root;
  return command;
}

}  // namespace tool
