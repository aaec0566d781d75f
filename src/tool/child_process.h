#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/unique_fd.h"

namespace tool {

/// What to start. The three descriptors become the child's 0, 1 and 2; the
/// caller keeps ownership of them.
struct SpawnRequest {
  std::string program;
  std::vector<std::string> args;         // argv[1..]
  std::vector<std::string> environment;  // complete, "NAME=value"
  std::optional<std::string> working_dir;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

/// A started child in a process group of its own. Move-only. Until finish()
/// has run, the destructor kills the whole group and reaps the child, so no
/// process of the group and no zombie outlives the owner.
class ChildProcess {
 public:
  enum class WaitOutcome { exited, limit_passed, failed };

  /// Starts `request`. On failure returns nothing and sets `error` to a
  /// description naming the program and the OS error; the exec error itself
  /// is reported (a missing or non-executable program never looks like an
  /// exit code).
  static std::optional<ChildProcess> start(const SpawnRequest& request, std::string& error);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  /// Blocks until the child exits or `deadline` passes (no deadline: no
  /// limit). Does not reap. On `failed`, `error_number` holds the errno.
  WaitOutcome wait_for_exit(std::optional<std::chrono::steady_clock::time_point> deadline,
                            int& error_number);

  /// SIGKILL to the child and to every process still in its group.
  void kill_all() noexcept;

  /// Kills whatever is left of the group, then reaps the child. Returns its
  /// exit status, absent when a signal ended it. Idempotent.
  std::optional<std::int32_t> finish() noexcept;

 private:
  explicit ChildProcess(int pid) noexcept : pid_(pid) {}
  /// wait_for_exit where there is no pidfd.
  WaitOutcome poll_for_exit(std::optional<std::chrono::steady_clock::time_point> deadline,
                            int& error_number);

  int pid_ = -1;
  os::UniqueFd pidfd_;
  bool reaped_ = false;
  std::optional<std::int32_t> exit_code_;
};

}  // namespace tool
