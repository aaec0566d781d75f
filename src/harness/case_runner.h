#pragma once

#include <atomic>
#include <optional>

#include "harness/case.h"
#include "harness/clock.h"
#include "harness/report.h"
#include "harness/time_limits.h"

namespace harness {

/// What every case of one run shares. Outlives every case thread of the run.
struct CaseRunContext {
  CaseRunContext(const Clock& clock, bool capture, std::optional<TimeLimits> time_limits,
                 bool backtraces)
      : clock(clock), capture(capture), time_limits(std::move(time_limits)), backtraces(backtraces) {}

  /// Times each case.
  const Clock& clock;
  const bool capture;
  /// With --ensure-time: each case is judged against them as it ends.
  const std::optional<TimeLimits> time_limits;
  /// Failure reports carry the backtrace of the failed expectation.
  const bool backtraces;
  /// Set by the first failure report of the run; only that one gets the
  /// note on backtraces.
  std::atomic<bool> failure_reported{false};
};

/// Runs one case on the calling thread: calls its body, turns the way it
/// ended into an outcome (time limits included), and leaves the failure
/// report and the notes in its output.
CaseEnd execute_case(const CaseDescriptor& descriptor, CaseRunContext& context);

}  // namespace harness
