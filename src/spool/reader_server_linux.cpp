// The suite's side of the reader server (see reader_server.h): started
// once, from whichever thread reads first unless the suite started it
// before, and started again should it be gone.
#include "spool/reader_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/environment.h"
#include "os/landlock.h"
#include "os/os_error.h"
#include "os/child_registry.h"
#include "spool/reader_messages.h"

namespace spool {
namespace {

using messages::Request;
using messages::Started;

struct RunningServer {
  os::UniqueFd control;
  pid_t pid;
  /// The process that started it: a child forked since holds a copy of the
  /// link, but the server is not its own.
  pid_t owner;
};

/// The server this process talks to; none before the first start, or after
/// the one there was was found gone.
struct Link {
  std::mutex mutex;
  std::shared_ptr<const RunningServer> server;
};

Link& link() {
  // Never destroyed: a read may run while the process runs its exit
  // handlers, and the server's socket must stay open until the end.
  static Link* const instance = new Link;
  return *instance;
}

/// This program's path. By name where it still has one, since valgrind
/// refuses to run /proc/self/exe (and answers its readlink with the path of
/// the program it runs); /proc/self/exe where the file was replaced.
std::string own_executable() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return "/proc/self/exe";
  path.resize(static_cast<std::size_t>(n));
  if (path.front() != '/' || path.ends_with(" (deleted)")) return "/proc/self/exe";
  return path;
}

/// The spawn's file actions and attributes, destroyed on every way out;
/// `error` is the errno of an init that failed, else 0.
struct SpawnActions {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  int error = 0;
  SpawnActions() {
    error = posix_spawn_file_actions_init(&actions);
    if (error != 0) return;
    error = posix_spawnattr_init(&attributes);
    if (error != 0) posix_spawn_file_actions_destroy(&actions);
  }
  ~SpawnActions() {
    if (error != 0) return;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

/// Starts a server; the link's mutex is held. An error text when it can't.
std::string start_server(Link& link) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return "starting the reader server: " + os::error_text(errno);
  }
  os::UniqueFd ours(ends[0]);
  const os::UniqueFd theirs(ends[1]);
  // The kernel can end the server with the thread that starts it; only
  // the main thread lasts as long as the process.
  const bool from_main_thread = ::gettid() == ::getpid();
  std::vector<std::string> arguments = {own_executable(), messages::server_argument, std::to_string(::getpid()),
                                        std::to_string(theirs.get()), from_main_thread ? "1" : "0"};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  SpawnActions spawn;
  if (spawn.error != 0) return "starting the reader server: " + os::error_text(spawn.error);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Each can fail only for want of memory; the first failure is the one told.
  for (const int code : {
           posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
           posix_spawn_file_actions_addopen(&spawn.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0),
           // The same number twice clears close-on-exec (glibc 2.29 and later).
           posix_spawn_file_actions_adddup2(&spawn.actions, theirs.get(), theirs.get()),
           posix_spawnattr_setsigmask(&spawn.attributes, &none),
           posix_spawnattr_setsigdefault(&spawn.attributes, &all),
           // A group of its own: a terminal's ^C is the suite's to handle,
           // and the server ends with the suite anyway.
           posix_spawnattr_setpgroup(&spawn.attributes, 0),
           posix_spawnattr_setflags(&spawn.attributes,
                                    POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP),
       }) {
    if (code != 0) return "starting the reader server: " + os::error_text(code);
  }
  // Every symbol bound at its start, once, rather than in every reader at
  // its first call, each a write to a page it shares with the server.
  std::vector<std::string> entries = os::process_environment();
  std::erase_if(entries, [](const std::string& entry) { return entry.starts_with("LD_BIND_NOW="); });
  entries.emplace_back("LD_BIND_NOW=1");
  std::vector<char*> environment;
  for (std::string& entry : entries) environment.push_back(entry.data());
  environment.push_back(nullptr);
  pid_t pid = -1;
  {
    // Recorded before anything that reaps the suite's orphans can list it:
    // the server is never adopted, swept or reaped behind our back.
    os::ChildStart waited;
    if (const int code = ::posix_spawn(&pid, argv[0], &spawn.actions, &spawn.attributes, argv.data(), environment.data());
        code != 0) {
      return "starting the reader server: " + os::error_text(code);
    }
    waited.record_waited(pid);
  }
  link.server = std::make_shared<const RunningServer>(RunningServer{std::move(ours), pid, ::getpid()});
  return {};
}

/// The running server, started if there is none; nothing, with `error`
/// set, when none can be started.
std::shared_ptr<const RunningServer> current_server(std::string& error) {
  Link& l = link();
  const std::lock_guard lock(l.mutex);
  if (!l.server || l.server->owner != ::getpid()) error = start_server(l);
  return l.server;
}

/// Forgets `gone`, a server that no longer serves, and reaps it.
void forget_server(const std::shared_ptr<const RunningServer>& gone) {
  Link& l = link();
  const std::lock_guard lock(l.mutex);
  if (l.server != gone) return;  // another thread got here first
  l.server.reset();
  // It has ended or is ending; the kill makes sure (it is not reaped yet,
  // so the pid is still its own).
  ::kill(gone->pid, SIGKILL);
  int status;
  os::reap_recorded_child(gone->pid, os::UniqueFd(), status);
}

/// Whether this process may make a Landlock ruleset. Under an emulator
/// that doesn't know the calls (valgrind), a forked server would run its
/// readers there, without Landlock; a fresh run of the program runs
/// outside it.
bool can_use_landlock() { return os::landlock::kernel_abi() >= 1; }

}  // namespace

void start_reader_server() {
  std::string ignored;
  current_server(ignored);
}

void fork_reader_server() {
  Link& l = link();
  const std::lock_guard lock(l.mutex);
  if (l.server && l.server->owner == ::getpid()) return;
  if (!can_use_landlock()) {
    start_server(l);
    return;
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
  os::UniqueFd ours(ends[0]);
  const os::UniqueFd theirs(ends[1]);
  const pid_t parent = ::getpid();
  pid_t pid;
  {
    os::ChildStart waited;
    pid = ::fork();
    if (pid == 0) messages::serve_readers(parent, theirs.get(), true);
    if (pid < 0) return;
    waited.record_waited(pid);
  }
  l.server = std::make_shared<const RunningServer>(RunningServer{std::move(ours), pid, parent});
}

StartedReader start_reader(int frames, const ReaderTask& task, std::chrono::milliseconds patience) {
  StartedReader started;
  if (task.spool_name.size() > messages::longest_name) {
    started.error = "starting the reader: the spool's name is too long";
    return started;
  }
  std::string message(sizeof(Request), '\0');
  const Request request{task.temp_limit, task.kept_limit, task.spool_name.size(),
                        task.settled ? 1U : 0U};
  std::memcpy(message.data(), &request, sizeof request);
  message += task.spool_name;
  // A second try with a fresh server, should the one there was be gone:
  // it refuses the request, or drops it unanswered as it dies.
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt > 0;
    const std::shared_ptr<const RunningServer> server = current_server(started.error);
    if (!server) return started;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
      started.error = "starting the reader: " + os::error_text(errno);
      return started;
    }
    started.line.reset(ends[0]);
    {
      // Only the server holds the other end once it has it, so that its
      // end is seen here.
      const os::UniqueFd theirs(ends[1]);
      int fds[messages::request_fds];
      fds[messages::line_fd] = theirs.get();
      fds[messages::frames_fd] = frames;
      fds[messages::spool_dir_fd] = task.spool_dir;
      fds[messages::temp_dir_fd] = task.temp_dir;
      const int error =
          messages::send_with_fds(server->control.get(), message.data(), message.size(), fds, messages::request_fds);
      if (error == EPIPE || error == ECONNRESET || error == ENOTCONN) {
        forget_server(server);
        if (!last) continue;
      }
      if (error != 0) {
        started.error = "asking the reader server for a reader: " + os::error_text(error);
        return started;
      }
    }
    pollfd answer{started.line.get(), POLLIN, 0};
    int ready;
    while ((ready = ::poll(&answer, 1, static_cast<int>(patience.count()))) < 0 && errno == EINTR) {
    }
    if (ready == 0) {
      started.error = "the reader server did not answer within " + std::to_string(patience.count()) + " ms";
      return started;
    }
    Started answered{};
    std::vector<os::UniqueFd> pidfd;
    const ssize_t size = messages::receive_with_fds(started.line.get(), &answered, sizeof answered, pidfd);
    if (size == 0) {
      forget_server(server);
      if (!last) continue;
    }
    if (size != static_cast<ssize_t>(sizeof answered)) {
      started.error = "the reader server did not answer";
    } else if (answered.error != 0) {
      started.error = "starting the reader: " + os::error_text(static_cast<int>(answered.error));
    } else {
      started.handed = answered.handed;
      if (!pidfd.empty()) started.pidfd = std::move(pidfd.front());
    }
    return started;
  }
}

std::optional<int> reader_ended(int line) {
  int status;
  ssize_t size;
  while ((size = ::recv(line, &status, sizeof status, 0)) < 0 && errno == EINTR) {
  }
  if (size != static_cast<ssize_t>(sizeof status)) return std::nullopt;
  return status;
}

}  // namespace spool
