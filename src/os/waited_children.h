#pragma once

#include "os/child_registry.h"

namespace os {

// The former entry points for a plain waited child, kept for the spool
// reader until it reaps through reap_recorded_child().

/// A ChildStart for a waited child.
class WaitedChildStart {
 public:
  void record(int pid) noexcept { start_.record_waited(pid); }

 private:
  ChildStart start_;
};

/// The child has been reaped by its own waiter: forgets it. Thread-safe.
void forget_waited_child(int pid) noexcept;

}  // namespace os
