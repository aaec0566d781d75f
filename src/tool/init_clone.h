#pragma once

// How a run's init comes to be, and the raw system calls it makes: what the
// two ways of cloning it provide. CMake builds one of them:
//
// - init_clone_x86_64_linux.cpp: the init is cloned with CLONE_VM and shares
//   the suite's memory, as a thread would, but as a process of its own. That
//   spares the run a copy of the suite's page tables, which costs more than
//   the rest of the run. It then runs on a stack of ours, and starts the
//   program from a second one.
// - init_clone_portable_linux.cpp: the init is a fork-style clone of the
//   suite, with its own copy of the suite's memory. For every other
//   processor, and on x86-64 with KIV_SUITE_PORTABLE_INIT.
//
// Internal to the runner: only the init's code and its start include it.

#include <cstddef>
#include <cstdint>

#include "tool/confined_init.h"

// Code that runs in the init, or in the program's child before its exec.
// Another thread of the suite may have held the allocator's or a
// sanitizer's lock at the moment of the clone, and in the child nobody will
// ever release it: no sanitizer may instrument this code.
#define KIV_INIT_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

namespace tool::confined {

/// A system call that returns -errno on failure. Where the init shares the
/// suite's memory it leaves errno alone: errno lives in the storage of the
/// thread that cloned the init, which goes on running.
long init_syscall(long number, long a0, long a1, long a2, long a3, long a4, long a5) noexcept;

/// In the init: starts the program's child, which calls `entry(arg)` (which
/// never returns) and shares the init's memory until its exec. Returns its
/// pid once it has exec'd or ended, or -errno when there is no child.
long vfork_program(const InitPlan& plan, void (*entry)(void*), void* arg) noexcept;

/// Whether the init shares the suite's memory, so that what the suite
/// writes after the clone reaches it (which a spare init needs).
bool init_shares_memory() noexcept;

/// In the init, once its id maps are written: keeps its memory from the
/// program, as far as that is the init's to do.
void guard_init_memory() noexcept;

/// The init's stacks, where it runs in the suite's memory: one for the init
/// and one for the program's child, each above a guard page. Freed once the
/// init has been reaped, since until then it may be running on them.
struct InitStacks {
  /// The whole mapping; null where there is none.
  void* mapping = nullptr;
  std::size_t mapping_size = 0;
  /// The init's stack: its lowest address and its size.
  void* init_stack = nullptr;
  std::size_t init_stack_size = 0;

  InitStacks() = default;
  InitStacks(const InitStacks&) = delete;
  InitStacks& operator=(const InitStacks&) = delete;
  ~InitStacks();
};

/// In the suite, before the clone: maps `stacks` where the init needs them,
/// and notes the program's in `plan`. Returns 0 or the errno.
int map_init_stacks(InitStacks& stacks, InitPlan& plan);

/// In the suite: clones the init with `flags` (clone3's, CLONE_PIDFD among
/// them), which runs run_init(plan) and never returns. Where clone3 is
/// refused, clones with clone, which can't clear the signal handlers, and
/// sets plan.reset_signal_actions for the init to do it. Returns the init's
/// pid, with its pidfd in `pidfd`, or -errno.
long clone_init_process(std::uint64_t flags, InitPlan& plan, const InitStacks& stacks, int& pidfd) noexcept;

}  // namespace tool::confined
