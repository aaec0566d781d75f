#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tool/program_end.h"
#include "tool/tool_command.h"
#include "tool/tool_output.h"

namespace tool {

/// What went wrong with a run, most serious first: run_command reports the
/// first that applies.
enum class RunErrorKind {
  not_confined,  // the run could not be confined as asked: the program never ran
  not_started,  // no process: a pipe, the spawn or a reader thread failed
  not_waited,   // the wait for the process failed
  not_read,     // an output stream could not be read whole
  over_cap,     // an output stream went past the output cap
  time_limit,   // the limit passed and the process group was killed
};

struct RunError {
  RunErrorKind kind = RunErrorKind::not_started;
  /// What failed, naming the program and the OS error, e.g. "starting
  /// /x/kiv in /tmp/.tmpAb12Cd/work: No such file or directory (errno 2)";
  /// for over_cap, which streams went past the cap and by how much.
  std::string text;
  /// The errno behind it; 0 for over_cap and time_limit.
  int error_number = 0;
  /// For over_cap: the bytes read past the cap and thrown away.
  std::uint64_t stdout_discarded = 0;
  std::uint64_t stderr_discarded = 0;
};

/// The outcome of run_command.
struct RunResult {
  /// The exit status and every byte the program wrote: present when it ran
  /// to its end, by itself or stopped at its limit (no error, or a
  /// time_limit one).
  std::optional<ToolOutput> output;
  std::optional<RunError> error;
  /// How the program ended, whatever the error: present once it ran and was
  /// reaped. A run stopped at its limit ended by SIGKILL; confined, its end
  /// is unknown (the kill ends the init before the program's status can
  /// be told).
  std::optional<ProgramEnd> end;
  /// When the limit fell due, or would have: the moment the program's stdin
  /// was closed plus the limit. Absent without a limit or when the program
  /// did not start. Lets a caller tell how late a stopped run came back.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  /// The limit passed and the program was stopped, whatever error is
  /// reported (a run stopped at its limit may also have gone past the
  /// output cap).
  bool stopped_at_limit = false;
  /// What the sweep after the run could not do about the processes the
  /// program left behind (see stop_adopted_processes), for the caller to
  /// show with whatever ran the program.
  std::vector<std::string> warnings;

  bool limit_reached() const noexcept { return error && error->kind == RunErrorKind::time_limit; }
};

/// Runs `command` once to completion: stdin at end of input at once, stdout
/// and stderr drained whole by two reader threads, the wait bounded by the
/// limit, then every process left in the program's group killed and the
/// program reaped. Returns within the limit plus about the output grace even
/// when a process outside the group holds the pipes. Reports every problem
/// in the result; it never throws for one, and never judges the program.
RunResult run_command(const ToolCommand& command);

}  // namespace tool
