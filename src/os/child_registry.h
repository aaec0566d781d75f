#pragma once

#include <signal.h>

#include <functional>
#include <mutex>
#include <span>

#include "os/unique_fd.h"

namespace os {

// Every child this process starts and then waits for by pid, of two kinds:
//
// - a tool, which leads a process group of its own (or an init of ours
//   that does): an interrupt stops it, and nothing starts once the suite
//   is being interrupted;
// - a plain waited child (the spool reader): left alone by interrupts.
//
// Whatever reaps this process's orphans must leave both alone: reaped
// behind the back of the thread that waits for it, a child's status is
// lost and its pid may come back as another child's.
//
// Lock order: a sweep of adopted processes holds its own lock, then takes
// the registry's (visit_recorded_children). So the registry's lock is
// never held while waiting for anything else: not across a reap, and not
// by a caller of visit that would then wait for a sweep.

/// Holds the registry around the start of one child, so that a list of
/// children taken meanwhile either holds the child and knows it or was
/// taken before the child existed, and an interrupt's stop either finds
/// the new tool or has ended before it exists. Other starts wait: hold it
/// only around the spawn itself. Construction may throw (it makes room for
/// the entry); nothing after it does.
class ChildStart {
 public:
  ChildStart();
  ChildStart(const ChildStart&) = delete;
  ChildStart& operator=(const ChildStart&) = delete;

  /// False once close_child_groups() has run: start no tool.
  bool allowed() const noexcept;

  /// Records the tool just started; its pid is also its group's id. A stop
  /// sends `stop_signal` to the tool alone, where it is not SIGKILL (a
  /// subreaper of ours, which then ends the run itself), else SIGKILL to
  /// its whole group.
  void record(int pid, int stop_signal = SIGKILL) noexcept;

  /// Records the plain waited child just started.
  void record_waited(int pid) noexcept;

  /// Makes recorded waited child `pid` a tool from now on, as record()
  /// does (an init started ahead of its run, which takes it up now).
  void take_up(int pid, int stop_signal = SIGKILL) noexcept;

 private:
  std::unique_lock<std::mutex> lock_;
};

/// Blocks until recorded child `pid` has ended, reaps it (by `pidfd`
/// where that is open) and forgets it. Returns 0 and sets `wait_status`
/// (as waitpid gives it), or returns the errno. Thread-safe.
int reap_recorded_child(int pid, const UniqueFd& pidfd, int& wait_status) noexcept;

/// Stops every tool not about to be reaped (see ChildStart::record()), and
/// keeps recording. Thread-safe.
void stop_child_groups() noexcept;

/// For the suite's interrupt handling: stops every tool not about to be
/// reaped and refuses every later start of one, so no tool can appear
/// behind the stop. It locks: call it from an ordinary thread (one that
/// waits for the signal), never from inside a signal handler.
void close_child_groups() noexcept;

/// Calls `visit` with the pids of every recorded tool and every recorded
/// waited child, while none can start or be forgotten. Keep `visit` short:
/// starts wait for it, and it must take no lock that is held around a
/// start or a reap.
void visit_recorded_children(
    const std::function<void(std::span<const int> tools, std::span<const int> waited)>& visit);

}  // namespace os
