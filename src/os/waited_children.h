#pragma once

#include <functional>
#include <mutex>
#include <span>

namespace os {

/// Children that a thread of this process starts and then waits for by pid
/// (the spool reader). Whatever reaps this process's orphans must leave
/// them alone: reaped behind that thread's back, the child's status is
/// lost and its pid may come back as another child's.
///
/// Holds the registry around the start of one such child, so that a list
/// of children taken meanwhile either holds the child and knows it or was
/// taken before the child existed. Other starts wait: hold it only around
/// the spawn itself. Construction may throw (it makes room for the entry);
/// nothing after it does.
class WaitedChildStart {
 public:
  WaitedChildStart();
  WaitedChildStart(const WaitedChildStart&) = delete;
  WaitedChildStart& operator=(const WaitedChildStart&) = delete;

  /// Records the child just started.
  void record(int pid) noexcept;

 private:
  std::unique_lock<std::mutex> lock_;
};

/// The child has been reaped by its own waiter: forgets it. Thread-safe.
void forget_waited_child(int pid) noexcept;

/// Calls `visit` with the pids of every child waited for, while none can
/// start or be forgotten. Keep `visit` short: starts wait for it.
void visit_waited_children(const std::function<void(std::span<const int> pids)>& visit);

}  // namespace os
