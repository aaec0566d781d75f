#pragma once

#include <chrono>
#include <string>
#include <variant>

#include "harness/options.h"
#include "harness/report.h"

namespace harness {

/// The per-case time limits of --ensure-time.
struct TimeLimits {
  /// Past it a case is reported as slow.
  std::chrono::milliseconds warn{60000};
  /// Past it a case that passed counts as failed.
  std::chrono::milliseconds critical{120000};
};

/// Reads kTimeWarnVariable and kTimeCriticalVariable (whole numbers of
/// milliseconds; an absent variable keeps its default). On a bad value
/// returns the error message, which names the variable and quotes the value.
std::variant<TimeLimits, std::string> read_time_limits(const EnvLookup& env);

/// Judges a case that ran against `limits`: marks it slow past the warning
/// limit, and turns a pass past the critical limit into a failure whose
/// message gives the limit and the time taken. Ignored cases are left alone.
void apply_time_limits(const TimeLimits& limits, CaseEnd& end);

}  // namespace harness
