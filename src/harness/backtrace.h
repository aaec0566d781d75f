#pragma once

#include <string>

namespace harness {

/// Name of the environment variable that turns on backtraces in failure
/// reports (any value other than "0").
inline constexpr const char* kBacktraceVariable = "HARNESS_BACKTRACE";

/// True when kBacktraceVariable asks for backtraces. Read once per process.
bool backtraces_enabled();

/// The calling thread's stack as text, one frame per line, when backtraces
/// are enabled; otherwise an empty string.
std::string capture_backtrace_if_enabled();

}  // namespace harness
