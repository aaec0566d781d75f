#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tool {

/// The result of one run of the tool.
struct ToolOutput {
  /// The exit status; absent when a signal ended the process (as after the
  /// time-limit kill).
  std::optional<std::int32_t> exit_code;
  /// Every byte written to standard output, unaltered.
  std::string stdout_bytes;
  /// Every byte written to standard error, unaltered.
  std::string stderr_bytes;
};

}  // namespace tool
