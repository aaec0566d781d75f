#include "tool/child_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>
#include <variant>

#include "os/child_registry.h"
#include "os/os_error.h"
#include "os/pidfd.h"
#include "tool/confined_start.h"

namespace tool {
namespace {

/// Owners for the spawn attribute objects, so every early return frees them.
class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttributes() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

int prepare_file_actions(FileActions& actions, const SpawnRequest& request) {
  if (!actions.ok()) return ENOMEM;
  posix_spawn_file_actions_t* a = actions.get();
  // dup2 clears close-on-exec on the child's copies only; our pipe ends are
  // all O_CLOEXEC, so the child sees exactly these three.
  if (int rc = ::posix_spawn_file_actions_adddup2(a, request.stdin_fd, STDIN_FILENO)) return rc;
  if (int rc = ::posix_spawn_file_actions_adddup2(a, request.stdout_fd, STDOUT_FILENO)) return rc;
  if (int rc = ::posix_spawn_file_actions_adddup2(a, request.stderr_fd, STDERR_FILENO)) return rc;
  // Any descriptor some library opened without O_CLOEXEC would otherwise
  // leak into the tool; a leaked pipe end of a parallel case keeps that
  // case's reader waiting for an end of stream that never comes.
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(a, STDERR_FILENO + 1)) return rc;
  if (request.working_dir) {
    // chdir in the child only: the suite's own working directory is shared
    // by every case thread and must not move.
    if (int rc = ::posix_spawn_file_actions_addchdir_np(a, request.working_dir->c_str())) return rc;
  }
  return 0;
}

int prepare_attributes(SpawnAttributes& attributes) {
  if (!attributes.ok()) return ENOMEM;
  posix_spawnattr_t* a = attributes.get();
  // A session of its own, and so a group: a time-limit kill reaches
  // everything the tool started, a terminal's ctrl-c aimed at the suite does
  // not, and the tool has no controlling terminal to write to past its
  // captured output.
  short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (int rc = ::posix_spawnattr_setflags(a, flags)) return rc;
  // The calling case thread may block signals, and the harness ignores
  // SIGPIPE; the tool must start with neither.
  sigset_t none;
  ::sigemptyset(&none);
  if (int rc = ::posix_spawnattr_setsigmask(a, &none)) return rc;
  sigset_t all;
  ::sigfillset(&all);
  ::sigdelset(&all, SIGKILL);
  ::sigdelset(&all, SIGSTOP);
  if (int rc = ::posix_spawnattr_setsigdefault(a, &all)) return rc;
  return 0;
}

std::string start_description(const SpawnRequest& request, int error_number) {
  std::string text = "starting " + request.program;
  if (request.working_dir) text += " in " + *request.working_dir;
  text += ": ";
  text += os::error_text(error_number);
  return text;
}

}  // namespace

std::optional<ChildProcess> ChildProcess::start(const SpawnRequest& request, StartError& error) {
  // Every run starts under an init of ours: in namespaces of its own, or as
  // the subreaper that the run's processes can't leave.
  auto started = confined::start(request);
  if (auto* failure = std::get_if<confined::StartFailure>(&started)) {
    if (!request.confinement && failure->refused) {
      // No init could be cloned here (valgrind can't run such a clone): the
      // program runs as the suite's own child, and the suite's sweeps are
      // what hold the processes it leaves.
      return spawn(request, error);
    }
    error.text = std::move(failure->text);
    error.confinement_refused = failure->refused;
    return std::nullopt;
  }
  auto& init = std::get<confined::StartedInit>(started);
  ChildProcess child(init.pid);
  child.pidfd_ = std::move(init.pidfd);
  child.init_reports_ = std::move(init.reports);
  child.init_memory_ = std::move(init.memory);
  child.subreaper_ = !request.confinement || !request.confinement->namespaces;
  // What the messages of a late failure name; not the environment.
  SpawnRequest names;
  names.program = request.program;
  names.working_dir = request.working_dir;
  names.confinement = request.confinement;
  child.confined_request_ = std::move(names);
  return std::optional<ChildProcess>(std::move(child));
}

std::optional<ChildProcess> ChildProcess::spawn(const SpawnRequest& request, StartError& error) {
  std::vector<char*> argv;
  argv.reserve(request.args.size() + 2);
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const std::string& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(request.environment.size() + 1);
  for (const std::string& entry : request.environment)
    envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  FileActions actions;
  SpawnAttributes attributes;
  int rc = prepare_file_actions(actions, request);
  if (rc == 0) rc = prepare_attributes(attributes);
  pid_t pid = -1;
  // glibc's posix_spawn waits until the exec has happened and returns its
  // error (ENOENT, EACCES, ENOEXEC, or a failed chdir), having reaped the
  // failed child itself.
  if (rc == 0) {
    // The registry stays locked from before the spawn until the group is
    // recorded: an interrupt that comes meanwhile waits for the record and
    // then kills the group, and after an interrupt nothing starts at all.
    os::ChildStart start;
    if (!start.allowed()) {
      rc = ECANCELED;
    } else {
      rc = ::posix_spawn(&pid, request.program.c_str(), actions.get(), attributes.get(),
                         argv.data(), envp.data());
      if (rc == 0) start.record(pid);
    }
  }
  if (rc != 0) {
    error.text = start_description(request, rc);
    return std::nullopt;
  }

  ChildProcess child(pid);
  // Only we can reap the child, so its pid cannot be reused before
  // pidfd_open; the pidfd then lets the wait use poll with a timeout.
  child.pidfd_ = os::open_pidfd(pid);
  // A kernel before 5.3, or an emulator such as valgrind, has no pidfd_open:
  // the wait then polls instead.
  if (!child.pidfd_ && errno != ENOSYS) {
    error.text = "watching " + request.program + " (process " + std::to_string(pid) +
            "): " + os::error_text(errno);
    return std::nullopt;  // the destructor kills, retires and reaps it
  }
  return std::optional<ChildProcess>(std::move(child));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      pidfd_(std::move(other.pidfd_)),
      reaped_(other.reaped_),
      end_(other.end_),
      subreaper_(other.subreaper_),
      init_reports_(std::move(other.init_reports_)),
      init_memory_(std::move(other.init_memory_)),
      confined_request_(std::move(other.confined_request_)),
      late_error_(std::move(other.late_error_)) {
  other.reaped_ = true;
}

ChildProcess::~ChildProcess() {
  finish();
}

ChildProcess::WaitOutcome ChildProcess::wait_for_exit(
    std::optional<std::chrono::steady_clock::time_point> deadline, int& error_number) {
  using namespace std::chrono;
  if (!pidfd_) return poll_for_exit(deadline, error_number);
  for (;;) {
    timespec timeout{};
    timespec* timeout_ptr = nullptr;
    if (deadline) {
      const auto remaining = *deadline - steady_clock::now();
      if (remaining <= steady_clock::duration::zero()) return WaitOutcome::limit_passed;
      const auto whole = duration_cast<seconds>(remaining);
      timeout.tv_sec = static_cast<time_t>(whole.count());
      timeout.tv_nsec = static_cast<long>(duration_cast<nanoseconds>(remaining - whole).count());
      timeout_ptr = &timeout;
    }
    // A pidfd turns readable when the process exits; ppoll's nanosecond
    // timeout lets the limit be kept without a sleep loop.
    pollfd watch{pidfd_.get(), POLLIN, 0};
    const int ready = ::ppoll(&watch, 1, timeout_ptr, nullptr);
    if (ready > 0) return WaitOutcome::exited;
    if (ready < 0 && errno != EINTR) {
      error_number = errno;
      return WaitOutcome::failed;
    }
  }
}

ChildProcess::WaitOutcome ChildProcess::poll_for_exit(
    std::optional<std::chrono::steady_clock::time_point> deadline, int& error_number) {
  using namespace std::chrono;
  for (;;) {
    // Not reaped, so its pid still names its group when finish() kills
    // what is left.
    bool ended = false;
    if (const int error = os::child_has_ended(pid_, ended); error != 0) {
      error_number = error;
      return WaitOutcome::failed;
    }
    if (ended) return WaitOutcome::exited;
    auto pause = duration_cast<nanoseconds>(milliseconds(5));
    if (deadline) {
      const auto remaining = *deadline - steady_clock::now();
      if (remaining <= steady_clock::duration::zero()) return WaitOutcome::limit_passed;
      pause = std::min(pause, duration_cast<nanoseconds>(remaining));
    }
    std::this_thread::sleep_for(pause);
  }
}

void ChildProcess::kill_all() noexcept {
  if (reaped_) return;
  if (subreaper_) {
    // Killed, it would leave the run's processes behind: asked, it ends
    // them all, then itself.
    os::send_signal(pidfd_, pid_, SIGTERM);
    return;
  }
  // The child is not reaped yet, so its pid, which is also the group's id,
  // still names it and its group. The pidfd reaches the child even if it
  // left the group.
  os::send_signal(pidfd_, pid_, SIGKILL);
  ::kill(-pid_, SIGKILL);
}

std::optional<ProgramEnd> ChildProcess::finish() noexcept {
  if (reaped_) return end_;
  kill_all();
  int wait_status = 0;
  const int wait_error = os::reap_recorded_child(pid_, pidfd_, wait_status);
  reaped_ = true;
  pidfd_.reset();
  init_memory_.reset();
  if (init_reports_) {
    // The init exits right after the program; its own status says nothing.
    try {
      const confined::Outcome outcome = confined::outcome(init_reports_, *confined_request_);
      if (outcome.wait_status) end_ = ProgramEnd::from_wait_status(*outcome.wait_status);
      if (outcome.failure) late_error_ = StartError{outcome.failure->text, outcome.failure->refused};
    } catch (...) {
      late_error_ = StartError{"reading the reports of " + confined_request_->program + ": out of memory", false};
    }
    init_reports_.reset();
  } else if (wait_error == 0) {
    end_ = ProgramEnd::from_wait_status(wait_status);
  }
  return end_;
}

}  // namespace tool
