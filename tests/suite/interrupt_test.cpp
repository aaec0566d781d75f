// The suite stopped by a signal in the middle of a run: against a fake kiv
// whose listeners hang, some with a grandchild that holds the output pipes,
// it must kill every tool, delete every Sandbox, say so in one line on
// stderr and end with 128 + the signal number.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "marked_processes.h"
#include "param_name.h"
#include "scratch_dir.h"
#include "tool/run_command.h"
#include "child_environment.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::marked_processes;
using test_support::ScratchDir;
using test_support::read_file;
using test_support::wait_until;

int parent_of(int pid) {
  // The field after the command, which is in parentheses and may hold blanks.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t after_command = stat.rfind(')');
  if (after_command == std::string::npos) return -1;
  std::istringstream fields(stat.substr(after_command + 1));
  std::string state;
  int parent = -1;
  fields >> state >> parent;
  return parent;
}

/// The Sandboxes in `directory`, without the copies kept beside them for
/// a replay.
std::vector<fs::path> sandboxes_in(const fs::path& directory) {
  std::vector<fs::path> sandboxes;
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    if (!it->path().native().ends_with(".replay")) sandboxes.push_back(it->path());
  }
  return sandboxes;
}

std::size_t entries_in(const fs::path& directory) {
  std::size_t count = 0;
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

struct Row {
  const char* name;
  int signal;
  const char* signal_name;
  std::string script;
  /// Tool processes (fakes, their grandchildren, daemons) to wait for.
  std::size_t tools;
  /// A signal ignored when the suite starts, and sent to it first: it must
  /// stay ignored.
  std::optional<int> ignored_at_start = std::nullopt;
  /// The suite's arguments.
  std::vector<std::string> args = {"--test-threads", "8"};
  std::vector<std::pair<std::string, std::string>> env = {};
  /// Sandboxes kept by cases that ended before the signal: they stay, each
  /// named by its note on stderr, and the line says how many.
  std::size_t kept = 0;
  /// The tool sends the signal itself; the test sends nothing.
  bool sent_by_tool = false;
  /// The case that passed and kept them, as their notes name it.
  std::string kept_by = {};
};

const std::string kBothListenersHang = "scan1 hang\nsgnf hang";

const std::vector<Row> kRows = {
    {"SIGINT while both listeners hang", SIGINT, "SIGINT", kBothListenersHang, 2},
    {"SIGTERM while grandchildren hold the pipes", SIGTERM, "SIGTERM",
     "scan1 spawn\nscan1 hang\nsgnf spawn\nsgnf hang\npsdl spawn\npsdl hang", 6},
    {"SIGHUP while a download hangs after its output", SIGHUP, "SIGHUP",
     "psdl2 out partial\\n\npsdl2 spam 200000\npsdl2 hang", 1},
    {"SIGQUIT", SIGQUIT, "SIGQUIT", kBothListenersHang, 2},
    {"SIGUSR1", SIGUSR1, "SIGUSR1", kBothListenersHang, 2},
    {"SIGUSR2 while a daemon the tool started runs", SIGUSR2, "SIGUSR2",
     "scan1 daemon setsid\nscan1 hang\nsgnf daemon setpgid\nsgnf hang", 4},
    {"SIGALRM", SIGALRM, "SIGALRM", kBothListenersHang, 2},
    {"SIGVTALRM", SIGVTALRM, "SIGVTALRM", kBothListenersHang, 2},
    {"SIGPROF", SIGPROF, "SIGPROF", kBothListenersHang, 2},
    {"SIGXCPU", SIGXCPU, "SIGXCPU", kBothListenersHang, 2},
    {"SIGXFSZ", SIGXFSZ, "SIGXFSZ", kBothListenersHang, 2},
    {"SIGIO", SIGIO, "SIGIO", kBothListenersHang, 2},
    {"SIGPWR", SIGPWR, "SIGPWR", kBothListenersHang, 2},
    {"SIGSTKFLT", SIGSTKFLT, "SIGSTKFLT", kBothListenersHang, 2},
    {"a real-time signal", SIGRTMIN + 3, "SIGRTMIN+3", kBothListenersHang, 2},
    {"SIGTERM after a SIGHUP that was ignored at start", SIGTERM, "SIGTERM", kBothListenersHang,
     2, SIGHUP},
    {"SIGINT after a SIGUSR1 that was ignored at start", SIGINT, "SIGINT", kBothListenersHang, 2,
     SIGUSR1},
    // Sent by another process, the fault signals are interrupts too.
    {"SIGABRT", SIGABRT, "SIGABRT", kBothListenersHang, 2},
    {"SIGBUS", SIGBUS, "SIGBUS", kBothListenersHang, 2},
    {"SIGFPE", SIGFPE, "SIGFPE", kBothListenersHang, 2},
    {"SIGILL", SIGILL, "SIGILL", kBothListenersHang, 2},
    {"SIGSEGV", SIGSEGV, "SIGSEGV", kBothListenersHang, 2},
    {"SIGSYS", SIGSYS, "SIGSYS", kBothListenersHang, 2},
    {"SIGTRAP", SIGTRAP, "SIGTRAP", kBothListenersHang, 2},
    // Unconfined, the sweep alone stops what the tools left: the rows whose
    // tools start more processes, once more in that mode.
    {"unconfined: SIGTERM while grandchildren hold the pipes", SIGTERM, "SIGTERM",
     "scan1 spawn\nscan1 hang\nsgnf spawn\nsgnf hang\npsdl spawn\npsdl hang", 6, std::nullopt,
     {"--test-threads", "8"}, {{"KIV_SUITE_CONFINE", "off"}}},
    {"unconfined: SIGUSR2 while a daemon the tool started runs", SIGUSR2, "SIGUSR2",
     "scan1 daemon setsid\nscan1 hang\nsgnf daemon setpgid\nsgnf hang", 4, std::nullopt,
     {"--test-threads", "8"}, {{"KIV_SUITE_CONFINE", "off"}}},
    {"unconfined: SIGINT during two listeners with a case queued", SIGINT, "SIGINT",
     kBothListenersHang, 2, std::nullopt,
     {"--test-threads", "2", "scan_emits", "signoff_listener", "stale_signoff"},
     {{"KIV_SUITE_CONFINE", "off"}}},
    // Unconfined: a confined kiv's parent is its run's init, and the suite
    // lies outside every PID namespace kiv can see.
    {"SIGSEGV sent by kiv itself", SIGSEGV, "SIGSEGV", "scan1 hang\nsgnf kill-suite 11\nsgnf hang",
     0, std::nullopt, {"--test-threads", "8"}, {{"KIV_SUITE_CONFINE", "off"}}, 0, true},
    // Two listeners in flight and a third case queued: none starts after
    // the signal, and none cut short is reported.
    {"SIGINT during two listeners with a case queued", SIGINT, "SIGINT", kBothListenersHang, 2,
     std::nullopt, {"--test-threads", "2", "scan_emits", "signoff_listener", "stale_signoff"}},
    {"SIGINT during two listeners with a case queued, every Sandbox kept, no capture", SIGINT,
     "SIGINT", kBothListenersHang, 2, std::nullopt,
     {"--test-threads", "2", "--no-capture", "scan_emits", "signoff_listener", "stale_signoff"},
     {{"KIV_SUITE_KEEP_SANDBOXES", "all"}}},
    // The download ends (and keeps its Sandbox) before the second listener
    // can start on the second worker.
    {"SIGINT after a case kept its Sandbox", SIGINT, "SIGINT", kBothListenersHang, 2,
     std::nullopt,
     {"--test-threads", "2", "--no-capture", "psyche_download_appends_pending_commune",
      "scan_emits", "signoff_listener"},
     {{"KIV_SUITE_KEEP_SANDBOXES", "all"}}, 1, false, "psyche_download_appends_pending_commune"},
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class Interrupt : public ::testing::TestWithParam<Row> {};

TEST_P(Interrupt, StopsEveryToolRemovesEverySandboxAndExitsWith128PlusTheSignal) {
  const Row& row = GetParam();
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer takes every signal first and hands it on to the
  // suite's handler itself. About one fault signal in thirty, sent from
  // outside, then ends a ThreadSanitizer build of the suite by the signal's
  // default action; a plain or an ASan build never, in hundreds of runs.
  // These rows check the suite's own handling, which those builds run.
  const int faults[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP};
  if (std::find(std::begin(faults), std::end(faults), row.signal) != std::end(faults)) {
    GTEST_SKIP() << "a fault signal sent to a ThreadSanitizer build";
  }
#endif
  const ScratchDir tmpdir("interrupt-test-");
  const std::string marker = "KIV_INTERRUPT_TEST_RUN=" + tmpdir.path().string();

  // Where a core of the suite would land (after SIGQUIT), away from both.
  const ScratchDir working_dir("interrupt-test-");
  tool::ToolCommand command;
  command.program = FAKE_SUITE_EXE;
  // Every case at once, so that each hanging case has started whatever the
  // number of processors.
  command.args = row.args;
  if (row.ignored_at_start) {
    // The runner starts every program with default signals; a shell's empty
    // trap ignores one, and exec keeps it ignored.
    command.program = "/bin/sh";
    command.args = {"-c", "trap '' " + std::to_string(*row.ignored_at_start) +
                              "; exec \"$0\" \"$@\"",
                    FAKE_SUITE_EXE};
    command.args.insert(command.args.end(), row.args.begin(), row.args.end());
  }
  command.working_dir = working_dir.path();
  std::vector<std::pair<std::string, std::string>> variables = {
      {"TMPDIR", tmpdir.path().string()},
      {"KIV_INTERRUPT_TEST_RUN", tmpdir.path().string()},
      {"KIV_FAKE_SCRIPT", row.script}};
  variables.insert(variables.end(), row.env.begin(), row.env.end());
  command.environment = test_support::environment_with(variables);
  command.limit = 120s;
  auto run = std::async(std::launch::async, [&] { return tool::run_command(command); });

  std::optional<int> suite;
  const bool started = row.sent_by_tool || wait_until([&] {
    std::size_t tools = 0;
    for (int pid : test_support::marked_run_processes(marker)) {
      // The suite is our child, or its init's. Not its executable: a tool
      // that the suite is spawning runs the suite's executable until its
      // exec.
      if (parent_of(pid) == ::getpid() || parent_of(parent_of(pid)) == ::getpid()) {
        suite = pid;
      } else {
        ++tools;
      }
    }
    // With Sandboxes kept: theirs, and one for each tool now running.
    const std::size_t sandboxes = row.kept > 0 ? row.kept + row.tools : 1;
    return suite && tools >= row.tools && sandboxes_in(tmpdir.path()).size() >= sandboxes;
  });
  if (!started) {
    // Let the run end by itself before failing, so nothing outlives the test.
    run.wait();
    FAIL() << "the suite never reached the point to interrupt";
  }
  if (row.ignored_at_start) {
    ASSERT_EQ(::kill(*suite, *row.ignored_at_start), 0);
  }
  if (!row.sent_by_tool) {
    ASSERT_EQ(::kill(*suite, row.signal), 0);
  }

  const tool::RunResult result = run.get();
  ASSERT_TRUE(result.output.has_value()) << result.error->text;
  // After SIGQUIT the signal's own default action ends the suite (so a core
  // can still be had): no exit status then.
  const std::optional<std::int32_t> expected_status =
      row.signal == SIGQUIT ? std::nullopt : std::optional<std::int32_t>(128 + row.signal);
  EXPECT_EQ(result.output->exit_code, expected_status) << result.output->stdout_bytes;
  // Only what was kept stays, and only what stays is named.
  std::string expected_stderr;
  for (const fs::path& kept : sandboxes_in(tmpdir.path())) {
    expected_stderr += "note: " + row.kept_by + ": sandbox kept at \"" + kept.native() + "\"\n";
  }
  expected_stderr += std::string("error: interrupted by ") + row.signal_name +
                     "; stopped every kiv process and removed every sandbox";
  if (row.kept > 0) {
    expected_stderr += " (but the " + std::to_string(row.kept) +
                       " kept on request by cases that had ended)";
  }
  EXPECT_EQ(result.output->stderr_bytes, expected_stderr + "\n");
  EXPECT_EQ(sandboxes_in(tmpdir.path()).size(), row.kept);
  // Each kept one with its copy for a replay, and no other copy.
  EXPECT_EQ(entries_in(tmpdir.path()), 2 * row.kept);
  // A case cut short is not kiv's failure: no outcome of it, no summary.
  EXPECT_EQ(result.output->stdout_bytes.find("FAILED"), std::string::npos)
      << result.output->stdout_bytes;
  EXPECT_EQ(result.output->stdout_bytes.find("test result:"), std::string::npos)
      << result.output->stdout_bytes;
  // SIGKILL is delivered asynchronously: give the kernel its moment.
  EXPECT_TRUE(wait_until([&] { return marked_processes(marker).empty(); }))
      << marked_processes(marker).size() << " processes of the run survived";
  // Only after a failure is anything left: don't let it outlive the test.
  for (int pid : marked_processes(marker)) ::kill(pid, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Rows, Interrupt, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return test_support::param_name(info.param.name);
                         });

}  // namespace
