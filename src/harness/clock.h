#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace harness {

/// The run's time, and the one way the run waits for time to pass. The
/// harness reads case starts, durations, deadlines and the run's time only
/// through it, so a test can substitute a clock that it moves by hand, and
/// needs neither sleeps nor tolerances.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  /// Blocks until `wake` is notified or this clock reaches `deadline`.
  /// `lock` holds the mutex that guards what `wake` announces, on entry and
  /// on return. May return early, so callers check their condition again.
  virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                          TimePoint deadline) const = 0;
};

/// std::chrono::steady_clock; lives as long as the process.
const Clock& real_clock();

}  // namespace harness
