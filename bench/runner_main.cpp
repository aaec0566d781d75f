// kiv_bench: measures the suite's own costs against floors taken on the
// same machine in the same run, and prints each figure's min and median,
// then one verdict line per target.
//
//   kiv_bench [--repetitions N] [ID...]   run the figures (all, or P1..P10)
//   kiv_bench --child MODE ...            a child mode, for the runner itself
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "figures.h"
#include "spool/reader_server.h"

int main(int argc, char** argv) {
  // As the suite does, before any thread: the spool figures read as it does.
  spool::fork_reader_server();
  bench::Programs programs;
  programs.suite = BENCH_SUITE_EXE;
  programs.tool = BENCH_TOOL_EXE;
  programs.five_runs = BENCH_FIVE_RUNS_EXE;
  programs.harness_table = BENCH_HARNESS_TABLE_EXE;
  programs.flood = BENCH_FLOOD_EXE;
  programs.flood_suite = BENCH_FLOOD_SUITE_EXE;
  programs.sleeper = BENCH_SLEEPER_EXE;
  programs.sqlite_shell = BENCH_SQLITE_SHELL;
  programs.rm = BENCH_RM;
  programs.self = BENCH_SELF_EXE;
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (!args.empty() && args[0] == "--child") {
      const std::vector<std::string> child_args(args.begin() + 1, args.end());
      if (!child_args.empty() && child_args[0] == "spool") return bench::spool_child(child_args);
      return bench::capture_child(programs, child_args);
    }
    bench::Settings settings;
    std::set<std::string> only;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--repetitions" && i + 1 < args.size()) {
        settings.repetitions = std::max(1, std::atoi(args[++i].c_str()));
      } else if (args[i].size() >= 2 && args[i][0] == 'P' &&
                 args[i].find_first_not_of("0123456789", 1) == std::string::npos) {
        only.insert(args[i]);
      } else {
        std::cerr << "usage: kiv_bench [--repetitions N] [P1..P10...]\n";
        return 2;
      }
    }
    auto wanted = [&](const char* id) { return only.empty() || only.count(id) != 0; };
    bench::Report report;
    std::cout << "kiv_bench: " << bench::processor_count() << " processors, "
              << settings.repetitions << " repetitions of each slow figure\n\n";
    if (wanted("P1")) bench::measure_suite(programs, settings, report);
    if (wanted("P2")) bench::measure_harness(programs, settings, report);
    if (wanted("P3")) bench::measure_capture(programs, settings, report);
    if (wanted("P4")) bench::measure_kill_lateness(programs, settings, report);
    if (wanted("P5")) bench::measure_spawn(programs, settings, report);
    if (wanted("P6")) bench::measure_spool(programs, settings, report);
    if (wanted("P7")) bench::measure_output_bounds(programs, settings, report);
    if (wanted("P8")) bench::measure_confinement(programs, settings, report);
    if (wanted("P9")) bench::measure_removal(programs, settings, report);
    if (wanted("P10")) bench::measure_guarded_read(programs, settings, report);
    return report.print_verdicts() == 0 ? 0 : 1;
  } catch (const std::exception& error) {
    std::cerr << "kiv_bench: " << error.what() << '\n';
    return 1;
  }
}
