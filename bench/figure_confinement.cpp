// P8: what confinement adds to one run: run_command on /bin/true in
// namespaces of its own, and under Landlock alone, with a writable
// directory under /tmp as a Sandbox is, against the same run unconfined
// (under its subreaper). They take turns, after one untimed run of each.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "figures.h"
#include "samples.h"
#include "tool/run_command.h"

namespace bench {
namespace {

// Without a confinement the run is the unconfined baseline. A failed run throws, so its time is
// never added to the samples.
void run_true(const std::optional<tool::Confinement>& confinement) {
  tool::ToolCommand command;
  command.program = "/bin/true";
  command.working_dir = "/";
  command.limit = std::chrono::seconds(10);
  command.confinement = confinement;
  const tool::RunResult run = tool::run_command(command);
  if (!run.output || run.output->exit_code != 0) {
    throw std::runtime_error("run_command on /bin/true failed: " + (run.error ? run.error->text : ""));
  }
}

}  // namespace

void measure_confinement(const Programs&, const Settings& settings, Report& report) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array, copied only
  // after the call.
  char pattern[] = "/tmp/kiv-bench-sandbox-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed for P8");
  const std::string sandbox = pattern;
  // One kind of confinement with its samples. Once `refusal` is set, the kind is never run and its
  // samples stay empty.
  struct Walls {
    const char* name;
    tool::Confinement confinement;
    std::optional<std::string> refusal;
    Samples samples;
  };
  Walls walls[] = {{"confined", tool::Confinement{{sandbox}, true}, std::nullopt, {}},
                   {"under Landlock alone", tool::Confinement{{sandbox}, false}, std::nullopt, {}}};
  for (Walls& wall : walls) {
    wall.refusal = tool::confinement_refusal(wall.confinement);
    if (!wall.refusal) run_true(wall.confinement);
  }
  run_true(std::nullopt);
  Samples unconfined;
  // With 5 repetitions this makes 101 turns. The count is odd for every setting, so a median has a
  // single middle sample.
  for (std::size_t turn = 0; turn < 20 * settings.repetitions + 1; ++turn) {
    for (Walls& wall : walls) {
      if (!wall.refusal) wall.samples.add(seconds_of([&] { run_true(wall.confinement); }));
    }
    unconfined.add(seconds_of([] { run_true(std::nullopt); }));
  }
  // remove takes only an empty directory and throws otherwise, so the runs must leave nothing in
  // it.
  std::filesystem::remove(sandbox);
  for (const Walls& wall : walls) {
    const std::string what = std::string(wall.name) + " / unconfined run";
    if (wall.refusal) {
      // The placeholder ratio 0 would meet "<= 1.5", so the failure is passed explicitly.
      report.verdict(verdict_line("P8", what + ": cannot confine here: " + *wall.refusal, 0, "<= 1.5", false));
      continue;
    }
    report.figure(figure_line("P8", std::string("run_command(/bin/true), ") + wall.name, wall.samples, "ms", 1e3));
  }
  report.figure(figure_line("P8", "floor: the same, unconfined", unconfined, "ms", 1e3));
  // Refused kinds already have their verdict from the loop above, and have no samples to divide.
  for (const Walls& wall : walls) {
    if (wall.refusal) continue;
    // A confined run of 2.8 ms against 2 ms unconfined gives 1.4, which passes.
    const double ratio = turn_ratios(wall.samples, unconfined).median();
    report.verdict(verdict_line("P8", std::string(wall.name) + " / unconfined run", ratio, "<= 1.5", ratio <= 1.5));
  }
}

}  // namespace bench
