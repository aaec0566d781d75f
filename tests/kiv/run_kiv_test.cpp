// The kiv adapter: the command and environment kiv gets, and how a run's
// errors become case failures.
#include "kiv/run_kiv.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_environment.h"
#include "fixtures/file_probes.h"
#include "fixtures/sandbox.h"
#include "helper_output.h"
#include "harness/failure.h"
#include "os/environment.h"
#include "test_sandbox.h"
#include "tool/adopted_processes.h"
#include "tool/text.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// The helper program as the kiv under test, in this process's environment.
kiv::Settings settings(std::size_t output_cap = tool::default_output_cap) {
  // Inside the body this variable hides the function of the same name. Tests that need a small cap
  // pass one, and the others get the tool's default.
  kiv::Settings settings;
  settings.program = TOOL_TEST_HELPER;
  settings.inherited_environment = os::process_environment();
  settings.output_cap = output_cap;
  settings.sandbox = test_support::sandbox_settings();
  return settings;
}

fixtures::Sandbox make_sandbox() { return test_support::make_sandbox(TOOL_TEST_HELPER); }

using test_support::lines;
using test_support::printed_pid;
using test_support::wait_until_ended;

TEST(RunTool, GivesTheToolTheSandboxEnvironmentAndWorkDirectory) {
  const fixtures::Sandbox sandbox = make_sandbox();
  const fs::path& root = sandbox.path();
  // run_tool starts the tool in this directory and does not make it, as the failed start below
  // shows.
  fixtures::create_dir_all(root / "work");
  // HOME may be unset, and a std::string can't be built from null, so unset counts as empty here
  // and in the comparison at the end. The copy also keeps the old value if the environment changes
  // later.
  const std::string home_before = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";

  const tool::ToolOutput out =
      kiv::run_tool(settings(), root, {"env", "cwd", "exit", "7"}, 10s, "listener failed to spawn");
  EXPECT_EQ(out.exit_code, 7);

  // A multiset, so that a variable handed over twice shows up as an extra entry, where a set would
  // hide it.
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
  // Expected is this process's environment with the overridden names left out, then the overrides.
  // For "HOME=/root" the key is "HOME", so the inherited entry is dropped and the sandbox's takes
  // its place.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (set_by_the_suite.count(entry.substr(0, entry.find('='))) == 0) expected.insert(entry);
  }
  for (const auto& [name, value] : set_by_the_suite) expected.insert(name + "=" + value);
  EXPECT_EQ(seen, expected);

  // Set on the command only: the suite's own environment is unchanged.
  EXPECT_EQ(std::getenv("HOME") != nullptr ? std::getenv("HOME") : "", home_before);
  // The test relies on being started without VRN_HOME. If the variable were already set, this
  // would fail whatever run_tool did.
  EXPECT_EQ(std::getenv("VRN_HOME"), nullptr);
  // Naming the directory in the environment must not create it.
  EXPECT_FALSE(fixtures::path_exists(root / ".vrn"));
}

TEST(RunTool, AFailedStartFailsTheCaseWithTheSpawnMessage) {
  const fixtures::Sandbox sandbox = make_sandbox();  // no work directory
  std::optional<harness::Failure> failure;
  // The 2 leads to the line with the run_tool call. Keep the distance when editing: a line added
  // between the two has to be counted here, or the last check fails.
  const unsigned line = __LINE__ + 2;
  try {
    kiv::run_tool(settings(), sandbox.path(), {"exit", "0"}, 10s, "listener failed to spawn");
  } catch (const harness::Failure& f) {
    failure = f;
  }
  ASSERT_TRUE(failure.has_value());
  // The helper itself exists. The missing file is the work directory, which is why the message has
  // to name both the program and where it was to start.
  EXPECT_EQ(failure->message(), std::string("listener failed to spawn: starting ") +
                                    TOOL_TEST_HELPER + " in " + (sandbox.path() / "work").native() +
                                    ": No such file or directory (errno 2)");
  // The failure carries the place of the call in the case, not one inside run_tool, so a report
  // points at the step that failed.
  EXPECT_EQ(failure->where().line(), line);
}

TEST(RunTool, TheTimeLimitKillsTheToolAndItsGroup) {
  const fixtures::Sandbox sandbox = make_sandbox();
  fixtures::create_dir_all(sandbox.path() / "work");
  // Running into the limit throws nothing. The output comes back with no exit code, and the case
  // decides what that means.
  const tool::ToolOutput out =
      kiv::run_tool(settings(), sandbox.path(), {"out", "partial\n", "grandchild", "sleep", "3600000"}, 1s,
                     "live start failed to spawn");
  EXPECT_EQ(out.exit_code, std::nullopt);
  EXPECT_EQ(tool::code_text(out.exit_code), "none");
  // What was written before the kill is kept.
  EXPECT_EQ(out.stdout_bytes.rfind("partial\n", 0), 0u);
  // The tool started this process and it shares the tool's group. If only the tool were killed, it
  // would go on sleeping.
  wait_until_ended(printed_pid(out.stdout_bytes, "grandchild"));
}

TEST(RunTool, ProcessesThatLeftTheGroupAreStoppedWhenTheRunEnds) {
  // As the suite's main does; this test runs in a process of its own.
  ASSERT_EQ(tool::adopt_orphaned_descendants(), 0);
  const fixtures::Sandbox sandbox = make_sandbox();
  fixtures::create_dir_all(sandbox.path() / "work");
  // An orphan this process adopted from elsewhere (a double fork of its
  // own, with another HOME), which the run's sweep must leave alone.
  int handed[2];
  // The pipe brings back the grandchild's pid, which only the process between knows, and that one
  // exits at once.
  ASSERT_EQ(::pipe(handed), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The process between writes the pid and leaves, which orphans the sleeper and hands it to
    // this process as the adopter. Both branches end in _exit, so that a forked copy never goes on
    // with the test or runs its exit handlers.
    if (const pid_t grandchild = ::fork(); grandchild == 0) {
      ::setenv("HOME", "/elsewhere", 1);
      ::execl("/bin/sleep", "sleep", "3600", static_cast<char*>(nullptr));
      ::_exit(127);
    } else {
      (void)::write(handed[1], &grandchild, sizeof grandchild);
    }
    ::_exit(0);
  }
  ::close(handed[1]);
  pid_t bystander = -1;
  // The read waits until the pid has been written. Being fatal, it also keeps the initial -1 away
  // from the kill calls below, where it would stand for every process this one may signal.
  ASSERT_EQ(::read(handed[0], &bystander, sizeof bystander), static_cast<ssize_t>(sizeof bystander));
  ::close(handed[0]);
  ::waitpid(child, nullptr, 0);

  const tool::ToolOutput out = kiv::run_tool(settings(), sandbox.path(), {"detached", "out", "done\n", "exit", "0"},
                                              10s, "listener failed to spawn");
  const pid_t escaped = printed_pid(out.stdout_bytes, "detached");
  // Ended and reaped with the run, before run_tool returned.
  EXPECT_EQ(::kill(escaped, 0), -1);
  // Signal 0 only probes, and it succeeds on a zombie too. ESRCH therefore means that the process
  // was reaped, not merely killed.
  EXPECT_EQ(errno, ESRCH);
  // This sleeper is also an adopted orphan, so a sweep that stopped every child of this process
  // would have ended it. It is killed by hand afterwards.
  EXPECT_EQ(::kill(bystander, 0), 0);
  ::kill(bystander, SIGKILL);
}

TEST(RunTool, OutputPastTheCapFailsTheCaseWithoutCallingItASpawnFailure) {
  const fixtures::Sandbox sandbox = make_sandbox();
  fixtures::create_dir_all(sandbox.path() / "work");
  std::optional<harness::Failure> failure;
  try {
    // The cap is 1 << 20, or 1048576 bytes. The helper writes 3000000 bytes to each stream, so
    // each loses 1951424.
    kiv::run_tool(settings(1 << 20), sandbox.path(), {"write", "3000000", "exit", "0"}, 10s,
                  "listener failed to spawn");
  } catch (const harness::Failure& f) {
    failure = f;
  }
  ASSERT_TRUE(failure.has_value());
  const std::string discarded = std::to_string(3000000 - (1 << 20));
  // Both streams are reported in one message, and the spawn text passed above must not appear,
  // since the tool did start. The variable that raises the cap is named once, at the end.
  EXPECT_EQ(failure->message(), std::string("the stdout of ") + TOOL_TEST_HELPER +
                                    " went past the output cap of 1048576 bytes, and " + discarded +
                                    " bytes more were discarded; the stderr of " + TOOL_TEST_HELPER +
                                    " went past the output cap of 1048576 bytes, and " + discarded +
                                    " bytes more were discarded (KIV_SUITE_OUTPUT_CAP sets the cap)");
}

TEST(RunTool, FailureMessageSaysWhatHappened) {
  struct Case {
    const char* name;
    tool::RunErrorKind kind;
    std::optional<std::string> expected;
  };
  // Only failures to start, wait or read get the caller's spawn text in front. An empty optional
  // means that the run is no failure by itself, which is how a time limit reaches the case as
  // ordinary output.
  const Case cases[] = {
      {"not started", tool::RunErrorKind::not_started, "live start failed to spawn: what failed"},
      {"not waited for", tool::RunErrorKind::not_waited, "live start failed to spawn: what failed"},
      {"not read", tool::RunErrorKind::not_read, "live start failed to spawn: what failed"},
      {"over the cap", tool::RunErrorKind::over_cap,
       "what failed (KIV_SUITE_OUTPUT_CAP sets the cap)"},
      {"stopped at its limit: judged by the case", tool::RunErrorKind::time_limit, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tool::RunError error;
    error.kind = c.kind;
    error.text = "what failed";
    EXPECT_EQ(kiv::failure_message(error, "live start failed to spawn"), c.expected);
  }
}

TEST(RunTool, ScaledLimitRoundsUpAndTreatsTheUncountableAsNone) {
  EXPECT_EQ(kiv::scaled_limit(15s, 1.0), std::chrono::milliseconds(15000));
  EXPECT_EQ(kiv::scaled_limit(3s, 2.5), std::chrono::milliseconds(7500));
  // 1000 ms times 1.0001 is 1000.1, which becomes 1001: rounding up keeps a scaled limit from
  // being shorter than asked.
  EXPECT_EQ(kiv::scaled_limit(1s, 1.0001), std::chrono::milliseconds(1001));
  // The product is far beyond what milliseconds can count. Converting it would be undefined, so
  // the result is no limit at all.
  EXPECT_EQ(kiv::scaled_limit(15s, 1e300), std::nullopt);
}

TEST(RunLog, ARunIsShownWithWhatWasRunAndWhatKivSaid) {
  kiv::RunRecord record;
  record.program = "/opt/kiv";
  // The newline must come out as \n inside the quotes, or one argument could break the note into
  // two lines.
  record.args = {"live", "start", "a\nb"};
  record.working_dir = "/tmp/.tmpAb12Cd/work";
  record.variables = {{"HOME", "/tmp/.tmpAb12Cd"}, {"VRN_TRAMPOLINE_GUARD", "1"}};
  record.limit = std::chrono::milliseconds(37500);
  record.stopped_at_limit = true;
  // The record has both signal 9 and the limit, and the text gives only the limit, because the
  // kill was the limit's own doing.
  record.end = tool::ProgramEnd{std::nullopt, 9, false};
  // The two numbers are the size now and the size before. "work/x" went from 25 to 9 and shows
  // both, while "work/y" stayed at 9 and shows one. Five entries are listed and 2 are only
  // counted, so the heading says 7.
  record.changes = kiv::HomeChanges{
      {{fixtures::ChangeKind::created, ".vrn", fixtures::EntryKind::directory, 0, 0},
       {fixtures::ChangeKind::created, ".vrn/a\nb", fixtures::EntryKind::file, 1, 0},
       {fixtures::ChangeKind::changed, "work/x", fixtures::EntryKind::file, 9, 25},
       {fixtures::ChangeKind::changed, "work/y", fixtures::EntryKind::file, 9, 9},
       {fixtures::ChangeKind::removed, "work/z", fixtures::EntryKind::link, 3, 0}},
      2, false, "\"work/mnt\": a mount point"};
  record.replay_script = "/tmp/.tmpAb12Cd.replay/run-2/replay";
  // The middle line imitates one of the suite's notes. Output is indented by four spaces, so only
  // real notes start at the left edge.
  record.stdout_bytes = "first\nnote: forged\nlast";
  // A lone carriage return sends a terminal back to the left edge, so the text after it is
  // indented as well. The pair \r\n counts as one line end, and output that doesn't end in a
  // newline gets one, so the next note starts on its own line.
  record.stderr_bytes = "crlf\r\nover\rnote: forged\r";
  EXPECT_EQ(kiv::run_record_text(record, 2),
            "note: run 2 of kiv: \"/opt/kiv\" with the arguments [\"live\", \"start\", \"a\\nb\"] in "
            "\"/tmp/.tmpAb12Cd/work\", with these variables set on top of the suite's environment: "
            "HOME=\"/tmp/.tmpAb12Cd\" VRN_TRAMPOLINE_GUARD=\"1\"\n"
            "note: run 2 of kiv was stopped at its time limit of 37.5 s\n"
            "note: run 2 of kiv changed 7 entries in its home:\n"
            "    created \".vrn\" (directory)\n"
            "    created \".vrn/a\\nb\" (1 byte)\n"
            "    changed \"work/x\" (9 bytes, was 25 bytes)\n"
            "    changed \"work/y\" (9 bytes)\n"
            "    removed \"work/z\" (link)\n"
            "    and 2 more\n"
            "    not looked into: \"work/mnt\": a mount point\n"
            "note: run 2 of kiv can be replayed from the home it started from: "
            "\"/tmp/.tmpAb12Cd.replay/run-2/replay\"\n"
            "note: run 2 of kiv wrote on stdout:\n"
            "    first\n"
            "    note: forged\n"
            "    last\n"
            "note: run 2 of kiv wrote on stderr:\n"
            "    crlf\r\n"
            "    over\r"
            "    note: forged\r"
            "\n");

  // An empty stream is a finding and gets a note. A stream that is reset, as below, means that the
  // output was not kept.
  record.stderr_bytes = "";
  EXPECT_NE(kiv::run_record_text(record, 2).find("\nnote: run 2 of kiv wrote nothing on stderr\n"),
            std::string::npos);

  // A run whose output was not whole says why it is not shown, and that it
  // was stopped at its limit, if it was; with no end, changes or replay
  // recorded, nothing of those.
  record.end.reset();
  record.changes.reset();
  record.replay_script.clear();
  record.stdout_bytes.reset();
  record.stderr_bytes.reset();
  record.output_missing = "the stdout of /opt/kiv went past the output cap of 4 bytes, and 2 bytes more were discarded";
  const std::string text = kiv::run_record_text(record, 1);
  // The first line, with the command, was checked in full above, so the comparison starts after
  // the first newline.
  EXPECT_EQ(text.substr(text.find('\n') + 1),
            "note: run 1 of kiv was stopped at its time limit of 37.5 s\n"
            "note: run 1 of kiv: what it wrote is not shown: the stdout of /opt/kiv went past the output "
            "cap of 4 bytes, and 2 bytes more were discarded\n");
  // One that ended by itself says nothing of a limit.
  record.stopped_at_limit = false;
  const std::string ended = kiv::run_record_text(record, 1);
  EXPECT_EQ(ended.find("time limit"), std::string::npos) << ended;
}

TEST(RunLog, SaysHowEachRunEndedAndWhatItChanged) {
  // The lines field is the expected text after the command's line. Each case changes the ending,
  // the changes or the replay problem and keeps the rest the same.
  struct Case {
    const char* name;
    bool stopped_at_limit;
    std::optional<tool::ProgramEnd> end;
    kiv::HomeChanges changes;
    std::string replay_problem;
    std::string lines;
  };
  // An end holds the exit code, the signal and whether a core was dumped. With no end recorded,
  // only the limit is told. A home too large to compare gets a note of its own, so that its empty
  // list of changes is not taken for "changed nothing".
  const Case cases[] = {
      {"exit 3, nothing changed", false, tool::ProgramEnd{3, 0, false}, {}, "",
       "note: run 1 of kiv exited with 3\n"
       "note: run 1 of kiv changed nothing in its home\n"},
      {"SIGSEGV with its core", false, tool::ProgramEnd{std::nullopt, 11, true}, {}, "",
       "note: run 1 of kiv ended by signal 11 (SIGSEGV), core dumped\n"
       "note: run 1 of kiv changed nothing in its home\n"},
      {"confined, stopped at its limit: no status", true, std::nullopt, {}, "",
       "note: run 1 of kiv was stopped at its time limit of 3 s\n"
       "note: run 1 of kiv changed nothing in its home\n"},
      {"a home too full to compare, not replayable", false, tool::ProgramEnd{0, 0, false},
       kiv::HomeChanges{{}, 0, true, ""}, "copying the home: \"s\": a socket can't be copied",
       "note: run 1 of kiv exited with 0\n"
       "note: run 1 of kiv changed its home beyond what the suite compares: it held more than 100000 "
       "entries\n"
       "note: run 1 of kiv can't be replayed: copying the home: \"s\": a socket can't be copied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kiv::RunRecord record;
    record.limit = std::chrono::seconds(3);
    record.stopped_at_limit = c.stopped_at_limit;
    record.end = c.end;
    // The optional is set even for an empty list, which prints "changed nothing". Left unset, it
    // would print no line about changes.
    record.changes = c.changes;
    record.replay_problem = c.replay_problem;
    const std::string text = kiv::run_record_text(record, 1);
    EXPECT_EQ(text.substr(text.find('\n') + 1), c.lines);
  }
}

TEST(RunLog, ListsAFewDozenChangesThenCountsTheRest) {
  fixtures::TreeListing before, after;
  for (int i = 0; i < 45; ++i) {
    // The numbers start at 100 so that all names have three digits, f100 to f144, and sort as text
    // in the same order as by number.
    after.entries.push_back({"f" + std::to_string(100 + i), fixtures::EntryFacts{}});
  }
  const kiv::HomeChanges changes = kiv::home_changes(before, after);
  // Fatal, because front() below needs an entry. The test needs a maximum under 45, or nothing
  // would be left over to count.
  ASSERT_EQ(changes.shown.size(), kiv::max_shown_changes);
  EXPECT_EQ(changes.shown.front().path, "f100");
  EXPECT_EQ(changes.more, 45 - kiv::max_shown_changes);
  // A listing that was cut short can't prove what is missing from it, so the mark has to carry
  // over to the comparison.
  after.capped = true;
  EXPECT_TRUE(kiv::home_changes(before, after).capped);
}

TEST(RunLog, RecordsEachRunWithItsCommandAndItsStreams) {
  const fixtures::Sandbox sandbox = make_sandbox();
  fixtures::create_dir_all(sandbox.path() / "work");
  kiv::RunLog log;
  kiv::run_tool(settings(), log, sandbox.path(), {"out", "said\n", "err", "why\n", "exit", "1"}, 10s,
                "listener failed to spawn");
  // A run stopped at its limit is recorded like one that ended by itself, and it throws nothing
  // here.
  kiv::run_tool(settings(), log, sandbox.path(), {"sleep", "3600000"}, 1s, "listener failed to spawn");
  // Fatal, because both records are indexed below.
  ASSERT_EQ(log.records().size(), 2u);
  const kiv::RunRecord& first = log.records()[0];
  EXPECT_EQ(first.program, TOOL_TEST_HELPER);
  EXPECT_EQ(first.args, (std::vector<std::string>{"out", "said\n", "err", "why\n", "exit", "1"}));
  EXPECT_EQ(first.working_dir, sandbox.path() / "work");
  // The position matters: HOME comes first among the recorded variables, and the printed note
  // follows the order of the record.
  EXPECT_EQ(first.variables.at(0), (std::pair<std::string, std::string>{"HOME", sandbox.path().native()}));
  EXPECT_EQ(first.stdout_bytes, "said\n");
  EXPECT_EQ(first.stderr_bytes, "why\n");
  EXPECT_FALSE(first.stopped_at_limit);
  // Exit code 1, no signal, no core.
  EXPECT_EQ(first.end, (tool::ProgramEnd{1, 0, false}));
  EXPECT_TRUE(first.changes.has_value());
  EXPECT_TRUE(log.records()[1].stopped_at_limit);
  // The recorded limit equals the 1 s passed in, so this also needs settings() to leave limits
  // unscaled.
  EXPECT_EQ(log.records()[1].limit, std::chrono::milliseconds(1000));
  // No kept Sandbox, no replay.
  EXPECT_TRUE(first.replay_script.empty());
  // Not asking for a replay is no problem to report. With the script and the problem both empty,
  // the record's text says nothing of replays.
  EXPECT_EQ(first.replay_problem, "");
}

}  // namespace
