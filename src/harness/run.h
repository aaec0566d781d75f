#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "harness/clock.h"
#include "harness/report.h"
#include "harness/selection.h"
#include "harness/time_limits.h"

namespace harness {

struct RunConfig {
  std::size_t threads = 1;
  bool capture = true;
  bool fail_fast = false;
  /// Failure reports carry a backtrace (kBacktraceVariable).
  bool backtraces = false;
  /// With --ensure-time: the limits each case that ran is judged against.
  std::optional<TimeLimits> time_limits;
  /// With --shuffle or --shuffle-seed: the seed the selection was ordered
  /// by, for the report.
  std::optional<std::uint64_t> shuffle_seed;
  /// When a case still running draws its warning (only with threads > 1).
  std::chrono::milliseconds slow_after{std::chrono::seconds(60)};
  /// Times the run and its cases, and times the run's waits. Must outlive
  /// the run.
  const Clock* clock = &real_clock();
  /// When the run began, on `clock`: the run's time is measured from it.
  Clock::TimePoint started;
};

struct RunResult {
  RunSummary summary;
  /// A case thread could not be created (other than for lack of resources).
  std::optional<std::string> fatal_error;
};

/// Runs the selected cases, in their order, and tells `reporter` about them.
/// Writes nothing itself: all output goes through the reporter and through
/// the cases' own output.
RunResult run_selection(const Selection& selection, const RunConfig& config, Reporter& reporter);

/// Tells `reporter` about each selected case, in their order, then the
/// totals.
void list_selection(const Selection& selection, Reporter& reporter);

}  // namespace harness
