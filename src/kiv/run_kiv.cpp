#include "kiv/run_kiv.h"

#include <utility>

#include "harness/failure.h"
#include "harness/note.h"
#include "kiv/kiv_command.h"
#include "kiv/replay.h"
#include "tool/text.h"

namespace kiv {

std::optional<std::chrono::milliseconds> scaled_limit(std::chrono::seconds limit, double scale) {
  using Milliseconds = std::chrono::duration<double, std::milli>;
  const Milliseconds scaled = Milliseconds(limit) * scale;
  if (!(scaled < Milliseconds(tool::longest_limit))) return std::nullopt;
  return std::chrono::ceil<std::chrono::milliseconds>(scaled);
}

std::optional<std::string> failure_message(const tool::RunError& error,
                                           std::string_view spawn_failure_message) {
  switch (error.kind) {
    case tool::RunErrorKind::time_limit:
      // The case judges what kiv did before it was stopped.
      return std::nullopt;
    case tool::RunErrorKind::over_cap:
      // kiv started and ran: this is no failure to spawn. Judging it by part
      // of its output could pass it by mistake.
      return error.text + " (" + std::string(output_cap_variable) + " sets the cap)";
    case tool::RunErrorKind::not_confined:
      // kiv never ran: the system refused it the namespaces it must have.
      return std::string(spawn_failure_message) + ": kiv could not be confined: " + error.text;
    case tool::RunErrorKind::not_started:
    case tool::RunErrorKind::not_waited:
    case tool::RunErrorKind::not_read:
      break;
  }
  return std::string(spawn_failure_message) + ": " + error.text;
}

namespace {

/// Whether libgcov said on `stderr` that it could not write the profile of
/// a kiv built for coverage: each of its complaints is a line that starts
/// "profiling:".
bool profile_lost(std::string_view stderr_bytes) {
  constexpr std::string_view mark = "profiling:";
  for (std::size_t at = 0; at < stderr_bytes.size();) {
    if (stderr_bytes.compare(at, mark.size(), mark) == 0) return true;
    const std::size_t end = stderr_bytes.find('\n', at);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return false;
}

tool::ToolOutput run_and_log(const Settings& settings, RunLog* log,
                             const std::filesystem::path& sandbox_root,
                             std::vector<std::string> args, std::chrono::seconds limit,
                             std::string_view spawn_failure_message, std::source_location where) {
  tool::ToolCommand command = tool_command(settings, sandbox_root);
  command.working_dir = sandbox_root / "work";
  command.args = std::move(args);
  command.limit = scaled_limit(limit, settings.time_scale);
  if (settings.walls != Walls::none) {
    command.confinement = tool::Confinement{{sandbox_root.native()}, settings.walls == Walls::namespaces};
    command.confinement->writable.insert(command.confinement->writable.end(), settings.writable_paths.begin(),
                                         settings.writable_paths.end());
  }
  if (settings.walls == Walls::namespaces) {
    // Nothing to sweep: once run_command has returned, every process of a
    // confined run has ended, so nothing writes into the Sandbox, the spool
    // in it included, while the case reads it.
    command.descendant_marker.clear();
  }
  RunRecord record;
  fixtures::TreeListing before;
  if (log != nullptr) {
    // Only what a failure can show: a passing case pays for the listings
    // alone, and only a kept Sandbox for the copy of its home.
    if (settings.sandbox.keep != fixtures::KeepSandboxes::none) {
      auto replay = prepare_replay(command, sandbox_root, log->records().size() + 1);
      if (auto* script = std::get_if<std::filesystem::path>(&replay)) {
        record.replay_script = std::move(*script);
      } else {
        record.replay_problem = std::move(std::get<std::string>(replay));
      }
    }
    before = fixtures::list_tree(sandbox_root);
  }
  tool::RunResult run = tool::run_command(command);
  if (log != nullptr) {
    record.program = command.program;
    record.args = command.args;
    record.working_dir = *command.working_dir;
    record.variables = sandbox_variables(sandbox_root);
    record.limit = command.limit;
    record.stopped_at_limit = run.stopped_at_limit;
    record.end = run.end;
    if (run.end || run.stopped_at_limit) record.changes = home_changes(before, fixtures::list_tree(sandbox_root));
    if (run.output) {
      record.stdout_bytes = tool::clipped(run.output->stdout_bytes);
      record.stderr_bytes = tool::clipped(run.output->stderr_bytes);
    } else if (run.error) {
      record.output_missing = run.error->text;
    }
    log->add(std::move(record));
  }
  // Else a coverage build loses its profile with nothing said, as the case
  // passes all the same.
  if (run.output && profile_lost(run.output->stderr_bytes)) {
    const std::string run_name =
        log != nullptr ? "run " + std::to_string(log->records().size()) + " of kiv" : "a run of kiv";
    harness::note_whatever_the_outcome(
        run_name + " could not write its coverage profile (libgcov's \"profiling:\" lines on its stderr)" +
        (settings.walls != Walls::none ? "; confined, kiv may write only its home and the directories in " +
                                std::string(writable_paths_variable)
                          : std::string()));
  }
  // The sweep ran for this case's kiv: whatever it could not stop, this
  // case left behind.
  for (const std::string& warning : run.warnings) harness::note_whatever_the_outcome("warning: " + warning);
  if (run.error) {
    if (std::optional<std::string> message = failure_message(*run.error, spawn_failure_message)) {
      harness::fail(std::move(*message), where);
    }
  }
  return std::move(*run.output);
}

}  // namespace

tool::ToolOutput run_tool(const Settings& settings, const std::filesystem::path& sandbox_root,
                          std::vector<std::string> args, std::chrono::seconds limit,
                          std::string_view spawn_failure_message, std::source_location where) {
  return run_and_log(settings, nullptr, sandbox_root, std::move(args), limit, spawn_failure_message,
                     where);
}

tool::ToolOutput run_tool(const Settings& settings, RunLog& log,
                          const std::filesystem::path& sandbox_root, std::vector<std::string> args,
                          std::chrono::seconds limit, std::string_view spawn_failure_message,
                          std::source_location where) {
  return run_and_log(settings, &log, sandbox_root, std::move(args), limit, spawn_failure_message,
                     where);
}

}  // namespace kiv
