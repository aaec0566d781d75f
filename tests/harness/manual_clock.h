#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "harness/clock.h"

namespace harness::testing {

/// A clock that stands still until a test moves it on. Moving it wakes every
/// wait whose deadline it reaches, so a case body can take the harness to
/// its warning or past a time limit at once, and every time it reports is
/// exact.
class ManualClock final : public Clock {
 public:
  TimePoint now() const override {
    std::lock_guard guard(mutex_);
    return now_;
  }

  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                  TimePoint deadline) const override {
    Waiter waiter{lock.mutex(), &wake, deadline};
    {
      std::lock_guard guard(mutex_);
      if (now_ >= deadline) return;
      waiters_.push_back(&waiter);
    }
    // `lock` is held from the check above until the wait releases it, and
    // advance() takes it before notifying: a move can't slip in between.
    wake.wait(lock);
    std::lock_guard guard(mutex_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
  }

  void advance(std::chrono::nanoseconds step) {
    std::vector<Waiter> due;
    {
      std::lock_guard guard(mutex_);
      now_ += step;
      for (const Waiter* waiter : waiters_) {
        if (waiter->deadline <= now_) due.push_back(*waiter);
      }
    }
    // Without holding mutex_: a waiter takes its own lock, then mutex_.
    for (const Waiter& waiter : due) {
      std::lock_guard guard(*waiter.mutex);
      waiter.wake->notify_all();
    }
  }

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* wake;
    TimePoint deadline;
  };

  mutable std::mutex mutex_;
  // Far from the epoch, so no time the harness computes goes below it.
  TimePoint now_{std::chrono::hours(24)};
  mutable std::vector<Waiter*> waiters_;
};

}  // namespace harness::testing
