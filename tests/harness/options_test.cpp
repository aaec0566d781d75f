/*
 * Feeds argument lists and made-up environments to parse_options and compares either the exact
 * refusal text or the fields of the resulting Options. Each parsing case goes through parse(),
 * which supplies the program name and an environment lookup backed by a map. Most then pass the
 * outcome to error_of(), which turns error, help and success into one string, so a single
 * comparison tells them apart. Tests that read the fields check for "<options>" first in most
 * cases, because std::get throws on another alternative. The last test checks the help text by
 * itself.
 */
#include "harness/options.h"

#include <gtest/gtest.h>

#include <map>

namespace harness {
namespace {

// The lambda holds its own copy of the map, so the lookup stays usable after this function's
// parameter is gone. A missing name gives nullopt, which keeps "not set" distinct from "set to an
// empty value".
EnvLookup env_with(std::map<std::string, std::string> values) {
  return [values](std::string_view name) -> std::optional<std::string> {
    auto found = values.find(std::string(name));
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// Takes `args` by value because it puts a program name in front, as argv[0] would be. Rows
// therefore list only what a user types after the program. Variables reach the parser through
// `env`, so a row's result doesn't hang on the shell that runs the tests.
ParseOutcome parse(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), "./suite");
  return parse_options(args, env_with(std::move(env)));
}

// The bracketed words stand for the two outcomes that carry no message. They let a table expect
// "<help>" in the same column as an error text.
std::string error_of(const ParseOutcome& outcome) {
  if (auto* error = std::get_if<OptionError>(&outcome)) return error->message;
  if (std::holds_alternative<HelpRequested>(outcome)) return "<help>";
  return "<options>";
}

// The variable alone unlocks nothing: the "gated flag" row passes it without -Z and is still
// refused.
const std::map<std::string, std::string> kDev = {{"HARNESS_DEV", ""}};

// Rows with two faults pin the order of the checks. Unknown options and missing or unwanted values
// come first, in argument order, then repeats, then help, then the remaining checks. So `--list
// --list --bogus` reports 'bogus', `-h --help` reports the repeat, and `--test-threads 0 -h` gives
// help. A new check has to keep its place in this order, or a row here changes its message.
TEST(ParseOptions, RefusesWithTheExactMessage) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string expected;
  };
  // Shared ending of the refusals for flags, options and formats; "the \"shuffle\" flag" + gate is
  // one whole message. Refusing `Z` itself has its own wording.
  const std::string gate = " is only accepted on a development build with -Z unstable-options";
  // Gated flags are refused in a fixed order, not the order typed: `--report-time --fail-fast`
  // names fail-fast. Likewise a zero thread count is reported before a bad colour that precedes
  // it. The huge count, twenty nines, exceeds even the 64-bit maximum of 18446744073709551615,
  // while -1 fails on its sign as an invalid digit.
  const std::vector<Row> rows = {
      {"unknown long", {"--frobnicate"}, {}, "Unrecognized option: 'frobnicate'"},
      {"unknown long with value", {"--frob=1"}, {}, "Unrecognized option: 'frob'"},
      {"unknown short in a group", {"-qx"}, {}, "Unrecognized option: 'x'"},
      {"flag with a value", {"--list=yes"}, {}, "Option 'list' does not take an argument"},
      {"value missing at the end", {"--test-threads"}, {}, "Argument to option 'test-threads' missing"},
      {"short value missing", {"-Z"}, kDev, "Argument to option 'Z' missing"},
      {"first error wins", {"--list=yes", "--bogus"}, {}, "Option 'list' does not take an argument"},
      {"parse error before repeat", {"--list", "--list", "--bogus"}, {}, "Unrecognized option: 'bogus'"},
      {"repeated", {"--list", "--list"}, {}, "Option 'list' given more than once"},
      {"repeated short and long", {"-q", "--quiet"}, {}, "Option 'quiet' given more than once"},
      {"repeat before help", {"-h", "--help"}, {}, "Option 'help' given more than once"},
      {"help before other checks", {"--test-threads", "0", "-h"}, {}, "<help>"},
      {"grouped help", {"-qh"}, {}, "<help>"},
      {"Z without the switch", {"-Z", "unstable-options"}, {},
       "the option `Z` is only accepted on a development build (set HARNESS_DEV to allow it)"},
      {"Z with another value", {"-Zfoo"}, kDev, "Unrecognized option to `Z`"},
      {"gated flag", {"--shuffle"}, kDev, "the \"shuffle\" flag" + gate},
      {"gated flags in order", {"--report-time", "--fail-fast"}, {}, "the \"fail-fast\" flag" + gate},
      {"force-run first", {"--ensure-time", "--force-run-in-process"}, {},
       "the \"force-run-in-process\" flag" + gate},
      {"gated option", {"--shuffle-seed", "4"}, {}, "the \"shuffle-seed\" option" + gate},
      {"gated json", {"--format", "json"}, {}, "the \"json\" format" + gate},
      {"gated junit", {"--format=junit"}, {}, "the \"junit\" format" + gate},
      {"ignored pair", {"--ignored", "--include-ignored"}, {},
       "the options --include-ignored and --ignored are mutually exclusive"},
      {"threads zero", {"--test-threads", "0"}, {}, "argument for --test-threads must not be 0"},
      {"threads empty", {"--test-threads="}, {},
       "argument for --test-threads must be a number > 0 (error: cannot parse integer from empty string)"},
      {"threads letters", {"--test-threads", "two"}, {},
       "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
      {"threads negative", {"--test-threads=-1"}, {},
       "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
      {"threads huge", {"--test-threads", "99999999999999999999"}, {},
       "argument for --test-threads must be a number > 0 (error: number too large to fit in target type)"},
      {"threads before color", {"--color", "pink", "--test-threads", "0"}, {},
       "argument for --test-threads must not be 0"},
      {"color", {"--color", "pink"}, {}, "argument for --color must be auto, always, or never (was pink)"},
      {"format", {"--format", "xml"}, {},
       "argument for --format must be pretty, terse, json or junit (was xml)"},
      {"bad seed", {"-Zunstable-options", "--shuffle-seed", "x"}, kDev,
       "argument for --shuffle-seed must be a number (error: invalid digit found in string)"},
      {"junit can't list", {"-Zunstable-options", "--list", "--format", "junit"}, kDev,
       "the \"junit\" format cannot list tests; use --list with pretty, terse or json"},
      {"junit refused before its listing", {"--list", "--format", "junit"}, {}, "the \"junit\" format" + gate},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // EXPECT rather than ASSERT, so one wrong message doesn't hide the rows after it.
    EXPECT_EQ(error_of(parse(row.args, row.env)), row.expected);
  }
}

TEST(ParseOptions, ReadsValuesFiltersAndSwitches) {
  // Puts the awkward tokens in one line: `--skip` swallows `--list`, a lone `-` is a filter, and
  // `+3` is a valid number. After `--`, `--ignored` and `-x` are plain filters, although `-x`
  // before it would be refused.
  auto outcome = parse({"--skip", "--list", "-", "alpha", "--skip=b", "--test-threads=+3", "-q",
                        "--exact", "--", "--ignored", "-x"});
  ASSERT_EQ(error_of(outcome), "<options>");
  const Options& options = std::get<Options>(outcome);
  // The value after --skip is taken whatever it looks like.
  EXPECT_EQ(options.skips, (std::vector<std::string>{"--list", "b"}));
  EXPECT_EQ(options.filters, (std::vector<std::string>{"-", "alpha", "--ignored", "-x"}));
  // Still false because `--list` was consumed as the value of `--skip`.
  EXPECT_FALSE(options.list);
  EXPECT_EQ(options.test_threads, 3u);
  EXPECT_EQ(options.format, Format::terse);
  EXPECT_TRUE(options.exact);
  EXPECT_EQ(options.run_ignored, RunIgnored::no);
}

// Both may be given together without an error, and the explicit format decides even though `-q`
// alone selects terse.
TEST(ParseOptions, FormatWinsOverQuiet) {
  auto outcome = parse({"-q", "--format", "pretty"});
  ASSERT_EQ(error_of(outcome), "<options>");
  EXPECT_EQ(std::get<Options>(outcome).format, Format::pretty);
}

// The counterpart of the gated rows above: with both the variable and `-Z unstable-options`, here
// with its value attached, the same options are accepted.
TEST(ParseOptions, UnlocksGatedOptionsWithTheSwitchAndZ) {
  auto outcome = parse({"-Zunstable-options", "--format", "junit", "--shuffle-seed", "42",
                        "--fail-fast", "--report-time", "--ensure-time",
                        "--exclude-expected-failures", "--force-run-in-process"},
                       kDev);
  ASSERT_EQ(error_of(outcome), "<options>");
  const Options& options = std::get<Options>(outcome);
  EXPECT_EQ(options.format, Format::junit);
  EXPECT_EQ(options.shuffle_seed, 42u);
  EXPECT_TRUE(options.fail_fast && options.report_time && options.ensure_time &&
              options.exclude_expected_failures && options.force_run_in_process);
}

// The two spellings count as different options, so giving both is not a repeat, whereas `--list
// --list` is refused. The variable's value matters too: "1" turns capture off and "0" leaves it
// on.
TEST(ParseOptions, CaptureSwitchAndNoCaptureAliases) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool no_capture;
  };
  const std::vector<Row> rows = {
      {"default", {}, {}, false},
      {"--no-capture", {"--no-capture"}, {}, true},
      {"--nocapture", {"--nocapture"}, {}, true},
      {"both spellings", {"--nocapture", "--no-capture"}, {}, true},
      {"switch set", {}, {{"HARNESS_NOCAPTURE", "1"}}, true},
      {"switch empty", {}, {{"HARNESS_NOCAPTURE", ""}}, true},
      {"switch zero", {}, {{"HARNESS_NOCAPTURE", "0"}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto outcome = parse(row.args, row.env);
    // Ends the test at a refused row, since the std::get below would throw.
    ASSERT_EQ(error_of(outcome), "<options>");
    EXPECT_EQ(std::get<Options>(outcome).no_capture, row.no_capture);
  }
}

TEST(ParseOptions, BenchWithoutTestRunsNothing) {
  EXPECT_FALSE(std::get<Options>(parse({"--bench"})).run_tests);
  EXPECT_TRUE(std::get<Options>(parse({"--bench", "--test"})).run_tests);
}

TEST(HelpText, StartsWithUsageAndListsEveryVisibleOption) {
  const std::string help = help_text("./file_drop_integration");
  // rfind with position 0 can match only at the very start, which makes this a prefix check.
  EXPECT_EQ(help.rfind("Usage: ./file_drop_integration [OPTIONS] [FILTERS...]\n", 0), 0u);
  // Each text may stand anywhere, so layout and order can change without touching this list.
  for (const char* text :
       {"--include-ignored", "Run ignored and not ignored tests", "Run only ignored tests",
        "Run tests and not benchmarks", "Run benchmarks instead of tests",
        "List all tests and benchmarks", "Display this message",
        "Write logs to the specified file (deprecated)",
        "don't capture stdout/stderr of each task, allow printing directly",
        "Number of threads used for running tests in parallel",
        "Skip tests whose names contain FILTER (this flag can be used multiple times)",
        "Display one character per test instead of one line. Alias to --format=terse",
        "Exactly match filters rather than by substring", "Show captured stdout of successful tests",
        "Run tests in random order",
        "Run tests in random order; seed the random number generator with SEED",
        "Don't start new tests after the first failure", "HARNESS_TEST_THREADS",
        "HARNESS_NOCAPTURE", "HARNESS_DEV"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
  // The parser accepts this spelling, but the help shows only `--no-capture`.
  EXPECT_EQ(help.find("--nocapture"), std::string::npos);
  EXPECT_EQ(help_text("...").rfind("Usage: ... [OPTIONS]", 0), 0u);
}

}  // namespace
}  // namespace harness
