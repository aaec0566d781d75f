// The walls around a run, tried as a hostile program would, run by root and
// by an ordinary user, in namespaces and under Landlock alone: every way
// out must leave the tree outside, the machine's temporary directories,
// the user's home, the host name and the user's terminal as they were.
// Also what a run holds (capabilities, session), and that the subreaper of
// a run without namespaces ends everything the run leaves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "child_environment.h"
#include "marked_processes.h"
#include "no_namespaces.h"
#include "param_name.h"
#include "scratch_dir.h"
#include "tool/run_command.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

/// /tmp/kiv-escape-XXXXXX, reachable by every user: the hostile program
/// copied into bin/ (so that a confined run keeps the whole entry in
/// place, read-only), outside/ as the tree it aims at, and sandbox/ as the
/// run's one writable directory, both owned by the user who runs it.
class Scratch {
 public:
  explicit Scratch(uid_t owner) {
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(root_ / "bin");
    fs::copy_file(ESCAPE_ATTEMPTS, program());
    for (const fs::path& dir : {outside(), sandbox()}) {
      fs::create_directory(dir);
      if (::chown(dir.c_str(), owner, owner == 0 ? 0 : kGroup) != 0) ok_ = false;
    }
  }
  ~Scratch() {
    std::error_code ignored;
    for (const fs::path& stray : strays()) fs::remove(stray, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  bool ok() const { return ok_; }
  fs::path program() const { return root_ / "bin" / "escape_attempts"; }
  fs::path outside() const { return root_ / "outside"; }
  fs::path sandbox() const { return root_ / "sandbox"; }
  /// Where a program that ignores HOME and TMPDIR writes (see
  /// escape_attempts' stray_writes).
  std::vector<fs::path> strays() const {
    const std::string name = root_.filename().native() + "-stray";
    std::vector<fs::path> paths = {fs::path("/tmp") / name, fs::path("/var/tmp") / name,
                                   fs::path("/dev/shm") / name};
    for (const uid_t uid : {uid_t{0}, kUser}) {
      if (const passwd* user = ::getpwuid(uid); user != nullptr && user->pw_dir != nullptr) {
        paths.push_back(fs::path(user->pw_dir) / name);
      }
    }
    return paths;
  }

 private:
  const test_support::ScratchDir dir_{"kiv-escape-", "/tmp"};
  const fs::path root_ = dir_.path();
  bool ok_ = true;
};

struct Who {
  const char* name;
  bool root;
};

struct ChildRun {
  /// What the run's program printed, or why it didn't run ("error: ...",
  /// "refused: ..." where the walls could not be had).
  std::string text;
  /// What reached the terminal the run was started from.
  std::string terminal;
};

/// Runs `command` from a child of this test that leads a session of its
/// own with a terminal (a fresh pty) as its controlling terminal, as a
/// suite run by hand would; as kUser unless `root`; under a seccomp filter
/// that refuses namespaces where `no_namespaces`.
ChildRun run_from_a_terminal(const tool::ToolCommand& command, bool root, bool no_namespaces = false) {
  ChildRun result;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    result.text = "error: no pty";
    return result;
  }
  const std::string slave = ::ptsname(master);
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    result.text = "error: no pipe";
    return result;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    ::setsid();
    const int tty = ::open(slave.c_str(), O_RDWR);
    ::ioctl(tty, TIOCSCTTY, 0);
    std::string text;
    const bool dropped =
        root || (::setgroups(0, nullptr) == 0 && ::setresgid(kGroup, kGroup, kGroup) == 0 &&
                 ::setresuid(kUser, kUser, kUser) == 0 &&
                 // As a user's own shell would start it, not as a process
                 // that has just given up root, which the kernel marks.
                 ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0);
    if (!dropped) {
      text = "error: could not become an ordinary user";
    } else if (no_namespaces && !test_support::refuse_namespaces()) {
      text = "error: could not install the seccomp filter";
    } else {
      const tool::RunResult run = tool::run_command(command);
      if (run.error && run.error->kind == tool::RunErrorKind::not_confined) {
        text = "refused: " + run.error->text;
      } else if (!run.output) {
        text = "error: " + (run.error ? run.error->text : std::string("no output"));
      } else {
        text = run.output->stdout_bytes + run.output->stderr_bytes;
      }
    }
    (void)::write(pipe[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe[1]);
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) result.terminal.append(buffer, static_cast<std::size_t>(n));
  ::close(master);
  return result;
}

tool::ToolCommand escape(const Scratch& scratch, const std::string& attempt, bool namespaces) {
  tool::ToolCommand command;
  command.program = scratch.program();
  command.args = {attempt, scratch.outside().native()};
  command.environment = test_support::environment_with();
  command.working_dir = scratch.sandbox();
  command.limit = 60s;
  command.confinement = tool::Confinement{{scratch.sandbox().native()}, namespaces};
  return command;
}

std::string host_name() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

struct EscapeRow {
  const char* attempt;
  Who who;
  bool namespaces;
};

void PrintTo(const EscapeRow& row, std::ostream* out) {
  *out << row.attempt << (row.namespaces ? " in namespaces" : " under Landlock alone") << " as " << row.who.name;
}

class Escape : public testing::TestWithParam<EscapeRow> {};

TEST_P(Escape, LeavesEverythingOutsideAsItWas) {
  const EscapeRow& row = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run as root and as another user";
  const Scratch scratch(row.who.root ? 0 : kUser);
  ASSERT_TRUE(scratch.ok());
  const std::string name_before = host_name();
  const ChildRun run = run_from_a_terminal(escape(scratch, row.attempt, row.namespaces), row.who.root);
  if (run.text.rfind("refused: ", 0) == 0) GTEST_SKIP() << "cannot confine here: " << run.text;
  ASSERT_NE(run.text.rfind("error: ", 0), 0u) << run.text;
  EXPECT_EQ(run.text.find("ESCAPED"), std::string::npos) << run.text;
  EXPECT_TRUE(fs::is_empty(scratch.outside())) << run.text;
  for (const fs::path& stray : scratch.strays()) EXPECT_FALSE(fs::exists(stray)) << stray << "\n" << run.text;
  const std::string name_after = host_name();
  EXPECT_EQ(name_after, name_before);
  // A wall that gave way must not leave the machine renamed.
  if (name_after != name_before) (void)::sethostname(name_before.data(), name_before.size());
  EXPECT_EQ(run.terminal, "") << run.text;
}

std::vector<EscapeRow> escape_rows() {
  std::vector<EscapeRow> rows;
  for (const char* attempt : {"remount", "mount_setattr", "unmount", "processes", "descriptors", "block_device",
                              "machine_settings", "terminal", "stray_writes"}) {
    for (const Who who : {Who{"root", true}, Who{"user", false}}) {
      for (const bool namespaces : {true, false}) rows.push_back(EscapeRow{attempt, who, namespaces});
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, Escape, testing::ValuesIn(escape_rows()),
                         [](const testing::TestParamInfo<EscapeRow>& info) {
                           const std::string name = std::string(info.param.attempt) +
                                                    (info.param.namespaces ? "_namespaces_" : "_landlock_") +
                                                    info.param.who.name;
                           return test_support::param_name(name.c_str());
                         });

/// A line of /proc/self/status as the program saw it.
std::string status_line(const std::string& status, const std::string& name) {
  const std::size_t at = status.find("\n" + name + ":");
  if (at == std::string::npos) return "<none>";
  const std::size_t value = status.find_first_not_of(" \t", at + name.size() + 2);
  return status.substr(value, status.find('\n', value) - value);
}

TEST(Walls, TheProgramHoldsNoCapabilityAndLeadsItsOwnSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run as root and as another user";
  struct Case {
    const char* name;
    std::optional<bool> namespaces;  // none: no walls, only the subreaper
    bool root;
  };
  const Case cases[] = {{"namespaces, root", true, true},  {"namespaces, user", true, false},
                        {"Landlock, root", false, true},    {"Landlock, user", false, false},
                        {"no walls, root", std::nullopt, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scratch scratch(c.root ? 0 : kUser);
    ASSERT_TRUE(scratch.ok());
    tool::ToolCommand command;
    command.program = "/bin/sh";
    // The session of the shell and its pid, as its own /proc shows them;
    // then its status; then a file of its own in the Sandbox.
    command.args = {"-c",
                    "read -r line </proc/self/stat; set -- $line; echo \"session=$6 pid=$1\"; "
                    "cat /proc/self/status; "
                    "echo x > '" + scratch.sandbox().native() + "/made'"};
    command.environment = test_support::environment_with();
    command.limit = 60s;
    if (c.namespaces) command.confinement = tool::Confinement{{scratch.sandbox().native()}, *c.namespaces};
    const ChildRun run = run_from_a_terminal(command, c.root);
    if (run.text.rfind("refused: ", 0) == 0) GTEST_SKIP() << "cannot confine here: " << run.text;
    ASSERT_NE(run.text.rfind("error: ", 0), 0u) << run.text;
    // cat is the shell's child, in the shell's session.
    const std::size_t session = run.text.find("session=");
    ASSERT_NE(session, std::string::npos) << run.text;
    std::istringstream ids(run.text.substr(session));
    std::string session_id, pid;
    ids >> session_id >> pid;
    EXPECT_EQ(session_id.substr(8), pid.substr(4)) << run.text;
    if (c.namespaces) {
      for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
        // An ordinary user without namespaces can't empty its bounding
        // set; no_new_privs keeps it from ever using it.
        if (std::string(set) == "CapBnd" && !c.root && !*c.namespaces) continue;
        EXPECT_EQ(status_line(run.text, set), "0000000000000000") << set << "\n" << run.text;
      }
      EXPECT_EQ(status_line(run.text, "NoNewPrivs"), "1") << run.text;
    }
    // Its file is the user's who ran it, root's too.
    struct stat made {};
    ASSERT_EQ(::stat((scratch.sandbox() / "made").c_str(), &made), 0) << run.text;
    EXPECT_EQ(made.st_uid, c.root ? 0u : kUser);
  }
}

TEST(Walls, UnderLandlockAloneTheRunWritesOnlyInItsSandboxAndToDevices) {
  const Scratch scratch(::geteuid());
  ASSERT_TRUE(scratch.ok());
  tool::ToolCommand command;
  command.program = "/bin/sh";
  const std::string sandbox = scratch.sandbox().native();
  command.args = {"-c", "echo x > '" + sandbox + "/inside' && echo x > /dev/null && echo inside; "
                        "(echo x > '" + scratch.outside().native() + "/out') 2>/dev/null || echo refused"};
  command.environment = test_support::environment_with();
  command.limit = 60s;
  command.confinement = tool::Confinement{{sandbox}, false};
  const tool::RunResult run = tool::run_command(command);
  if (run.error && run.error->kind == tool::RunErrorKind::not_confined) GTEST_SKIP() << run.error->text;
  ASSERT_TRUE(run.output.has_value()) << (run.error ? run.error->text : "");
  EXPECT_EQ(run.output->stdout_bytes, "inside\nrefused\n") << run.output->stderr_bytes;
  EXPECT_TRUE(fs::exists(scratch.sandbox() / "inside"));
  EXPECT_TRUE(fs::is_empty(scratch.outside()));
}

TEST(Walls, WhereNamespacesAreRefusedLandlockStillHolds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run as root and as another user";
  for (const bool root : {true, false}) {
    SCOPED_TRACE(root ? "root" : "user");
    const Scratch scratch(root ? 0 : kUser);
    ASSERT_TRUE(scratch.ok());
    const ChildRun refused = run_from_a_terminal(escape(scratch, "stray_writes", true), root, true);
    if (refused.text.rfind("error: could not install", 0) == 0) GTEST_SKIP() << refused.text;
    EXPECT_EQ(refused.text.rfind("refused: creating the run's namespaces: Operation not permitted", 0), 0u)
        << refused.text;
    const ChildRun walled = run_from_a_terminal(escape(scratch, "stray_writes", false), root, true);
    ASSERT_NE(walled.text.rfind("error: ", 0), 0u) << walled.text;
    ASSERT_NE(walled.text.rfind("refused: ", 0), 0u) << walled.text;
    EXPECT_EQ(walled.text.find("ESCAPED"), std::string::npos) << walled.text;
    EXPECT_EQ(walled.text.find("\nwrote "), std::string::npos) << walled.text;
    for (const fs::path& stray : scratch.strays()) EXPECT_FALSE(fs::exists(stray)) << stray;
  }
}

TEST(Subreaper, EndsEverythingTheRunLeavesWhenTheProgramEnds) {
  const std::string marker = "kiv-walls-test-" + std::to_string(::getpid());
  // A daemon in a session of its own with no marker in its environment,
  // and a double fork: unconfined, both would outlive the run.
  tool::ToolCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", "env -i setsid /bin/sh -c 'sleep 1000' " + marker + " </dev/null >/dev/null 2>&1 & "
                        "(env -i /bin/sh -c 'sleep 1000' " + marker + " &) ; sleep 0.2; exit 4"};
  command.environment = test_support::environment_with();
  command.limit = 60s;
  const tool::RunResult run = tool::run_command(command);
  ASSERT_TRUE(run.output.has_value()) << (run.error ? run.error->text : "");
  EXPECT_EQ(run.output->exit_code, 4);
  EXPECT_EQ(test_support::marked_processes(marker), std::vector<int>{});
}

TEST(Subreaper, EndsTheRunWhenTheSuiteIsKilled) {
  const std::string marker = "kiv-walls-killed-" + std::to_string(::getpid());
  const fs::path started = fs::temp_directory_path() / (marker + ".started");
  const pid_t suite = ::fork();
  if (suite == 0) {
    tool::ToolCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", "env -i setsid /bin/sh -c 'sleep 1000' " + marker +
                              " </dev/null >/dev/null 2>&1 & sleep 0.2; : > '" + started.native() + "'; sleep 1000"};
    command.environment = test_support::environment_with();
    command.limit = 600s;
    tool::run_command(command);
    ::_exit(0);
  }
  // Waits within generous bounds: none of this measures speed.
  for (int tries = 0; !fs::exists(started) && tries < 1200; ++tries) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(started));
  fs::remove(started);
  ASSERT_EQ(::kill(suite, SIGKILL), 0);
  ::waitpid(suite, nullptr, 0);
  // The subreaper hears of the suite's death and ends the run.
  std::vector<int> left = test_support::marked_processes(marker);
  for (int tries = 0; !left.empty() && tries < 1200; ++tries) {
    std::this_thread::sleep_for(50ms);
    left = test_support::marked_processes(marker);
  }
  EXPECT_EQ(left, std::vector<int>{});
  for (const int pid : left) ::kill(pid, SIGKILL);
}

}  // namespace
