#include "tool/confined_init.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <linux/mount.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <type_traits>

// Everything below runs in the child of a raw clone3 of a multithreaded
// process. Another thread may have held the allocator's or a sanitizer's
// lock at the moment of the clone, and in the child nobody will ever
// release it. So: raw system calls only (glibc's wrappers of clone, prctl,
// close and the like are intercepted by ThreadSanitizer, whose interceptors
// take locks), no allocation, no strlen, and no sanitizer instrumentation.
// On x86-64 the init even shares the suite's memory (a fork of the suite
// costs more than the rest of the run): then not even errno, which lives
// in the cloning thread's storage, may be touched.
#define KIV_INIT_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

#if !KIV_INIT_SHARES_MEMORY
// glibc's vfork under its own name: the sanitizers intercept `vfork` (the
// thread sanitizer's version forks instead, taking its locks), but not this.
// returns_twice: the compiler then keeps nothing the child could clobber
// in the frame both share.
extern "C" __attribute__((returns_twice)) pid_t __vfork();
#endif

namespace tool::confined {
namespace {

template <typename T>
KIV_INIT_CODE long as_word(T value) noexcept {
  if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    return reinterpret_cast<long>(value);
  } else {
    return static_cast<long>(value);
  }
}

/// A system call that returns -errno on failure and leaves errno alone.
template <typename... Args>
KIV_INIT_CODE long sys(long number, Args... args) noexcept {
  long a[6] = {as_word(args)...};
#if KIV_INIT_SHARES_MEMORY
  register long r10 __asm__("r10") = a[3];
  register long r8 __asm__("r8") = a[4];
  register long r9 __asm__("r9") = a[5];
  long result;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a[0]), "S"(a[1]), "d"(a[2]), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return result;
#else
  const long result = ::syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  return result < 0 ? -errno : result;
#endif
}

/// The kernel's own sigaction layout, which rt_sigaction takes (glibc's
/// struct sigaction differs).
struct KernelSigaction {
  unsigned long handler;
  unsigned long flags;
  unsigned long restorer;
  unsigned long mask;
};

KIV_INIT_CODE [[noreturn]] void leave(int code) noexcept {
  for (;;) sys(SYS_exit_group, code);
}

KIV_INIT_CODE std::size_t length(const char* text) noexcept {
  std::size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

KIV_INIT_CODE bool write_whole(int fd, const void* data, std::size_t size) noexcept {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const long n = sys(SYS_write, fd, bytes, size);
    if (n == -EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

KIV_INIT_CODE void report(const InitPlan& plan, Report::Kind kind, int step, int index,
                          int value) noexcept {
  Report record;
  record.kind = kind;
  record.step = step;
  record.index = index;
  record.value = value;
  // Nobody may be reading any more (the suite is gone); nothing to do then.
  write_whole(plan.report_fd, &record, sizeof record);
}

KIV_INIT_CODE [[noreturn]] void setup_failed(const InitPlan& plan, Step step, int index,
                                             int error) noexcept {
  report(plan, Report::setup_failed, step, index, error);
  leave(1);
}

KIV_INIT_CODE int write_file(const char* path, const char* text) noexcept {
  const long fd = sys(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return static_cast<int>(-fd);
  const std::size_t size = length(text);
  const long written = sys(SYS_write, fd, text, size);
  sys(SYS_close, fd);
  if (written < 0) return static_cast<int>(-written);
  return static_cast<std::size_t>(written) == size ? 0 : EIO;
}

KIV_INIT_CODE int close_all_but(int keep_a, int keep_b) noexcept {
  const unsigned low = static_cast<unsigned>(keep_a < keep_b ? keep_a : keep_b);
  const unsigned high = static_cast<unsigned>(keep_a < keep_b ? keep_b : keep_a);
  const unsigned ranges[3][2] = {{3, low - 1}, {low + 1, high - 1}, {high + 1, UINT_MAX}};
  for (const auto& range : ranges) {
    if (range[0] > range[1]) continue;
    if (const long rc = sys(SYS_close_range, range[0], range[1], 0); rc < 0) return static_cast<int>(-rc);
  }
  return 0;
}

/// mkdir -p for the parents of `path`, ignoring every error: on the
/// read-only tree they exist already, and in a fresh tmpfs they are made.
/// What truly fails shows when a mount moves there.
KIV_INIT_CODE void make_parents(char* path) noexcept {
  for (char* at = path + 1; *at != '\0'; ++at) {
    if (*at != '/') continue;
    *at = '\0';
    sys(SYS_mkdirat, AT_FDCWD, path, 0755);
    *at = '/';
  }
}

/// The same, and the directory itself.
KIV_INIT_CODE void make_directories(char* path) noexcept {
  make_parents(path);
  sys(SYS_mkdirat, AT_FDCWD, path, 0700);
}

/// Makes a place to mount the detached tree `tree` on at `path`: a
/// directory for a directory, an empty file for anything else.
KIV_INIT_CODE void make_mount_point(int tree, char* path) noexcept {
  struct statx status {};
  if (sys(SYS_statx, tree, "", AT_EMPTY_PATH, STATX_TYPE, &status) == 0 && S_ISDIR(status.stx_mode)) {
    make_directories(path);
    return;
  }
  make_parents(path);
  const long fd = sys(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) sys(SYS_close, fd);
}

/// Every signal in `signals` (bit n-1 for signal n) back to its default
/// action.
KIV_INIT_CODE void default_signal_actions(std::uint64_t signals = ~std::uint64_t{0}) noexcept {
  KernelSigaction default_action{};
  for (int signal = 1; signal < NSIG && signal <= 64; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    if ((signals >> (signal - 1) & 1) == 0) continue;
    sys(SYS_rt_sigaction, signal, &default_action, nullptr, sizeof(unsigned long));
  }
}

/// In the program's child, which shares the init's memory until its exec
/// (a vfork), and leaves the errno of a failed chdir or exec in
/// `start_error`.
KIV_INIT_CODE [[noreturn]] void start_program(const InitPlan& plan, volatile int& start_error) noexcept {
  // Its own process group, as an unconfined run's; the init stays apart.
  sys(SYS_setpgid, 0, 0);
  // The tool starts with default signal actions and nothing blocked, whatever
  // the suite's threads ignore or block (SIGPIPE, the interrupt signals).
  // The clone already cleared every handler; what is ignored stays so.
  default_signal_actions(plan.reset_signal_actions ? ~std::uint64_t{0} : plan.ignored_signals);
  const unsigned long none = 0;
  sys(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  long rc = 0;
  if (plan.working_dir != nullptr) rc = sys(SYS_chdir, plan.working_dir);
  if (rc == 0) rc = sys(SYS_execve, plan.program, plan.argv, plan.envp);
  start_error = static_cast<int>(-rc);
  // Not exit_group: that would end the init too, whose memory this shares.
  for (;;) sys(SYS_exit, 127);
}

#if KIV_INIT_SHARES_MEMORY
struct ProgramStart {
  const InitPlan* plan;
  volatile int* start_error;
};

KIV_INIT_CODE void program_entry(void* start) noexcept {
  auto* what = static_cast<ProgramStart*>(start);
  start_program(*what->plan, *what->start_error);
}
#endif

/// Starts the program; returns its pid, or -errno. Returns once it has
/// exec'd or failed to (then `start_error` holds the errno).
KIV_INIT_CODE long vfork_program(const InitPlan& plan, volatile int& start_error) noexcept {
#if KIV_INIT_SHARES_MEMORY
  ProgramStart start{&plan, &start_error};
  clone_args args{};
  args.flags = CLONE_VM | CLONE_VFORK;
  args.exit_signal = SIGCHLD;
  args.stack = reinterpret_cast<std::uint64_t>(plan.program_stack);
  args.stack_size = plan.program_stack_size;
  return kiv_clone3_on_stack(&args, sizeof args, program_entry, &start);
#else
  const pid_t program = __vfork();
  if (program < 0) return -errno;
  if (program == 0) start_program(plan, start_error);
  return program;
#endif
}

}  // namespace

KIV_INIT_CODE [[noreturn]] void run_init(const InitPlan& plan) noexcept {
  // A handler of the suite's would run the suite's code in here.
  if (plan.reset_signal_actions) default_signal_actions();
  // Die with the thread that started us, which waits for this run. The
  // signal comes when that thread ends, not the process: the suite never
  // lets a run outlive the thread that waits for it. If that thread ended
  // before prctl took effect, no signal will ever come: look once by hand.
  // (getppid can't tell: our parent lies outside this PID namespace, so it
  // reads 0.)
  if (const long rc = sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0); rc < 0) {
    setup_failed(plan, step_watch_parent, 0, static_cast<int>(-rc));
  }
  pollfd parent{plan.parent_fd, POLLIN, 0};
  if (sys(SYS_poll, &parent, 1, 0) > 0) leave(1);
  // Apart from the tool's group, so that nothing it signals by group
  // reaches the init, and the suite's kill of this group reaches only us.
  sys(SYS_setpgid, 0, 0);

  // The clone copied every descriptor of the suite, close-on-exec or not:
  // other cases' pipes among them. Keep only ours.
  const int streams[3] = {plan.stdin_fd, plan.stdout_fd, plan.stderr_fd};
  for (int target = 0; target < 3; ++target) {
    if (streams[target] < 0) continue;
    if (const long rc = sys(SYS_dup3, streams[target], target, 0); rc < 0) {
      setup_failed(plan, step_descriptors, 0, static_cast<int>(-rc));
    }
  }
  if (const int error = close_all_but(plan.report_fd, plan.parent_fd)) {
    setup_failed(plan, step_descriptors, 0, error);
  }

  if (plan.user_namespace) {
    // Unprivileged, a single mapping of our own ids is all we may write,
    // and only after giving up setgroups.
    if (const int error = write_file("/proc/self/setgroups", "deny")) {
      setup_failed(plan, step_deny_setgroups, 0, error);
    }
    if (const int error = write_file("/proc/self/uid_map", plan.uid_map)) {
      setup_failed(plan, step_uid_map, 0, error);
    }
    if (const int error = write_file("/proc/self/gid_map", plan.gid_map)) {
      setup_failed(plan, step_gid_map, 0, error);
    }
  }

  // Nothing we mount may reach back into the suite's namespace.
  if (const long rc = sys(SYS_mount, nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr); rc < 0) {
    setup_failed(plan, step_private_mounts, 0, static_cast<int>(-rc));
  }
  // Cloned before anything covers them: a Sandbox under /tmp would be
  // hidden by the fresh tmpfs.
  int trees[max_writable_directories];
  for (std::size_t i = 0; i < plan.writable_count; ++i) {
    const long fd = sys(SYS_open_tree, AT_FDCWD, plan.writable[i],
                        OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE);
    if (fd < 0) setup_failed(plan, step_clone_writable, static_cast<int>(i), static_cast<int>(-fd));
    trees[i] = static_cast<int>(fd);
  }
  // The program, where it lies under a directory about to be covered, and
  // what lies beside it: cloned now, read-only. One that is missing is left
  // out, and the program's start then fails as it would outside.
  int kept_trees[max_kept_entries];
  for (std::size_t i = 0; i < plan.kept_count; ++i) {
    const long fd = sys(SYS_open_tree, AT_FDCWD, plan.kept[i],
                        OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE);
    kept_trees[i] = static_cast<int>(fd);
    if (fd == -ENOENT || fd == -ENOTDIR) continue;
    if (fd < 0) setup_failed(plan, step_keep_program, static_cast<int>(i), static_cast<int>(-fd));
    mount_attr kept_read_only{};
    kept_read_only.attr_set = MOUNT_ATTR_RDONLY;
    if (const long rc = sys(SYS_mount_setattr, fd, "", AT_EMPTY_PATH | AT_RECURSIVE, &kept_read_only,
                            sizeof kept_read_only);
        rc < 0) {
      setup_failed(plan, step_keep_program, static_cast<int>(i), static_cast<int>(-rc));
    }
  }
  // The whole machine read-only in one call. The clones above are detached
  // copies and keep their own flags.
  mount_attr read_only{};
  read_only.attr_set = MOUNT_ATTR_RDONLY;
  if (const long rc = sys(SYS_mount_setattr, AT_FDCWD, "/", AT_RECURSIVE, &read_only, sizeof read_only);
      rc < 0) {
    setup_failed(plan, step_read_only, 0, static_cast<int>(-rc));
  }
  for (std::size_t i = 0; i < sizeof fresh_tmpfs_dirs / sizeof fresh_tmpfs_dirs[0]; ++i) {
    const long rc = sys(SYS_mount, "tmpfs", fresh_tmpfs_dirs[i], "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    // A system without /var/tmp or /dev/shm has nothing to hide there.
    if (rc == -ENOENT || rc == -ENOTDIR) continue;
    if (rc < 0) setup_failed(plan, step_tmpfs, static_cast<int>(i), static_cast<int>(-rc));
  }
  // First what is kept for the program, then the writable directories,
  // which may lie inside it and must come out on top.
  for (std::size_t i = 0; i < plan.kept_count; ++i) {
    if (kept_trees[i] < 0) continue;
    make_mount_point(kept_trees[i], plan.kept[i]);
    if (const long rc = sys(SYS_move_mount, kept_trees[i], "", AT_FDCWD, plan.kept[i], MOVE_MOUNT_F_EMPTY_PATH);
        rc < 0) {
      setup_failed(plan, step_keep_program, static_cast<int>(i), static_cast<int>(-rc));
    }
    sys(SYS_close, kept_trees[i]);
  }
  for (std::size_t i = 0; i < plan.writable_count; ++i) {
    // In a fresh tmpfs the mount point has yet to be made.
    make_directories(plan.writable[i]);
    if (const long rc = sys(SYS_move_mount, trees[i], "", AT_FDCWD, plan.writable[i], MOVE_MOUNT_F_EMPTY_PATH);
        rc < 0) {
      setup_failed(plan, step_mount_writable, static_cast<int>(i), static_cast<int>(-rc));
    }
    sys(SYS_close, trees[i]);
  }
  // The old /proc still shows the suite's PID namespace.
  if (const long rc = sys(SYS_mount, "proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr); rc < 0) {
    setup_failed(plan, step_proc, 0, static_cast<int>(-rc));
  }

  if (plan.program == nullptr) {  // a trial: the set-up is all it had to do
    report(plan, Report::ended, 0, 0, 0);
    leave(0);
  }

  // vfork: the init waits, without copying its memory, until the program
  // has exec'd or failed to.
  volatile int start_error = 0;
  const long program = vfork_program(plan, start_error);
  if (program < 0) setup_failed(plan, step_clone_program, 0, static_cast<int>(-program));
  if (start_error != 0) {
    int status = 0;
    while (sys(SYS_wait4, program, &status, __WALL, nullptr) == -EINTR) {
    }
    report(plan, Report::start_failed, step_clone_program, 0, start_error);
    leave(1);
  }
  // Only the tool and what it starts hold the output pipes from here on, so
  // they end when the last of those does.
  for (int fd = 0; fd < 3; ++fd) sys(SYS_close, fd);

  // Reap every orphan as soon as it ends, so none lingers as a zombie and
  // counts against the user's process limit; stop when the tool ends. The
  // kernel then ends whatever else still runs here, as this process exits.
  for (;;) {
    int status = 0;
    const long ended = sys(SYS_wait4, -1, &status, __WALL, nullptr);
    if (ended == program) {
      report(plan, Report::ended, 0, 0, status);
      leave(0);
    }
    if (ended < 0 && ended != -EINTR) leave(1);
  }
}

KIV_INIT_CODE void init_entry(void* plan) noexcept { run_init(*static_cast<const InitPlan*>(plan)); }

KIV_INIT_CODE int init_entry_for_clone(void* plan) noexcept {
  run_init(*static_cast<const InitPlan*>(plan));
}

}  // namespace tool::confined

#if KIV_INIT_SHARES_MEMORY
// The child starts on the new stack with nothing to return to: it calls
// the entry at once, then exits. r8 and r9 survive the system call.
__asm__(
    ".text\n"
    ".globl kiv_clone3_on_stack\n"
    ".type kiv_clone3_on_stack, @function\n"
    "kiv_clone3_on_stack:\n"
    "  mov %rdx, %r8\n"
    "  mov %rcx, %r9\n"
    "  mov $435, %eax\n"  // clone3
    "  syscall\n"
    "  test %rax, %rax\n"
    "  jz 1f\n"
    "  ret\n"
    "1:\n"
    "  xor %ebp, %ebp\n"
    "  mov %r9, %rdi\n"
    "  call *%r8\n"
    "  mov $60, %eax\n"  // exit: this process only
    "  xor %edi, %edi\n"
    "  syscall\n"
    "  hlt\n"
    ".size kiv_clone3_on_stack, .-kiv_clone3_on_stack\n");
#endif
