// P1: the whole suite, five active cases against the tool, with its
// default worker count, unconfined and confined, against bench_five_runs
// doing the same five runs with no harness. All are timed as whole
// processes, taking turns, so that drift in the machine's load reaches
// them alike.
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

  const std::vector<std::string> unconfined{"KIV_SUITE_CONFINE=off"};
  const std::vector<std::string> confined{"KIV_SUITE_CONFINE=on"};

  // One untimed turn each warms the page cache for both programs and the tool.
  run_child_checked(suite, unconfined);
  run_child_checked(suite, confined);
  run_child_checked(floor);
  Samples suite_seconds, confined_seconds, floor_seconds;
  auto seconds = [](const ChildRun& run) { return std::chrono::duration<double>(run.wall).count(); };
  for (std::size_t i = 0; i < turns; ++i) {
    suite_seconds.add(seconds(run_child_checked(suite, unconfined)));
    confined_seconds.add(seconds(run_child_checked(suite, confined)));
    floor_seconds.add(seconds(run_child_checked(floor)));
  }
  report.figure(figure_line("P1", "suite, 5 active cases, " + threads + " workers, unconfined",
                            suite_seconds, "ms", 1e3));
  report.figure(figure_line("P1", "suite, the same, confined", confined_seconds, "ms", 1e3));
  report.figure(figure_line("P1", "floor: the same 5 runs, no harness", floor_seconds, "ms", 1e3));
  measure_suite_parts(programs, settings, report);
  const double ratio = turn_ratios(suite_seconds, floor_seconds).median();
  report.verdict(verdict_line("P1", "suite unconfined / floor", ratio, "<= 1.25", ratio <= 1.25));
  const double confined_ratio = turn_ratios(confined_seconds, floor_seconds).median();
  report.verdict(verdict_line("P1", "suite confined / floor", confined_ratio, "<= 1.35",
                              confined_ratio <= 1.35));
}

}  // namespace bench
