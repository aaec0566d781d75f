#pragma once

#include "os/unique_fd.h"

namespace os {

/// A pidfd for process `pid` (`flags` as pidfd_open takes them), or an
/// empty one with errno set. A kernel before 5.3, or an emulator such as
/// valgrind, has none: ENOSYS, and then the kernel is not asked again.
UniqueFd open_pidfd(int pid, unsigned flags = 0) noexcept;

/// Sends `signal` to process `pid`: through `pidfd` where it is open, so
/// that a pid reused after someone else reaped the process is never hit; by
/// pid otherwise, and only a pid above 0. Returns 0 or the errno.
int send_signal(const UniqueFd& pidfd, int pid, int signal) noexcept;

/// Blocks until child `pid` has ended, and reaps it. `pidfd`, where it is
/// open, names the child to wait for. Returns 0 and sets `wait_status` (as
/// waitpid gives it), or returns the errno.
int reap_child(int pid, const UniqueFd& pidfd, int& wait_status) noexcept;

/// Whether child `pid` has ended, without reaping it (its pid keeps naming
/// it and its group). Returns 0 and sets `ended`, or returns the errno.
int child_has_ended(int pid, bool& ended) noexcept;

/// Reaps child `pid` if it has ended, without waiting. False while it is
/// still running, or while it is not (yet) this process's child.
bool reap_if_ended(int pid) noexcept;

}  // namespace os
