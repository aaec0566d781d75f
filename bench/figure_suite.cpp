// P1: the whole suite, five active cases against the tool, with its
// default worker count, against bench_five_runs doing the same five runs
// with no harness. Both are timed as whole processes, taking turns, so that
// drift in the machine's load reaches both alike.
#include <chrono>
#include <string>

#include "child_run.h"
#include "figures.h"
#include "samples.h"

namespace bench {

void measure_suite(const Programs& programs, const Settings& settings, Report& report) {
  const std::string threads = std::to_string(processor_count());
  const std::vector<std::string> suite{programs.suite};
  const std::vector<std::string> floor{programs.five_runs, programs.tool, threads};
  const std::size_t turns = 2 * settings.repetitions + 1;

  // One untimed turn each warms the page cache for both programs and the tool.
  run_child_checked(suite);
  run_child_checked(floor);
  Samples suite_seconds, floor_seconds;
  for (std::size_t i = 0; i < turns; ++i) {
    suite_seconds.add(std::chrono::duration<double>(run_child_checked(suite).wall).count());
    floor_seconds.add(std::chrono::duration<double>(run_child_checked(floor).wall).count());
  }
  report.figure(figure_line("P1", "suite, 5 active cases, " + threads + " workers", suite_seconds,
                            "ms", 1e3));
  report.figure(figure_line("P1", "floor: the same 5 runs, no harness", floor_seconds, "ms", 1e3));
  const double ratio = turn_ratios(suite_seconds, floor_seconds).median();
  report.verdict(verdict_line("P1", "suite / floor", ratio, "<= 1.25", ratio <= 1.25));
}

}  // namespace bench
