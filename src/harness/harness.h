#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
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

/// What the harness is given by the program that runs it: where its output
/// goes, how to look up environment variables, facts about the terminal and
/// the processors, the clock, and the program's own run check and
/// variables. from_process() fills it from the real process; tests build
/// their own.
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
  /// Called before a run in which some case body will run (never for
  /// --help, --list or a run of ignored cases alone), before anything is
  /// written: a text refuses the run with it. The program's own settings
  /// are checked here, so that a bad one stops neither a listing nor the
  /// CTest discovery.
  std::function<std::optional<std::string>()> check_run;
  /// The program's own environment variables, listed in the help after the
  /// harness's.
  std::span<const VariableDoc> program_variables;

  /// The real process: fds 1 and 2, its environment as `entries` holds it
  /// ("NAME=value"), isatty and the processor count.
  static HarnessEnvironment from_process(std::vector<std::string> entries);
};

/// Looks variables up in `entries` ("NAME=value"), a snapshot of an
/// environment; the first entry of a name wins, as for getenv.
EnvLookup environment_lookup(std::vector<std::string> entries);

/// The processors this process may run on (its CPU affinity), else the
/// processors online, else 1: the default worker count.
std::size_t processor_count();

/// The run entry: parses `args` (args[0] is the program's path), then prints
/// the help, lists the cases, or selects and runs them. Returns the exit
/// status: kExitSuccess, or kExitFailure when an option was refused, the
/// report could not be written, or a case failed.
int run_cases(const std::vector<std::string>& args, const std::vector<const CaseDescriptor*>& table,
              HarnessEnvironment environment);

/// run_cases with the real process (from_process over this process's
/// environment). Ignores SIGPIPE, so that a closed stdout is reported as an
/// error rather than killing the run.
int run_cases(const std::vector<std::string>& args,
              const std::vector<const CaseDescriptor*>& table);

}  // namespace harness
