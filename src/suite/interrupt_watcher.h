#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace suite {

/// Ends the run cleanly on every signal whose default action would end the
/// process and which can be caught: SIGHUP, SIGINT, SIGQUIT, SIGTERM,
/// SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,
/// SIGPWR, SIGSTKFLT and the real-time signals; and on SIGABRT, SIGBUS,
/// SIGFPE, SIGILL, SIGSEGV, SIGSYS and SIGTRAP when another process sent
/// them (a fault of the suite's own, or its own abort, still ends it at
/// once with a core). A signal that was ignored at start (as nohup ignores
/// SIGHUP) stays ignored. Make it in main before any other thread starts:
/// it blocks the first kind in the calling thread, every later thread
/// inherits the block, and a thread of its own reads them.
///
/// On the first signal it ends the run's reporting (no case starts, none
/// cut short is reported), stops everything live (see
/// stop_everything_live), writes one line to stderr and ends the process
/// with 128 + the signal number; after SIGQUIT it lets the signal's default
/// action end the process instead, so a core can still be had. A second
/// signal ends the process at once. The destructor stops the watcher and
/// restores the signal mask and the fault signals' actions. Not copyable;
/// one per process.
class InterruptWatcher {
 public:
  InterruptWatcher();
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// What stop_everything_live did.
struct LiveStop {
  /// Why processes that left their tool's group may still run; empty when
  /// the sweep stopped them all.
  std::string sweep_problem;
  /// Sandboxes kept on request by cases that had ended: left in place.
  std::size_t kept_sandboxes = 0;
};

/// Kills every live tool group, then every process adopted from the tools,
/// then deletes every live Sandbox, and keeps new ones from appearing. For
/// the interrupt and for a terminate: call it from an ordinary thread,
/// never from a signal handler.
LiveStop stop_everything_live() noexcept;

}  // namespace suite
