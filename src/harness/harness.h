#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "harness/case.h"
#include "harness/clock.h"
#include "harness/options.h"

namespace harness {

class Writer;

/// Exit statuses of a harness run.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 101;

/// What the harness takes from its process. Tests replace parts of it.
struct HarnessEnvironment {
  Writer* out = nullptr;  // the report and the listing (stdout)
  Writer* err = nullptr;  // option errors and warnings (stderr)
  EnvLookup env;
  bool stdout_is_terminal = false;
  std::size_t processors = 1;
  /// Times the run and its cases; must outlive run_cases.
  const Clock* clock = &real_clock();
  /// How long a case runs before it draws its warning.
  std::chrono::milliseconds slow_after{std::chrono::seconds(60)};

  /// The real process: fds 1 and 2, getenv, isatty and the processor count.
  static HarnessEnvironment from_process();
};

/// This process's environment variable `name`, or nothing when it is unset:
/// the lookup that from_process() hands the harness, for anyone who reads
/// the environment the same way.
std::optional<std::string> process_variable(std::string_view name);

/// The processors this process may run on (its CPU affinity), else the
/// processors online, else 1: the default worker count.
std::size_t processor_count();

/// The run entry: parses `args` (args[0] is the program's path), then prints
/// the help, lists the cases, or selects and runs them. Returns the exit
/// status: kExitSuccess, or kExitFailure when an option was refused, the
/// report could not be written, or a case failed.
int run_cases(const std::vector<std::string>& args, const std::vector<const CaseDescriptor*>& table,
              HarnessEnvironment environment);

/// run_cases with the real process's environment. Ignores SIGPIPE, so that a
/// closed stdout is reported as an error rather than killing the run.
int run_cases(const std::vector<std::string>& args,
              const std::vector<const CaseDescriptor*>& table);

}  // namespace harness
