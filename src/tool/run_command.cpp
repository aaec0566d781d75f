#include "tool/run_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "os/os_error.h"
#include "os/unique_fd.h"
#include "tool/adopted_processes.h"
#include "tool/child_process.h"
#include "tool/stream_reader.h"

namespace tool {
namespace {

using os::UniqueFd;

constexpr int pipe_size_hint = 1 << 20;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

/// Moves a descriptor to 3 or above, so that setting up the child's 0, 1
/// and 2 can never overwrite another of the child's pipe ends.
int above_standard_streams(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return 0;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return errno;
  fd.reset(moved);
  return 0;
}

/// A close-on-exec pipe: made with pipe2 in one step, so that a tool that
/// another case thread spawns meanwhile cannot inherit either end.
int make_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  pipe.read.reset(fds[0]);
  pipe.write.reset(fds[1]);
  if (int rc = above_standard_streams(pipe.read)) return rc;
  return above_standard_streams(pipe.write);
}

int set_nonblocking(const UniqueFd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  return 0;
}

std::optional<std::chrono::steady_clock::time_point> deadline_after(
    std::optional<std::chrono::milliseconds> limit) {
  using namespace std::chrono;
  if (!limit) return std::nullopt;
  if (*limit > longest_limit) return std::nullopt;
  return steady_clock::now() + std::max(*limit, milliseconds::zero());
}

std::string over_cap_text(const std::string& program, std::size_t cap, std::uint64_t stdout_discarded,
                          std::uint64_t stderr_discarded) {
  std::string text;
  for (const auto& [stream, discarded] : {std::pair{"stdout", stdout_discarded},
                                          std::pair{"stderr", stderr_discarded}}) {
    if (discarded == 0) continue;
    if (!text.empty()) text += "; ";
    text += std::string("the ") + stream + " of " + program + " went past the output cap of " +
            std::to_string(cap) + " bytes, and " + std::to_string(discarded) +
            " bytes more were discarded";
  }
  return text;
}

/// What failed before or around the start: what was being done, and the
/// errno.
struct Failure {
  RunErrorKind kind = RunErrorKind::not_started;
  const char* what = "";
  int error_number = 0;
};

RunResult failed(RunResult result, const Failure& failure, const std::string& program) {
  result.error = RunError{failure.kind, std::string(failure.what) + " " + program + ": " +
                                            os::error_text(failure.error_number),
                          failure.error_number};
  return result;
}

RunError start_failed(const StartError& error) {
  return RunError{error.confinement_refused ? RunErrorKind::not_confined : RunErrorKind::not_started, error.text, 0};
}

/// The three pipes of a run. Once the child has started, only it may hold
/// the ends it was given: with ours open, the readers would never see end
/// of stream.
struct RunPipes {
  Pipe input;
  Pipe output;
  Pipe error;

  std::optional<Failure> make() {
    constexpr RunErrorKind not_started = RunErrorKind::not_started;
    if (int rc = make_pipe(input)) return Failure{not_started, "making the stdin pipe for", rc};
    if (int rc = make_pipe(output)) return Failure{not_started, "making the stdout pipe for", rc};
    if (int rc = make_pipe(error)) return Failure{not_started, "making the stderr pipe for", rc};
    // Larger pipes let a program that writes a lot do so with far fewer
    // wake-ups of it and the readers. Only a hint: the system may refuse it
    // (per-user pipe memory limits), and the default size works too.
    ::fcntl(output.read.get(), F_SETPIPE_SZ, pipe_size_hint);
    ::fcntl(error.read.get(), F_SETPIPE_SZ, pipe_size_hint);
    if (int rc = set_nonblocking(output.read)) return Failure{not_started, "preparing the stdout pipe for", rc};
    if (int rc = set_nonblocking(error.read)) return Failure{not_started, "preparing the stderr pipe for", rc};
    return std::nullopt;
  }

  void close_child_ends() noexcept {
    input.read.reset();
    output.write.reset();
    error.write.reset();
  }
};

SpawnRequest spawn_request(const ToolCommand& command, const RunPipes& pipes) {
  SpawnRequest request;
  request.program = command.program.native();
  request.args = command.args;
  request.environment = command.environment;
  if (command.working_dir) request.working_dir = command.working_dir->native();
  request.stdin_fd = pipes.input.read.get();
  request.stdout_fd = pipes.output.write.get();
  request.stderr_fd = pipes.error.write.get();
  request.confinement = command.confinement;
  return request;
}

/// How the wait went, and what the readers drained.
struct Drained {
  ChildProcess::WaitOutcome outcome = ChildProcess::WaitOutcome::failed;
  int wait_error = 0;
  StreamReader::Result out;
  StreamReader::Result err;
};

/// Waits for the program until the deadline, ends what is left of the run,
/// and then lets the readers finish.
Drained wait_and_drain(const ToolCommand& command, ChildProcess& child, StopSignal& stop, StreamReader& stdout_reader,
                       StreamReader& stderr_reader, RunResult& result) {
  Drained drained;
  result.deadline = deadline_after(command.limit);
  drained.outcome = child.wait_for_exit(result.deadline, drained.wait_error);
  result.stopped_at_limit = drained.outcome == ChildProcess::WaitOutcome::limit_passed;
  // Kills the program if it is still running, and anything left in its
  // group either way, then reaps it.
  result.end = child.finish();
  // Whatever left the group and still belongs to this run goes too, before
  // the readers wait: such a process may hold the pipes. A confined run
  // comes with no marker: nothing of it is left once its init has been
  // reaped, as the kernel ends every process of a PID namespace before its
  // init's end is reported.
  if (!command.descendant_marker.empty()) result.warnings = stop_adopted_processes(command.descendant_marker);
  stop.raise();
  drained.out = stdout_reader.finish();
  drained.err = stderr_reader.finish();
  return drained;
}

/// The run's result from how it went: the first error that applies, most
/// serious first, else the program's output.
RunResult judged(RunResult result, const ToolCommand& command, const ChildProcess& child, Drained& drained) {
  const std::string& program = command.program.native();
  // A confined start returns before the program's exec: a program that
  // could not be started, or namespaces that could not be set up, show here.
  if (const std::optional<StartError>& late = child.start_error_after_finish()) {
    result.end.reset();
    result.error = start_failed(*late);
    return result;
  }
  if (drained.outcome == ChildProcess::WaitOutcome::failed) {
    return failed(std::move(result), {RunErrorKind::not_waited, "waiting for", drained.wait_error}, program);
  }
  // A stream that could not be read whole is not reported as if the
  // program had written less: that could turn a missing text into a pass.
  for (const auto& [stream, what] : {std::pair{&drained.out, "reading the stdout of"},
                                     std::pair{&drained.err, "reading the stderr of"}}) {
    if (stream->error_number != 0) {
      return failed(std::move(result), {RunErrorKind::not_read, what, stream->error_number}, program);
    }
  }
  // Judging a program by part of its output could pass it by mistake.
  if (drained.out.discarded != 0 || drained.err.discarded != 0) {
    result.error = RunError{RunErrorKind::over_cap,
                            over_cap_text(program, command.output_cap, drained.out.discarded, drained.err.discarded),
                            0, drained.out.discarded, drained.err.discarded};
    return result;
  }
  if (drained.outcome == ChildProcess::WaitOutcome::limit_passed) {
    result.error = RunError{RunErrorKind::time_limit,
                            "the time limit of " + program + " passed and its process group was killed", 0};
  }
  const std::optional<std::int32_t> exit_code = result.end ? result.end->exit_code : std::nullopt;
  result.output = ToolOutput{exit_code, std::move(drained.out.bytes), std::move(drained.err.bytes)};
  return result;
}

}  // namespace

RunResult run_command(const ToolCommand& command) {
  const std::string& program = command.program.native();
  RunPipes pipes;
  if (std::optional<Failure> failure = pipes.make()) return failed({}, *failure, program);
  StopSignal stop;
  if (!stop) return failed({}, {RunErrorKind::not_started, "making the stop event for", errno}, program);

  // Declared before the child so that, on an early exit, the child's group
  // is killed first and the readers then see their end of stream at once.
  std::optional<StreamReader> stdout_reader;
  std::optional<StreamReader> stderr_reader;
  StartError start_error;
  std::optional<ChildProcess> child = ChildProcess::start(spawn_request(command, pipes), start_error);
  pipes.close_child_ends();
  RunResult result;
  if (!child) {
    result.error = start_failed(start_error);
    return result;
  }
  try {
    stdout_reader.emplace(std::move(pipes.output.read), stop, command.output_grace, command.output_cap);
    stderr_reader.emplace(std::move(pipes.error.read), stop, command.output_grace, command.output_cap);
  } catch (const std::system_error& e) {
    return failed({}, {RunErrorKind::not_started, "starting an output reader thread for", e.code().value()},
                  program);
  }
  // Nothing is ever written to the program: it sees end of input at once.
  pipes.input.write.reset();

  Drained drained = wait_and_drain(command, *child, stop, *stdout_reader, *stderr_reader, result);
  return judged(std::move(result), command, *child, drained);
}

}  // namespace tool
