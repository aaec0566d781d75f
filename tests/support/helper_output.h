#pragma once

// Reading what the tool-test helper printed, and waiting for a process it
// reported, for the runner's and the kiv adapter's tests alike.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

/// The pid the helper printed after `key` + "=".
inline pid_t printed_pid(const std::string& output, const std::string& key) {
  const std::size_t at = output.find(key + "=");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no " << key << "= in output";
    return -1;
  }
  return static_cast<pid_t>(std::atol(output.c_str() + at + key.size() + 1));
}

/// Returns once `pid` has ended. A process that was not killed keeps this
/// waiting, and the test's CTest timeout reports it.
inline void wait_until_ended(pid_t pid) {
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

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace test_support
