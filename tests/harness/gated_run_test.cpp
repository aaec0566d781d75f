// The gated run options: --fail-fast, --report-time, --ensure-time, the
// expected-failure filter and --force-run-in-process.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "demo_cases.h"
#include "gated_test_support.h"
#include "harness/run.h"

namespace harness::testing {
namespace {

TEST(FailFast, OneThreadStartsNothingAfterTheFirstFailure) {
  // Both cases after the failing one count themselves here, so zero proves that neither body ran.
  // It is atomic because bodies may run on worker threads.
  std::atomic<int> later_runs{0};
  std::vector<CaseDescriptor> cases = {
      make_case("a_passes", [] { return CaseResult::pass(); }),
      make_case("b_fails", [] { return CaseResult::fail("boom"); }),
      make_case("c_later",
                [&] {
                  ++later_runs;
                  return CaseResult::pass();
                }),
      make_case("d_later",
                [&] {
                  ++later_runs;
                  return CaseResult::fail("never");
                }),
  };
  const HarnessRun run = run_gated({"--fail-fast", "--test-threads", "1"}, table_of(cases));
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(later_runs.load(), 0);
  // The opening line counts all four selected cases, but the two that never started appear under
  // no heading of the summary: 1 passed and 1 failed is all it accounts for.
  EXPECT_EQ(run.out,
            "\nrunning 4 tests\n"
            "test a_passes ... ok\n"
            "test b_fails ... FAILED\n"
            "\nfailures:\n"
            "\n---- b_fails stdout ----\nnote: boom\n\n"
            "\nfailures:\n    b_fails\n"
            "\ntest result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; "
            "finished in 0.00s\n\n");
}

// Records what the run loop does, and lets the test act when an outcome is
// reported (on the harness's thread, as every reporter call is).
class RecordingReporter final : public Reporter {
 public:
  // May be left empty, in which case outcomes are just recorded.
  std::function<void(const CaseEnd&)> on_end;
  std::vector<std::string> started;
  std::vector<std::string> ended;
  std::vector<std::string> not_started;

  void run_start(const RunStart&) override {}
  void case_start(const CaseDescriptor& descriptor) override { started.push_back(descriptor.name); }
  void case_slow(const CaseDescriptor&, std::chrono::seconds) override {}
  void case_end(const CaseEnd& end) override {
    ended.push_back(end.descriptor->name);
    // Called after the name is recorded, so the hook sees a list that already includes this case.
    if (on_end) on_end(end);
  }
  void run_end(const RunSummary& summary) override {
    for (const CaseDescriptor* descriptor : summary.not_started) {
      not_started.push_back(descriptor->name);
    }
  }
};

TEST(FailFast, TwoThreadsLetTheRunningCaseFinishAndStartNoMore) {
  // b_waits can't end before a_fails has been reported, so the run loop is
  // bound to see the failure while b_waits is still in flight.
  std::promise<void> failure_reported;
  // A shared_future can be copied, which b_waits needs: its lambda captures it by value and is
  // stored in a std::function, and that accepts only copyable callables.
  std::shared_future<void> reported = failure_reported.get_future().share();
  std::atomic<int> later_runs{0};
  std::vector<CaseDescriptor> cases = {
      make_case("a_fails", [] { return CaseResult::fail("boom"); }),
      make_case("b_waits",
                [reported] {
                  reported.wait();
                  return CaseResult::pass();
                }),
      make_case("c_later",
                [&] {
                  ++later_runs;
                  return CaseResult::pass();
                }),
      make_case("d_later",
                [&] {
                  ++later_runs;
                  return CaseResult::pass();
                }),
  };
  Selection selection;
  // The selection holds pointers into `cases`, so the vector must not grow or go away until the
  // run is over.
  for (const CaseDescriptor& descriptor : cases) selection.cases.push_back({&descriptor, false});

  RecordingReporter reporter;
  reporter.on_end = [&](const CaseEnd& end) {
    // This is what releases b_waits, so the hook has to be in place before the run starts. A
    // promise can be fulfilled once, which holds because a_fails ends once.
    if (end.descriptor->name == "a_fails") failure_reported.set_value();
  };
  const ManualClock clock;
  RunConfig config;
  // Two threads let a_fails and b_waits fill both slots. The first slot to come free is then the
  // one of a_fails, and that is the moment when c_later would start if the failure were
  // overlooked.
  config.threads = 2;
  config.fail_fast = true;
  config.clock = &clock;
  // The start is taken from the same clock as the run uses, so that elapsed times are differences
  // on one scale.
  config.started = clock.now();
  const RunResult result = run_selection(selection, config, reporter);

  EXPECT_EQ(later_runs.load(), 0);
  EXPECT_EQ(reporter.started, (std::vector<std::string>{"a_fails", "b_waits"}));
  // This order is certain despite the two threads, because b_waits is held until a_fails has been
  // reported.
  EXPECT_EQ(reporter.ended, (std::vector<std::string>{"a_fails", "b_waits"}));
  EXPECT_EQ(reporter.not_started, (std::vector<std::string>{"c_later", "d_later"}));
  // The case in flight at the time of the failure still counts with its real outcome.
  EXPECT_EQ(result.summary.passed, 1u);
  EXPECT_EQ(result.summary.failed, 1u);
}

// The two skips drop expectation_fails and throws_foreign, leaving four of the six cases.
// returns_nonzero stays in to show that a failed case carries a time too, and is the reason for
// status 101. The ignored case has none because it never ran.
TEST(ReportTime, PrettyLinesCarryTheTimeOfEachCaseThatRan) {
  DemoCases demo;
  const HarnessRun run =
      run_gated({"--report-time", "--test-threads", "1", "--skip", "fails", "--skip", "foreign"},
                demo.table());
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.out.substr(0, run.out.find("\nfailures:")),
            "\nrunning 4 tests\n"
            "test ignored_with_reason ... ignored, needs a network\n"
            "test passes_quietly ... ok <0.000s>\n"
            "test prints_and_passes ... ok <0.000s>\n"
            "test returns_nonzero ... FAILED <0.000s>\n");
  // The terse marks stay one character each.
  const HarnessRun terse = run_gated({"--report-time", "-q", "quietly"}, demo.table());
  // The 19 characters run up to the first letter of the result line, so a time printed after the
  // dot would show up here.
  EXPECT_EQ(terse.out.substr(0, 19), "\nrunning 1 test\n.\nt");
}

class EnsureTime : public ::testing::Test {
 protected:
  // "slow" takes exactly 600 ms of the test's clock; "quick" takes none.
  ManualClock clock_;
  // The lambda reaches the clock through `this`, so a test sees the 600 ms only if it also hands
  // &clock_ to run_gated.
  std::vector<CaseDescriptor> cases_ = {
      make_case("quick", [] { return CaseResult::pass(); }),
      make_case("slow",
                [this] {
                  // Moving the clock instead of sleeping costs no real time and makes the figures
                  // exact, which lets the tests compare whole lines.
                  clock_.advance(std::chrono::milliseconds(600));
                  return CaseResult::pass();
                }),
  };
};

TEST_F(EnsureTime, CaseOverTheCriticalLimitFailsWithLimitAndTimeTaken) {
  // The body of "slow" returns a pass; it is the 600 ms against the limit of 250 that turns it
  // into a failure. Without --report-time the result lines show no times, and the time taken
  // appears only in the failure's note.
  const HarnessRun run = run_gated({"--ensure-time", "--test-threads", "1"}, table_of(cases_),
                                   {{"HARNESS_TIME_CRITICAL_MS", "250"}}, &clock_);
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.out,
            "\nrunning 2 tests\n"
            "test quick ... ok\n"
            "test slow ... FAILED\n"
            "\nfailures:\n"
            "\n---- slow stdout ----\n"
            "note: the test took 600.000ms, over its critical time limit of 250ms\n\n"
            "\nfailures:\n    slow\n"
            "\ntest result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; "
            "finished in 0.60s\n\n");
}

TEST_F(EnsureTime, CaseOverTheWarningLimitIsMarkedSlowAndPasses) {
  // Only the warning limit is set here, so 600 ms against 250 adds the mark but leaves the outcome
  // and the exit status alone.
  const HarnessRun run = run_gated({"--ensure-time", "--report-time", "--test-threads", "1"},
                                   table_of(cases_), {{"HARNESS_TIME_WARN_MS", "250"}}, &clock_);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.substr(0, run.out.find("\ntest result")),
            "\nrunning 2 tests\n"
            "test quick ... ok <0.000s>\n"
            "test slow ... ok <0.600s> (slow)\n");
}

TEST_F(EnsureTime, LimitsAreStrict) {
  // Exactly at a limit is not past it.
  const HarnessRun run =
      run_gated({"--ensure-time", "--test-threads", "1", "slow"}, table_of(cases_),
                {{"HARNESS_TIME_WARN_MS", "600"}, {"HARNESS_TIME_CRITICAL_MS", "600"}}, &clock_);
  EXPECT_EQ(run.status, 0);
  // The line feed directly after "ok" rules out a "(slow)" mark, so this covers the warning limit,
  // while the status above covers the critical one.
  EXPECT_NE(run.out.find("test slow ... ok\n"), std::string::npos) << run.out;
}

// Each value would give itself away: a warning limit of 1 ms would mark the 600 ms case as slow,
// and text that is not a number stops a run that reads it, as the next test shows.
TEST_F(EnsureTime, WithoutTheOptionLimitsAreNeitherReadNorApplied) {
  const HarnessRun run =
      run_gated({"--test-threads", "1"}, table_of(cases_),
                {{"HARNESS_TIME_WARN_MS", "1"}, {"HARNESS_TIME_CRITICAL_MS", "not a number"}},
                &clock_);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("test slow ... ok\n"), std::string::npos) << run.out;
}

TEST(EnsureTimeVariables, BadValueStopsBeforeTheRunningLine) {
  DemoCases demo;
  struct Row {
    const char* name;
    const char* variable;
    const char* value;
    const char* reason;
  };
  // 18446744073709551616 is 2^64, one more than 64 unsigned bits hold. 9223372036855 ms does fit
  // in 64 bits, but times 1,000,000 it passes 2^63 - 1 = 9223372036854775807 ns; one millisecond
  // less gives 9223372036854000000 ns, which fits, and is the value accepted at the end of this
  // test.
  const std::vector<Row> rows = {
      {"not a number", "HARNESS_TIME_WARN_MS", "fast", "invalid digit found in string"},
      {"negative", "HARNESS_TIME_CRITICAL_MS", "-5", "invalid digit found in string"},
      {"empty", "HARNESS_TIME_CRITICAL_MS", "", "cannot parse integer from empty string"},
      {"past 64 bits", "HARNESS_TIME_WARN_MS", "18446744073709551616",
       "number too large to fit in target type"},
      {"past what a nanosecond clock can compare", "HARNESS_TIME_CRITICAL_MS", "9223372036855",
       "number too large to fit in target type"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row sets a single variable, so the name in the message can only come from the one with
    // the bad value.
    const HarnessRun run = run_gated({"--ensure-time"}, demo.table(), {{row.variable, row.value}});
    EXPECT_EQ(run.status, 101);
    // Empty stdout shows that the limits are read before the run announces itself.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string("error: the environment variable ") + row.variable + " is \"" +
                           row.value + "\", which is not a whole number of milliseconds (" +
                           row.reason + ")\n");
  }
  // The largest limit that still fits is accepted.
  EXPECT_EQ(
      run_gated({"--ensure-time", "quietly"}, demo.table(),
                {{"HARNESS_TIME_CRITICAL_MS", "9223372036854"}, {"HARNESS_TIME_WARN_MS", "0"}})
          .status,
      0);
}

TEST(ExpectedFailureFilter, DropsCasesThatExpectAFailure) {
  std::vector<CaseDescriptor> cases = {
      make_case("expects_any_failure", [] { return CaseResult::fail("as expected"); }),
      make_case("expects_a_text", [] { return CaseResult::fail("disk full"); }),
      make_case("plain", [] { return CaseResult::pass(); }),
  };
  cases[0].expected_failure.kind = ExpectedFailure::Kind::any;
  // The text need only occur in the message: "disk" is found in "disk full".
  cases[1].expected_failure = {ExpectedFailure::Kind::with_text, "disk"};
  const HarnessRun all = run_gated({"--test-threads", "1"}, table_of(cases));
  // Without the filter, a failure that was expected counts as a pass, so all three cases pass.
  EXPECT_NE(all.out.find("3 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out"),
            std::string::npos)
      << all.out;
  const HarnessRun kept =
      run_gated({"--exclude-expected-failures", "--test-threads", "1"}, table_of(cases));
  EXPECT_EQ(kept.status, 0);
  // The dropped cases must leave no result line at all, and the counts below put them under
  // filtered out, not under ignored.
  EXPECT_EQ(reported_names(kept.out), std::vector<std::string>{"plain"});
  EXPECT_NE(kept.out.find("1 passed; 0 failed; 0 ignored; 0 measured; 2 filtered out"),
            std::string::npos)
      << kept.out;
}

TEST(ForceRunInProcess, ChangesNothing) {
  DemoCases demo;
  // One thread keeps the cases in the same order in both runs, without which the two outputs could
  // not be compared as text.
  const HarnessRun plain = run_gated({"--test-threads", "1"}, demo.table());
  const HarnessRun forced =
      run_gated({"--force-run-in-process", "--test-threads", "1"}, demo.table());
  EXPECT_EQ(forced.status, plain.status);
  // The runs are compared with each other rather than with a fixed text, so the demo table can
  // change without touching this test. Normalising is needed because thread ids may differ between
  // them.
  EXPECT_EQ(normalised(forced.out), normalised(plain.out));
}

}  // namespace
}  // namespace harness::testing
