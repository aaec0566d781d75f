#pragma once

#include <mutex>

namespace tool {

/// Holds the registry of live process groups around the start of one tool,
/// so that an interrupt's sweep either finds the new group or has ended
/// before the tool exists. Other starts wait meanwhile: hold it only around
/// the spawn itself. Construction may throw (it makes room for the group);
/// nothing after it does.
class LiveGroupStart {
 public:
  LiveGroupStart();
  LiveGroupStart(const LiveGroupStart&) = delete;
  LiveGroupStart& operator=(const LiveGroupStart&) = delete;

  /// False once close_live_process_groups() has run: start nothing.
  bool allowed() const noexcept;

  /// Records the group of the tool just started (its leader's pid).
  void record(int group_id) noexcept;

 private:
  std::unique_lock<std::mutex> lock_;
};

/// Forgets a group; must happen before the group's leader is reaped, so a
/// sweep never signals a reused id. Thread-safe.
void unregister_live_process_group(int group_id) noexcept;

/// Sends SIGKILL to every recorded group and keeps recording. Thread-safe.
void kill_live_process_groups() noexcept;

/// For the suite's interrupt handling: sends SIGKILL to every recorded group
/// and refuses every later start, so no tool can appear behind the sweep.
/// It locks: call it from an ordinary thread (one that waits for the
/// signal), never from inside a signal handler.
void close_live_process_groups() noexcept;

}  // namespace tool
