#pragma once

// Whether this machine lets a test give a process a mount namespace of its
// own: for rows that lay out mount points before the suite runs.

#include <unistd.h>

#include <chrono>

#include "child_environment.h"
#include "tool/run_command.h"

namespace test_support {

/// Root, and `unshare --mount` works here.
inline bool can_unshare_mounts() {
  using namespace std::chrono_literals;
  tool::ToolCommand probe;
  probe.program = "/usr/bin/unshare";
  probe.args = {"--mount", "--propagation", "private", "/bin/true"};
  probe.environment = environment_with();
  probe.limit = 10s;
  const tool::RunResult result = tool::run_command(probe);
  return ::geteuid() == 0 && result.output && result.output->exit_code == 0;
}

}  // namespace test_support
