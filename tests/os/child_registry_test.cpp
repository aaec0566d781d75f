#include "os/child_registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "os/pidfd.h"
#include "os/unique_fd.h"

namespace {

/// A process group of two that sleep until killed: a leader, recorded in
/// the registry as started, and a member, which a stop of the leader's
/// group must reach too.
struct Group {
  pid_t leader = -1;
  pid_t member = -1;
};

pid_t sleeper(pid_t group) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, group);
    // Stopped by SIGTERM in one test: not ignored from the parent.
    ::signal(SIGTERM, SIG_DFL);
    for (;;) ::pause();
  }
  if (pid > 0) ::setpgid(pid, group);
  return pid;
}

Group start_group(int stop_signal) {
  Group group;
  os::ChildStart start;
  group.leader = sleeper(0);
  if (group.leader > 0) start.record(group.leader, stop_signal);
  // The member is this process's child too, but no group leader: reaped
  // here by hand.
  group.member = sleeper(group.leader);
  return group;
}

/// A sleeper recorded as a plain waited child, in a group of its own.
pid_t start_waited() {
  os::ChildStart start;
  const pid_t pid = sleeper(0);
  if (pid > 0) start.record_waited(pid);
  return pid;
}

bool recorded(int pid, bool as_waited) {
  bool found = false;
  os::visit_recorded_children([&](std::span<const int> tools, std::span<const int> waited) {
    const std::span<const int> list = as_waited ? waited : tools;
    found = std::find(list.begin(), list.end(), pid) != list.end();
  });
  return found;
}

int signal_that_ended(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFSIGNALED(status)) return 0;
  return WTERMSIG(status);
}

TEST(ChildRegistry, KnowsEachKindOfChildUntilItIsReaped) {
  const Group group = start_group(SIGKILL);
  ASSERT_GT(group.leader, 0);
  const pid_t waited = start_waited();
  ASSERT_GT(waited, 0);
  EXPECT_TRUE(recorded(group.leader, false));
  EXPECT_FALSE(recorded(group.leader, true));
  EXPECT_TRUE(recorded(waited, true));
  EXPECT_FALSE(recorded(waited, false));
  EXPECT_FALSE(recorded(group.member, false));

  ::kill(-group.leader, SIGKILL);
  ::kill(waited, SIGKILL);
  int status = 0;
  ASSERT_EQ(os::reap_recorded_child(group.leader, os::open_pidfd(group.leader), status), 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_EQ(os::reap_recorded_child(waited, os::UniqueFd(), status), 0);
  EXPECT_FALSE(recorded(group.leader, false));
  EXPECT_FALSE(recorded(waited, true));
  ::waitpid(group.member, nullptr, 0);
}

TEST(ChildRegistry, AStopKillsEachToolsGroupAndLeavesWaitedChildrenAlone) {
  const Group killed = start_group(SIGKILL);
  const Group asked = start_group(SIGTERM);
  ASSERT_GT(killed.leader, 0);
  ASSERT_GT(asked.leader, 0);
  const pid_t waited = start_waited();
  ASSERT_GT(waited, 0);
  os::stop_child_groups();

  // SIGKILL reaches the whole group; a subreaper's SIGTERM its leader
  // alone, which ends the rest itself.
  EXPECT_EQ(signal_that_ended(killed.member), SIGKILL);
  int status = 0;
  ASSERT_EQ(os::reap_recorded_child(killed.leader, os::UniqueFd(), status), 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_EQ(os::reap_recorded_child(asked.leader, os::UniqueFd(), status), 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  bool ended = true;
  ASSERT_EQ(os::child_has_ended(asked.member, ended), 0);
  EXPECT_FALSE(ended);
  ASSERT_EQ(os::child_has_ended(waited, ended), 0);
  EXPECT_FALSE(ended);

  ::kill(asked.member, SIGKILL);
  ::kill(waited, SIGKILL);
  ::waitpid(asked.member, nullptr, 0);
  ASSERT_EQ(os::reap_recorded_child(waited, os::UniqueFd(), status), 0);
}

// Closing is for good: this test runs in a process of its own.
TEST(ChildRegistry, ClosingStopsTheToolsAndRefusesLaterStarts) {
  const Group group = start_group(SIGKILL);
  ASSERT_GT(group.leader, 0);
  os::close_child_groups();
  EXPECT_EQ(signal_that_ended(group.member), SIGKILL);
  int status = 0;
  ASSERT_EQ(os::reap_recorded_child(group.leader, os::UniqueFd(), status), 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  os::ChildStart start;
  EXPECT_FALSE(start.allowed());
}

}  // namespace
