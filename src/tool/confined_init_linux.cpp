#include "tool/confined_init.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/mount.h>
#include <linux/openat2.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <iterator>
#include <type_traits>

#include "os/landlock.h"
#include "tool/init_clone.h"

// Everything below runs in the child of a raw clone3 of a multithreaded
// process. Another thread may have held the allocator's or a sanitizer's
// lock at the moment of the clone, and in the child nobody will ever
// release it. So: raw system calls only (glibc's wrappers of clone, prctl,
// close and the like are intercepted by ThreadSanitizer, whose interceptors
// take locks), no allocation, no strlen, and no sanitizer instrumentation
// (KIV_INIT_CODE). The init may even share the suite's memory: errno is
// then the cloning thread's, and sys() leaves it alone.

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

/// A system call that returns -errno on failure (see init_syscall).
template <typename... Args>
KIV_INIT_CODE long sys(long number, Args... args) noexcept {
  static_assert(sizeof...(Args) <= 6, "a system call takes at most six arguments");
  const long a[6] = {as_word(args)...};
  return init_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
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

// The compiler may turn a plain loop that measures, compares or copies
// bytes into a call of strlen, memcmp or memcpy, which a sanitizer
// intercepts: these loops read through volatile, which it can't.

KIV_INIT_CODE std::size_t length(const char* text) noexcept {
  const volatile char* at = text;
  std::size_t n = 0;
  while (at[n] != '\0') ++n;
  return n;
}

/// Whether `path` is `dir` or lies beneath it.
KIV_INIT_CODE bool is_beneath(const char* path, const char* dir) noexcept {
  const volatile char* a = path;
  const volatile char* b = dir;
  std::size_t n = 0;
  for (; b[n] != '\0'; ++n) {
    if (a[n] != b[n]) return false;
  }
  return a[n] == '\0' || a[n] == '/';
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

/// Closes every descriptor from 3 up but `keep` and `also` (-1: none).
KIV_INIT_CODE int close_all_but(int keep, int also) noexcept {
  const unsigned low = static_cast<unsigned>(also < 0 || keep < also ? keep : also);
  const unsigned high = static_cast<unsigned>(also < 0 || keep > also ? keep : also);
  const unsigned ranges[3][2] = {{3, low - 1}, {low + 1, high - 1}, {high + 1, UINT_MAX}};
  for (const auto& range : ranges) {
    if (range[0] > range[1] || range[0] < 3) continue;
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

/// Drops every capability for good, from every set, and bars a way back
/// (a set-user-ID or file-capability program), then walls the process in
/// with `ruleset` (when >= 0). Returns 0 or the errno, with `step` naming
/// what failed.
KIV_INIT_CODE int raise_walls(int ruleset, int& step) noexcept {
  step = step_capabilities;
  for (long capability = 0; capability < 64; ++capability) {
    const long rc = sys(SYS_prctl, PR_CAPBSET_DROP, capability, 0, 0, 0);
    // EINVAL: past the kernel's last capability. EPERM: no CAP_SETPCAP,
    // which a process that holds no capability lacks too; with
    // no_new_privs below, an exec can't give it any.
    if (rc == -EINVAL || rc == -EPERM) break;
    if (rc < 0) return static_cast<int>(-rc);
  }
  // Unknown to kernels before 4.3, which have no ambient set to clear.
  if (const long rc = sys(SYS_prctl, PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0); rc < 0 && rc != -EINVAL) {
    return static_cast<int>(-rc);
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2] = {};
  if (const long rc = sys(SYS_capset, &header, none); rc < 0) return static_cast<int>(-rc);
  if (const long rc = sys(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0); rc < 0) return static_cast<int>(-rc);
  if (ruleset >= 0) {
    step = step_landlock;
    if (const long rc = sys(SYS_landlock_restrict_self, ruleset, 0); rc < 0) return static_cast<int>(-rc);
  }
  return 0;
}

/// What the program's child tells the init, in memory they share until
/// the exec: the errno of what failed, and the step, or 0 for chdir or
/// exec.
struct StartResult {
  volatile int error = 0;
  volatile int step = 0;
};

/// In the program's child, which shares the init's memory until its exec
/// (a vfork), and leaves what failed in `result`.
KIV_INIT_CODE [[noreturn]] void start_program(const InitPlan& plan, int ruleset, StartResult& result) noexcept {
  // A session of its own: no controlling terminal, so nothing it opens
  // reaches the user's, and a group that the suite's kill reaches whole.
  sys(SYS_setsid);
  // The tool starts with default signal actions and nothing blocked, whatever
  // the suite's threads ignore or block (SIGPIPE, the interrupt signals).
  // The clone already cleared every handler; what is ignored stays so.
  default_signal_actions(plan.reset_signal_actions ? ~std::uint64_t{0} : plan.ignored_signals);
  const unsigned long none = 0;
  sys(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  long rc = 0;
  if (plan.walls) {
    int step = 0;
    if (const int error = raise_walls(ruleset, step)) {
      result.step = step;
      result.error = error;
      for (;;) sys(SYS_exit, 127);
    }
  }
  if (plan.working_dir != nullptr) rc = sys(SYS_chdir, plan.working_dir);
  if (rc == 0) rc = sys(SYS_execve, plan.program, plan.argv, plan.envp);
  result.error = static_cast<int>(-rc);
  // Not exit_group: that would end the init too, whose memory this shares.
  for (;;) sys(SYS_exit, 127);
}

/// What the program's child starts from, as the entry of a clone takes it.
struct ProgramStart {
  const InitPlan* plan;
  int ruleset;
  StartResult* result;
};

KIV_INIT_CODE void program_entry(void* start) noexcept {
  auto* what = static_cast<ProgramStart*>(start);
  start_program(*what->plan, what->ruleset, *what->result);
}

// The set-up, step by step, in the order run_init takes them. Each step
// that fails reports and ends the init; the program never starts.

/// Ties the init to the thread that cloned it, which waits for this run
/// (or, for a spare, keeps spares as long as the suite lives): the init
/// gets `signal` when that thread ends (not the process: the suite never
/// lets a run outlive the thread that waits for it). If the thread
/// ended before prctl took effect, no signal will ever come, so the pidfd
/// is looked at once by hand; then it goes, so that nothing of the suite's
/// is left in here for the program to take. (getppid can't tell: in new
/// namespaces our parent lies outside, and reads 0.)
KIV_INIT_CODE void tie_to_parent(const InitPlan& plan, int signal) noexcept {
  if (const long rc = sys(SYS_prctl, PR_SET_PDEATHSIG, signal, 0, 0, 0); rc < 0) {
    setup_failed(plan, step_watch_parent, 0, static_cast<int>(-rc));
  }
  pollfd parent{plan.parent_fd, POLLIN, 0};
  if (sys(SYS_poll, &parent, 1, 0) > 0) leave(1);
  sys(SYS_close, plan.parent_fd);
}

/// The program's streams on 0, 1 and 2, and nothing else but the report
/// pipe (and a spare's request socket): the clone copied every descriptor
/// of the suite, close-on-exec or not, other cases' pipes among them. A
/// spare's streams come with its run (see receive_the_run).
KIV_INIT_CODE void hand_over_descriptors(const InitPlan& plan) noexcept {
  if (plan.request_fd < 0) {
    const int streams[3] = {plan.stdin_fd, plan.stdout_fd, plan.stderr_fd};
    for (int target = 0; target < 3; ++target) {
      if (streams[target] < 0) continue;
      if (const long rc = sys(SYS_dup3, streams[target], target, 0); rc < 0) {
        setup_failed(plan, step_descriptors, 0, static_cast<int>(-rc));
      }
    }
  } else {
    // Until its streams come, a spare keeps 0, 1 and 2 taken, so that
    // nothing it opens meanwhile lands where they will go.
    for (int target = 0; target < 3; ++target) {
      if (sys(SYS_fcntl, target, F_GETFD) != -EBADF) continue;
      const long fd = sys(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY);
      if (fd < 0) setup_failed(plan, step_descriptors, 0, static_cast<int>(-fd));
      if (fd != target) setup_failed(plan, step_descriptors, 0, EBADF);
    }
  }
  if (const int error = close_all_but(plan.report_fd, plan.request_fd)) {
    setup_failed(plan, step_descriptors, 0, error);
  }
}

/// A spare's wait for its run: the run's three streams, which land on 0, 1
/// and 2, after which the rest of its plan is in place. When the suite
/// drops the spare instead, no run comes, and the init ends quietly.
KIV_INIT_CODE void receive_the_run(const InitPlan& plan) noexcept {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  long got = 0;
  do {
    got = sys(SYS_recvmsg, plan.request_fd, &message, MSG_CMSG_CLOEXEC);
  } while (got == -EINTR);
  if (got == 0) leave(0);
  if (got < 0) setup_failed(plan, step_request, 0, static_cast<int>(-got));
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  if ((message.msg_flags & MSG_CTRUNC) != 0 || header == nullptr || header->cmsg_level != SOL_SOCKET ||
      header->cmsg_type != SCM_RIGHTS || header->cmsg_len != CMSG_LEN(3 * sizeof(int))) {
    setup_failed(plan, step_request, 0, EPROTO);
  }
  const volatile int* sent = reinterpret_cast<const int*>(CMSG_DATA(header));
  const int streams[3] = {sent[0], sent[1], sent[2]};
  for (int target = 0; target < 3; ++target) {
    if (const long rc = sys(SYS_dup3, streams[target], target, 0); rc < 0) {
      setup_failed(plan, step_request, 0, static_cast<int>(-rc));
    }
  }
  for (const int fd : streams) {
    if (fd > 2) sys(SYS_close, fd);
  }
  sys(SYS_close, plan.request_fd);
}

/// Whoever runs the suite, root included, is one ordinary user in here: a
/// single mapping of its own ids, and no setgroups, as an unprivileged
/// user may write them. Root outside keeps its files root's.
KIV_INIT_CODE void map_ids(const InitPlan& plan) noexcept {
  if (const int error = write_file("/proc/self/setgroups", "deny")) {
    setup_failed(plan, step_deny_setgroups, 0, error);
  }
  if (const int error = write_file("/proc/self/uid_map", plan.uid_map)) setup_failed(plan, step_uid_map, 0, error);
  if (const int error = write_file("/proc/self/gid_map", plan.gid_map)) setup_failed(plan, step_gid_map, 0, error);
}

constexpr unsigned clone_flags = OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE;

/// Makes the detached tree `tree` read-only, with no set-user-ID.
KIV_INIT_CODE void make_read_only(const InitPlan& plan, long tree, Step step, std::size_t index) noexcept {
  mount_attr read_only{};
  read_only.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID;
  if (const long rc = sys(SYS_mount_setattr, tree, "", AT_EMPTY_PATH | AT_RECURSIVE, &read_only, sizeof read_only);
      rc < 0) {
    setup_failed(plan, step, static_cast<int>(index), static_cast<int>(-rc));
  }
}

/// A detached read-only copy of the mount at `path`; -1 where there is
/// nothing at `path`.
KIV_INIT_CODE long read_only_copy(const InitPlan& plan, const char* path, Step step, std::size_t index) noexcept {
  const long fd = sys(SYS_open_tree, AT_FDCWD, path, clone_flags);
  if (fd == -ENOENT || fd == -ENOTDIR) return -1;
  if (fd < 0) setup_failed(plan, step, static_cast<int>(index), static_cast<int>(-fd));
  make_read_only(plan, fd, step, index);
  return fd;
}

/// Mounts the detached tree `tree` at `path`, making the mount point
/// first (in a fresh tmpfs it has yet to be made), and closes it.
KIV_INIT_CODE void put_back(const InitPlan& plan, long tree, char* path, Step step, std::size_t index) noexcept {
  make_mount_point(static_cast<int>(tree), path);
  if (const long rc = sys(SYS_move_mount, tree, "", AT_FDCWD, path, MOVE_MOUNT_F_EMPTY_PATH); rc < 0) {
    setup_failed(plan, step, static_cast<int>(index), static_cast<int>(-rc));
  }
  sys(SYS_close, tree);
}

/// What must be taken before anything covers it: copies of the devices,
/// for the empty /dev, and each covered directory as it was (-1 where the
/// machine has none), for the run's own trees (see copy_original).
struct Room {
  long devices[kept_device_count];
  long originals[std::size(covered_dirs)];
};

KIV_INIT_CODE void copy_devices(const InitPlan& plan, Room& room) noexcept {
  // Read-only: root in here owns the machine's /dev/null, and could
  // otherwise change its mode for everyone.
  for (std::size_t i = 0; i < kept_device_count; ++i) {
    room.devices[i] = read_only_copy(plan, kept_devices[i], step_devices, i);
  }
}

KIV_INIT_CODE void keep_originals(Room& room) noexcept {
  for (std::size_t i = 0; i < std::size(covered_dirs); ++i) {
    const long fd = sys(SYS_openat, AT_FDCWD, covered_dirs[i], O_PATH | O_DIRECTORY | O_CLOEXEC);
    room.originals[i] = fd < 0 ? -1 : fd;
  }
}

/// A detached copy of the tree at `path` (absolute, with no link in it) as
/// the machine has it, or -errno: looked up from the covered directory
/// that holds it as it was, where one does, and with no link followed, so
/// the lookup can't be led to what the run sees in its place.
KIV_INIT_CODE long copy_original(const Room& room, const char* path) noexcept {
  long base = AT_FDCWD;
  const char* rest = path;
  std::size_t deepest = 0;
  for (std::size_t i = 0; i < std::size(covered_dirs); ++i) {
    const std::size_t n = length(covered_dirs[i]);
    if (n <= deepest || !is_beneath(path, covered_dirs[i])) continue;
    deepest = n;
    base = room.originals[i];
    rest = path[n] == '\0' ? "." : path + n + 1;
  }
  if (deepest > 0 && base < 0) return -ENOENT;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | (deepest > 0 ? RESOLVE_BENEATH : 0);
  long at = -EAGAIN;
  // EAGAIN: a mount or rename elsewhere during the lookup; try again.
  for (int tries = 0; tries < 100 && at == -EAGAIN; ++tries) at = sys(SYS_openat2, base, rest, &how, sizeof how);
  if (at < 0) return at;
  const long tree = sys(SYS_open_tree, at, "", AT_EMPTY_PATH | clone_flags);
  sys(SYS_close, at);
  return tree;
}

/// Writable again: the copy was taken from the machine after it was made
/// read-only in here. A mount that the machine itself has read-only is
/// locked so, and stays so: then only the rest of the tree is made
/// writable, where it can be.
KIV_INIT_CODE void make_writable(const InitPlan& plan, long tree, std::size_t index) noexcept {
  mount_attr writable{};
  writable.attr_clr = MOUNT_ATTR_RDONLY;
  long rc = sys(SYS_mount_setattr, tree, "", AT_EMPTY_PATH | AT_RECURSIVE, &writable, sizeof writable);
  if (rc == -EPERM) rc = sys(SYS_mount_setattr, tree, "", AT_EMPTY_PATH, &writable, sizeof writable);
  if (rc < 0 && rc != -EPERM) setup_failed(plan, step_clone_writable, static_cast<int>(index), static_cast<int>(-rc));
}

/// The whole machine read-only in one call; the copies above are detached
/// and keep their own flags.
KIV_INIT_CODE void make_machine_read_only(const InitPlan& plan) noexcept {
  mount_attr read_only{};
  read_only.attr_set = MOUNT_ATTR_RDONLY;
  if (const long rc = sys(SYS_mount_setattr, AT_FDCWD, "/", AT_RECURSIVE, &read_only, sizeof read_only); rc < 0) {
    setup_failed(plan, step_read_only, 0, static_cast<int>(-rc));
  }
}

/// An empty /dev: the few harmless devices, a private pts instance, and
/// the usual links. Made read-only once the tmpfs on /dev/shm and anything
/// else below /dev is in place (see seal_dev).
KIV_INIT_CODE void make_dev(const InitPlan& plan, Room& room) noexcept {
  constexpr int whole_dev = static_cast<int>(kept_device_count);
  if (const long rc = sys(SYS_mount, "tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755"); rc < 0) {
    setup_failed(plan, step_devices, whole_dev, static_cast<int>(-rc));
  }
  for (std::size_t i = 0; i < kept_device_count; ++i) {
    if (room.devices[i] < 0) continue;
    // Straight in /dev: no parents to make (and the names are constants,
    // which make_mount_point would edit).
    const long point = sys(SYS_openat, AT_FDCWD, kept_devices[i], O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (point >= 0) sys(SYS_close, point);
    if (const long rc = sys(SYS_move_mount, room.devices[i], "", AT_FDCWD, kept_devices[i], MOVE_MOUNT_F_EMPTY_PATH);
        rc < 0) {
      setup_failed(plan, step_devices, static_cast<int>(i), static_cast<int>(-rc));
    }
    sys(SYS_close, room.devices[i]);
  }
  sys(SYS_mkdirat, AT_FDCWD, "/dev/pts", 0755);
  if (const long rc = sys(SYS_mount, "devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
                          "newinstance,ptmxmode=0666,mode=0620");
      rc < 0) {
    setup_failed(plan, step_devices, whole_dev + 1, static_cast<int>(-rc));
  }
  sys(SYS_symlinkat, "pts/ptmx", AT_FDCWD, "/dev/ptmx");
  sys(SYS_symlinkat, "/proc/self/fd", AT_FDCWD, "/dev/fd");
  sys(SYS_symlinkat, "/proc/self/fd/0", AT_FDCWD, "/dev/stdin");
  sys(SYS_symlinkat, "/proc/self/fd/1", AT_FDCWD, "/dev/stdout");
  sys(SYS_symlinkat, "/proc/self/fd/2", AT_FDCWD, "/dev/stderr");
  sys(SYS_mkdirat, AT_FDCWD, "/dev/shm", 01777);
}

KIV_INIT_CODE void seal_dev(const InitPlan& plan) noexcept {
  mount_attr read_only{};
  read_only.attr_set = MOUNT_ATTR_RDONLY;
  if (const long rc = sys(SYS_mount_setattr, AT_FDCWD, "/dev", 0, &read_only, sizeof read_only); rc < 0) {
    setup_failed(plan, step_devices, static_cast<int>(kept_device_count), static_cast<int>(-rc));
  }
}

KIV_INIT_CODE void mount_fresh_tmpfs(const InitPlan& plan) noexcept {
  for (std::size_t i = 0; i < std::size(fresh_tmpfs_dirs); ++i) {
    const long rc = sys(SYS_mount, "tmpfs", fresh_tmpfs_dirs[i], "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    // A system without /var/tmp has nothing to hide there.
    if (rc == -ENOENT || rc == -ENOTDIR) continue;
    if (rc < 0) setup_failed(plan, step_tmpfs, static_cast<int>(i), static_cast<int>(-rc));
  }
}

/// The run's own trees, copied from the machine as it was: first what is
/// kept for the program, then the writable directories, which may lie
/// inside it and must come out on top. Then the originals go, before
/// anything of the run's starts, and /dev is sealed.
KIV_INIT_CODE void furnish_room(const InitPlan& plan, Room& room) noexcept {
  for (std::size_t i = 0; i < plan.kept_count; ++i) {
    const long tree = copy_original(room, plan.kept_from[i]);
    // A kept entry that is missing is left out, and the program's start
    // then fails as it would outside.
    if (tree == -ENOENT || tree == -ENOTDIR) continue;
    if (tree < 0) setup_failed(plan, step_keep_program, static_cast<int>(i), static_cast<int>(-tree));
    make_read_only(plan, tree, step_keep_program, i);
    put_back(plan, tree, plan.kept[i], step_keep_program, i);
  }
  for (std::size_t i = 0; i < plan.writable_count; ++i) {
    const long tree = copy_original(room, plan.writable_from[i]);
    if (tree < 0) setup_failed(plan, step_clone_writable, static_cast<int>(i), static_cast<int>(-tree));
    make_writable(plan, tree, i);
    put_back(plan, tree, plan.writable[i], step_mount_writable, i);
  }
  for (const long original : room.originals) {
    if (original >= 0) sys(SYS_close, original);
  }
  seal_dev(plan);
}

/// Whether a mount on the `index`th of the /proc paths took place: false
/// where the kernel has no such entry; any other failure ends the set-up.
KIV_INIT_CODE bool proc_path_done(const InitPlan& plan, int index, long rc) noexcept {
  if (rc < 0 && rc != -ENOENT) setup_failed(plan, step_proc_paths, index, static_cast<int>(-rc));
  return rc == 0;
}

/// A /proc of the run's PID namespace (the old one still shows the
/// suite's), with what tunes the machine read-only and what reveals it
/// hidden.
KIV_INIT_CODE void mount_proc(const InitPlan& plan) noexcept {
  if (const long rc = sys(SYS_mount, "proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr); rc < 0) {
    setup_failed(plan, step_proc, 0, static_cast<int>(-rc));
  }
  int index = 0;
  mount_attr read_only{};
  read_only.attr_set = MOUNT_ATTR_RDONLY;
  for (const char* path : read_only_proc_paths) {
    if (proc_path_done(plan, index, sys(SYS_mount, path, path, nullptr, MS_BIND | MS_REC, nullptr))) {
      proc_path_done(plan, index, sys(SYS_mount_setattr, AT_FDCWD, path, AT_RECURSIVE, &read_only, sizeof read_only));
    }
    ++index;
  }
  for (const char* path : masked_proc_dirs) {
    proc_path_done(plan, index, sys(SYS_mount, "tmpfs", path, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k"));
    ++index;
  }
  for (const char* path : masked_proc_files) {
    proc_path_done(plan, index, sys(SYS_mount, "/dev/null", path, nullptr, MS_BIND, nullptr));
    ++index;
  }
}

/// The namespaces' view, as far as it is the same for every run, in the
/// order that works: what is about to be covered taken first, then the
/// machine read-only (which must not reach the tmpfs mounted after it),
/// then what covers it, then /proc, whose masks need the new /dev/null.
/// A spare does all this before its run is known; furnish_room adds the
/// run's own trees.
KIV_INIT_CODE void set_up_room(const InitPlan& plan, Room& room) noexcept {
  map_ids(plan);
  // Nothing we mount may reach back into the suite's namespace.
  if (const long rc = sys(SYS_mount, nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr); rc < 0) {
    setup_failed(plan, step_private_mounts, 0, static_cast<int>(-rc));
  }
  copy_devices(plan, room);
  keep_originals(room);
  make_machine_read_only(plan);
  make_dev(plan, room);
  mount_fresh_tmpfs(plan);
  mount_proc(plan);
}

/// Adds a rule that grants `rights` beneath `path`; where it doesn't exist,
/// only if it is `optional`.
KIV_INIT_CODE void allow(const InitPlan& plan, long ruleset, const char* path, std::uint64_t rights, int index,
                         bool optional) noexcept {
  const long fd = sys(SYS_openat, AT_FDCWD, path, O_PATH | O_CLOEXEC);
  if (fd == -ENOENT && optional) return;
  if (fd < 0) setup_failed(plan, step_landlock, index, static_cast<int>(-fd));
  os::landlock::PathBeneathAttr rule{rights, static_cast<std::int32_t>(fd)};
  const long rc = sys(SYS_landlock_add_rule, ruleset, os::landlock::rule_path_beneath, &rule, 0);
  sys(SYS_close, fd);
  if (rc < 0) setup_failed(plan, step_landlock, index, static_cast<int>(-rc));
}

/// The Landlock ruleset the program is walled in by: it may change
/// nothing but its writable directories, its own tmpfs (with namespaces)
/// and the harmless devices, and may not signal, trace or reach by an
/// abstract socket any process outside. Made here, once the view is in
/// place, since the rules name what the paths lead to now. -1: none.
KIV_INIT_CODE long make_ruleset(const InitPlan& plan) noexcept {
  if (!plan.walls || plan.landlock_abi < 1) return -1;
  const std::uint64_t rights = plan.landlock_ruleset.handled_access_fs;
  const long ruleset = sys(SYS_landlock_create_ruleset, &plan.landlock_ruleset, plan.landlock_ruleset_size, 0);
  if (ruleset < 0) setup_failed(plan, step_landlock, 0, static_cast<int>(-ruleset));
  int index = 0;
  for (std::size_t i = 0; i < plan.writable_count; ++i) {
    allow(plan, ruleset, plan.writable[i], rights, index++, false);
  }
  if (plan.namespaces) {
    for (const char* dir : fresh_tmpfs_dirs) allow(plan, ruleset, dir, rights, index++, true);
    allow(plan, ruleset, "/dev/pts", rights, index++, true);
  }
  for (const char* device : kept_devices) allow(plan, ruleset, device, plan.landlock_file_rights, index++, true);
  return ruleset;
}

/// Blocks until a signal of `signals` comes; returns it.
KIV_INIT_CODE int wait_for_signal(const unsigned long& signals) noexcept {
  for (;;) {
    siginfo_t info{};
    const long signal = sys(SYS_rt_sigtimedwait, &signals, &info, nullptr, sizeof signals);
    if (signal > 0) return static_cast<int>(signal);
  }
}

/// SIGKILL to every child the init has now, read from /proc (a subreaper
/// can't name them any other way). Returns how many it found, or -1 when
/// it could not read them. A child not yet reaped keeps its pid, so each
/// one signalled is ours.
KIV_INIT_CODE long kill_children() noexcept {
  const long fd = sys(SYS_openat, AT_FDCWD, "/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[4096];
  long found = 0;
  long pid = 0;
  bool in_number = false;
  for (;;) {
    const long n = sys(SYS_read, fd, text, sizeof text);
    if (n == -EINTR) continue;
    if (n <= 0) break;
    for (long i = 0; i < n; ++i) {
      if (text[i] >= '0' && text[i] <= '9') {
        pid = pid * 10 + (text[i] - '0');
        in_number = true;
      } else if (in_number) {
        sys(SYS_kill, pid, SIGKILL);
        ++found;
        pid = 0;
        in_number = false;
      }
    }
  }
  if (in_number) {
    sys(SYS_kill, pid, SIGKILL);
    ++found;
  }
  sys(SYS_close, fd);
  return found;
}

/// The program's wait status, once reaped.
struct ProgramEnd {
  long pid;
  bool ended = false;
  int status = 0;

  KIV_INIT_CODE void note(long reaped, int wait_status) noexcept {
    if (reaped != pid) return;
    ended = true;
    status = wait_status;
  }
};

/// Ends every process the run still has, and reaps it: the program's
/// session first, then every child the init holds, until none is left
/// (what a killed one leaves comes to the init in turn).
KIV_INIT_CODE void end_the_rest(ProgramEnd& program) noexcept {
  sys(SYS_kill, -program.pid, SIGKILL);
  if (!program.ended) sys(SYS_kill, program.pid, SIGKILL);
  for (;;) {
    int status = 0;
    const long reaped = sys(SYS_wait4, -1, &status, WNOHANG | __WALL, nullptr);
    if (reaped > 0) {
      program.note(reaped, status);
      continue;
    }
    if (reaped == -ECHILD) return;
    if (reaped < 0 && reaped != -EINTR) return;
    const long found = kill_children();
    // Without /proc nothing more can be named: what is left falls to the
    // suite, a subreaper too, which sweeps it.
    if (found < 0) return;
    if (found == 0) continue;  // one was just being handed to us
    if (const long one = sys(SYS_wait4, -1, &status, __WALL, nullptr); one > 0) program.note(one, status);
  }
}

/// The subreaper's life once the program runs: reap as processes end,
/// until the program ends or the suite asks (SIGTERM, also what the
/// suite's end sends); then end the rest. Both signals are blocked, and
/// taken here.
KIV_INIT_CODE [[noreturn]] void hold_the_run(const InitPlan& plan, long pid, const unsigned long& signals) noexcept {
  ProgramEnd program{pid};
  for (bool asked = false; !program.ended && !asked;) {
    for (;;) {
      int status = 0;
      const long reaped = sys(SYS_wait4, -1, &status, WNOHANG | __WALL, nullptr);
      if (reaped <= 0) break;
      program.note(reaped, status);
    }
    if (!program.ended) asked = wait_for_signal(signals) == SIGTERM;
  }
  end_the_rest(program);
  if (program.ended) report(plan, Report::ended, 0, 0, program.status);
  leave(0);
}

/// The PID namespace's init once the program runs: reap every orphan as
/// soon as it ends, so none lingers as a zombie and counts against the
/// user's process limit; stop when the program ends. The kernel then ends
/// whatever else still runs here, as this process exits.
KIV_INIT_CODE [[noreturn]] void reap_until_the_end(const InitPlan& plan, long program) noexcept {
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

/// Starts the program, and returns its pid once it has exec'd; when it
/// could not, reaps its child, reports why and ends the init.
KIV_INIT_CODE long start_the_program(const InitPlan& plan, long ruleset) noexcept {
  // The init waits, without copying its memory, until the program has
  // exec'd or failed to.
  StartResult result;
  ProgramStart start{&plan, static_cast<int>(ruleset), &result};
  const long program = vfork_program(plan, program_entry, &start);
  if (program < 0) setup_failed(plan, step_clone_program, 0, static_cast<int>(-program));
  if (result.error != 0) {
    int status = 0;
    while (sys(SYS_wait4, program, &status, __WALL, nullptr) == -EINTR) {
    }
    if (result.step != 0) setup_failed(plan, static_cast<Step>(result.step), 0, result.error);
    report(plan, Report::start_failed, step_clone_program, 0, result.error);
    leave(1);
  }
  return program;
}

}  // namespace

KIV_INIT_CODE [[noreturn]] void run_init(const InitPlan& plan) noexcept {
  // A handler of the suite's would run the suite's code in here.
  if (plan.reset_signal_actions) default_signal_actions();
  // Without namespaces, the init must outlive a kill of the suite long
  // enough to end what it holds: the suite's death comes as SIGTERM, taken
  // with the program's ends. With them, the kernel ends the run with it.
  const unsigned long held_signals = (1UL << (SIGCHLD - 1)) | (1UL << (SIGTERM - 1));
  if (!plan.namespaces) sys(SYS_rt_sigprocmask, SIG_BLOCK, &held_signals, nullptr, sizeof held_signals);
  tie_to_parent(plan, plan.namespaces ? SIGKILL : SIGTERM);
  // Told apart from the suite, whose program it runs, in a listing of
  // processes.
  sys(SYS_prctl, PR_SET_NAME, "run-init", 0, 0, 0);
  // Apart from the program's session, so that nothing it signals by group
  // reaches the init, and the suite's kill of this group reaches only us.
  sys(SYS_setpgid, 0, 0);
  hand_over_descriptors(plan);
  Room room;
  if (plan.namespaces) set_up_room(plan, room);
  // A spare's run comes only now, and with it the rest of its plan: from
  // here on the plan may be read whole.
  if (plan.request_fd >= 0) receive_the_run(plan);
  if (plan.namespaces) furnish_room(plan, room);
  const long ruleset = make_ruleset(plan);
  if (!plan.namespaces) {
    if (const long rc = sys(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); rc < 0) {
      setup_failed(plan, step_subreaper, 0, static_cast<int>(-rc));
    }
  }
  guard_init_memory();

  if (plan.program == nullptr) {  // a trial: the set-up is all it had to do
    report(plan, Report::ended, 0, 0, 0);
    leave(0);
  }
  const long program = start_the_program(plan, ruleset);
  // Only the program and what it starts hold the output pipes from here
  // on, so they end when the last of those does.
  for (int fd = 0; fd < 3; ++fd) sys(SYS_close, fd);
  if (ruleset >= 0) sys(SYS_close, ruleset);

  if (plan.namespaces) reap_until_the_end(plan, program);
  hold_the_run(plan, program, held_signals);
}

KIV_INIT_CODE void init_entry(void* plan) noexcept { run_init(*static_cast<const InitPlan*>(plan)); }

}  // namespace tool::confined
