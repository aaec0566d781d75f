// Confined runs, as the runner makes them: what the program sees, what
// leaves the run, and what comes back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_environment.h"
#include "harness_signals.h"
#include "marked_processes.h"
#include "os/child_registry.h"
#include "scratch_dir.h"
#include "tool/run_command.h"
#include "tree_snapshot.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::ScratchDir;

tool::ToolCommand confined_shell(const std::string& script, std::vector<std::string> writable = {}) {
  tool::ToolCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", script};
  command.environment = test_support::environment_with();
  command.limit = 60s;
  command.confinement = tool::Confinement{std::move(writable)};
  return command;
}

std::string error_of(const tool::RunResult& result) { return result.error ? result.error->text : ""; }

/// Skips the test where this machine refuses namespaces.
#define SKIP_UNLESS_CONFINABLE(result)                                                    \
  if ((result).error && (result).error->kind == tool::RunErrorKind::not_confined)        \
  GTEST_SKIP() << "cannot confine here: " << (result).error->text

TEST(ConfinedRun, KeepsTheProgramsExactStatus) {
  struct Case {
    const char* script;
    std::optional<std::int32_t> code;
    int signal;
  };
  const Case cases[] = {
      {"exit 0", 0, 0},
      {"exit 139", 139, 0},
      {"exit 255", 255, 0},
      {"kill -SEGV $$", std::nullopt, 11},
      {"kill -KILL $$", std::nullopt, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const tool::RunResult result = tool::run_command(confined_shell(c.script));
    SKIP_UNLESS_CONFINABLE(result);
    ASSERT_TRUE(result.output.has_value()) << error_of(result);
    EXPECT_EQ(result.output->exit_code, c.code);
    ASSERT_TRUE(result.end.has_value());
    EXPECT_EQ(result.end->exit_code, c.code);
    EXPECT_EQ(result.end->signal, c.signal);
  }
}

TEST(ConfinedRun, WritesOnlyWhereAllowedAndSeesItsOwnProcesses) {
  const ScratchDir sandbox("confined-sandbox-", "/tmp");
  const ScratchDir outside("confined-outside-", "/tmp");
  ASSERT_FALSE(sandbox.path().empty() || outside.path().empty());
  std::ofstream(outside.path() / "kept") << "kept";
  const test_support::TreeSnapshot before = test_support::snapshot_tree(outside.path());
  const std::string name = "confined-probe-" + std::to_string(::getpid());
  const std::string tried = "/tmp/" + name + " /var/tmp/" + name + " /dev/shm/" + name + " " +
                            sandbox.path().native() + "/" + name + " " +
                            outside.path().native() + "/" + name + " " + outside.path().native() + "/kept";
  const std::string script =
      "for f in " + tried + "; do if echo x 2>/dev/null >$f; then echo \"wrote $f\"; "
      "else echo \"refused $f\"; fi; done; echo \"pid $$\"; echo null >/dev/null && echo devnull";
  const tool::RunResult result = tool::run_command(confined_shell(script, {sandbox.path().native()}));
  SKIP_UNLESS_CONFINABLE(result);
  ASSERT_TRUE(result.output.has_value()) << error_of(result);
  EXPECT_EQ(result.output->exit_code, 0) << result.output->stderr_bytes;
  const std::string expected = "wrote /tmp/" + name + "\nwrote /var/tmp/" + name + "\nwrote /dev/shm/" +
                               name + "\nwrote " + sandbox.path().native() + "/" + name + "\nrefused " +
                               outside.path().native() + "/" + name + "\nrefused " +
                               outside.path().native() + "/kept\npid 2\ndevnull\n";
  EXPECT_EQ(result.output->stdout_bytes, expected);
  // The Sandbox's write is real; the others went to tmpfs that ended with
  // the run.
  EXPECT_TRUE(fs::exists(sandbox.path() / name));
  for (const char* dir : {"/tmp/", "/var/tmp/", "/dev/shm/"}) {
    EXPECT_FALSE(fs::exists(dir + name)) << dir;
  }
  EXPECT_EQ(test_support::snapshot_tree(outside.path()), before);
}

TEST(ConfinedRun, RunsOneAfterAnotherEachWriteTheirOwnDirectoryWhereverItLies) {
  // Under each covered directory, outside them all (the build tree, on the
  // machine's own mount), and given through a link from /tmp into /var/tmp.
  // Each place runs three times in a row, so later runs start from inits
  // set up ahead; each must write where it was given, and not where the
  // run before it could.
  std::vector<std::unique_ptr<ScratchDir>> dirs;
  for (const char* parent : {"/tmp", "/var/tmp", "/dev/shm", "."}) {
    if (fs::is_directory(parent)) dirs.push_back(std::make_unique<ScratchDir>("confined-place-", fs::absolute(parent)));
  }
  const ScratchDir linked("confined-linked-", "/var/tmp");
  const ScratchDir links("confined-links-", "/tmp");
  const fs::path link = links.path() / "to-var-tmp";
  fs::create_directory_symlink(linked.path(), link);
  std::vector<std::pair<std::string, fs::path>> places;  // as given, where the files land
  for (const auto& dir : dirs) places.emplace_back(dir->path().native(), dir->path());
  places.emplace_back(link.native(), linked.path());
  std::string before;
  for (const auto& [given, real] : places) {
    for (int turn = 0; turn < 3; ++turn) {
      SCOPED_TRACE(given + ", run " + std::to_string(turn));
      const std::string name = "run-" + std::to_string(turn);
      std::string script = "echo x > '" + given + "/" + name + "' && echo wrote";
      if (!before.empty()) script += "; (echo x > '" + before + "/stray') 2>/dev/null || echo refused";
      const tool::RunResult result = tool::run_command(confined_shell(script, {given}));
      SKIP_UNLESS_CONFINABLE(result);
      ASSERT_TRUE(result.output.has_value()) << error_of(result);
      EXPECT_EQ(result.output->stdout_bytes, before.empty() ? "wrote\n" : "wrote\nrefused\n")
          << result.output->stderr_bytes;
      EXPECT_TRUE(fs::exists(real / name));
    }
    before = given;
  }
  for (const auto& [given, real] : places) EXPECT_FALSE(fs::exists(real / "stray")) << given;
}

TEST(ConfinedRun, NothingOfTheRunOutlivesIt) {
  const std::string marker = "KIV_CONFINED_TEST=" + std::to_string(::getpid());
  // A daemon in a session of its own, a child that ignores SIGTERM, and a
  // grandchild with its environment cleared (the marker then is in its
  // arguments: every process the run starts shares the suite's view).
  tool::ToolCommand command = confined_shell(
      "setsid sh -c 'sleep 1000' </dev/null >/dev/null 2>&1 & "
      "(trap '' TERM; sleep 1000) & "
      "env -i /bin/sh -c 'sleep 1000' " + marker + " & "
      "sleep 0.2; exit 3");
  command.environment = test_support::environment_with({{"KIV_CONFINED_TEST", std::to_string(::getpid())}});
  const tool::RunResult result = tool::run_command(command);
  SKIP_UNLESS_CONFINABLE(result);
  ASSERT_TRUE(result.output.has_value()) << error_of(result);
  EXPECT_EQ(result.output->exit_code, 3);
  // No grace: the kernel ended the namespace before run_command returned.
  EXPECT_EQ(test_support::marked_processes(marker), std::vector<int>{});
}

TEST(ConfinedRun, OrphansAreReapedAsSoonAsTheyEnd) {
  // Fifty orphans that end at once; unreaped, each would stay a zombie in
  // the run's /proc until the run ends.
  const tool::RunResult result = tool::run_command(confined_shell(
      "i=0; while [ $i -lt 50 ]; do (true &); i=$((i+1)); done; sleep 0.3; "
      "n=0; for p in /proc/[0-9]*; do n=$((n+1)); done; echo $n"));
  SKIP_UNLESS_CONFINABLE(result);
  ASSERT_TRUE(result.output.has_value()) << error_of(result);
  // The init and the shell (the glob runs in the shell itself).
  EXPECT_EQ(result.output->stdout_bytes, "2\n");
}

TEST(ConfinedRun, AProgramUnderACoveredDirectoryStaysThereReadOnly) {
  // A build tree under /tmp, as a clean clone in CI may have, with the
  // program deep in it; and a link to it from a directory outside /tmp.
  ScratchDir build("confined-build-", "/tmp");
  ASSERT_FALSE(build.path().empty());
  fs::create_directories(build.path() / "bin");
  fs::copy_file("/bin/sh", build.path() / "bin" / "sh");
  ScratchDir writable("confined-writable-", "/tmp");
  const std::string link = (writable.path() / "sh-link").native();
  fs::create_symlink(build.path() / "bin" / "sh", link);
  // Beside itself, the program can read but not write.
  const std::string script = "cat \"$0\" > /dev/null && echo read; (: > \"$0.new\") 2> /dev/null || echo refused";
  for (const std::string& program : {(build.path() / "bin" / "sh").native(), link}) {
    SCOPED_TRACE(program);
    tool::ToolCommand command = confined_shell(script, {writable.path().native()});
    command.program = program;
    command.args = {"-c", script, (build.path() / "bin" / "sh").native()};
    const tool::RunResult result = tool::run_command(command);
    SKIP_UNLESS_CONFINABLE(result);
    ASSERT_TRUE(result.output.has_value()) << error_of(result);
    EXPECT_EQ(result.output->exit_code, 0) << result.output->stderr_bytes;
    EXPECT_EQ(result.output->stdout_bytes, "read\nrefused\n") << result.output->stderr_bytes;
    EXPECT_FALSE(fs::exists(build.path() / "bin" / "sh.new"));
  }
}

TEST(ConfinedRun, AProgramReachedThroughLinksAcrossCoveredEntriesStartsThere) {
  // /tmp/start/sh -> /var/tmp/var/dir/sh, where dir is a link to /tmp/mid,
  // whose sh is a relative link to the copy in /tmp/bin: four entries the
  // fresh tmpfs would hide, the two ends and the two between.
  const ScratchDir start("confined-chain-start-", "/tmp");
  const ScratchDir var("confined-chain-var-", "/var/tmp");
  const ScratchDir mid("confined-chain-mid-", "/tmp");
  const ScratchDir bin("confined-chain-bin-", "/tmp");
  ASSERT_FALSE(start.path().empty() || var.path().empty() || mid.path().empty() || bin.path().empty());
  fs::copy_file("/bin/sh", bin.path() / "sh");
  fs::create_symlink(fs::path("..") / bin.path().filename() / "sh", mid.path() / "sh");
  fs::create_directory_symlink(mid.path(), var.path() / "dir");
  fs::create_symlink(var.path() / "dir" / "sh", start.path() / "sh");
  tool::ToolCommand command = confined_shell("echo started");
  command.program = start.path() / "sh";
  const tool::RunResult result = tool::run_command(command);
  SKIP_UNLESS_CONFINABLE(result);
  ASSERT_TRUE(result.output.has_value()) << error_of(result);
  EXPECT_EQ(result.output->exit_code, 0) << result.output->stderr_bytes;
  EXPECT_EQ(result.output->stdout_bytes, "started\n");
}

TEST(ConfinedRun, AProgramBehindMoreCoveredEntriesThanARunKeepsIsRefused) {
  // Seventeen entries, each with a link to the next, the last with the copy.
  std::vector<std::unique_ptr<ScratchDir>> entries;
  for (int i = 0; i < 17; ++i) {
    entries.push_back(std::make_unique<ScratchDir>("confined-many-", "/tmp"));
    ASSERT_FALSE(entries.back()->path().empty());
  }
  fs::copy_file("/bin/sh", entries.back()->path() / "sh");
  for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
    fs::create_symlink(entries[i + 1]->path() / "sh", entries[i]->path() / "sh");
  }
  tool::ToolCommand command = confined_shell("exit 0");
  command.program = entries.front()->path() / "sh";
  const tool::RunResult result = tool::run_command(command);
  EXPECT_FALSE(result.output.has_value());
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->kind, tool::RunErrorKind::not_confined);
  EXPECT_EQ(result.error->text, "the path to " + command.program.native() +
                                    " passes through 17 entries of /tmp, /var/tmp and /dev/shm, and a "
                                    "run can keep at most 16 of them in place");
}

TEST(ConfinedRun, AFailedStartIsReportedAsUnconfined) {
  const ScratchDir dir("confined-start-", "/tmp");
  tool::ToolCommand missing = confined_shell("exit 0");
  missing.program = dir.path() / "missing";
  tool::ToolCommand no_dir = confined_shell("exit 0");
  no_dir.working_dir = dir.path() / "work";
  for (const tool::ToolCommand& command : {missing, no_dir}) {
    const tool::RunResult result = tool::run_command(command);
    SKIP_UNLESS_CONFINABLE(result);
    EXPECT_FALSE(result.output.has_value());
    std::string expected = "starting " + command.program.native();
    if (command.working_dir) expected += " in " + command.working_dir->native();
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(result.error->kind, tool::RunErrorKind::not_started);
    EXPECT_EQ(result.error->text, expected + ": No such file or directory (errno 2)");
  }
}

TEST(ConfinedRun, TheProgramStartsWithNoBlockedOrIgnoredSignalsAndOnlyItsStreams) {
  // As the harness does, and a descriptor some library opened without
  // close-on-exec.
  tool::RunResult result;
  {
    const HarnessSignals harness_signals;
    const int leaky = ::open("/dev/null", O_RDONLY);
    tool::ToolCommand command;
    command.program = TOOL_TEST_HELPER;
    command.args = {"sigstate", "fds"};
    command.limit = 60s;
    command.confinement = tool::Confinement{};
    result = tool::run_command(command);
    ::close(leaky);
  }
  SKIP_UNLESS_CONFINABLE(result);
  ASSERT_TRUE(result.output.has_value()) << error_of(result);
  // No signal ignored or blocked at all: unlike posix_spawn, the init
  // leaves the C library's own two at their defaults too.
  EXPECT_EQ(result.output->stdout_bytes,
            "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\nfds=0,1,2\n");
}

TEST(ConfinedRun, OnceTheSuiteIsInterruptedNoRunStartsFromTheInitReadyForIt) {
  SKIP_UNLESS_CONFINABLE(tool::run_command(confined_shell("exit 0")));
  // In a process of its own: an interrupt is for good. There the first run
  // leaves an init set up ahead for the next; given time, it is ready. The
  // interrupt then ends it instead, and the run that would have taken it
  // is refused, at once.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const tool::RunResult first = tool::run_command(confined_shell("exit 0"));
        if (!first.output) std::_Exit(2);
        std::this_thread::sleep_for(200ms);
        os::close_child_groups();
        const tool::RunResult result = tool::run_command(confined_shell("exit 0"));
        const bool refused = !result.output && result.error &&
                             result.error->kind == tool::RunErrorKind::not_started &&
                             result.error->text == "starting /bin/sh: Operation canceled (errno 125)";
        if (!refused) std::fprintf(stderr, "not refused: %s\n", error_of(result).c_str());
        std::_Exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ConfinedRun, AMissingWritableDirectoryRefusesTheConfinement) {
  tool::ToolCommand command = confined_shell("exit 0", {"/nonexistent/writable"});
  const tool::RunResult result = tool::run_command(command);
  EXPECT_FALSE(result.output.has_value());
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->kind, tool::RunErrorKind::not_confined);
  if (result.error->text.rfind("creating the run's namespaces: ", 0) == 0) GTEST_SKIP() << result.error->text;
  EXPECT_EQ(result.error->text,
            "cloning the mount of /nonexistent/writable: No such file or directory (errno 2)");
}

}  // namespace
