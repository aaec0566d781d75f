#pragma once

#include <signal.h>

#include <functional>
#include <mutex>
#include <span>

namespace tool {

/// Holds the registry of live tools around the start of one tool, so that an
/// interrupt's sweep either finds the new group or has ended before the tool
/// exists, and a sweep of adopted processes never takes the new tool for
/// one. Other starts wait meanwhile: hold it only around the spawn itself.
/// Construction may throw (it makes room for the entry); nothing after it
/// does.
class LiveGroupStart {
 public:
  LiveGroupStart();
  LiveGroupStart(const LiveGroupStart&) = delete;
  LiveGroupStart& operator=(const LiveGroupStart&) = delete;

  /// False once close_live_process_groups() has run: start nothing.
  bool allowed() const noexcept;

  /// Records the tool just started; its pid is also its group's id. A
  /// sweep sends `stop_signal` to the tool alone, where it is not SIGKILL
  /// (a subreaper of ours, which then ends the run itself), else SIGKILL to
  /// its whole group.
  void record(int pid, int stop_signal = SIGKILL) noexcept;

 private:
  std::unique_lock<std::mutex> lock_;
};

/// The tool is about to be reaped: sweeps stop signalling its group, whose
/// id could name another group once the leader is gone, but the tool still
/// counts as one being run. Thread-safe.
void retire_live_process_group(int pid) noexcept;

/// The tool has been reaped: forgets it. Thread-safe.
void forget_live_process_group(int pid) noexcept;

/// Stops every tool not yet retired (see record()), and keeps recording.
/// Thread-safe.
void kill_live_process_groups() noexcept;

/// For the suite's interrupt handling: stops every tool not yet retired and refuses every later start, so no tool can appear behind the
/// sweep. It locks: call it from an ordinary thread (one that waits for the
/// signal), never from inside a signal handler.
void close_live_process_groups() noexcept;

/// Calls `visit` with the pids of every tool being run, while none can start
/// or be forgotten. Keep `visit` short: starts wait for it.
void visit_live_tools(const std::function<void(std::span<const int> pids)>& visit);

}  // namespace tool
