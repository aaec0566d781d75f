#pragma once

// The harness's options in one table. The parser, the refusals and the help
// text all read it, so none of them can drift from the others. Internal to
// the harness: options.cpp and option_help.cpp include it.

#include <array>
#include <cstddef>
#include <string_view>

#include "harness/options.h"

namespace harness {

enum class Arity { flag, value, repeated };

/// Who may give an option.
enum class Gate {
  none,
  /// Only while kDevelopmentVariable is set: -Z itself.
  development,
  /// Only after -Z unstable-options. Shown as "[unstable]" in the help.
  unstable,
};

/// One per row of kOptions, in the same order.
enum class OptionId {
  include_ignored,
  ignored,
  force_run_in_process,
  exclude_expected_failures,
  test,
  bench,
  list,
  logfile,
  no_capture,
  nocapture,
  test_threads,
  skip,
  quiet,
  exact,
  color,
  format,
  show_output,
  unstable,
  fail_fast,
  report_time,
  ensure_time,
  shuffle,
  shuffle_seed,
  help,
};

struct OptionSpec {
  OptionId id;
  char short_name;             // '\0' when there is none
  std::string_view long_name;  // empty when there is none
  Arity arity;
  Gate gate;
  std::string_view value_name;
  std::string_view help;
  bool hidden = false;
};

// The order is the help's order, and also the order in which refusals are
// judged when several gated options are given at once: the first gated row
// given is the one refused.
inline constexpr std::array kOptions = {
    OptionSpec{OptionId::include_ignored, 0, "include-ignored", Arity::flag, Gate::none, "",
               "Run ignored and not ignored tests"},
    OptionSpec{OptionId::ignored, 0, "ignored", Arity::flag, Gate::none, "",
               "Run only ignored tests"},
    OptionSpec{OptionId::force_run_in_process, 0, "force-run-in-process", Arity::flag,
               Gate::unstable, "",
               "Run tests inside this process (they always do; accepted for compatibility)"},
    OptionSpec{OptionId::exclude_expected_failures, 0, "exclude-expected-failures", Arity::flag,
               Gate::unstable, "", "Leave out the tests that expect to fail"},
    OptionSpec{OptionId::test, 0, "test", Arity::flag, Gate::none, "",
               "Run tests and not benchmarks"},
    OptionSpec{OptionId::bench, 0, "bench", Arity::flag, Gate::none, "",
               "Run benchmarks instead of tests"},
    OptionSpec{OptionId::list, 0, "list", Arity::flag, Gate::none, "",
               "List all tests and benchmarks"},
    OptionSpec{OptionId::logfile, 0, "logfile", Arity::value, Gate::none, "PATH",
               "Write logs to the specified file (deprecated)"},
    OptionSpec{OptionId::no_capture, 0, "no-capture", Arity::flag, Gate::none, "",
               "don't capture stdout/stderr of each task, allow printing directly"},
    OptionSpec{OptionId::nocapture, 0, "nocapture", Arity::flag, Gate::none, "", "", true},
    OptionSpec{OptionId::test_threads, 0, "test-threads", Arity::value, Gate::none, "n_threads",
               "Number of threads used for running tests in parallel"},
    OptionSpec{OptionId::skip, 0, "skip", Arity::repeated, Gate::none, "FILTER",
               "Skip tests whose names contain FILTER (this flag can be used multiple times)"},
    OptionSpec{OptionId::quiet, 'q', "quiet", Arity::flag, Gate::none, "",
               "Display one character per test instead of one line. Alias to --format=terse"},
    OptionSpec{OptionId::exact, 0, "exact", Arity::flag, Gate::none, "",
               "Exactly match filters rather than by substring"},
    OptionSpec{OptionId::color, 0, "color", Arity::value, Gate::none, "auto|always|never",
               "Colour the outcome words: auto (the default) colours them when stdout is a "
               "terminal, output is captured and NO_COLOR is unset or empty; always; never"},
    // Its values and their help come from kFormats.
    OptionSpec{OptionId::format, 0, "format", Arity::value, Gate::none, "", "Report format: "},
    OptionSpec{OptionId::show_output, 0, "show-output", Arity::flag, Gate::none, "",
               "Show captured stdout of successful tests"},
    OptionSpec{OptionId::unstable, 'Z', "", Arity::value, Gate::development, "unstable-options",
               "Allow the options marked [unstable]"},
    OptionSpec{OptionId::fail_fast, 0, "fail-fast", Arity::flag, Gate::unstable, "",
               "Don't start new tests after the first failure"},
    OptionSpec{OptionId::report_time, 0, "report-time", Arity::flag, Gate::unstable, "",
               "Show the time each test took"},
    OptionSpec{OptionId::ensure_time, 0, "ensure-time", Arity::flag, Gate::unstable, "",
               "Fail tests that run longer than their critical time limit (see Time limits "
               "below)"},
    OptionSpec{OptionId::shuffle, 0, "shuffle", Arity::flag, Gate::unstable, "",
               "Run tests in random order"},
    OptionSpec{OptionId::shuffle_seed, 0, "shuffle-seed", Arity::value, Gate::unstable, "SEED",
               "Run tests in random order; seed the random number generator with SEED"},
    OptionSpec{OptionId::help, 'h', "help", Arity::flag, Gate::none, "", "Display this message"},
};

constexpr bool ids_match_rows() {
  for (std::size_t i = 0; i < kOptions.size(); ++i) {
    if (static_cast<std::size_t>(kOptions[i].id) != i) return false;
  }
  return true;
}
static_assert(ids_match_rows(), "OptionId must list the rows of kOptions in order");

/// The values of --format. Some are gated on their own, while --format is not.
struct FormatChoice {
  std::string_view name;
  Format format;
  Gate gate;
  std::string_view help;  // shown in brackets after the name; may be empty
};

inline constexpr std::array kFormats = {
    FormatChoice{"pretty", Format::pretty, Gate::none, "the default"},
    FormatChoice{"terse", Format::terse, Gate::none, "one character per test"},
    FormatChoice{"json", Format::json, Gate::unstable, ""},
    FormatChoice{"junit", Format::junit, Gate::unstable, ""},
};

}  // namespace harness
