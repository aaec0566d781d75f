#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace harness {

/// Name of the environment variable that turns on backtraces in failure
/// reports (any value other than "0").
inline constexpr const char* kBacktraceVariable = "HARNESS_BACKTRACE";

/// Whether `value` of kBacktraceVariable (nothing when it is unset) asks
/// for backtraces.
bool backtraces_asked(const std::optional<std::string>& value);

/// The calling thread's return addresses, innermost first. Cheap: nothing
/// is looked up until the frames are shown.
std::vector<void*> capture_frames();

/// `frames` as text, one frame per line, with C++ names where they can be
/// read.
std::string symbolised(std::span<void* const> frames);

}  // namespace harness
