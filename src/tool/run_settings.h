#pragma once

#include <cstddef>
#include <string_view>

#include "tool/tool_command.h"

namespace tool {

/// The suite's own variables that shape every run of the tool.
inline constexpr std::string_view time_scale_variable = "KIV_SUITE_TIME_SCALE";
inline constexpr std::string_view output_cap_variable = "KIV_SUITE_OUTPUT_CAP";

struct RunSettings {
  /// Multiplies every tool time limit, for a slow build of the tool (under
  /// a sanitizer or valgrind). At least 1.
  double time_scale = 1.0;
  /// Bytes kept of each output stream of a run.
  std::size_t output_cap = default_output_cap;
};

/// Sets what run_tool applies to every run. Call before any case starts:
/// the settings are read without a lock.
void configure_runs(const RunSettings& settings) noexcept;

const RunSettings& run_settings() noexcept;

}  // namespace tool
