/*
 * Checks the small descriptor helpers against real pipes and /dev/null: complete delivery and
 * errno reporting by `write_all`, the wording of `error_text`, and ownership in `UniqueFd`. The
 * delivery test forks a writer while the parent reads, so each process has to drop the pipe end it
 * does not use. Failures are provoked with real descriptors, not simulated.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "os/os_error.h"
#include "os/unique_fd.h"
#include "os/write_all.h"

namespace {

TEST(WriteAll, DeliversMoreThanOnePipeBufferThroughShortWrites) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  os::UniqueFd read_end(fds[0]);
  os::UniqueFd write_end(fds[1]);
  // A pipe holds 64 KiB by default: a reader must drain it meanwhile.
  const std::string text(1 << 20, 'x');
  std::string received;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    read_end.reset();
    ::_exit(os::write_all(write_end.get(), text) == 0 ? 0 : 1);
  }
  // Without this the parent would itself keep the pipe open for writing, and the read loop below
  // would never see the end of input.
  write_end.reset();
  char buffer[65536];
  for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;) {
    received.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(received, text);
}

TEST(WriteAll, ReportsTheErrnoOfTheFailedWrite) {
  // Read-only, as the suite opens a closed standard descriptor.
  os::UniqueFd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(read_only);
  EXPECT_EQ(os::write_all(read_only.get(), "x"), EBADF);

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  os::UniqueFd write_end(fds[1]);
  ::close(fds[0]);
  // With the default action, SIGPIPE would kill the test process before `write_all` could return
  // EPIPE.
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  EXPECT_EQ(os::write_all(write_end.get(), "x"), EPIPE);
  ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST(ErrorText, GivesTheTextAndTheNumber) {
  EXPECT_EQ(os::error_text(ENOENT), "No such file or directory (errno 2)");
  EXPECT_EQ(os::error_text(EBADF), "Bad file descriptor (errno 9)");
}

TEST(UniqueFd, MovesOwnershipAndClosesOnce) {
  os::UniqueFd first(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int fd = first.get();
  ASSERT_GE(fd, 0);
  os::UniqueFd second(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_EQ(second.get(), fd);
  second.reset();
  // The kernel no longer knows the number, which shows that the reset closed it.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
