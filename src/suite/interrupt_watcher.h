#pragma once

#include <memory>

namespace suite {

/// Ends the run cleanly on SIGINT, SIGTERM or SIGHUP (a hangup only when it
/// was not ignored at start, as under nohup). Make it in main before any
/// other thread starts: it blocks those signals in the calling thread, every
/// later thread inherits the block, and a thread of its own reads them.
///
/// On the first signal it kills the process group of every tool still
/// running, deletes every Sandbox still alive, writes one line to stderr and
/// ends the process with 128 + the signal number. A second signal ends the
/// process at once. The destructor stops the watcher and restores the
/// signal mask. Not copyable; one per process.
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

/// Kills every live tool group and deletes every live Sandbox, and keeps
/// new ones from appearing. For the interrupt and for a terminate: call it
/// from an ordinary thread, never from a signal handler.
void stop_everything_live() noexcept;

}  // namespace suite
