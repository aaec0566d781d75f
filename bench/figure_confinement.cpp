// P8: what confinement adds to one run: run_command on /bin/true in
// namespaces of its own, with a writable directory under /tmp as a Sandbox
// is, against the same run unconfined. They take turns, after one untimed
// run of each.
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
  char pattern[] = "/tmp/kiv-bench-sandbox-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed for P8");
  const std::string sandbox = pattern;
  const tool::Confinement confinement{{sandbox}};
  if (const auto refusal = tool::confinement_refusal(confinement)) {
    std::filesystem::remove(sandbox);
    report.verdict(verdict_line("P8", "cannot confine here: " + *refusal, 0, "<= 1.5", false));
    return;
  }
  run_true(confinement);
  run_true(std::nullopt);
  Samples confined, unconfined;
  for (std::size_t turn = 0; turn < 20 * settings.repetitions + 1; ++turn) {
    confined.add(seconds_of([&] { run_true(confinement); }));
    unconfined.add(seconds_of([] { run_true(std::nullopt); }));
  }
  std::filesystem::remove(sandbox);
  report.figure(figure_line("P8", "run_command(/bin/true), confined", confined, "ms", 1e3));
  report.figure(figure_line("P8", "floor: the same, unconfined", unconfined, "ms", 1e3));
  const double ratio = turn_ratios(confined, unconfined).median();
  report.verdict(verdict_line("P8", "confined / unconfined run", ratio, "<= 1.5", ratio <= 1.5));
}

}  // namespace bench
