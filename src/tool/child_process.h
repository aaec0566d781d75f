#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/unique_fd.h"
#include "tool/confinement.h"
#include "tool/program_end.h"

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
  /// Present: the run is walled in (see confinement.h). Absent: it still
  /// runs under a subreaper of ours that ends what it leaves.
  std::optional<Confinement> confinement;
};

/// Why a start failed.
struct StartError {
  std::string text;
  /// The run could not be confined, and the program never ran; `text` is
  /// the reason.
  bool confinement_refused = false;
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
  /// exit code). A confined child is its run's init: killing it ends every
  /// process of the run, and finish() gives the program's own status.
  static std::optional<ChildProcess> start(const SpawnRequest& request, StartError& error);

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

  /// Kills whatever is left of the group, then reaps the child. Returns how
  /// the program ended; absent when that is unknown (a confined run whose
  /// init was killed before the program ended). Idempotent.
  std::optional<ProgramEnd> finish() noexcept;

  /// After finish(), for a confined child: why its program never ran, when
  /// the init could not set up the namespaces or start it. (A confined start
  /// returns before the program's exec, so this is where a missing program
  /// shows.)
  const std::optional<StartError>& start_error_after_finish() const noexcept { return late_error_; }

 private:
  explicit ChildProcess(int pid) noexcept : pid_(pid) {}
  /// start() where no init of ours can be cloned: posix_spawn.
  static std::optional<ChildProcess> spawn(const SpawnRequest& request, StartError& error);
  /// wait_for_exit where there is no pidfd.
  WaitOutcome poll_for_exit(std::optional<std::chrono::steady_clock::time_point> deadline,
                            int& error_number);

  int pid_ = -1;
  os::UniqueFd pidfd_;
  bool reaped_ = false;
  std::optional<ProgramEnd> end_;
  /// The init is a subreaper with no namespaces: asked to stop with
  /// SIGTERM, it ends the run's processes itself.
  bool subreaper_ = false;
  /// A run's reports from its init, and what their messages name.
  os::UniqueFd init_reports_;
  /// What a confined child's init reads and runs on, freed once it is reaped.
  std::shared_ptr<void> init_memory_;
  std::optional<SpawnRequest> confined_request_;
  std::optional<StartError> late_error_;
};

}  // namespace tool
