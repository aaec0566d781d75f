// Runs the demo executable as a child process and checks what a user sees:
// stdout, stderr and the exit status.
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness_test_support.h"
#include "program_run.h"

namespace harness::testing {
namespace {

using ChildRun = ProgramRun;

// With the default stdout_fd of -1 the child's output comes back in run.out, which most tests
// below read; the closed-stdout test passes the write end of a pipe instead.
ChildRun run_demo(std::vector<std::string> args, int stdout_fd = -1,
                  const std::vector<std::string>& extra_env = {}) {
  return run_program(HARNESS_DEMO_EXE, std::move(args), extra_env, stdout_fd);
}

TEST(EndToEnd, PassingRun) {
  // "quietly" occurs in one of the demo table's six names, so the summary must show 1 passed and 5
  // filtered out.
  const ChildRun run = run_demo({"--test-threads", "1", "quietly"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // The comparison stops before "finished in" because the child measures real time and that figure
  // varies from run to run.
  EXPECT_EQ(run.out.substr(0, run.out.rfind("finished in")),
            "\nrunning 1 test\ntest passes_quietly ... ok\n\ntest result: ok. 1 passed; 0 "
            "failed; 0 ignored; 0 measured; 5 filtered out; ");
}

TEST(EndToEnd, FailingRunExitsWith101AndCapturesTheReport) {
  const ChildRun run = run_demo({"expectation_fails"});
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.err, "");
  const std::string out = normalised(run.out);
  // The expected text ends right after the file name, so that editing demo_cases.h may move the
  // failing line without breaking this test.
  EXPECT_NE(out.find("---- expectation_fails stdout ----\nbefore the failure\n\nthread "
                     "'expectation_fails' (TID) failed at tests/harness/demo_cases.h:"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("test result: FAILED. 0 passed; 1 failed;"), std::string::npos);
}

TEST(EndToEnd, BacktraceVariableAddsTheFramesOfTheFailure) {
  const ChildRun run = run_demo({"expectation_fails"}, -1, {"HARNESS_BACKTRACE=1"});
  EXPECT_EQ(run.status, 101);
  // The frames must follow the last line of the failure's own text directly, numbered from 0.
  EXPECT_NE(run.out.find("\n right: 0\nbacktrace:\n  0: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("harness::Failure::Failure("), std::string::npos) << run.out;
  // The hint to set the variable would be pointless once it is set, so it must give way to the
  // frames.
  EXPECT_EQ(run.out.find("note: set HARNESS_BACKTRACE"), std::string::npos) << run.out;
}

TEST(EndToEnd, WithoutCaptureTheCaseWritesStraightToTheConsole) {
  const ChildRun run = run_demo({"--no-capture", "--test-threads=1", "expectation_fails",
                                 "prints_and_passes"});
  EXPECT_EQ(run.status, 101);
  EXPECT_NE(run.out.find("before the failure\n"), std::string::npos);
  EXPECT_NE(run.out.find("to stdout\n"), std::string::npos);
  EXPECT_NE(run.err.find("to stderr\n"), std::string::npos);
  // Without capture the failure report goes to stderr as it happens, not into a block on stdout,
  // which is why this looks in run.err.
  EXPECT_NE(normalised(run.err).find("\nthread 'expectation_fails' (TID) failed at "),
            std::string::npos);
  // Nothing was captured, so the failures block lists only the name.
  EXPECT_NE(run.out.find("\nfailures:\n\nfailures:\n    expectation_fails\n"), std::string::npos);
}

TEST(EndToEnd, ListAndHelp) {
  const ChildRun list = run_demo({"--list"});
  EXPECT_EQ(list.status, 0);
  // The count covers the whole table, the ignored case included, since listing runs nothing.
  EXPECT_NE(list.out.find("\n6 tests, 0 benchmarks\n"), std::string::npos);
  const ChildRun help = run_demo({"--help"});
  EXPECT_EQ(help.status, 0);
  // rfind with position 0 can match nowhere but at the start, so this is a prefix test.
  EXPECT_EQ(help.out.rfind(std::string("Usage: ") + HARNESS_DEMO_EXE + " [OPTIONS] [FILTERS...]\n", 0),
            0u);
}

TEST(EndToEnd, RefusedOption) {
  const ChildRun run = run_demo({"--list=yes"});
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error: Option 'list' does not take an argument\n");
}

TEST(EndToEnd, ClosedStdoutIsAnIoErrorNotASilentDeath) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody reads: writes fail with EPIPE
  // The write end has to stay open until the child has been started with it, so it is closed after
  // this call and not before.
  const ChildRun run = run_demo({"--list"}, fds[1]);
  ::close(fds[1]);
  // A child killed by SIGPIPE would leave neither this status nor a message on stderr, so the two
  // checks together show that the failed write came back as an error and was reported.
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.err, "error: io error when listing tests: cannot write to stdout: Broken pipe (errno 32)\n");
}

}  // namespace
}  // namespace harness::testing
