#include "os/pidfd.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "os/unique_fd.h"

namespace {

/// A child that waits for a byte (or the end of input) on its stdin pipe
/// and then exits with `code`, or raises `signal` where that is not 0.
struct Child {
  pid_t pid = -1;
  os::UniqueFd release;

  void let_go() { release.reset(); }
};

Child start_child(int code, int signal = 0) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  Child child;
  child.pid = ::fork();
  if (child.pid == 0) {
    ::close(fds[1]);
    char byte;
    while (::read(fds[0], &byte, 1) < 0 && errno == EINTR) {
    }
    if (signal != 0) {
      ::signal(signal, SIG_DFL);
      ::raise(signal);
    }
    ::_exit(code);
  }
  ::close(fds[0]);
  child.release.reset(fds[1]);
  return child;
}

TEST(ReapChild, GivesTheStatusWaitpidWouldGive) {
  struct Case {
    const char* name;
    int code;
    int signal;
    bool exited;
    int value;  // the exit code, or the signal
  };
  const Case cases[] = {
      {"exit 0", 0, 0, true, 0},
      {"exit 3", 3, 0, true, 3},
      {"exit 255", 255, 0, true, 255},
      {"SIGKILL", 0, SIGKILL, false, SIGKILL},
      {"SIGTERM", 0, SIGTERM, false, SIGTERM},
  };
  for (const Case& c : cases) {
    for (const bool by_pidfd : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (by_pidfd ? ", by pidfd" : ", by pid"));
      Child child = start_child(c.code, c.signal);
      ASSERT_GT(child.pid, 0);
      os::UniqueFd pidfd = by_pidfd ? os::open_pidfd(child.pid) : os::UniqueFd();
      if (by_pidfd && !pidfd) GTEST_SKIP() << "no pidfd_open here";
      child.let_go();
      int status = -1;
      ASSERT_EQ(os::reap_child(child.pid, pidfd, status), 0);
      if (c.exited) {
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.value);
      } else {
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.value);
      }
      // Reaped: nothing is left to wait for.
      EXPECT_EQ(::waitpid(child.pid, nullptr, WNOHANG), -1);
    }
  }
}

TEST(ReapChild, AnInterruptedWaitGoesOnWaiting) {
  // A handler without SA_RESTART makes the kernel end the wait with EINTR.
  struct sigaction action {};
  action.sa_handler = [](int) {};
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  Child child = start_child(7);
  ASSERT_GT(child.pid, 0);
  const pthread_t reaper = ::pthread_self();
  std::atomic<bool> reaped{false};
  std::thread interrupter([&] {
    for (int i = 0; i < 20 && !reaped; ++i) {
      ::pthread_kill(reaper, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    child.let_go();
  });
  int status = -1;
  const int error = os::reap_child(child.pid, os::open_pidfd(child.pid), status);
  reaped = true;
  interrupter.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_EQ(error, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(ReapChild, ReportsWhatIsNotAChild) {
  int status = -1;
  // The parent of this process is no child of it.
  EXPECT_EQ(os::reap_child(static_cast<int>(::getppid()), os::UniqueFd(), status), ECHILD);
}

TEST(Pidfd, ASignalThroughAPidfdNeverReachesAProcessThatWasReaped) {
  Child child = start_child(0);
  ASSERT_GT(child.pid, 0);
  const os::UniqueFd pidfd = os::open_pidfd(child.pid);
  if (!pidfd) GTEST_SKIP() << "no pidfd_open here";
  EXPECT_EQ(os::send_signal(pidfd, child.pid, 0), 0);
  child.let_go();
  ASSERT_EQ(::waitpid(child.pid, nullptr, 0), child.pid);
  // The pid is free for reuse now; the pidfd still names the process gone.
  EXPECT_EQ(os::send_signal(pidfd, child.pid, SIGKILL), ESRCH);
}

TEST(Pidfd, WithoutAPidfdTheSignalGoesByPid) {
  Child child = start_child(0);
  ASSERT_GT(child.pid, 0);
  EXPECT_EQ(os::send_signal(os::UniqueFd(), child.pid, SIGKILL), 0);
  int status = -1;
  ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(Pidfd, WithoutAPidfdNoSignalGoesToAGroupOrToEveryProcess) {
  // 0 and -1 would reach this test's own group, or every process it may
  // signal: a probe signal that would succeed must be refused.
  for (const int pid : {0, -1, -2}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(os::send_signal(os::UniqueFd(), pid, 0), EINVAL);
  }
}

TEST(Pidfd, OpeningOneForNoProcessSaysWhy) {
  Child child = start_child(0);
  ASSERT_GT(child.pid, 0);
  child.let_go();
  ASSERT_EQ(::waitpid(child.pid, nullptr, 0), child.pid);
  errno = 0;
  const os::UniqueFd pidfd = os::open_pidfd(child.pid);
  EXPECT_FALSE(pidfd);
  // ENOSYS where the kernel has none at all.
  EXPECT_TRUE(errno == ESRCH || errno == ENOSYS) << errno;
}

TEST(ChildEnd, LooksWithoutReapingAndReapsOnlyAnEndedChild) {
  Child child = start_child(5);
  ASSERT_GT(child.pid, 0);
  bool ended = true;
  ASSERT_EQ(os::child_has_ended(child.pid, ended), 0);
  EXPECT_FALSE(ended);
  EXPECT_FALSE(os::reap_if_ended(child.pid));
  child.let_go();
  while (!ended) ASSERT_EQ(os::child_has_ended(child.pid, ended), 0);
  // Seen ended, still there to be reaped, with its status.
  ASSERT_EQ(os::child_has_ended(child.pid, ended), 0);
  EXPECT_TRUE(ended);
  int status = -1;
  ASSERT_EQ(os::reap_child(child.pid, os::UniqueFd(), status), 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
  EXPECT_FALSE(os::reap_if_ended(child.pid));
}

TEST(ChildEnd, ReapIfEndedTakesTheChildOnceItHasEnded) {
  Child child = start_child(0);
  ASSERT_GT(child.pid, 0);
  child.let_go();
  while (!os::reap_if_ended(child.pid)) std::this_thread::yield();
  EXPECT_EQ(::waitpid(child.pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
