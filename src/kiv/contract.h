#pragma once

// What kiv keeps on disk, as the suite finds it: the one place that knows
// these names.

#include <filesystem>
#include <string>
#include <string_view>

namespace kiv {

/// The tool home's name inside the Sandbox root: VRN_HOME points there.
/// The suite names it; kiv makes it.
inline constexpr std::string_view tool_home_name = ".vrn";

inline std::filesystem::path tool_home(const std::filesystem::path& sandbox_root) {
  return sandbox_root / tool_home_name;
}

/// The id of an agent's psyche companion.
inline std::string psyche_id(std::string_view agent_id) {
  return std::string(agent_id) + "-psyche";
}

/// An agent's spool database: tool_home/kivden/<agent_id>/spool.db.
inline std::filesystem::path spool_path(const std::filesystem::path& tool_home,
                                        std::string_view agent_id) {
  return tool_home / "kivden" / agent_id / "spool.db";
}

/// Where a psyche download keeps an agent's live context:
/// tool_home/psyches/tracked/agents/<agent_id>/live_context.md.
inline std::filesystem::path live_context_path(const std::filesystem::path& tool_home,
                                               std::string_view agent_id) {
  return tool_home / "psyches" / "tracked" / "agents" / agent_id / "live_context.md";
}

}  // namespace kiv
