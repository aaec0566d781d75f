#pragma once

// The init of a confined run: the code that runs, as PID 1 of new
// namespaces, in the child of a raw clone3 of the (multithreaded) suite.
// Such a child may use only async-signal-safe calls: no allocation, no lock,
// no stdio, nothing a sanitizer intercepts. So everything it needs is laid
// out beforehand in an InitPlan, and it reports back through a pipe in
// fixed-size records.

#include <cstddef>
#include <cstdint>

#include "tool/confinement.h"

// On x86-64 the init is cloned with CLONE_VM: it shares the suite's memory
// (as a thread would, but as a process of its own in new namespaces), which
// spares the run a copy of the suite's page tables. It then runs on a stack
// of its own, and starts the program from a second one. Elsewhere the init
// is a plain fork of the suite.
#if defined(__x86_64__)
#define KIV_INIT_SHARES_MEMORY 1
#else
#define KIV_INIT_SHARES_MEMORY 0
#endif

namespace tool::confined {

/// What the init tells the suite. Each record is one write of a few bytes,
/// far below PIPE_BUF, so it arrives whole.
struct Report {
  enum Kind : std::int32_t {
    /// Setting up the namespaces failed at `step` (for the `index`th
    /// writable directory, where it names one) with errno `value`. The
    /// program never started.
    setup_failed = 1,
    /// The program could not be started: errno `value` from chdir or exec.
    start_failed = 2,
    /// The program ended with wait status `value`; the init ends next.
    ended = 3,
  };
  std::int32_t kind = 0;
  std::int32_t step = 0;
  std::int32_t index = 0;
  std::int32_t value = 0;
};

/// The steps of the set-up, for the message when one fails.
enum Step : std::int32_t {
  step_watch_parent = 1,
  step_descriptors,
  step_deny_setgroups,
  step_uid_map,
  step_gid_map,
  step_private_mounts,
  step_clone_writable,
  step_read_only,
  step_tmpfs,
  step_mount_writable,
  step_proc,
  step_clone_program,
  step_keep_program,
};

/// Most entries kept visible for the program: each one that the lookup of
/// its path passes through, link by link. A path through more is refused.
inline constexpr std::size_t max_kept_entries = 16;

/// The tmpfs mounts, in the order of their index in a step_tmpfs report.
inline constexpr const char* fresh_tmpfs_dirs[] = {"/tmp", "/var/tmp", "/dev/shm"};

/// Everything the init needs, made ready before the clone. The strings
/// belong to the caller, who keeps them alive until the clone returns; the
/// child works on its own copy of the memory.
struct InitPlan {
  /// Null for a trial: the init ends once the namespaces are set up.
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_dir = nullptr;  // null: keep the caller's
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  /// Write end of the report pipe (close-on-exec).
  int report_fd = -1;
  /// A pidfd of the thread that clones: readable once it has ended.
  int parent_fd = -1;
  bool user_namespace = false;
  /// The clone could not clear the suite's signal handlers itself (no
  /// clone3): the init sets every action back to the default first.
  bool reset_signal_actions = false;
  /// The signals the suite ignores (bit n-1 for signal n), which the clone
  /// leaves ignored and the program must not inherit. All ones: unknown.
  std::uint64_t ignored_signals = ~std::uint64_t{0};
  /// "<id> <id> 1\n": the caller's ids, kept inside the user namespace.
  const char* uid_map = nullptr;
  const char* gid_map = nullptr;
  /// Writable directories; the init edits these copies in place while it
  /// makes their parent directories, so they must be writable buffers.
  char* writable[max_writable_directories] = {};
  std::size_t writable_count = 0;
  /// Entries of the fresh tmpfs directories that hold the program, kept in
  /// place read-only; edited in place like `writable`.
  char* kept[max_kept_entries] = {};
  std::size_t kept_count = 0;
  /// Where the program's child runs until its exec, when the init shares
  /// the suite's memory (the lowest address, and the size).
  void* program_stack = nullptr;
  std::size_t program_stack_size = 0;
};

/// The init's whole life: set up the namespaces, start the program, reap
/// until it ends, report its wait status, end. Never returns.
[[noreturn]] void run_init(const InitPlan& plan) noexcept;

/// run_init(*plan), as the entries of clone3 on a stack and of glibc's clone
/// take it.
void init_entry(void* plan) noexcept;
int init_entry_for_clone(void* plan) noexcept;

}  // namespace tool::confined

#if KIV_INIT_SHARES_MEMORY
struct clone_args;
/// clone3 with a stack of the caller's: in the child, calls `entry(arg)` on
/// that stack and then exits; in the caller, returns the child's pid, or
/// -errno (errno itself is left alone).
extern "C" long kiv_clone3_on_stack(clone_args* args, unsigned long size, void (*entry)(void*),
                                    void* arg) noexcept;
#endif

namespace tool::confined {

}  // namespace tool::confined
