#include "tool/confined_start.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "os/child_registry.h"
#include "os/landlock.h"
#include "os/os_error.h"
#include "os/pidfd.h"
#include "tool/child_process.h"
#include "tool/confined_init.h"
#include "tool/init_clone.h"
#include "tool/init_launch.h"
#include "tool/spare_inits.h"

namespace tool {
namespace confined {
namespace {

// pidfd_open's flag for a pidfd of one thread (Linux 6.9); older kernels
// refuse it with EINVAL.
constexpr unsigned pidfd_thread = O_EXCL;

/// A pidfd that turns readable when the calling thread ends: the thread
/// whose end PR_SET_PDEATHSIG reports to the init. Where threads can't have
/// one, the whole process's, which ends no later than any thread the suite
/// waits on.
os::UniqueFd open_caller_pidfd() {
  os::UniqueFd fd = os::open_pidfd(::gettid(), pidfd_thread);
  if (fd || errno != EINVAL) return fd;
  return os::open_pidfd(::getpid());
}

/// The kernel's Landlock ABI version, 0 where it has none (not built in,
/// turned off at boot, or refused by a seccomp filter).
long landlock_abi() {
  static const long abi = std::max(os::landlock::kernel_abi(), 0L);
  return abi;
}

std::string first_line_of(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

/// The signals this process ignores, from its status (one read, where
/// asking sigaction would take one call per signal); all of them when it
/// can't tell.
std::uint64_t ignored_signals() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigIgn:", 0) == 0) {
      try {
        return std::stoull(line.substr(7), nullptr, 16);
      } catch (const std::exception&) {
        break;
      }
    }
  }
  return ~std::uint64_t{0};
}

bool under_seccomp_filter() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Seccomp:", 0) == 0) return line.find('2') != std::string::npos;
  }
  return false;
}

/// Why a system refuses namespaces, where a setting of its own says so.
std::string refusal_hint() {
  if (first_line_of("/proc/sys/user/max_user_namespaces") == "0") {
    return "; user namespaces are disabled (user.max_user_namespaces is 0)";
  }
  if (::geteuid() != 0) {
    if (first_line_of("/proc/sys/kernel/unprivileged_userns_clone") == "0") {
      return "; unprivileged user namespaces are disabled (kernel.unprivileged_userns_clone is 0)";
    }
    if (first_line_of("/proc/sys/kernel/apparmor_restrict_unprivileged_userns") == "1") {
      return "; AppArmor restricts unprivileged user namespaces "
             "(kernel.apparmor_restrict_unprivileged_userns is 1)";
    }
  }
  if (under_seccomp_filter()) return "; a seccomp filter is in force, as in a container";
  return "";
}

bool is_within(const std::string& path, const std::string& dir) {
  return path.compare(0, dir.size(), dir) == 0 && (path.size() == dir.size() || path[dir.size()] == '/');
}

/// The entry of a directory that gets a fresh tmpfs that holds `path`
/// (/tmp/build for /tmp/build/bin/kiv, /tmp/kiv for /tmp/kiv itself), or
/// nothing.
std::optional<std::string> covered_entry(const std::filesystem::path& path) {
  const std::string normal = path.lexically_normal().native();
  for (const char* dir : fresh_tmpfs_dirs) {
    const std::string prefix = std::string(dir) + "/";
    if (normal.size() <= prefix.size() || normal.compare(0, prefix.size(), prefix) != 0) continue;
    return normal.substr(0, normal.find('/', prefix.size()));
  }
  return std::nullopt;
}

/// As many links as the kernel follows on one path before it gives up
/// (ELOOP).
constexpr int max_links_followed = 40;

/// Every path the kernel looks up to reach `path` (absolute), in order:
/// each step of it, and where a step is a link, each step of the link's
/// target in its place, and so on, as far as the lookup gets outside.
std::vector<std::string> looked_up_paths(const std::string& path) {
  std::vector<std::string> looked_up;
  // The names still to walk, the next one last.
  std::vector<std::string> pending;
  const auto push = [&pending](const std::string& text) {
    std::vector<std::string> names;
    for (std::size_t at = 0; at <= text.size();) {
      std::size_t end = text.find('/', at);
      if (end == std::string::npos) end = text.size();
      names.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    pending.insert(pending.end(), names.rbegin(), names.rend());
  };
  push(path);
  std::string at;  // resolved so far: no link in it; empty for the root
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      at.erase(std::min(at.size(), at.rfind('/')));
      continue;
    }
    const std::string step = at + "/" + name;
    looked_up.push_back(step);
    struct stat status {};
    // Missing or unreadable: the start fails inside as it would outside.
    if (::lstat(step.c_str(), &status) != 0) break;
    if (!S_ISLNK(status.st_mode)) {
      at = step;
      continue;
    }
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(step, error);
    if (error || target.empty() || ++links > max_links_followed) break;
    if (target.native().front() == '/') at.clear();
    push(target.native());
  }
  return looked_up;
}

/// What the init keeps in place for `program`: every covered entry that
/// the lookup of the path it is started by passes through, link by link
/// (/tmp/a for /tmp/a/kiv, and /var/tmp/b when that is a link to
/// /var/tmp/b/kiv), apart from those that lie in a writable directory
/// (mounted there anyway).
std::vector<std::string> kept_entries(const std::string& program, const std::vector<std::string>& writable) {
  std::vector<std::string> kept;
  if (program.empty() || program.front() != '/') return kept;
  for (const std::string& path : looked_up_paths(program)) {
    const std::optional<std::string> entry = covered_entry(path);
    if (!entry || std::find(kept.begin(), kept.end(), *entry) != kept.end()) continue;
    if (std::any_of(writable.begin(), writable.end(),
                    [&](const std::string& dir) { return is_within(*entry, dir); })) {
      continue;
    }
    kept.push_back(*entry);
  }
  return kept;
}

/// The `index`th of the /proc paths that the init guards, its three tables
/// laid end to end.
std::string proc_path(std::int32_t index) {
  std::size_t at = static_cast<std::size_t>(index);
  for (const auto& table : {std::span<const char* const>(read_only_proc_paths),
                            std::span<const char* const>(masked_proc_dirs),
                            std::span<const char* const>(masked_proc_files)}) {
    if (at < table.size()) return table[at];
    at -= table.size();
  }
  return "?";
}

std::string step_text(const std::vector<std::string>& dirs, const std::string& program,
                      const Report& report) {
  const auto writable = [&]() -> std::string {
    const auto at = static_cast<std::size_t>(report.index);
    return at < dirs.size() ? dirs[at] : std::string("?");
  };
  switch (report.step) {
    case step_watch_parent: return "tying the run's init to the suite";
    case step_descriptors: return "handing the run its descriptors";
    case step_deny_setgroups:
    case step_uid_map:
    case step_gid_map: return "mapping the user's ids into the run's user namespace";
    case step_private_mounts: return "making the run's mounts private";
    case step_clone_writable: return "cloning the mount of " + writable();
    case step_read_only: return "making the machine read-only for the run";
    case step_tmpfs: {
      const auto at = static_cast<std::size_t>(report.index);
      return std::string("mounting a fresh tmpfs on ") +
             (at < std::size(fresh_tmpfs_dirs) ? fresh_tmpfs_dirs[at] : "?");
    }
    case step_mount_writable: return "mounting " + writable() + " back in place";
    case step_proc: return "mounting the run's own /proc";
    case step_devices: {
      const auto at = static_cast<std::size_t>(report.index);
      if (at < kept_device_count) return std::string("copying ") + kept_devices[at] + " for the run's own /dev";
      return at == kept_device_count ? "mounting the run's own /dev" : "mounting the run's own /dev/pts";
    }
    case step_proc_paths: return "guarding " + proc_path(report.index) + " in the run's own /proc";
    case step_landlock: return "walling the program in with Landlock";
    case step_capabilities: return "dropping the program's capabilities";
    case step_subreaper: return "making the run's init the reaper of its processes";
    case step_request: return "handing the run to its init";
    case step_keep_program: {
      const std::vector<std::string> kept = kept_entries(program, dirs);
      const auto at = static_cast<std::size_t>(report.index);
      return "keeping " + (at < kept.size() ? kept[at] : std::string("?")) + " in place for " + program;
    }
    default: return "starting " + program + " under the run's init";
  }
}

std::string start_text(const SpawnRequest& request, int error_number) {
  std::string text = "starting " + request.program;
  if (request.working_dir) text += " in " + *request.working_dir;
  return text + ": " + os::error_text(error_number);
}

/// Reaps the init the way ChildProcess does, so that no sweep signals its
/// group id once it could name another.
void reap(int pid, const os::UniqueFd& pidfd) noexcept {
  int wait_status = 0;
  os::reap_recorded_child(pid, pidfd, wait_status);
}

/// Reads one whole report; false at end of stream or on an error.
bool read_report(int fd, Report& report) noexcept {
  char* into = reinterpret_cast<char*>(&report);
  std::size_t got = 0;
  while (got < sizeof report) {
    const ssize_t n = ::read(fd, into + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}


/// A hold on the mount namespace of init `pid`, not yet reaped; empty
/// where it can't be had (the run's teardown then happens as it ends).
os::UniqueFd hold_room(long pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/ns/mnt";
  return os::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

}  // namespace

Launch::Launch()
    : uid_map(std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n"),
      gid_map(std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1\n") {}

Launch::~Launch() { let_go_of_room(std::move(room)); }

void Launch::prepare_room() {
  plan.namespaces = namespaces;
  plan.uid_map = uid_map.c_str();
  plan.gid_map = gid_map.c_str();
}

void Launch::prepare_run() {
  plan.walls = walls;
  plan.landlock_abi = walls ? landlock_abi() : 0;
  namespace landlock = os::landlock;
  plan.landlock_ruleset = {landlock::changing_rights(plan.landlock_abi), 0, landlock::known_scopes(plan.landlock_abi)};
  plan.landlock_ruleset_size = landlock::ruleset_attr_size(plan.landlock_abi);
  plan.landlock_file_rights = landlock::file_rights(plan.landlock_ruleset.handled_access_fs);
  plan.writable_count = 0;
  for (std::size_t i = 0; i < writable.size(); ++i) {
    plan.writable[i] = writable[i].data();
    plan.writable_from[i] = writable_from[i].c_str();
    ++plan.writable_count;
  }
  if (program.empty()) return;  // a trial
  plan.kept_count = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    plan.kept[i] = kept[i].data();
    plan.kept_from[i] = kept_from[i].c_str();
    ++plan.kept_count;
  }
  argv.push_back(program.data());
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.working_dir = working_dir ? working_dir->c_str() : nullptr;
  plan.ignored_signals = ignored_signals();
}

std::variant<ClonedInit, std::optional<std::string>> clone_init(Launch& launch, bool spare) {
  InitPlan& plan = launch.plan;
  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return "making the init's report pipe: " + os::error_text(errno);
  os::UniqueFd reports(report_pipe[0]);
  os::UniqueFd report_end(report_pipe[1]);
  const os::UniqueFd caller = open_caller_pidfd();
  if (!caller) return "opening a pidfd of the suite's thread: " + os::error_text(errno);
  plan.report_fd = report_end.get();
  plan.parent_fd = caller.get();
  os::UniqueFd requests;
  os::UniqueFd request_end;
  if (spare) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
      return "making a spare init's request socket: " + os::error_text(errno);
    }
    requests.reset(ends[0]);
    request_end.reset(ends[1]);
    plan.request_fd = request_end.get();
  }
  if (const int error = map_init_stacks(launch.stacks, plan)) {
    return "mapping the init's stacks: " + os::error_text(error);
  }

  int pidfd = -1;
  // A user namespace for root too: then nothing the program does reaches
  // the machine's own namespaces, and root without CAP_SYS_ADMIN (a
  // container's) can confine as well.
  constexpr std::uint64_t namespaces =
      CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWCGROUP;
  const std::uint64_t flags = CLONE_PIDFD | CLONE_CLEAR_SIGHAND | (plan.namespaces ? namespaces : 0);
  long pid = -1;
  {
    // As for an unconfined tool: an interrupt either finds the init's group
    // or has ended before it exists.
    os::ChildStart live;
    if (!live.allowed()) return std::optional<std::string>();
    pid = clone_init_process(flags, plan, launch.stacks, pidfd);
    if (pid > 0) {
      // The init makes itself a group too, but later: from here on a kill
      // of the group must already reach it.
      ::setpgid(static_cast<pid_t>(pid), static_cast<pid_t>(pid));
      if (spare) {
        // No run's yet: left alone by interrupts and sweeps until one
        // takes it up.
        live.record_waited(static_cast<int>(pid));
      } else {
        // A subreaper ends the run itself, asked by SIGTERM; killed, it
        // would leave the run's processes behind.
        live.record(static_cast<int>(pid), plan.namespaces ? SIGKILL : SIGTERM);
      }
    }
  }
  if (pid < 0) {
    const int clone_error = static_cast<int>(-pid);
    if (!plan.namespaces) return "starting the run's init: " + os::error_text(clone_error);
    return "creating the run's namespaces: " + os::error_text(clone_error) + refusal_hint();
  }
  if (plan.namespaces) launch.room = hold_room(pid);
  ClonedInit init;
  init.pid = static_cast<int>(pid);
  init.pidfd.reset(pidfd);
  init.reports = std::move(reports);
  init.requests = std::move(requests);
  // Only the init may hold the write end, so its end shows as end of stream.
  return init;
}

std::optional<Spare> make_spare() {
  auto launch = std::make_shared<Launch>();
  launch->namespaces = true;
  launch->walls = true;
  launch->prepare_room();
  auto cloned = clone_init(*launch, true);
  auto* init = std::get_if<ClonedInit>(&cloned);
  if (init == nullptr) return std::nullopt;
  return Spare{std::move(launch), std::move(*init)};
}

namespace {

std::string too_many_writable(std::size_t count) {
  return "a run may have at most " + std::to_string(max_writable_directories) +
         " writable directories, and this one asks for " + std::to_string(count);
}

/// Why a run of `confinement` can't be had on this system before any
/// clone, or nothing.
std::optional<std::string> refusal_before_start(const Confinement& confinement) {
  if (confinement.writable.size() > max_writable_directories) return too_many_writable(confinement.writable.size());
  if (!confinement.namespaces && landlock_abi() == 0) {
    const long refused = os::landlock::kernel_abi();
    return "Landlock is not available: " + os::error_text(refused < 0 ? static_cast<int>(-refused) : ENOSYS);
  }
  return std::nullopt;
}

/// Where `path` lies on the machine, with no link in the way; where that
/// can't be told, `path` itself, and the init's copy of it fails as it
/// would have outside.
std::string link_free(const std::string& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(path, error);
  return error ? path : resolved.native();
}

void describe(Launch& launch, const std::optional<Confinement>& confinement) {
  if (!confinement) return;
  launch.writable = confinement->writable;
  launch.writable_from.clear();
  for (const std::string& dir : launch.writable) launch.writable_from.push_back(link_free(dir));
  launch.namespaces = confinement->namespaces;
  launch.walls = true;
}

void describe(Launch& launch, const SpawnRequest& request, std::vector<std::string> kept) {
  launch.program = request.program;
  launch.args = request.args;
  launch.environment = request.environment;
  launch.working_dir = request.working_dir;
  describe(launch, request.confinement);
  launch.kept = std::move(kept);
  launch.kept_from.clear();
  for (const std::string& entry : launch.kept) launch.kept_from.push_back(link_free(entry));
}

/// Sends a spare its run's streams, which tells it that the rest of its
/// plan is in place. Returns 0 or the errno.
int send_streams(const os::UniqueFd& requests, const int (&streams)[3]) noexcept {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof streams)] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof streams);
  std::memcpy(CMSG_DATA(header), streams, sizeof streams);
  for (;;) {
    if (::sendmsg(requests.get(), &message, MSG_NOSIGNAL) == 1) return 0;
    if (errno != EINTR) return errno;
  }
}

/// Hands `request` to a spare whose plan holds it now. A spare that ended
/// before it could take its run (its set-up failed) has said why in its
/// reports, which the run reads as from any init.
std::variant<StartedInit, StartFailure> hand_over(Spare spare, const SpawnRequest& request) {
  ClonedInit& init = spare.init;
  bool allowed = false;
  {
    os::ChildStart live;
    allowed = live.allowed();
    if (allowed) live.take_up(init.pid, SIGKILL);
  }
  // Reaped with the registry let go of: the reap takes it too.
  if (!allowed) {
    init.requests.reset();  // the spare ends, with no run
    reap(init.pid, init.pidfd);
    return StartFailure{false, start_text(request, ECANCELED)};
  }
  // A stream not given is the suite's own, as a run's init started
  // afresh would leave it.
  const int streams[3] = {request.stdin_fd >= 0 ? request.stdin_fd : STDIN_FILENO,
                          request.stdout_fd >= 0 ? request.stdout_fd : STDOUT_FILENO,
                          request.stderr_fd >= 0 ? request.stderr_fd : STDERR_FILENO};
  const int error = send_streams(init.requests, streams);
  init.requests.reset();
  if (error != 0 && error != EPIPE && error != ECONNRESET) {
    os::send_signal(init.pidfd, init.pid, SIGKILL);
    reap(init.pid, init.pidfd);
    return StartFailure{false, "handing " + request.program + " to its run's init: " + os::error_text(error)};
  }
  return StartedInit{init.pid, std::move(init.pidfd), std::move(init.reports), std::move(spare.launch)};
}

std::string setup_text(const SpawnRequest& request, const Report& report) {
  const std::vector<std::string> none;
  const std::vector<std::string>& writable = request.confinement ? request.confinement->writable : none;
  std::string text = step_text(writable, request.program, report) + ": " + os::error_text(report.value);
  if (request.confinement && request.confinement->namespaces) text += refusal_hint();
  return text;
}

std::string too_many_kept(const std::string& program, std::size_t count) {
  return "the path to " + program + " passes through " + std::to_string(count) +
         " entries of /tmp, /var/tmp and /dev/shm, and a run can keep at most " +
         std::to_string(max_kept_entries) + " of them in place";
}

}  // namespace

std::variant<StartedInit, StartFailure> start(const SpawnRequest& request) {
  if (request.confinement) {
    if (std::optional<std::string> refusal = refusal_before_start(*request.confinement)) {
      return StartFailure{true, std::move(*refusal)};
    }
  }
  std::vector<std::string> kept;
  if (request.confinement && request.confinement->namespaces) {
    kept = kept_entries(request.program, request.confinement->writable);
    if (kept.size() > max_kept_entries) return StartFailure{true, too_many_kept(request.program, kept.size())};
  }
  // A spare's namespaces are set up already, or on their way.
  if (request.confinement && request.confinement->namespaces) {
    if (std::optional<Spare> spare = take_spare()) {
      describe(*spare->launch, request, std::move(kept));
      spare->launch->prepare_run();
      return hand_over(std::move(*spare), request);
    }
  }
  auto launch = std::make_shared<Launch>();
  describe(*launch, request, std::move(kept));
  launch->plan.stdin_fd = request.stdin_fd;
  launch->plan.stdout_fd = request.stdout_fd;
  launch->plan.stderr_fd = request.stderr_fd;
  launch->prepare_room();
  launch->prepare_run();

  auto cloned = clone_init(*launch);
  if (auto* refusal = std::get_if<std::optional<std::string>>(&cloned)) {
    if (!*refusal) return StartFailure{false, start_text(request, ECANCELED)};
    return StartFailure{true, std::move(**refusal)};
  }
  ClonedInit& init = std::get<ClonedInit>(cloned);
  return StartedInit{init.pid, std::move(init.pidfd), std::move(init.reports), std::move(launch)};
}

Outcome outcome(const os::UniqueFd& reports, const SpawnRequest& request) {
  Outcome result;
  Report report;
  // No report at all: killed before it got anywhere (its limit, or an
  // interrupt); like a program killed, that has no status.
  while (read_report(reports.get(), report)) {
    if (report.kind == Report::ended) {
      result.wait_status = report.value;
    } else if (report.kind == Report::start_failed) {
      result.failure = StartFailure{false, start_text(request, report.value)};
    } else if (report.kind == Report::setup_failed) {
      result.failure = StartFailure{true, setup_text(request, report)};
    }
  }
  return result;
}

}  // namespace confined

std::optional<std::string> confinement_refusal(const Confinement& confinement) {
  using namespace confined;
  if (std::optional<std::string> refusal = refusal_before_start(confinement)) return refusal;
  Launch launch;  // no program: the init ends once it is set up
  describe(launch, confinement);
  launch.prepare_room();
  launch.prepare_run();
  auto cloned = clone_init(launch);
  if (auto* refusal = std::get_if<std::optional<std::string>>(&cloned)) {
    return refusal->value_or("the suite is being interrupted");
  }
  ClonedInit& init = std::get<ClonedInit>(cloned);
  Report first;
  const bool reported = read_report(init.reports.get(), first);
  // Reaped before `launch` goes: the init may be using its memory.
  reap(init.pid, init.pidfd);
  if (reported && first.kind == Report::ended) return std::nullopt;
  if (!reported) return "the init of a trial run ended before it was set up";
  SpawnRequest trial;
  trial.program = "a trial run";
  trial.confinement = confinement;
  return setup_text(trial, first);
}

}  // namespace tool
