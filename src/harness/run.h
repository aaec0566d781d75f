#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "harness/report.h"
#include "harness/selection.h"
#include "harness/time_limits.h"

namespace harness {

class Writer;

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct RunConfig {
  std::size_t threads = 1;
  bool capture = true;
  bool fail_fast = false;
  /// With --ensure-time: the limits each case that ran is judged against.
  std::optional<TimeLimits> time_limits;
  /// With --shuffle or --shuffle-seed: the seed the selection was ordered
  /// by, for the report.
  std::optional<std::uint64_t> shuffle_seed;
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
