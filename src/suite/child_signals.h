#pragma once

#include <memory>

namespace suite {

/// Gives SIGCHLD its default action back, whatever the suite inherited,
/// and blocks it in the calling thread. A parent that ignores SIGCHLD (or
/// sets SA_NOCLDWAIT) passes that on across exec, and the kernel would then
/// reap each kiv before its run could read how it ended. Call first thing
/// in main, before any other thread exists: every later thread inherits
/// the block, so the signal waits for the OrphanReaper alone.
void take_charge_of_child_signals() noexcept;

/// Reaps the orphans the suite adopts as soon as they end, rather than when
/// a case ends: a thread that waits for SIGCHLD (see
/// take_charge_of_child_signals). Zombies would otherwise pile up and count
/// against the user's process limit, where a correct kiv then fails to
/// fork. Not copyable; one per process.
class OrphanReaper {
 public:
  OrphanReaper();
  ~OrphanReaper();
  OrphanReaper(const OrphanReaper&) = delete;
  OrphanReaper& operator=(const OrphanReaper&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace suite
