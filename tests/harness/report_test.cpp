/*
 * Passes command-line arguments and a table of cases to run_harness, then checks the exit status
 * and the text it returns for stdout and stderr. Most tests use the six cases of DemoCases, so
 * totals such as "4 filtered out" depend on that number and on which names a filter matches. Exact
 * comparisons of several case lines use one thread, where the order is fixed; the run with three
 * threads sorts its lines first. The later tests cover listings, the log file and errors that stop
 * the harness before it runs anything.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "demo_cases.h"
#include "harness_test_support.h"
#include "scratch_dir.h"

namespace harness::testing {
namespace {

// Built from the recorded location instead of written out, so the expected report still matches
// when lines move in the file that defines it.
std::string fail_site() {
  return std::string(kDemoFailSite.file_name()) + ":" + std::to_string(kDemoFailSite.line()) +
         ":" + std::to_string(kDemoFailSite.column());
}

// Blank lines are kept as empty entries, but the final newline adds none: "a\n\n" gives "a" and
// "".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Pins the whole pretty report. The output of prints_and_passes is absent because passing cases
// show theirs only on request. The counts add up to the table: 2 passed, 3 failed and 1 ignored
// make 6. Any failed case turns the exit status into 101.
TEST(Report, PrettyWithOneThreadAnnouncesEachCaseAndShowsFailures) {
  DemoCases demo;
  const HarnessRun run = run_harness({"--test-threads", "1"}, demo.table());
  EXPECT_EQ(run.status, 101);
  // Failure reports belong to the captured output, which is printed on stdout, so nothing is left
  // for stderr.
  EXPECT_EQ(run.err, "");
  // The thread id differs between runs, so it is replaced by TID before the exact comparison.
  EXPECT_EQ(normalised(run.out),
            "\n"
            "running 6 tests\n"
            "test expectation_fails ... FAILED\n"
            "test ignored_with_reason ... ignored, needs a network\n"
            "test passes_quietly ... ok\n"
            "test prints_and_passes ... ok\n"
            "test returns_nonzero ... FAILED\n"
            "test throws_foreign ... FAILED\n"
            "\n"
            "failures:\n"
            "\n"
            "---- expectation_fails stdout ----\n"
            "before the failure\n"
            "\n"
            "thread 'expectation_fails' (TID) failed at " +
                fail_site() +
                ":\n"
                "assertion `left == right` failed: values differ\n"
                "  left: 1\n"
                " right: 0\n"
                "note: set HARNESS_BACKTRACE=1 to include a backtrace in failure reports\n"
                "\n"
                "---- returns_nonzero stdout ----\n"
                "note: the test returned a termination value with a non-zero status code (3) "
                "which indicates a failure\n"
                "\n"
                "---- throws_foreign stdout ----\n"
                "\n"
                "thread 'throws_foreign' (TID) failed at tests/harness/demo_cases.h:7:4:\n"
                "disk on fire\n"
                "\n"
                "\n"
                "failures:\n"
                "    expectation_fails\n"
                "    returns_nonzero\n"
                "    throws_foreign\n"
                "\n"
                "test result: FAILED. 2 passed; 3 failed; 1 ignored; 0 measured; 0 filtered "
                "out; finished in 0.00s\n"
                "\n");
}

// The three skips remove the failing cases by substring, which leaves three to run and three
// filtered out. With three threads the outcomes may arrive in any order, but each line must arrive
// whole.
TEST(Report, ManyThreadsWriteWholeLinesAsOutcomesArrive) {
  DemoCases demo;
  const HarnessRun run = run_harness({"--test-threads", "3", "--skip", "fails", "--skip",
                                      "nonzero", "--skip", "foreign"},
                                     demo.table());
  EXPECT_EQ(run.status, 0);
  std::vector<std::string> lines = lines_of(run.out);
  // An ASSERT, since the indexing below needs these lines to exist. The eight are a blank, the
  // running line, three cases, a blank, the result and a closing blank.
  ASSERT_EQ(lines.size(), 8u) << run.out;
  EXPECT_EQ(lines[1], "running 3 tests");
  std::vector<std::string> case_lines(lines.begin() + 2, lines.begin() + 5);
  std::sort(case_lines.begin(), case_lines.end());
  EXPECT_EQ(case_lines, (std::vector<std::string>{
                            "test ignored_with_reason ... ignored, needs a network",
                            "test passes_quietly ... ok", "test prints_and_passes ... ok"}));
  EXPECT_EQ(lines[6],
            "test result: ok. 2 passed; 0 failed; 1 ignored; 0 measured; 3 filtered out; "
            "finished in 0.00s");
}

// The filter "pass" matches two names. Only prints_and_passes gets an output block, because the
// other case wrote nothing, yet both appear in the list of names. The block holds what went to
// stdout and stderr together.
TEST(Report, ShowOutputAddsTheSuccessesBlock) {
  DemoCases demo;
  const HarnessRun run =
      run_harness({"--show-output", "--test-threads=1", "pass"}, demo.table());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "\nrunning 2 tests\n"
            "test passes_quietly ... ok\n"
            "test prints_and_passes ... ok\n"
            "\nsuccesses:\n"
            "\n---- prints_and_passes stdout ----\nto stdout\nto stderr\n\n"
            "\nsuccesses:\n"
            "    passes_quietly\n"
            "    prints_and_passes\n"
            "\ntest result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 4 filtered out; "
            "finished in 0.00s\n\n");
}

// With no output to show, the first block is just its header, directly followed by the header of
// the name list.
TEST(Report, ShowOutputWithoutAnyOutputWritesTheHeaderTwice) {
  DemoCases demo;
  const HarnessRun run = run_harness({"--show-output", "quietly"}, demo.table());
  EXPECT_NE(run.out.find("\nsuccesses:\n\nsuccesses:\n    passes_quietly\n"), std::string::npos)
      << run.out;
}

// With 100 cases the first row holds 87 marks and the running count " 87/100"; the remaining 13
// marks end without a count. All marks are the same dot, so the order in which cases finish can't
// affect the text.
TEST(Report, TerseMarksWrapAfter87) {
  // Sized up front because `table` keeps pointers to the elements; growing the vector later could
  // move them and leave those pointers dangling.
  std::vector<CaseDescriptor> cases(100);
  std::vector<const CaseDescriptor*> table;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "case_%03zu", i);
    cases[i].name = name;
    cases[i].body = [] { return CaseResult::pass(); };
    table.push_back(&cases[i]);
  }
  const HarnessRun run = run_harness({"-q"}, table);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "\nrunning 100 tests\n" + std::string(87, '.') + " 87/100\n" +
                         std::string(13, '.') +
                         "\ntest result: ok. 100 passed; 0 failed; 0 ignored; 0 measured; 0 "
                         "filtered out; finished in 0.00s\n\n");
}

// Terse output has only the mark `i` for an ignored case, so the name and reason follow the
// summary in a line of their own.
TEST(Report, TerseLoneIgnoredCaseGetsItsReasonLine) {
  DemoCases demo;
  const HarnessRun run = run_harness({"--exact", "ignored_with_reason", "--quiet"}, demo.table());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "\nrunning 1 test\ni\ntest result: ok. 0 passed; 0 failed; 1 ignored; 0 measured; 5 "
            "filtered out; finished in 0.00s\n\ntest: ignored_with_reason, ignore_message: needs "
            "a network\n\n");
}

TEST(Report, TerseFailureStillListsTheFailuresBlock) {
  DemoCases demo;
  const HarnessRun run = run_harness({"--format", "terse", "foreign"}, demo.table());
  EXPECT_EQ(run.status, 101);
  // The first 28 characters run exactly through "failures:\n". The failure text after them
  // contains a varying thread id, so the rest is checked by search. If the output were shorter,
  // substr would return what there is and the comparison would fail.
  EXPECT_EQ(run.out.substr(0, 28), "\nrunning 1 test\nF\nfailures:\n");
  EXPECT_NE(run.out.find("\nfailures:\n    throws_foreign\n\ntest result: FAILED. 0 passed; 1 "
                         "failed; 0 ignored; 0 measured; 5 filtered out"),
            std::string::npos)
      << run.out;
}

// First checks where the colour codes sit, then when colour is used at all.
TEST(Report, ColourPaintsOnlyOutcomeWords) {
  DemoCases demo;
  const HarnessRun always = run_harness({"--color", "always", "--exact", "passes_quietly",
                                         "ignored_with_reason", "--test-threads", "1"},
                                        demo.table());
  // The reset comes before the comma: the reason stays unpainted, and only the word "ignored" is
  // yellow. The passing word is green.
  EXPECT_NE(always.out.find("test ignored_with_reason ... \x1b[33mignored\x1b[0m, needs a network\n"),
            std::string::npos);
  EXPECT_NE(always.out.find("test passes_quietly ... \x1b[32mok\x1b[0m\n"), std::string::npos);
  EXPECT_NE(always.out.find("test result: \x1b[32mok\x1b[0m. 1 passed"), std::string::npos);

  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // Passed to run_harness to say whether stdout counts as a terminal, so the rows don't depend
    // on where the tests run.
    bool terminal;
    bool coloured;
  };
  // Automatic colour needs a terminal and capture switched on, and NO_COLOR=1 turns it off. An
  // explicit `--color=never` wins over a terminal.
  const std::vector<Row> rows = {
      {"auto on a terminal", {}, {}, true, true},
      {"auto off a terminal", {}, {}, false, false},
      {"auto without capture", {"--no-capture"}, {}, true, false},
      {"auto with NO_COLOR", {}, {{"NO_COLOR", "1"}}, true, false},
      {"auto with empty NO_COLOR", {}, {{"NO_COLOR", ""}}, true, true},
      {"never on a terminal", {"--color=never"}, {}, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = row.args;
    args.push_back("passes_quietly");
    const HarnessRun run = run_harness(args, demo.table(), row.env, nullptr, row.terminal);
    // A single escape character anywhere counts as coloured. The selected case prints nothing
    // itself, so any escape must come from the report.
    EXPECT_EQ(run.out.find('\x1b') != std::string::npos, row.coloured) << run.out;
  }
}

// Without `--test` no case body runs, so even the cases that would fail count as ignored and the
// status is 0. A case with a reason of its own keeps it in its line; the others end after
// "ignored".
TEST(Report, BenchWithoutTestReportsEverythingIgnored) {
  DemoCases demo;
  const HarnessRun run = run_harness({"--bench", "--test-threads", "1"}, demo.table());
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("test passes_quietly ... ignored\n"), std::string::npos);
  EXPECT_NE(run.out.find("test ignored_with_reason ... ignored, needs a network\n"),
            std::string::npos);
  EXPECT_NE(run.out.find("0 passed; 0 failed; 6 ignored;"), std::string::npos);
}

// `--ignored` runs the marked case instead of reporting it as ignored, and the other five count as
// filtered out. In the second run a case is kept if it matches either filter, so "ignored" and
// "quietly" select one case each and 4 are filtered out.
TEST(Report, IgnoredSelectionOptions) {
  DemoCases demo;
  const HarnessRun only = run_harness({"--ignored"}, demo.table());
  EXPECT_NE(only.out.find("running 1 test\ntest ignored_with_reason ... ok\n"), std::string::npos);
  EXPECT_NE(only.out.find("1 passed; 0 failed; 0 ignored; 0 measured; 5 filtered out"),
            std::string::npos);
  const HarnessRun also = run_harness({"--include-ignored", "ignored", "quietly"}, demo.table());
  EXPECT_NE(also.out.find("2 passed; 0 failed; 0 ignored; 0 measured; 4 filtered out"),
            std::string::npos);
}

// The body itself moves the clock on by 60 seconds, which reaches the warning's deadline without
// any real waiting. The same clock times the run, hence "finished in 60.00s".
TEST(Report, SlowCaseDrawsOneWarningThenItsOutcome) {
  ManualClock clock;
  CaseDescriptor slow;
  slow.name = "slow_case";
  // Captures the clock by reference, so the clock must outlive the run.
  slow.body = [&clock] {
    clock.advance(std::chrono::seconds(60));
    return CaseResult::pass();
  };
  const HarnessRun run = run_harness({"--test-threads", "2"}, {&slow}, {}, &clock);
  EXPECT_EQ(run.out,
            "\nrunning 1 test\n"
            "test slow_case has been running for over 60 seconds\n"
            "test slow_case ... ok\n"
            "\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; "
            "finished in 60.00s\n\n");
}

// The blank line before the totals separates them from the names, so it is missing when nothing
// matches. Terse listings leave out the totals altogether, and a single case is counted as "1
// test".
TEST(Listing, WritesNamesAndTotals) {
  DemoCases demo;
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Row> rows = {
      {"all", {"--list"},
       "expectation_fails: test\nignored_with_reason: test\npasses_quietly: test\n"
       "prints_and_passes: test\nreturns_nonzero: test\nthrows_foreign: test\n\n"
       "6 tests, 0 benchmarks\n"},
      {"one", {"--list", "--ignored"}, "ignored_with_reason: test\n\n1 test, 0 benchmarks\n"},
      {"none", {"--list", "nothing_matches"}, "0 tests, 0 benchmarks\n"},
      {"terse", {"--list", "-q", "quietly"}, "passes_quietly: test\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const HarnessRun run = run_harness(row.args, demo.table());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.err, "");
  }
}

// Every test gets a new fixture object, and with it a scratch directory of its own, so no test can
// read a log left by another.
class LogFileTest : public ::testing::Test {
 protected:
  // A log that can't be opened reads as an empty string, which shows up as a failed comparison in
  // the test.
  std::string read_log() {
    std::ifstream in(dir_ + "/log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Must stay declared before `dir_`, which is initialised from it.
  test_support::ScratchDir scratch_{"harness-log-"};
  std::string dir_ = scratch_.path().native();
};

// Each line gives the outcome first and the name last, with any reason or message between them. A
// case that returns a failure has its message in the line; one that fails by throwing gets just
// "failed" and its name.
TEST_F(LogFileTest, OneLinePerOutcomeInReportOrder) {
  DemoCases demo;
  const HarnessRun run =
      run_harness({"--logfile", dir_ + "/log", "--test-threads", "1"}, demo.table());
  EXPECT_EQ(run.err, "warning: `--logfile` is deprecated");
  EXPECT_EQ(read_log(),
            "failed expectation_fails\n"
            "ignored: needs a network ignored_with_reason\n"
            "ok passes_quietly\n"
            "ok prints_and_passes\n"
            "failed: the test returned a termination value with a non-zero status code (3) "
            "which indicates a failure returns_nonzero\n"
            "failed throws_foreign\n");
}

// Nothing runs when listing, so each log line has the word "test" where an outcome would stand.
TEST_F(LogFileTest, ListingWritesTestLines) {
  DemoCases demo;
  const HarnessRun run = run_harness({"--list", "--logfile=" + dir_ + "/log", "pass"}, demo.table());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(read_log(), "test passes_quietly\ntest prints_and_passes\n");
}

// The parent directory doesn't exist and isn't created for the log. The error comes before any
// case is announced, which is why stdout must be empty.
TEST_F(LogFileTest, UncreatableLogFileIsAnIoError) {
  DemoCases demo;
  const std::string path = dir_ + "/missing/log";
  const HarnessRun run = run_harness({"--logfile", path}, demo.table());
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.out, "");
  // The deprecation warning ends without a newline, so the error follows on the same line.
  EXPECT_EQ(run.err, "warning: `--logfile` is deprecated"
                     "error: io error when listing tests: cannot create log file " +
                         path + ": No such file or directory (errno 2)\n");
}

// The value is checked before the running line is printed, so stdout stays empty and no case
// starts. The message quotes the value as given and ends with the parser's reason.
TEST(ThreadCountVariable, BadValueStopsBeforeTheRunningLine) {
  DemoCases demo;
  const HarnessRun run = run_harness({}, demo.table(), {{"HARNESS_TEST_THREADS", "many"}});
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "error: the environment variable HARNESS_TEST_THREADS is \"many\", which is not a "
            "whole number of at least 1 (invalid digit found in string)\n");
  // --test-threads takes precedence, so the variable isn't read.
  EXPECT_EQ(run_harness({"--test-threads", "1", "quietly"}, demo.table(),
                        {{"HARNESS_TEST_THREADS", "many"}})
                .status,
            0);
}

// Shows how a parser refusal reaches the user: the message gets an "error: " prefix and a newline
// on stderr, and the status is 101, the same as for failed cases.
TEST(RefusedOption, WritesOneErrorLineAndRunsNothing) {
  DemoCases demo;
  const HarnessRun run = run_harness({"--format", "json"}, demo.table());
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "error: the \"json\" format is only accepted on a development build with -Z "
            "unstable-options\n");
}

}  // namespace
}  // namespace harness::testing
