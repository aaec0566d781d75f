#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace bench {

/// How one child process went.
struct ChildRun {
  /// The exit status; absent when a signal ended the child.
  std::optional<int> exit_code;
  /// From just before the spawn until the child was reaped.
  std::chrono::nanoseconds wall{0};
  /// Peak resident set of the child (and of any child it reaped), in KiB,
  /// as wait4 reports it.
  long peak_rss_kib = 0;
  /// User and system CPU time of the child (and of any child it reaped).
  std::chrono::microseconds cpu{0};
  std::string stderr_text;
};

/// Runs `argv` (argv[0] is the program's path) with stdin and stdout on
/// /dev/null and stderr captured, and waits for it. The child gets this
/// process's environment plus `added_environment` ("NAME=value"). Throws
/// std::runtime_error naming the program when it cannot be started.
ChildRun run_child(const std::vector<std::string>& argv,
                   const std::vector<std::string>& added_environment = {});

/// The least a runner can do, as the floor of the runner's figures: spawns
/// `argv` (argv[0] is the program's path) with `envp` in `work_dir`, its
/// stdin a pipe closed at once and stdout and stderr pipes drained in turn,
/// and reaps it. Its wait status. Throws std::runtime_error naming the
/// program when it cannot be started.
int bare_spawn_and_wait(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
                        const std::string& work_dir);

/// The value of the first "name=<integer>" line of `text`. Throws
/// std::runtime_error when there is none.
long long reported_value(const std::string& text, const std::string& name);

/// Like run_child, but a child that does not exit with 0 throws
/// std::runtime_error with its stderr.
ChildRun run_child_checked(const std::vector<std::string>& argv,
                           const std::vector<std::string>& added_environment = {});

}  // namespace bench
