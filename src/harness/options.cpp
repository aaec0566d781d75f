#include "harness/options.h"

#include <array>
#include <limits>

namespace harness {
namespace {

enum class Arity { flag, value, repeated };

enum class Id {
  include_ignored,
  ignored,
  exclude_expected_failures,
  force_run_in_process,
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
  report_time,
  ensure_time,
  shuffle,
  shuffle_seed,
  fail_fast,
  help,
};

struct OptionSpec {
  Id id;
  char short_name;  // '\0' when there is none
  std::string_view long_name;  // empty when there is none
  Arity arity;
  std::string_view value_name;
  std::string_view help;
  bool hidden = false;
};

// One table serves the parser and the help text, so the two can't drift.
constexpr std::array kOptions = {
    OptionSpec{Id::include_ignored, 0, "include-ignored", Arity::flag, "",
               "Run ignored and not ignored tests"},
    OptionSpec{Id::ignored, 0, "ignored", Arity::flag, "", "Run only ignored tests"},
    OptionSpec{Id::exclude_expected_failures, 0, "exclude-expected-failures", Arity::flag, "",
               "[unstable] Leave out the tests that expect to fail"},
    OptionSpec{Id::force_run_in_process, 0, "force-run-in-process", Arity::flag, "",
               "[unstable] Run tests inside this process (they always do; accepted for "
               "compatibility)"},
    OptionSpec{Id::test, 0, "test", Arity::flag, "", "Run tests and not benchmarks"},
    OptionSpec{Id::bench, 0, "bench", Arity::flag, "", "Run benchmarks instead of tests"},
    OptionSpec{Id::list, 0, "list", Arity::flag, "", "List all tests and benchmarks"},
    OptionSpec{Id::logfile, 0, "logfile", Arity::value, "PATH",
               "Write logs to the specified file (deprecated)"},
    OptionSpec{Id::no_capture, 0, "no-capture", Arity::flag, "",
               "don't capture stdout/stderr of each task, allow printing directly"},
    OptionSpec{Id::nocapture, 0, "nocapture", Arity::flag, "", "", true},
    OptionSpec{Id::test_threads, 0, "test-threads", Arity::value, "n_threads",
               "Number of threads used for running tests in parallel"},
    OptionSpec{Id::skip, 0, "skip", Arity::repeated, "FILTER",
               "Skip tests whose names contain FILTER (this flag can be used multiple times)"},
    OptionSpec{Id::quiet, 'q', "quiet", Arity::flag, "",
               "Display one character per test instead of one line. Alias to --format=terse"},
    OptionSpec{Id::exact, 0, "exact", Arity::flag, "",
               "Exactly match filters rather than by substring"},
    OptionSpec{Id::color, 0, "color", Arity::value, "auto|always|never",
               "Colour the outcome words: auto (the default) colours them when stdout is a "
               "terminal, output is captured and NO_COLOR is unset or empty; always; never"},
    OptionSpec{Id::format, 0, "format", Arity::value, "pretty|terse|json|junit",
               "Report format: pretty (the default), terse (one character per test), json "
               "[unstable] or junit [unstable]"},
    OptionSpec{Id::show_output, 0, "show-output", Arity::flag, "",
               "Show captured stdout of successful tests"},
    OptionSpec{Id::unstable, 'Z', "", Arity::value, "unstable-options",
               "Allow the options marked [unstable]; accepted only when HARNESS_DEV is set"},
    OptionSpec{Id::report_time, 0, "report-time", Arity::flag, "",
               "[unstable] Show the time each test took"},
    OptionSpec{Id::ensure_time, 0, "ensure-time", Arity::flag, "",
               "[unstable] Fail tests that run longer than their critical time limit (see "
               "Time limits below)"},
    OptionSpec{Id::shuffle, 0, "shuffle", Arity::flag, "", "Run tests in random order"},
    OptionSpec{Id::shuffle_seed, 0, "shuffle-seed", Arity::value, "SEED",
               "Run tests in random order; seed the random number generator with SEED"},
    OptionSpec{Id::fail_fast, 0, "fail-fast", Arity::flag, "",
               "Don't start new tests after the first failure"},
    OptionSpec{Id::help, 'h', "help", Arity::flag, "", "Display this message"},
};

const OptionSpec* find_long(std::string_view name) {
  for (const auto& spec : kOptions) {
    if (!spec.long_name.empty() && spec.long_name == name) return &spec;
  }
  return nullptr;
}

const OptionSpec* find_short(char letter) {
  for (const auto& spec : kOptions) {
    if (spec.short_name != 0 && spec.short_name == letter) return &spec;
  }
  return nullptr;
}

std::string display_name(const OptionSpec& spec) {
  if (!spec.long_name.empty()) return std::string(spec.long_name);
  return std::string(1, spec.short_name);
}

struct Given {
  std::size_t count = 0;
  std::vector<std::string> values;
};

std::string gated_flag(std::string_view name) {
  return "the \"" + std::string(name) +
         "\" flag is only accepted on a development build with -Z unstable-options";
}

}  // namespace

std::variant<std::uint64_t, std::string> parse_u64(std::string_view text) {
  if (text.empty()) return std::string("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::string("invalid digit found in string");
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
    if (!overflow) value = value * 10 + digit;
  }
  if (overflow) return std::string("number too large to fit in target type");
  return value;
}

std::variant<std::size_t, std::string> parse_thread_count(std::string_view text) {
  auto parsed = parse_u64(text);
  if (auto* reason = std::get_if<std::string>(&parsed)) return *reason;
  const std::uint64_t value = std::get<std::uint64_t>(parsed);
  if (value == 0) return std::string("0");
  if (value > std::numeric_limits<std::size_t>::max()) {
    return std::string("number too large to fit in target type");
  }
  return static_cast<std::size_t>(value);
}

ParseOutcome parse_options(const std::vector<std::string>& args, const EnvLookup& env) {
  std::array<Given, kOptions.size()> given{};
  // The option given twice whose second occurrence comes first.
  const OptionSpec* repeated = nullptr;
  Options options;

  auto record = [&](const OptionSpec& spec, std::string value) {
    Given& slot = given[static_cast<std::size_t>(spec.id)];
    ++slot.count;
    if (slot.count == 2 && spec.arity != Arity::repeated && repeated == nullptr) {
      repeated = &spec;
    }
    if (spec.arity != Arity::flag) slot.values.push_back(std::move(value));
  };

  bool options_ended = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      options.filters.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg[1] == '-') {
      const std::string_view body = std::string_view(arg).substr(2);
      const std::size_t eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      const OptionSpec* spec = find_long(name);
      if (spec == nullptr) return OptionError{"Unrecognized option: '" + std::string(name) + "'"};
      if (spec->arity == Arity::flag) {
        if (eq != std::string_view::npos) {
          return OptionError{"Option '" + std::string(name) + "' does not take an argument"};
        }
        record(*spec, {});
      } else if (eq != std::string_view::npos) {
        record(*spec, std::string(body.substr(eq + 1)));
      } else if (i + 1 < args.size()) {
        record(*spec, args[++i]);
      } else {
        return OptionError{"Argument to option '" + std::string(name) + "' missing"};
      }
      continue;
    }
    // A group of short options: flags may share one argument; an option with a
    // value takes the rest of the argument, or else the next argument.
    for (std::size_t j = 1; j < arg.size(); ++j) {
      const OptionSpec* spec = find_short(arg[j]);
      if (spec == nullptr) return OptionError{"Unrecognized option: '" + std::string(1, arg[j]) + "'"};
      if (spec->arity == Arity::flag) {
        record(*spec, {});
        continue;
      }
      if (j + 1 < arg.size()) {
        record(*spec, arg.substr(j + 1));
      } else if (i + 1 < args.size()) {
        record(*spec, args[++i]);
      } else {
        return OptionError{"Argument to option '" + std::string(1, arg[j]) + "' missing"};
      }
      break;
    }
  }

  if (repeated != nullptr) {
    return OptionError{"Option '" + display_name(*repeated) + "' given more than once"};
  }
  auto count = [&](Id id) { return given[static_cast<std::size_t>(id)].count; };
  auto value = [&](Id id) -> const std::string& {
    return given[static_cast<std::size_t>(id)].values.front();
  };
  if (count(Id::help) > 0) return HelpRequested{};

  bool unstable = false;
  if (count(Id::unstable) > 0) {
    if (!env(kDevelopmentVariable).has_value()) {
      return OptionError{std::string("the option `Z` is only accepted on a development build (set ") +
                         kDevelopmentVariable + " to allow it)"};
    }
    if (value(Id::unstable) != "unstable-options") {
      return OptionError{"Unrecognized option to `Z`"};
    }
    unstable = true;
  }

  struct Gated {
    Id id;
    bool Options::*field;
  };
  for (const Gated& gated : {Gated{Id::force_run_in_process, &Options::force_run_in_process},
                             Gated{Id::exclude_expected_failures, &Options::exclude_expected_failures},
                             Gated{Id::fail_fast, &Options::fail_fast},
                             Gated{Id::report_time, &Options::report_time},
                             Gated{Id::ensure_time, &Options::ensure_time},
                             Gated{Id::shuffle, &Options::shuffle}}) {
    if (count(gated.id) == 0) continue;
    if (!unstable) {
      return OptionError{gated_flag(kOptions[static_cast<std::size_t>(gated.id)].long_name)};
    }
    options.*gated.field = true;
  }
  if (count(Id::shuffle_seed) > 0) {
    if (!unstable) {
      return OptionError{
          "the \"shuffle-seed\" option is only accepted on a development build with -Z "
          "unstable-options"};
    }
    auto seed = parse_u64(value(Id::shuffle_seed));
    if (auto* reason = std::get_if<std::string>(&seed)) {
      return OptionError{"argument for --shuffle-seed must be a number (error: " + *reason + ")"};
    }
    options.shuffle_seed = std::get<std::uint64_t>(seed);
  }

  if (count(Id::ignored) > 0 && count(Id::include_ignored) > 0) {
    return OptionError{"the options --include-ignored and --ignored are mutually exclusive"};
  }
  if (count(Id::ignored) > 0) options.run_ignored = RunIgnored::only;
  if (count(Id::include_ignored) > 0) options.run_ignored = RunIgnored::also;

  if (count(Id::test_threads) > 0) {
    auto threads = parse_thread_count(value(Id::test_threads));
    if (auto* reason = std::get_if<std::string>(&threads)) {
      if (*reason == "0") return OptionError{"argument for --test-threads must not be 0"};
      return OptionError{"argument for --test-threads must be a number > 0 (error: " + *reason + ")"};
    }
    options.test_threads = std::get<std::size_t>(threads);
  }

  if (count(Id::color) > 0) {
    const std::string& color = value(Id::color);
    if (color == "auto") {
      options.color = ColorChoice::automatic;
    } else if (color == "always") {
      options.color = ColorChoice::always;
    } else if (color == "never") {
      options.color = ColorChoice::never;
    } else {
      return OptionError{"argument for --color must be auto, always, or never (was " + color + ")"};
    }
  }

  if (count(Id::quiet) > 0) options.format = Format::terse;
  if (count(Id::format) > 0) {
    const std::string& format = value(Id::format);
    if (format == "pretty") {
      options.format = Format::pretty;
    } else if (format == "terse") {
      options.format = Format::terse;
    } else if (format == "json" || format == "junit") {
      if (!unstable) {
        return OptionError{"the \"" + format +
                           "\" format is only accepted on a development build with -Z "
                           "unstable-options"};
      }
      options.format = format == "json" ? Format::json : Format::junit;
    } else {
      return OptionError{"argument for --format must be pretty, terse, json or junit (was " +
                         format + ")"};
    }
  }

  options.filters.shrink_to_fit();
  options.skips = given[static_cast<std::size_t>(Id::skip)].values;
  options.exact = count(Id::exact) > 0;
  options.list = count(Id::list) > 0;
  options.run_tests = count(Id::bench) == 0 || count(Id::test) > 0;
  if (count(Id::logfile) > 0) options.logfile = value(Id::logfile);
  const auto capture_switch = env(kNoCaptureVariable);
  options.no_capture = count(Id::no_capture) > 0 || count(Id::nocapture) > 0 ||
                       (capture_switch.has_value() && *capture_switch != "0");
  options.show_output = count(Id::show_output) > 0;
  return options;
}

std::string help_text(std::string_view program) {
  std::string text = "Usage: " + std::string(program) + " [OPTIONS] [FILTERS...]\n\nOptions:\n";
  constexpr std::size_t kColumn = 34;
  for (const auto& spec : kOptions) {
    if (spec.hidden) continue;
    std::string left = "  ";
    if (spec.short_name != 0) {
      left += '-';
      left += spec.short_name;
      if (!spec.long_name.empty()) left += ", ";
    } else {
      left += "    ";
    }
    if (!spec.long_name.empty()) {
      left += "--";
      left += spec.long_name;
    }
    if (!spec.value_name.empty()) {
      left += ' ';
      left += spec.value_name;
    }
    text += left;
    if (left.size() + 1 > kColumn) {
      text += '\n';
      text += std::string(kColumn, ' ');
    } else {
      text += std::string(kColumn - left.size(), ' ');
    }
    text += spec.help;
    text += '\n';
  }
  text += R"(
The options marked [unstable], and --fail-fast, --shuffle and --shuffle-seed,
are refused unless -Z unstable-options is given; -Z is accepted only when the
environment variable HARNESS_DEV is set (to any value).

Filters:
  Each FILTER selects the tests whose names contain it; with --exact, the
  tests whose names equal it. Without filters every test is selected. --skip
  drops the tests that match it in the same way. A lone "-", and every
  argument after "--", is a filter.

Parallel running:
  Tests run on worker threads, one thread per test and at most N at a time.
  N is --test-threads, else the environment variable HARNESS_TEST_THREADS (a
  whole number of at least 1), else the number of processors. Use
  --test-threads 1 to run the tests one after another.

Order:
  Tests start in the order in which they are registered, which is
  alphabetical by name. With more than one thread, results are reported as
  they arrive. --shuffle and --shuffle-seed start them in a random order
  that depends only on the seed.

Output capture:
  What a test writes to standard output or standard error while it runs is
  captured and shown only when it fails (or with --show-output). Use
  --no-capture, or set HARNESS_NOCAPTURE to any value other than "0", to
  let it through to the console as it is written.

Ignored tests:
  A test can be registered as ignored, with a reason. It is reported as
  ignored and does not run, unless --ignored (only ignored tests) or
  --include-ignored (all tests) is given.

Time limits (--ensure-time [unstable]):
  HARNESS_TIME_WARN_MS and HARNESS_TIME_CRITICAL_MS set, in milliseconds,
  when a test is reported as slow and when it fails for taking too long.
  Without them the limits are 60000 and 120000.

Backtraces:
  Set HARNESS_BACKTRACE to any value other than "0" to add a backtrace of
  the failing expectation to each failure report.
)";
  return text;
}

}  // namespace harness
