#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace bench {

/// The programs the runner starts, fixed when it is built.
struct Programs {
  std::string suite;          // file_drop_integration
  std::string tool;           // the kiv that suite judges
  std::string five_runs;      // bench_five_runs, the suite's floor
  std::string harness_table;  // bench_harness_table
  std::string flood;          // bench_flood
  std::string flood_suite;    // the suite built against bench_flood as its kiv
  std::string sleeper;        // sleep(1), a tool that outlives its limit
  std::string sqlite_shell;   // the sqlite3 shell
  std::string rm;             // rm(1), P9's floor
  std::string self;           // this runner, for its child modes
};

/// Collects the output: figure lines are printed as they are measured, the
/// verdicts all together at the end.
class Report {
 public:
  void figure(const std::string& line);
  void note(const std::string& line);
  void verdict(const std::string& line);
  /// Prints every verdict; returns how many were MISS.
  std::size_t print_verdicts() const;

 private:
  std::vector<std::string> verdicts_;
};

struct Settings {
  /// Repetitions of each measurement; the cheap figures take more.
  std::size_t repetitions = 5;
};

/// The harness's default worker count.
using harness::processor_count;

void measure_suite(const Programs& programs, const Settings& settings, Report& report);      // P1
void measure_suite_parts(const Programs& programs, const Settings& settings, Report& report);  // P1
void measure_harness(const Programs& programs, const Settings& settings, Report& report);    // P2
void measure_capture(const Programs& programs, const Settings& settings, Report& report);    // P3
void measure_kill_lateness(const Programs& programs, const Settings& settings,
                           Report& report);                                                  // P4
void measure_spawn(const Programs& programs, const Settings& settings, Report& report);      // P5
void measure_spool(const Programs& programs, const Settings& settings, Report& report);      // P6
void measure_output_bounds(const Programs& programs, const Settings& settings,
                           Report& report);                                                  // P7
void measure_confinement(const Programs& programs, const Settings& settings, Report& report);  // P8
void measure_removal(const Programs& programs, const Settings& settings, Report& report);    // P9
void measure_guarded_read(const Programs& programs, const Settings& settings,
                          Report& report);                                                   // P10

/// Child modes of the runner (`kiv_bench --child MODE ...`), for figures
/// measured in a process of their own. Each returns the exit status.
int capture_child(const Programs& programs, const std::vector<std::string>& args);  // P3
int spool_child(const std::vector<std::string>& args);                              // P6

}  // namespace bench
