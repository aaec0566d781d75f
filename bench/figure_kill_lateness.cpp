// P4: how late run_command returns after a tool's time limit has passed:
// a tool that sleeps far longer than its 500 ms limit, and the time from
// the run's deadline (RunResult::deadline, the moment the tool's stdin was
// closed plus the limit) until run_command has killed it, reaped it,
// joined its readers and returned.
#include <chrono>
#include <stdexcept>

#include "figures.h"
#include "samples.h"
#include "tool/run_command.h"

namespace bench {

void measure_kill_lateness(const Programs& programs, const Settings& settings, Report& report) {
  Samples lateness_ms;
  for (std::size_t turn = 0; turn < settings.repetitions + 2; ++turn) {
    tool::ToolCommand command;
    command.program = programs.sleeper;
    command.args = {"30"};
    command.limit = std::chrono::milliseconds(500);
    const tool::RunResult run = tool::run_command(command);
    const auto returned = std::chrono::steady_clock::now();
    if (!run.output) throw std::runtime_error("run_command on the sleeper: " + run.error->text);
    if (!run.limit_reached() || !run.deadline) {
      throw std::runtime_error("the sleeper ended before its limit");
    }
    lateness_ms.add(std::chrono::duration<double, std::milli>(returned - *run.deadline).count());
  }
  report.figure(figure_line("P4", "kill lateness: deadline to return, 500 ms limit", lateness_ms,
                            "ms"));
  report.verdict(verdict_line("P4", "kill lateness, median (ms)", lateness_ms.median(), "<= 2",
                              lateness_ms.median() <= 2.0));
}

}  // namespace bench
