/*
 * A mutex-guarded FIFO in which push wakes one waiter and pop is pop_until with an unreachable
 * deadline.
 */
#include "harness/outcome_queue.h"

namespace harness {

void OutcomeQueue::push(CaseEnd end) {
  {
    std::lock_guard lock(mutex_);
    ends_.push_back(std::move(end));
  }
  ready_.notify_one();
}

std::optional<CaseEnd> OutcomeQueue::pop_until(Clock::TimePoint deadline) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (clock_.now() >= deadline) return std::nullopt;
    if (!ends_.empty()) break;
    // A wake-up alone proves nothing, so the loop tests deadline and queue again.
    clock_.wait_until(lock, ready_, deadline);
  }
  CaseEnd end = std::move(ends_.front());
  ends_.pop_front();
  return end;
}

CaseEnd OutcomeQueue::pop() {
  return *pop_until(Clock::TimePoint::max());
}

}  // namespace harness
