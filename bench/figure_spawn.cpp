// P5: run_command on /bin/true against a bare posix_spawn and waitpid with
// the same three pipes, the same working directory and the same added
// environment, its output drained. They take turns, after one untimed run
// of each.
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "child_run.h"
#include "figures.h"
#include "samples.h"
#include "os/environment.h"
#include "tool/environment.h"
#include "tool/run_command.h"

extern char** environ;

namespace bench {
namespace {

const char* const program = "/bin/true";
const char* const working_dir = "/";
const std::vector<std::pair<std::string, std::string>> added_environment = {
    {"HOME", "/tmp/.tmpbench0"},
    {"USERPROFILE", "/tmp/.tmpbench0"},
    {"VRN_HOME", "/tmp/.tmpbench0/.vrn"},
    {"VRN_TRAMPOLINE_GUARD", "1"},
};

void with_run_command() {
  // As the suite does: one snapshot of its environment, and kiv's variables
  // set on top of it for each run.
  static const std::vector<std::string> inherited = os::process_environment();
  tool::ToolCommand command;
  command.program = program;
  command.environment = tool::merged_environment(inherited, added_environment);
  command.working_dir = working_dir;
  command.limit = std::chrono::seconds(10);
  const tool::RunResult run = tool::run_command(command);
  if (!run.output || run.output->exit_code != 0) {
    throw std::runtime_error("run_command on /bin/true failed: " +
                             (run.error ? run.error->text : "exit status not 0"));
  }
}

void with_bare_spawn() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view e(*entry);
    const std::string_view name = e.substr(0, e.find('='));
    bool replaced = false;
    for (const auto& added : added_environment) replaced = replaced || added.first == name;
    if (!replaced) env.emplace_back(e);
  }
  for (const auto& [name, value] : added_environment) env.push_back(name + "=" + value);
  bare_spawn_and_wait({program}, env, working_dir);
}

}  // namespace

void measure_spawn(const Programs&, const Settings& settings, Report& report) {
  with_run_command();
  with_bare_spawn();
  Samples runner, bare;
  for (std::size_t turn = 0; turn < 20 * settings.repetitions + 1; ++turn) {
    runner.add(seconds_of(with_run_command));
    bare.add(seconds_of(with_bare_spawn));
  }
  report.figure(figure_line("P5", "run_command(/bin/true)", runner, "ms", 1e3));
  report.figure(figure_line("P5", "floor: bare posix_spawn + waitpid, same pipes", bare, "ms", 1e3));
  const double ratio = turn_ratios(runner, bare).median();
  report.verdict(verdict_line("P5", "run_command / bare spawn", ratio, "<= 1.3", ratio <= 1.3));
}

}  // namespace bench
