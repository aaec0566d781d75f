#include "harness/interruption.h"

#include <atomic>

namespace harness {
namespace {

// Process-wide by nature: a signal stops the whole process, whichever run
// is in it.
std::atomic<bool> interrupted{false};

}  // namespace

void interrupt_run() noexcept { interrupted.store(true); }

bool run_interrupted() noexcept { return interrupted.load(); }

}  // namespace harness
