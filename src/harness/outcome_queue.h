#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "harness/clock.h"
#include "harness/report.h"

namespace harness {

/// Carries outcomes from the cases' threads to the harness's thread, in the
/// order in which they arrive. Its waits go through the run's clock.
class OutcomeQueue {
 public:
  /// `clock` must outlive the queue.
  explicit OutcomeQueue(const Clock& clock) : clock_(clock) {}

  void push(CaseEnd end);
  /// The next outcome, or nullopt once the clock has reached `deadline`. A
  /// deadline that has come wins over an outcome that is waiting, so a case
  /// that ran past it is warned about before its outcome is reported,
  /// however the threads happen to be scheduled.
  std::optional<CaseEnd> pop_until(Clock::TimePoint deadline);
  /// The next outcome, waiting as long as it takes.
  CaseEnd pop();

 private:
  const Clock& clock_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<CaseEnd> ends_;
};

}  // namespace harness
