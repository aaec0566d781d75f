#include "os/pidfd.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace os {
namespace {

// Called through syscall(): glibc 2.36 declares these in <sys/pidfd.h>
// without C linkage, so C++ code cannot link against its wrappers.
long pidfd_open(int pid, unsigned flags) noexcept {
  return ::syscall(SYS_pidfd_open, pid, flags);
}

long pidfd_send_signal(int pidfd, int signal) noexcept {
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
}

/// The status waitpid would have given for what waitid said.
int wait_status_of(const siginfo_t& info) noexcept {
  switch (info.si_code) {
    case CLD_EXITED: return (info.si_status & 0xff) << 8;
    case CLD_KILLED: return info.si_status & 0x7f;
    case CLD_DUMPED: return (info.si_status & 0x7f) | 0x80;
    default: return 0;
  }
}

}  // namespace

UniqueFd open_pidfd(int pid, unsigned flags) noexcept {
  // Asked once: an emulator (valgrind) that lacks it warns on every call.
  static std::atomic<bool> missing{false};
  if (missing.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return UniqueFd();
  }
  const long fd = pidfd_open(pid, flags);
  if (fd < 0 && errno == ENOSYS) missing.store(true, std::memory_order_relaxed);
  return UniqueFd(static_cast<int>(fd));
}

int send_signal(const UniqueFd& pidfd, int pid, int signal) noexcept {
  // By pid, 0 and -1 would reach a whole group or every process we may
  // signal.
  if (!pidfd && pid <= 0) return EINVAL;
  const long rc = pidfd ? pidfd_send_signal(pidfd.get(), signal) : ::kill(pid, signal);
  return rc == 0 ? 0 : errno;
}

int reap_child(int pid, const UniqueFd& pidfd, int& wait_status) noexcept {
  // By pidfd where there is one: it can name no other process. P_PIDFD
  // came one kernel after pidfd_open (5.4), which refuses it with EINVAL.
  idtype_t type = pidfd ? P_PIDFD : P_PID;
  id_t id = pidfd ? static_cast<id_t>(pidfd.get()) : static_cast<id_t>(pid);
  for (;;) {
    siginfo_t info{};
    if (::waitid(type, id, &info, WEXITED) == 0) {
      wait_status = wait_status_of(info);
      return 0;
    }
    if (errno == EINVAL && type == P_PIDFD) {
      type = P_PID;
      id = static_cast<id_t>(pid);
    } else if (errno != EINTR) {
      return errno;
    }
  }
}

int child_has_ended(int pid, bool& ended) noexcept {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      ended = info.si_pid != 0;
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

bool reap_if_ended(int pid) noexcept {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0) return false;
  return info.si_pid == pid;
}

}  // namespace os
