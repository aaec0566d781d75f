// P2: the harness alone, on tables of 1,000, 10,000 and 100,000 trivial
// passing cases, against 10,000 threads with 2 MiB stacks created and
// joined in turn. Each run is a child process, so that wait4 reports its
// peak memory; the time is the one the child measured around the run.
#include <string>

#include "child_run.h"
#include "figures.h"
#include "samples.h"

namespace bench {
namespace {

struct Measured {
  Samples seconds;
  Samples rss_mib;
};

void measure_once(const std::vector<std::string>& argv, Measured& into) {
  const ChildRun run = run_child_checked(argv);
  into.seconds.add(static_cast<double>(reported_value(run.stderr_text, "elapsed_ns")) / 1e9);
  into.rss_mib.add(static_cast<double>(run.peak_rss_kib) / 1024.0);
}

}  // namespace

void measure_harness(const Programs& programs, const Settings& settings, Report& report) {
  const std::size_t counts[] = {1000, 10000, 100000};
  Measured cases[3];
  Measured threads;
  const std::vector<std::string> floor{programs.harness_table, "threads", "10000"};
  run_child_checked(floor);  // untimed: warms the page cache
  auto measure_cases = [&](std::size_t i) {
    measure_once({programs.harness_table, "cases", std::to_string(counts[i])}, cases[i]);
  };
  // The floor runs right after the 10k table it is compared with.
  for (std::size_t turn = 0; turn < settings.repetitions; ++turn) {
    measure_cases(0);
    measure_cases(1);
    measure_once(floor, threads);
    measure_cases(2);
  }

  for (std::size_t i = 0; i < 3; ++i) {
    const std::string label = std::to_string(counts[i]) + " trivial cases, pretty to /dev/null";
    report.figure(figure_line("P2", label, cases[i].seconds, "ms", 1e3));
    report.figure(figure_line("P2", label + ", peak RSS", cases[i].rss_mib, "MiB"));
  }
  report.figure(
      figure_line("P2", "floor: 10000 threads, 2 MiB stacks, create+join", threads.seconds, "ms",
                  1e3));

  const double ratio = turn_ratios(cases[1].seconds, threads.seconds).median();
  report.verdict(verdict_line("P2", "10k cases / 10k thread create+join", ratio, "<= 1.6",
                              ratio <= 1.6));
  const double growth = turn_ratios(cases[2].seconds, cases[1].seconds).median();
  report.verdict(verdict_line("P2", "time, 100k cases / 10k cases", growth, "<= 11",
                              growth <= 11));
  // Linear memory, a + b * cases, gives (R100k - R10k) / (R10k - R1k) = 10;
  // the same 10 % allowance as the time's.
  const double rss_growth = (cases[2].rss_mib.median() - cases[1].rss_mib.median()) /
                            (cases[1].rss_mib.median() - cases[0].rss_mib.median());
  const double per_case_bytes = (cases[2].rss_mib.median() - cases[0].rss_mib.median()) *
                                1024 * 1024 / (counts[2] - counts[0]);
  report.note("peak RSS per added case: " + std::to_string(static_cast<long>(per_case_bytes)) +
              " bytes");
  report.verdict(verdict_line("P2", "peak RSS growth, (100k-10k) / (10k-1k)", rss_growth,
                              "<= 11", rss_growth <= 11));
}

}  // namespace bench
