/*
 * Probes the kernel's Landlock ABI by raw system call.
 */
#include "os/landlock.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace os::landlock {

long kernel_abi() noexcept {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, create_ruleset_version);
  // Zero sets no errno, so it becomes -ENOSYS.
  return abi >= 1 ? abi : -(abi < 0 ? errno : ENOSYS);
}

}  // namespace os::landlock
