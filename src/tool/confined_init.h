#pragma once

// The init of a run: the code that runs in the child of a raw clone3 of the
// (multithreaded) suite, as PID 1 of new namespaces for a confined run, or
// as the subreaper that holds the processes of a run without them. Such a
// child may use only async-signal-safe calls: no allocation, no lock, no
// stdio, nothing a sanitizer intercepts. So everything it needs is laid out
// beforehand in an InitPlan, and it reports back through a pipe in
// fixed-size records. Whether it shares the suite's memory or has a copy of
// its own depends on how it was cloned (see init_clone.h).

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "os/landlock.h"
#include "tool/confinement.h"

namespace tool::confined {

/// What the init tells the suite. Each record is one write of a few bytes,
/// far below PIPE_BUF, so it arrives whole.
struct Report {
  enum Kind : std::int32_t {
    /// Setting up the walls failed at `step` (for the `index`th entry of
    /// that step's table, where it has one) with errno `value`. The program
    /// never started.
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
  step_devices,
  step_proc_paths,
  step_landlock,
  step_capabilities,
  step_subreaper,
  step_request,
};

/// Most entries kept visible for the program: each one that the lookup of
/// its path passes through, link by link. A path through more is refused.
inline constexpr std::size_t max_kept_entries = 16;

/// The tmpfs mounts, in the order of their index in a step_tmpfs report.
inline constexpr const char* fresh_tmpfs_dirs[] = {"/tmp", "/var/tmp", "/dev/shm"};

/// What the run's own mounts cover: the fresh tmpfs and the empty /dev. A
/// writable directory or kept entry beneath one of them is copied from
/// what lay there before.
inline constexpr const char* covered_dirs[] = {"/tmp", "/var/tmp", "/dev/shm", "/dev"};

/// The devices a confined program finds in its own /dev, in the order of
/// their index in a step_devices report; under Landlock alone, the only
/// files outside its writable directories that it may write to.
inline constexpr const char* kept_devices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random",
                                               "/dev/urandom"};
inline constexpr std::size_t kept_device_count = std::size(kept_devices);

/// In the run's own /proc, what tunes or reveals the machine as a whole:
/// kept visible but read-only, or hidden (a directory under an empty
/// read-only tmpfs, a file under /dev/null). An entry this kernel lacks is
/// left out. step_proc_paths reports index i of the three tables laid end
/// to end.
inline constexpr const char* read_only_proc_paths[] = {"/proc/sys", "/proc/sysrq-trigger", "/proc/irq",
                                                        "/proc/bus", "/proc/fs"};
inline constexpr const char* masked_proc_dirs[] = {"/proc/acpi", "/proc/asound", "/proc/scsi"};
inline constexpr const char* masked_proc_files[] = {"/proc/kcore",          "/proc/keys",
                                                     "/proc/timer_list",     "/proc/latency_stats",
                                                     "/proc/sched_debug",    "/proc/timer_stats"};

/// Everything the init needs, made ready before the clone. The strings
/// belong to the caller, who keeps them alive until the init has been
/// reaped: an init that shares the suite's memory reads them there.
struct InitPlan {
  /// Null for a trial: the init ends once the walls are set up.
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_dir = nullptr;  // null: keep the caller's
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  /// Write end of the report pipe (close-on-exec).
  int report_fd = -1;
  /// A pidfd of the thread that clones: readable once it has ended. Closed
  /// before the program starts.
  int parent_fd = -1;
  /// A spare init's end of the socket its run comes by (-1: the plan is
  /// whole at the clone). A spare sets up its namespaces and waits there
  /// for the run's three streams; everything else of the run, from
  /// `program` to `kept_from`, is written into the plan before they are
  /// sent, and read only after they have come. So a spare must share the
  /// suite's memory.
  int request_fd = -1;
  /// Namespaces of its own (user, mount, PID, IPC, UTS, cgroup): the
  /// machine read-only, an empty /dev, a /proc of its own. Without them the
  /// init is a subreaper that no process of the program can leave, and it
  /// ends them all when the program ends or the suite asks (SIGTERM).
  bool namespaces = false;
  /// Walls on the program itself: every capability dropped for good, and,
  /// where `landlock_abi` > 0, its writes kept by Landlock to its writable
  /// directories and devices (and, with namespaces, its own tmpfs).
  bool walls = false;
  /// The kernel's Landlock ABI version (0: none), and what the ruleset
  /// handles and grants by it, worked out beforehand: the init calls no
  /// code that a sanitizer may have instrumented.
  long landlock_abi = 0;
  os::landlock::RulesetAttr landlock_ruleset{};
  std::size_t landlock_ruleset_size = 0;
  std::uint64_t landlock_file_rights = 0;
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
  /// Each is copied from the same entry of `writable_from`: where it
  /// lies, with no link on the way (a link is followed outside, not in
  /// here, where what it leads to may be covered).
  char* writable[max_writable_directories] = {};
  const char* writable_from[max_writable_directories] = {};
  std::size_t writable_count = 0;
  /// Entries of the fresh tmpfs directories that hold the program, kept in
  /// place read-only; edited in place like `writable`, and copied from
  /// `kept_from` in the same way.
  char* kept[max_kept_entries] = {};
  const char* kept_from[max_kept_entries] = {};
  std::size_t kept_count = 0;
  /// Where the program's child runs until its exec, when the init shares
  /// the suite's memory (the lowest address, and the size); null when it
  /// runs on the init's own stack.
  void* program_stack = nullptr;
  std::size_t program_stack_size = 0;
};

/// The init's whole life: set up the walls, start the program, reap until
/// it ends, end what it left, report its wait status, end. Never returns.
[[noreturn]] void run_init(const InitPlan& plan) noexcept;

/// run_init(*plan), as the entry of a clone on a stack of ours takes it
/// (where the init shares the suite's memory).
void init_entry(void* plan) noexcept;

}  // namespace tool::confined
