#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "harness/report.h"
#include "harness/selection.h"

namespace harness {

class Writer;

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct RunConfig {
  std::size_t threads = 1;
  bool capture = true;
  bool fail_fast = false;
  /// When a case still running draws its warning (only with threads > 1).
  std::chrono::milliseconds slow_after{std::chrono::seconds(60)};
  /// For the run's time; steady_clock::now unless a test fixes it.
  Clock now;
  std::chrono::steady_clock::time_point started;
};

struct RunResult {
  RunSummary summary;
  /// A case thread could not be created (other than for lack of resources).
  std::optional<std::string> fatal_error;
};

/// Runs the selected cases and reports them. `log` gets one line per
/// outcome when given.
RunResult run_selection(const Selection& selection, const RunConfig& config, Reporter& reporter,
                        Writer& out, Writer* log);

}  // namespace harness
