#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "harness/case.h"
#include "harness/report.h"

namespace harness {

/// Carries outcomes from the cases' threads to the harness's thread, in the
/// order in which they arrive.
class OutcomeQueue {
 public:
  void push(CaseEnd end);
  /// Waits until an outcome arrives or `deadline` passes.
  std::optional<CaseEnd> pop_until(std::chrono::steady_clock::time_point deadline);
  CaseEnd pop();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<CaseEnd> ends_;
};

/// What every case of one run shares.
struct CaseRunContext {
  bool capture = true;
  /// Set by the first failure report of the run; only that one gets the
  /// note on backtraces.
  std::atomic<bool> failure_reported{false};
};

/// Runs one case on the calling thread: calls its body, turns the way it
/// ended into an outcome, and writes a failure report into its capture.
CaseEnd execute_case(const CaseDescriptor& descriptor, CaseRunContext& context);

/// Starts `descriptor` on a new thread named after it, with a 2 MiB stack;
/// its outcome is pushed onto `queue`. Returns 0, or the error number of
/// the failed thread creation.
int start_case_thread(const CaseDescriptor& descriptor, CaseRunContext& context,
                      OutcomeQueue& queue, unsigned long& thread_handle);

/// Waits for a thread made by start_case_thread to end.
void join_case_thread(unsigned long thread_handle);

}  // namespace harness
