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

#include "fixtures/file_probes.h"
#include "fixtures/sandbox.h"
#include "fixtures/tool_exe_path.h"
#include "harness/failure.h"
#include "os/os_error.h"
#include "tool/adopted_processes.h"
#include "tool/live_process_groups.h"
#include "tool/run_tool.h"
#include "tool/text.h"

// The runner's tests drive the helper program as "the tool under test".
std::string_view fixtures::tool_exe_path() {
  return TOOL_TEST_HELPER;
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

tool::ToolCommand helper(std::vector<std::string> steps) {
  tool::ToolCommand command;
  command.program = TOOL_TEST_HELPER;
  command.args = std::move(steps);
  command.limit = std::chrono::milliseconds(60'000);
  return command;
}

tool::ToolOutput run_ok(const tool::ToolCommand& command) {
  tool::RunResult result = tool::run_command(command);
  if (!result.output) ADD_FAILURE() << "run failed: " << result.error;
  return result.output.value_or(tool::ToolOutput{});
}

std::string pattern(std::size_t size, bool is_stderr) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((is_stderr ? 'A' : 'a') + i % 26);
  return bytes;
}

/// The pid the helper printed after `key` + "=".
pid_t printed_pid(const std::string& output, const std::string& key) {
  const std::size_t at = output.find(key + "=");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no " << key << "= in output";
    return -1;
  }
  return static_cast<pid_t>(std::atol(output.c_str() + at + key.size() + 1));
}

/// Returns once `pid` has ended. A process that was not killed keeps this
/// waiting, and the test's CTest timeout reports it.
void wait_until_ended(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    ASSERT_EQ(errno, ESRCH) << "pidfd_open(" << pid << ")";
    return;
  }
  pollfd watch{fd, POLLIN, 0};
  while (::poll(&watch, 1, -1) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(RunTool, GivesTheToolTheSandboxEnvironmentAndWorkDirectory) {
  const fixtures::Sandbox sandbox = fixtures::make_sandbox();
  const fs::path& root = sandbox.path();
  fixtures::create_dir_all(root / "work");
  const std::string home_before = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";

  const tool::ToolOutput out =
      tool::run_tool(root, {"env", "cwd", "exit", "7"}, 10s, "listener failed to spawn");
  EXPECT_EQ(out.exit_code, 7);

  std::multiset<std::string> seen;
  std::string cwd;
  for (const std::string& line : lines(out.stdout_bytes)) {
    if (line.rfind("cwd=", 0) == 0) {
      cwd = line.substr(4);
    } else {
      seen.insert(line);
    }
  }
  EXPECT_EQ(cwd, (root / "work").native());

  const std::map<std::string, std::string> set_by_the_suite = {
      {"HOME", root.native()},
      {"USERPROFILE", root.native()},
      {"VRN_HOME", (root / ".vrn").native()},
      {"VRN_TRAMPOLINE_GUARD", "1"},
      {"XDG_CONFIG_HOME", (root / ".config").native()},
      {"XDG_DATA_HOME", (root / ".local/share").native()},
      {"XDG_CACHE_HOME", (root / ".cache").native()},
      {"XDG_STATE_HOME", (root / ".local/state").native()},
      {"TMPDIR", (root / "tmp").native()},
      {"XDG_RUNTIME_DIR", (root / "runtime").native()},
  };
  std::multiset<std::string> expected;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (set_by_the_suite.count(entry.substr(0, entry.find('='))) == 0) expected.insert(entry);
  }
  for (const auto& [name, value] : set_by_the_suite) expected.insert(name + "=" + value);
  EXPECT_EQ(seen, expected);

  // Set on the command only: the suite's own environment is unchanged.
  EXPECT_EQ(std::getenv("HOME") != nullptr ? std::getenv("HOME") : "", home_before);
  EXPECT_EQ(std::getenv("VRN_HOME"), nullptr);
  EXPECT_FALSE(fixtures::path_exists(root / ".vrn"));
}

TEST(RunTool, AFailedStartFailsTheCaseWithTheSpawnMessage) {
  const fixtures::Sandbox sandbox = fixtures::make_sandbox();  // no work directory
  std::optional<harness::Failure> failure;
  const unsigned line = __LINE__ + 2;
  try {
    tool::run_tool(sandbox.path(), {"exit", "0"}, 10s, "listener failed to spawn");
  } catch (const harness::Failure& f) {
    failure = f;
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->message(), std::string("listener failed to spawn: starting ") +
                                    TOOL_TEST_HELPER + " in " + (sandbox.path() / "work").native() +
                                    ": No such file or directory (errno 2)");
  EXPECT_EQ(failure->where().line(), line);
}

TEST(RunTool, TheTimeLimitKillsTheToolAndItsGroup) {
  const fixtures::Sandbox sandbox = fixtures::make_sandbox();
  fixtures::create_dir_all(sandbox.path() / "work");
  const tool::ToolOutput out =
      tool::run_tool(sandbox.path(), {"out", "partial\n", "grandchild", "sleep", "3600000"}, 1s,
                     "live start failed to spawn");
  EXPECT_EQ(out.exit_code, std::nullopt);
  EXPECT_EQ(tool::code_text(out.exit_code), "none");
  EXPECT_EQ(out.stdout_bytes.rfind("partial\n", 0), 0u);
  wait_until_ended(printed_pid(out.stdout_bytes, "grandchild"));
}

TEST(RunTool, ProcessesThatLeftTheGroupAreStoppedWhenTheRunEnds) {
  // As the suite's main does; this test runs in a process of its own.
  ASSERT_EQ(tool::adopt_orphaned_descendants(), 0);
  const fixtures::Sandbox sandbox = fixtures::make_sandbox();
  fixtures::create_dir_all(sandbox.path() / "work");
  // A process that another run left (one that looks for nothing), which
  // this run must leave alone.
  tool::ToolCommand other = helper({"detached", "exit", "0"});
  other.env = {{"HOME", "/elsewhere"}};
  const pid_t bystander = printed_pid(run_ok(other).stdout_bytes, "detached");

  const tool::ToolOutput out = tool::run_tool(sandbox.path(), {"detached", "out", "done\n", "exit", "0"},
                                              10s, "listener failed to spawn");
  const pid_t escaped = printed_pid(out.stdout_bytes, "detached");
  // Stopped and reaped by the run itself, before run_tool returned.
  EXPECT_EQ(::kill(escaped, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(::kill(bystander, 0), 0);
  ::kill(bystander, SIGKILL);
}

TEST(RunCommand, StdinIsAtEndOfInputAtOnce) {
  const tool::ToolOutput out = run_ok(helper({"stdin"}));
  EXPECT_EQ(out.stdout_bytes, "stdin=0\n");
  EXPECT_EQ(out.exit_code, 0);
}

TEST(RunCommand, ReportsTheExitStatusAndTheBytesUnaltered) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::optional<std::int32_t> code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"exit 0", {"out", "fine"}, 0, "fine", ""},
      {"exit 1 with stderr", {"err", "bad\n", "exit", "1"}, 1, "", "bad\n"},
      {"exit 255", {"exit", "255"}, 255, "", ""},
      {"bytes that are not UTF-8",
       {"out", "a\xFF\xC3", "err", "\xED\xA0\x80"},
       0,
       "a\xFF\xC3",
       "\xED\xA0\x80"},
      {"killed by SIGTERM", {"out", "x", "signal", "15"}, std::nullopt, "x", ""},
      {"killed by SIGKILL", {"signal", "9"}, std::nullopt, "", ""},
      {"SIGPIPE is not ignored in the tool", {"signal", "13"}, std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tool::ToolOutput out = run_ok(helper(c.steps));
    EXPECT_EQ(out.exit_code, c.code);
    EXPECT_EQ(out.stdout_bytes, c.out);
    EXPECT_EQ(out.stderr_bytes, c.err);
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
  EXPECT_FALSE(result.limit_reached) << "the tool blocked on a pipe nobody drained";
  const std::string discarded = std::to_string(3000000 - (1 << 20));
  EXPECT_EQ(result.error, std::string("the stdout of ") + TOOL_TEST_HELPER +
                              " went past the output cap of 1048576 bytes, and " + discarded +
                              " bytes more were discarded; the stderr of " + TOOL_TEST_HELPER +
                              " went past the output cap of 1048576 bytes, and " + discarded +
                              " bytes more were discarded (KIV_SUITE_OUTPUT_CAP sets the cap)");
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
  const fixtures::Sandbox sandbox = fixtures::make_sandbox();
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
    EXPECT_EQ(result.error, expected);
  }
}

TEST(RunCommand, TheToolStartsWithNoBlockedOrIgnoredSignals) {
  // As the harness does: SIGPIPE ignored, and a signal blocked on this thread.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t block, old_mask;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  const tool::ToolOutput out = run_ok(helper({"sigstate"}));

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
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
  while (run.wait_for(10ms) != std::future_status::ready) tool::kill_live_process_groups();
  const tool::RunResult result = run.get();
  ASSERT_TRUE(result.output.has_value()) << result.error;
  EXPECT_EQ(result.output->exit_code, std::nullopt);
  EXPECT_FALSE(result.limit_reached);
}

// A run stopped at its limit reports when the limit fell due, which has
// passed by the time it returns; a run without a limit has no deadline.
TEST(RunCommand, ReportsTheDeadlineOnlyWhenThereIsALimit) {
  tool::ToolCommand limited = helper({"sleep", "3600000"});
  limited.limit = 200ms;
  const tool::RunResult stopped = tool::run_command(limited);
  const auto returned = std::chrono::steady_clock::now();
  ASSERT_TRUE(stopped.output.has_value()) << stopped.error;
  EXPECT_TRUE(stopped.limit_reached);
  ASSERT_TRUE(stopped.deadline.has_value());
  EXPECT_LE(*stopped.deadline, returned);

  tool::ToolCommand unlimited = helper({"exit", "0"});
  unlimited.limit.reset();
  const tool::RunResult finished = tool::run_command(unlimited);
  ASSERT_TRUE(finished.output.has_value()) << finished.error;
  EXPECT_EQ(finished.deadline, std::nullopt);
}

}  // namespace
