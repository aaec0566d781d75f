// The init as a fork-style clone of the suite: it runs on its own copy of
// the suite's memory, so it may use errno and glibc's system call wrapper,
// and starts the program with vfork.

#include <linux/sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "tool/init_clone.h"

// glibc's vfork under its own name: the sanitizers intercept `vfork` (the
// thread sanitizer's version forks instead, taking its locks), but not this.
// returns_twice: the compiler then keeps nothing the child could clobber
// in the frame both share.
extern "C" __attribute__((returns_twice)) pid_t __vfork();

namespace tool::confined {

KIV_INIT_CODE long init_syscall(long number, long a0, long a1, long a2, long a3, long a4, long a5) noexcept {
  const long result = ::syscall(number, a0, a1, a2, a3, a4, a5);
  return result < 0 ? -errno : result;
}

KIV_INIT_CODE long vfork_program(const InitPlan&, void (*entry)(void*), void* arg) noexcept {
  const pid_t program = __vfork();
  if (program < 0) return -errno;
  // The child must not come back here: this frame is the init's too.
  if (program == 0) entry(arg);
  return program;
}

bool init_shares_memory() noexcept { return false; }

// Only now: a process that is not dumpable can't write its own id maps.
KIV_INIT_CODE void guard_init_memory() noexcept { init_syscall(SYS_prctl, PR_SET_DUMPABLE, 0, 0, 0, 0, 0); }

InitStacks::~InitStacks() = default;

// The init runs on its copy of the suite's stack, and the program's child
// on the init's.
int map_init_stacks(InitStacks&, InitPlan&) { return 0; }

KIV_INIT_CODE long clone_init_process(std::uint64_t flags, InitPlan& plan, const InitStacks&,
                                      int& pidfd) noexcept {
  clone_args args{};
  args.flags = flags;
  args.pidfd = reinterpret_cast<std::uint64_t>(&pidfd);
  args.exit_signal = SIGCHLD;
  long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid == 0) run_init(plan);
  if (pid < 0 && errno == ENOSYS) {
    // Some container profiles refuse clone3 alone; clone takes the same
    // flags, and returns the pidfd where clone3 takes the parent's tid, but
    // can't clear the signal handlers. Not glibc's clone, which
    // ThreadSanitizer takes for the start of a thread of its own.
    plan.reset_signal_actions = true;
    pid = ::syscall(SYS_clone, (flags & ~std::uint64_t{CLONE_CLEAR_SIGHAND}) | SIGCHLD, nullptr, &pidfd, nullptr,
                    nullptr);
    if (pid == 0) run_init(plan);
  }
  return pid < 0 ? -errno : pid;
}

}  // namespace tool::confined
