// The sweep that an interrupt runs: once it has started, every live Sandbox
// is gone, every live tool group is dead, and nothing new can appear behind
// it. The sweep closes the registries for good, so each test runs in a
// process of its own (a death test) and leaves this one untouched.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "fixtures/live_sandboxes.h"
#include "suite/interrupt_watcher.h"
#include "tool/run_command.h"
#include "child_environment.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// The parent of `pid`, by its stat (whose command has no blank here).
std::string parent_of(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string ignored, command, state, ppid;
  stat >> ignored >> command >> state >> ppid;
  return ppid;
}

/// Whether a process of ours whose command is `sleep` exists (so the run
/// below has started its tool and recorded its group): a child of the run's
/// init, which is our child.
bool sleeper_started() {
  const std::string us = std::to_string(::getpid());
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, command, state, ppid;
    if (stat >> pid >> command >> state >> ppid && command == "(sleep)" && parent_of(ppid) == us) {
      return true;
    }
  }
  return false;
}

tool::ToolCommand sleeper() {
  tool::ToolCommand command;
  command.program = "/bin/sleep";
  command.args = {"3600"};
  command.environment = test_support::environment_with();
  command.limit = 600s;  // only a safety net; the sweep ends the run
  return command;
}

class InterruptSweep : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(InterruptSweep, DeletesLiveSandboxesAndRefusesNewOnes) {
  EXPECT_EXIT(
      {
        const fs::path parent = fs::temp_directory_path();
        int error_number = 0;
        const auto root = fixtures::make_live_directory((parent / ".tmpXXXXXX").native(), error_number);
        if (!root) std::_Exit(2);
        fs::create_directories(*root / "work" / ".claude");
        std::ofstream(*root / "work" / ".claude" / "a-commune.md") << "body";
        fs::create_directory_symlink(parent, *root / "outside");

        suite::stop_everything_live();
        if (fs::exists(fs::symlink_status(*root))) std::_Exit(3);
        if (!fs::exists(parent)) std::_Exit(4);
        const auto late = fixtures::make_live_directory((parent / ".tmpXXXXXX").native(), error_number);
        if (late || error_number != ECANCELED) std::_Exit(5);
        fixtures::release_live_sandbox(*root);  // the owner's release: a no-op now
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(InterruptSweep, KillsLiveToolGroupsAndRefusesNewStarts) {
  EXPECT_EXIT(
      {
        auto run = std::async(std::launch::async, [] { return tool::run_command(sleeper()); });
        while (!sleeper_started()) std::this_thread::sleep_for(10ms);
        suite::stop_everything_live();
        const tool::RunResult killed = run.get();
        if (!killed.output || killed.output->exit_code || killed.limit_reached()) std::_Exit(2);

        const tool::RunResult refused = tool::run_command(sleeper());
        if (refused.output) std::_Exit(3);
        std::fprintf(stderr, "%s\n", refused.error->text.c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "starting /bin/sleep: Operation canceled");
}

// A fault of the suite's own is no interrupt: nothing in the process can
// be trusted to sweep, so it ends at once, by the signal (with a core where
// the system keeps them), never with 128 + n and the interrupt's line.
// Under a sanitizer its own report may end it instead; either way, not as
// an interrupt.
TEST_F(InterruptSweep, AFaultOfTheSuitesOwnStaysFatal) {
  const struct {
    const char* name;
    int signal;
    void (*fault)();
  } faults[] = {
      {"an illegal instruction", SIGILL, [] { __builtin_trap(); }},
      {"abort", SIGABRT, [] { std::abort(); }},
      {"SIGSEGV raised by the suite itself", SIGSEGV, [] { ::raise(SIGSEGV); }},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    const int signal = fault.signal;
    EXPECT_EXIT(
        {
          const suite::InterruptWatcher watcher;
          fault.fault();
          std::_Exit(0);
        },
        [signal](int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 128 + signal; },
        "");
  }
}

}  // namespace
