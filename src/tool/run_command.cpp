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

}  // namespace

RunResult run_command(const ToolCommand& command) {
  RunResult result;
  const std::string& program = command.program.native();
  auto failed = [&](RunErrorKind kind, std::string what, int error_number) {
    result.error = RunError{kind, std::move(what) + " " + program + ": " + os::error_text(error_number),
                            error_number};
    return std::move(result);
  };
  constexpr RunErrorKind not_started = RunErrorKind::not_started;

  Pipe input, output, error;
  if (int rc = make_pipe(input)) return failed(not_started, "making the stdin pipe for", rc);
  if (int rc = make_pipe(output)) return failed(not_started, "making the stdout pipe for", rc);
  if (int rc = make_pipe(error)) return failed(not_started, "making the stderr pipe for", rc);
  // Larger pipes let a program that writes a lot do so with far fewer
  // wake-ups of it and the readers. Only a hint: the system may refuse it
  // (per-user pipe memory limits), and the default size works too.
  ::fcntl(output.read.get(), F_SETPIPE_SZ, pipe_size_hint);
  ::fcntl(error.read.get(), F_SETPIPE_SZ, pipe_size_hint);
  if (int rc = set_nonblocking(output.read)) return failed(not_started, "preparing the stdout pipe for", rc);
  if (int rc = set_nonblocking(error.read)) return failed(not_started, "preparing the stderr pipe for", rc);
  StopSignal stop;
  if (!stop) return failed(not_started, "making the stop event for", errno);

  SpawnRequest request;
  request.program = program;
  request.args = command.args;
  request.environment = command.environment;
  if (command.working_dir) request.working_dir = command.working_dir->native();
  request.stdin_fd = input.read.get();
  request.stdout_fd = output.write.get();
  request.stderr_fd = error.write.get();
  request.confinement = command.confinement;

  // Declared before the child so that, on an early exit, the child's group
  // is killed first and the readers then see their end of stream at once.
  std::optional<StreamReader> stdout_reader;
  std::optional<StreamReader> stderr_reader;
  StartError start_error;
  std::optional<ChildProcess> child = ChildProcess::start(request, start_error);
  // Only the child may hold these ends now; with ours open, the readers
  // would never see end of stream.
  input.read.reset();
  output.write.reset();
  error.write.reset();
  if (!child) {
    result.error = RunError{start_error.confinement_refused ? RunErrorKind::not_confined : not_started,
                            std::move(start_error.text), 0};
    return result;
  }

  try {
    stdout_reader.emplace(std::move(output.read), stop, command.output_grace, command.output_cap);
    stderr_reader.emplace(std::move(error.read), stop, command.output_grace, command.output_cap);
  } catch (const std::system_error& e) {
    return failed(not_started, "starting an output reader thread for", e.code().value());
  }

  // Nothing is ever written to the program: it sees end of input at once.
  input.write.reset();

  int wait_error = 0;
  result.deadline = deadline_after(command.limit);
  const auto outcome = child->wait_for_exit(result.deadline, wait_error);
  result.stopped_at_limit = outcome == ChildProcess::WaitOutcome::limit_passed;
  // Kills the program if it is still running, and anything left in its
  // group either way, then reaps it.
  result.end = child->finish();
  // Whatever left the group and still belongs to this run goes too, before
  // the readers wait: such a process may hold the pipes. A confined run
  // comes with no marker: nothing of it is left once its init has been
  // reaped, as the kernel ends every process of a PID namespace before its
  // init's end is reported.
  if (!command.descendant_marker.empty()) result.warnings = stop_adopted_processes(command.descendant_marker);
  stop.raise();
  StreamReader::Result out = stdout_reader->finish();
  StreamReader::Result err = stderr_reader->finish();

  // A confined start returns before the program's exec: a program that
  // could not be started, or namespaces that could not be set up, show here.
  if (const std::optional<StartError>& late = child->start_error_after_finish()) {
    result.end.reset();
    result.error = RunError{late->confinement_refused ? RunErrorKind::not_confined : not_started, late->text, 0};
    return result;
  }
  if (outcome == ChildProcess::WaitOutcome::failed) {
    return failed(RunErrorKind::not_waited, "waiting for", wait_error);
  }
  // A stream that could not be read whole is not reported as if the
  // program had written less: that could turn a missing text into a pass.
  if (out.error_number != 0) return failed(RunErrorKind::not_read, "reading the stdout of", out.error_number);
  if (err.error_number != 0) return failed(RunErrorKind::not_read, "reading the stderr of", err.error_number);
  // Judging a program by part of its output could pass it by mistake.
  if (out.discarded != 0 || err.discarded != 0) {
    result.error = RunError{RunErrorKind::over_cap,
                            over_cap_text(program, command.output_cap, out.discarded, err.discarded),
                            0, out.discarded, err.discarded};
    return result;
  }
  if (outcome == ChildProcess::WaitOutcome::limit_passed) {
    result.error = RunError{RunErrorKind::time_limit,
                            "the time limit of " + program + " passed and its process group was killed",
                            0};
  }
  const std::optional<std::int32_t> exit_code = result.end ? result.end->exit_code : std::nullopt;
  result.output = ToolOutput{exit_code, std::move(out.bytes), std::move(err.bytes)};
  return result;
}

}  // namespace tool
