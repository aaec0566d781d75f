// P7: what a flood costs the suite. The suite runs one case against
// bench_flood standing in for kiv, in a child of the runner so that wait4
// reports its peak memory:
//  - live start against a tool that floods both streams for its whole limit,
//    with each stream capped at 256 MiB: peak RSS over the two caps;
//  - a psyche download that writes 256 MiB on each stream and exits 1, so the
//    case fails with both outputs in its message: peak RSS over the captured
//    bytes.
// The same case against a tool that writes nothing gives the suite's own
// footprint, for reference.
#include <cstdio>
#include <string>

#include "child_run.h"
#include "figures.h"
#include "samples.h"

namespace bench {
namespace {

constexpr long long cap_bytes = 256LL << 20;
constexpr long long stream_bytes = 256LL << 20;

ChildRun run_suite_case(const Programs& programs, const char* case_name, const std::string& bytes,
                        const std::string& cap) {
  const ChildRun run = run_child({programs.flood_suite, "--exact", case_name},
                                 {"BENCH_FLOOD_BYTES=" + bytes, "KIV_SUITE_OUTPUT_CAP=" + cap});
  // The case fails either way: it is the run that must come back.
  if (run.exit_code != 101) {
    throw std::runtime_error(std::string("the suite against bench_flood did not fail ") +
                             case_name + " as expected: " + run.stderr_text);
  }
  return run;
}

}  // namespace

void measure_output_bounds(const Programs& programs, const Settings& settings, Report& report) {
  const char* flood_case = "stale_signoff_md_does_not_kill_fresh_live_start";
  const char* failing_case = "psyche_download_appends_pending_commune";
  Samples flood_rss, failing_rss, quiet_rss;
  for (std::size_t turn = 0; turn < settings.repetitions; ++turn) {
    flood_rss.add(static_cast<double>(
        run_suite_case(programs, flood_case, "forever", std::to_string(cap_bytes)).peak_rss_kib) / 1024);
    failing_rss.add(static_cast<double>(
        run_suite_case(programs, failing_case, std::to_string(stream_bytes), "1GiB").peak_rss_kib) / 1024);
    quiet_rss.add(static_cast<double>(
        run_suite_case(programs, failing_case, "0", "1GiB").peak_rss_kib) / 1024);
  }
  report.figure(figure_line("P7", "flood for the whole limit, caps 2 x 256 MiB, peak RSS", flood_rss, "MiB"));
  report.figure(figure_line("P7", "failing case with 2 x 256 MiB of output, peak RSS", failing_rss, "MiB"));
  report.figure(figure_line("P7", "the same case with no output, peak RSS", quiet_rss, "MiB"));

  const double caps_mib = 2.0 * static_cast<double>(cap_bytes) / (1024 * 1024);
  const double flood_ratio = flood_rss.median() / caps_mib;
  report.verdict(verdict_line("P7", "flood peak RSS / the two caps", flood_ratio, "<= 1.5",
                              flood_ratio <= 1.5));
  const double captured_mib = 2.0 * static_cast<double>(stream_bytes) / (1024 * 1024);
  const double failing_ratio = failing_rss.median() / captured_mib;
  report.verdict(verdict_line("P7", "failing case peak RSS / captured bytes", failing_ratio,
                              "<= 2.5", failing_ratio <= 2.5));
}

}  // namespace bench
