#include "tool/run_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_environment.h"
#include "fixtures/file_probes.h"
#include "fixtures/sandbox.h"
#include "harness_signals.h"
#include "helper_output.h"
#include "os/os_error.h"
#include "test_sandbox.h"
#include "os/child_registry.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

tool::ToolCommand helper(std::vector<std::string> steps) {
  tool::ToolCommand command;
  command.program = TOOL_TEST_HELPER;
  command.args = std::move(steps);
  command.environment = test_support::environment_with();
  command.limit = std::chrono::milliseconds(60'000);
  return command;
}

tool::ToolOutput run_ok(const tool::ToolCommand& command) {
  tool::RunResult result = tool::run_command(command);
  if (!result.output) ADD_FAILURE() << "run failed: " << result.error->text;
  return result.output.value_or(tool::ToolOutput{});
}

std::string pattern(std::size_t size, bool is_stderr) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((is_stderr ? 'A' : 'a') + i % 26);
  return bytes;
}

using test_support::lines;
using test_support::printed_pid;
using test_support::wait_until_ended;

TEST(RunCommand, StdinIsAtEndOfInputAtOnce) {
  const tool::ToolOutput out = run_ok(helper({"stdin"}));
  EXPECT_EQ(out.stdout_bytes, "stdin=0\n");
  EXPECT_EQ(out.exit_code, 0);
}

TEST(RunCommand, ReportsHowTheToolEndedAndTheBytesUnaltered) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::optional<std::int32_t> code;
    int signal;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"exit 0", {"out", "fine"}, 0, 0, "fine", ""},
      {"exit 1 with stderr", {"err", "bad\n", "exit", "1"}, 1, 0, "", "bad\n"},
      {"exit 255", {"exit", "255"}, 255, 0, "", ""},
      {"bytes that are not UTF-8",
       {"out", "a\xFF\xC3", "err", "\xED\xA0\x80"},
       0,
       0,
       "a\xFF\xC3",
       "\xED\xA0\x80"},
      {"killed by SIGTERM", {"out", "x", "signal", "15"}, std::nullopt, 15, "x", ""},
      {"killed by SIGKILL", {"signal", "9"}, std::nullopt, 9, "", ""},
      {"SIGPIPE is not ignored in the tool", {"signal", "13"}, std::nullopt, 13, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tool::RunResult result = tool::run_command(helper(c.steps));
    ASSERT_TRUE(result.output.has_value()) << result.error->text;
    EXPECT_EQ(result.output->exit_code, c.code);
    EXPECT_EQ(result.output->stdout_bytes, c.out);
    EXPECT_EQ(result.output->stderr_bytes, c.err);
    ASSERT_TRUE(result.end.has_value());
    EXPECT_EQ(result.end->exit_code, c.code);
    EXPECT_EQ(result.end->signal, c.signal);
  }
}

// The helper writes `size` patterned bytes to each stream; every byte must
// come back, in order.
void expect_whole_capture(std::size_t size) {
  const tool::ToolOutput out = run_ok(helper({"write", std::to_string(size)}));
  EXPECT_EQ(out.exit_code, 0);
  ASSERT_EQ(out.stdout_bytes.size(), size);
  ASSERT_EQ(out.stderr_bytes.size(), size);
  EXPECT_TRUE(out.stdout_bytes == pattern(size, false));
  EXPECT_TRUE(out.stderr_bytes == pattern(size, true));
}

TEST(RunCommand, CapturesFarMoreThanAPipeHoldsOnBothStreams) {
  expect_whole_capture(64 * 1024 * 1024);
}

// Slow and memory-hungry (about 4 GiB); run with --gtest_also_run_disabled_tests.
TEST(RunCommand, DISABLED_CapturesOneGibibyteOnEachStream) {
  expect_whole_capture(std::size_t{1} << 30);
}

TEST(RunCommand, OutputPastTheCapIsDrainedAndFailsTheRun) {
  tool::ToolCommand command = helper({"write", "3000000", "exit", "0"});
  command.output_cap = 1 << 20;
  const tool::RunResult result = tool::run_command(command);
  EXPECT_FALSE(result.output.has_value());
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->kind, tool::RunErrorKind::over_cap)
      << "the tool blocked on a pipe nobody drained: " << result.error->text;
  const std::uint64_t discarded = 3000000 - (1 << 20);
  EXPECT_EQ(result.error->stdout_discarded, discarded);
  EXPECT_EQ(result.error->stderr_discarded, discarded);
  EXPECT_EQ(result.error->text, std::string("the stdout of ") + TOOL_TEST_HELPER +
                                    " went past the output cap of 1048576 bytes, and " +
                                    std::to_string(discarded) + " bytes more were discarded; the stderr of " +
                                    TOOL_TEST_HELPER + " went past the output cap of 1048576 bytes, and " +
                                    std::to_string(discarded) + " bytes more were discarded");
  // Exactly at the cap is still a whole capture.
  command.output_cap = 3000000;
  EXPECT_TRUE(tool::run_command(command).output.has_value());
}

TEST(RunCommand, AGrandchildInTheGroupIsKilledOnceTheToolExits) {
  const tool::ToolOutput out = run_ok(helper({"grandchild", "out", "done\n", "exit", "0"}));
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_NE(out.stdout_bytes.find("done\n"), std::string::npos);
  wait_until_ended(printed_pid(out.stdout_bytes, "grandchild"));
}

TEST(RunCommand, AProcessThatLeftTheGroupCannotHoldTheRunOpen) {
  for (const char* step : {"detached", "flood"}) {
    SCOPED_TRACE(step);
    tool::ToolCommand command = helper({step, "out", "tool done\n", "exit", "3"});
    command.output_grace = 100ms;
    const tool::ToolOutput out = run_ok(command);
    EXPECT_EQ(out.exit_code, 3);
    EXPECT_NE(out.stdout_bytes.find("tool done\n"), std::string::npos);
    // Outside the group, it is beyond the runner's reach; clean it up here.
    const pid_t escaped = printed_pid(out.stdout_bytes, step);
    if (escaped > 0) ::kill(escaped, SIGKILL);
  }
}

TEST(RunCommand, AFailedStartIsReportedNotTakenForAnExitCode) {
  const fixtures::Sandbox sandbox = test_support::make_sandbox();
  const fs::path& root = sandbox.path();
  fixtures::write_text_file(root / "not-executable", "#!/bin/sh\nexit 0\n");
  fixtures::write_text_file(root / "no-interpreter-line", "exit 0\n");
  ::chmod((root / "no-interpreter-line").c_str(), 0755);

  struct Case {
    const char* name;
    fs::path program;
    std::optional<fs::path> working_dir;
    int error_number;
  };
  const Case cases[] = {
      {"missing program", root / "missing", std::nullopt, ENOENT},
      {"not executable", root / "not-executable", std::nullopt, EACCES},
      {"a directory", root, std::nullopt, EACCES},
      {"not a program", root / "no-interpreter-line", std::nullopt, ENOEXEC},
      {"missing working directory", TOOL_TEST_HELPER, root / "work", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tool::ToolCommand command = helper({"exit", "0"});
    command.program = c.program;
    command.working_dir = c.working_dir;
    const tool::RunResult result = tool::run_command(command);
    EXPECT_FALSE(result.output.has_value());
    std::string expected = "starting " + c.program.native();
    if (c.working_dir) expected += " in " + c.working_dir->native();
    expected += ": " + os::error_text(c.error_number);
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(result.error->kind, tool::RunErrorKind::not_started);
    EXPECT_EQ(result.error->text, expected);
  }
}

TEST(RunCommand, TheToolStartsWithNoBlockedOrIgnoredSignals) {
  const tool::ToolOutput out = [] {
    const HarnessSignals harness_signals;
    return run_ok(helper({"sigstate"}));
  }();
  const std::vector<std::string> status = lines(out.stdout_bytes);
  ASSERT_EQ(status.size(), 2u) << out.stdout_bytes;
  EXPECT_EQ(status[0], "SigBlk:\t0000000000000000");
  ASSERT_EQ(status[1].rfind("SigIgn:\t", 0), 0u);
  // Bit n-1 stands for signal n. Signals 32 and 33 are the C library's own:
  // its posix_spawn leaves them ignored and the new program's C library
  // sets them up itself. Every other signal must be at its default.
  const unsigned long long ignored = std::stoull(status[1].substr(8), nullptr, 16);
  EXPECT_EQ(ignored & ~0x180000000ULL, 0u) << status[1];
}

TEST(RunCommand, TheToolInheritsOnlyItsThreeStandardStreams) {
  // A descriptor some library opened without close-on-exec.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  const tool::ToolOutput out = run_ok(helper({"fds"}));
  ::close(leaky);
  EXPECT_EQ(out.stdout_bytes, "fds=0,1,2\n");
}

TEST(RunCommand, ConcurrentRunsFromSeveralThreadsAllComplete) {
  constexpr int threads = 6;
  constexpr int runs_per_thread = 3;
  constexpr std::size_t size = 300'000;
  std::vector<std::future<int>> done;
  for (int t = 0; t < threads; ++t) {
    done.push_back(std::async(std::launch::async, [t] {
      int good = 0;
      for (int r = 0; r < runs_per_thread; ++r) {
        const int code = t * 10 + r;
        const tool::RunResult result = tool::run_command(
            helper({"write", std::to_string(size), "grandchild", "exit", std::to_string(code)}));
        if (result.output && result.output->exit_code == code &&
            result.output->stderr_bytes == pattern(size, true) &&
            result.output->stdout_bytes.rfind(pattern(size, false), 0) == 0) {
          ++good;
        }
      }
      return good;
    }));
  }
  for (int t = 0; t < threads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_EQ(done[t].get(), runs_per_thread);
  }
}

TEST(RunCommand, InterruptCleanupKillsLiveGroups) {
  tool::ToolCommand command = helper({"sleep", "3600000"});
  command.limit.reset();
  auto run = std::async(std::launch::async, [&] { return tool::run_command(command); });
  // Until the run is registered, there is nothing to kill; keep trying.
  while (run.wait_for(10ms) != std::future_status::ready) os::stop_child_groups();
  const tool::RunResult result = run.get();
  ASSERT_TRUE(result.output.has_value()) << result.error->text;
  EXPECT_EQ(result.output->exit_code, std::nullopt);
  EXPECT_FALSE(result.limit_reached());
}

// A run stopped at its limit reports when the limit fell due, which has
// passed by the time it returns; a run without a limit has no deadline.
TEST(RunCommand, ReportsTheDeadlineOnlyWhenThereIsALimit) {
  tool::ToolCommand limited = helper({"sleep", "3600000"});
  limited.limit = 200ms;
  const tool::RunResult stopped = tool::run_command(limited);
  const auto returned = std::chrono::steady_clock::now();
  ASSERT_TRUE(stopped.output.has_value()) << stopped.error->text;
  EXPECT_TRUE(stopped.limit_reached());
  ASSERT_TRUE(stopped.deadline.has_value());
  EXPECT_LE(*stopped.deadline, returned);

  tool::ToolCommand unlimited = helper({"exit", "0"});
  unlimited.limit.reset();
  const tool::RunResult finished = tool::run_command(unlimited);
  ASSERT_TRUE(finished.output.has_value()) << finished.error->text;
  EXPECT_FALSE(finished.error.has_value());
  EXPECT_EQ(finished.deadline, std::nullopt);
}

}  // namespace
