#include "harness/clock.h"

namespace harness {
namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }

  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                  TimePoint deadline) const override {
    // The far end of time means no deadline; don't hand it to the timed wait,
    // whose conversion to the kernel's clock could overflow.
    if (deadline == TimePoint::max()) {
      wake.wait(lock);
    } else {
      wake.wait_until(lock, deadline);
    }
  }
};

}  // namespace

const Clock& real_clock() {
  static const SteadyClock clock;
  return clock;
}

}  // namespace harness
