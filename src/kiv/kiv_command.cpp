#include "kiv/kiv_command.h"

#include <string>
#include <utility>
#include <vector>

#include "fixtures/sandbox.h"
#include "kiv/contract.h"
#include "tool/environment.h"

namespace kiv {

std::vector<std::pair<std::string, std::string>> sandbox_variables(
    const std::filesystem::path& sandbox_root) {
  const std::string& root = sandbox_root.native();
  return {
      {"HOME", root},
      {"USERPROFILE", root},
      {"VRN_HOME", tool_home(sandbox_root).native()},
      {"VRN_TRAMPOLINE_GUARD", "1"},
      // kiv's own directories lie in the Sandbox too: it must not read the
      // developer's configuration, write into their data, or reach the
      // sockets of the kiv they are using.
      {"XDG_CONFIG_HOME", (sandbox_root / ".config").native()},
      {"XDG_DATA_HOME", (sandbox_root / ".local" / "share").native()},
      {"XDG_CACHE_HOME", (sandbox_root / ".cache").native()},
      {"XDG_STATE_HOME", (sandbox_root / ".local" / "state").native()},
      {"TMPDIR", (sandbox_root / fixtures::tool_tmp_dir).native()},
      {"XDG_RUNTIME_DIR", (sandbox_root / fixtures::tool_runtime_dir).native()},
  };
}

tool::ToolCommand tool_command(const Settings& settings, const std::filesystem::path& sandbox_root) {
  tool::ToolCommand command;
  command.program = settings.program;
  const std::string& root = sandbox_root.native();
  command.environment = tool::merged_environment(settings.inherited_environment,
                                                 sandbox_variables(sandbox_root));
  // Every process kiv starts inherits HOME unless it clears its
  // environment, so it names the processes that belong to this Sandbox.
  command.descendant_marker = "HOME=" + root;
  command.output_cap = settings.output_cap;
  return command;
}

}  // namespace kiv
