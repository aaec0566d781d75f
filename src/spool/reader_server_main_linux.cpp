// The reader server's own process: a fork of the suite made before its
// first thread, or a fresh run of this program, that never starts a thread,
// so that its forks inherit no lock. While no read runs it keeps one reader
// forked ahead, walled in by nothing yet and holding nothing but the
// socket its read will come on, so that a read waits neither for a fork
// nor for the faults of a fresh process; it hands each read to it; tells
// the suite the reader's pidfd and, once it has reaped it, its wait status;
// and kills a reader whose line the suite shuts down or closes.
//
// The program recognises the server's hidden argument in a constructor of
// this file, before main and before anything else of ours, and never
// returns from it, so no executable that reads a spool needs a main of its
// own for it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "os/pidfd.h"
#include "os/unique_fd.h"
#include "spool/confined_vfs.h"
#include "spool/reader_main.h"
#include "spool/reader_messages.h"

namespace spool {
namespace {

using messages::receive_with_fds;
using messages::Request;
using messages::send_with_fds;
using messages::Started;

/// Puts `fds` at 3, 4, ... in order and closes every descriptor above them
/// (stdin, stdout and stderr are the caller's business).
void keep_only(std::initializer_list<int> fds) {
  // Above every number they are to take first, then down into place.
  std::vector<int> moved;
  for (int fd : fds) {
    moved.push_back(::fcntl(fd, F_DUPFD, 3 + static_cast<int>(fds.size())));
    if (moved.back() < 0) ::_exit(1);
  }
  int at = 3;
  for (int fd : moved) {
    if (::dup2(fd, at++) < 0) ::_exit(1);
  }
  if (::syscall(SYS_close_range, static_cast<unsigned>(at), ~0U, 0U) != 0) {
    for (int fd = at, end = static_cast<int>(::sysconf(_SC_OPEN_MAX)); fd < end; ++fd) ::close(fd);
  }
}

/// A reader's process, forked ahead of its read so that a read does not
/// wait for the fork, and rehearsed so that it does not wait for the
/// faults either: it holds only the socket its read comes on, and ends when
/// that closes.
[[noreturn]] void become_spare(pid_t server, int task_socket) {
  // Ends with the server, which ends with the suite.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (::getppid() != server) ::_exit(1);
  ::prctl(PR_SET_NAME, "spool-reader", 0, 0, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  // stdin is the server's /dev/null, stderr the suite's.
  keep_only({task_socket});
  rehearse_read();
  char buffer[sizeof(Request) + messages::longest_name];
  std::vector<os::UniqueFd> fds;
  const ssize_t size = receive_with_fds(3, buffer, sizeof buffer, fds);
  const std::int64_t started = monotonic_ns();
  Request request;
  if (size < static_cast<ssize_t>(sizeof request) || fds.size() != 3) ::_exit(0);
  std::memcpy(&request, buffer, sizeof request);
  if (request.name_length != static_cast<std::size_t>(size) - sizeof request) ::_exit(1);
  const std::string spool_name(buffer + sizeof request, request.name_length);
  if (::dup2(fds[0].get(), STDOUT_FILENO) < 0) ::_exit(1);
  keep_only({fds[1].get(), fds[2].get()});
  run_reader(ReaderTask{3, spool_name, 4, request.temp_limit, request.kept_limit, request.settled == 1},
             started);
}

/// The server's own state: one thread, so no lock.
class Server {
 public:
  Server(pid_t pid, int control, int signals) : pid_(pid), control_(control), signals_(signals) {}

  /// Serves until the suite is gone.
  void serve() {
    std::vector<pollfd> watched;
    for (;;) {
      // The next reader is forked once the last one is gone, so that its
      // making never slows a read; a read that finds none forks its own.
      if (!spare_ && children_.empty()) fork_spare();
      watched.assign({{control_, POLLIN, 0}, {signals_, POLLIN, 0}});
      for (const Child& child : children_) {
        if (!child.killed) watched.push_back({child.line.get(), POLLIN, 0});
      }
      if (::poll(watched.data(), watched.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The lines first: their order in `watched` is the order of
      // `children_` as it was before the poll. The suite sends nothing on a
      // line; anything there, or its end, asks for the reader's end.
      std::size_t at = 2;
      for (Child& child : children_) {
        if (child.killed) continue;
        if (watched[at++].revents != 0) {
          ::kill(child.pid, SIGKILL);  // not reaped yet, so still ours
          child.killed = true;
        }
      }
      if (watched[1].revents != 0) reap();
      if (watched[0].revents != 0 && !take_request()) return;
    }
  }

 private:
  /// A reader the server handed a read and has not reaped yet.
  struct Child {
    pid_t pid;
    os::UniqueFd line;
    bool killed = false;
  };
  /// The reader forked ahead, waiting for its read.
  struct Spare {
    pid_t pid;
    os::UniqueFd task;
    os::UniqueFd pidfd;
  };

  void fork_spare() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
    os::UniqueFd ours(ends[0]);
    const os::UniqueFd theirs(ends[1]);
    const pid_t pid = ::fork();
    if (pid == 0) become_spare(pid_, theirs.get());
    if (pid < 0) return;
    spare_ = Spare{pid, std::move(ours), os::open_pidfd(pid)};
  }

  /// Takes one request and hands it to the spare. False when the suite is
  /// gone.
  bool take_request() {
    char buffer[sizeof(Request) + messages::longest_name];
    std::vector<os::UniqueFd> fds;
    const ssize_t size = receive_with_fds(control_, buffer, sizeof buffer, fds);
    if (size == 0) return false;
    if (size < 0) return errno == EAGAIN || errno == EMSGSIZE;
    if (static_cast<std::size_t>(size) < sizeof(Request) || fds.size() != messages::request_fds) return true;

    // A spare that died since it was forked, and so could not take it, is
    // replaced once.
    const int handed_fds[] = {fds[messages::frames_fd].get(), fds[messages::spool_dir_fd].get(), fds[messages::temp_dir_fd].get()};
    const std::int64_t handed = monotonic_ns();
    int error = ECHILD;
    for (int attempt = 0; attempt < 2 && error != 0; ++attempt) {
      if (!spare_) fork_spare();
      if (!spare_) {
        error = errno;
        break;
      }
      error = send_with_fds(spare_->task.get(), buffer, static_cast<std::size_t>(size), handed_fds, 3);
      if (error != 0) spare_.reset();
    }
    Started started{error, handed};
    const int pidfd = error == 0 ? spare_->pidfd.get() : -1;
    const bool told = send_with_fds(fds[messages::line_fd].get(), &started, sizeof started, &pidfd, pidfd >= 0 ? 1 : 0) == 0;
    if (error != 0) return true;
    // The suite that asked is gone: the reader has no one to read for.
    if (!told) ::kill(spare_->pid, SIGKILL);
    children_.push_back(Child{spare_->pid, std::move(fds[messages::line_fd]), !told});
    spare_.reset();
    return true;
  }

  /// Reaps every reader that has ended and tells its line how.
  void reap() {
    signalfd_siginfo info[8];
    while (::read(signals_, info, sizeof info) > 0) {
    }
    int status;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (spare_ && spare_->pid == pid) spare_.reset();
      const auto child = std::find_if(children_.begin(), children_.end(), [&](const Child& c) { return c.pid == pid; });
      if (child == children_.end()) continue;
      send_with_fds(child->line.get(), &status, sizeof status, nullptr, 0);
      children_.erase(child);
    }
  }

  pid_t pid_;
  int control_;
  int signals_;
  std::vector<Child> children_;
  std::optional<Spare> spare_;
};

}  // namespace

void messages::serve_readers(pid_t parent, int control, bool die_with_parent) {
  // Ends with the suite, even one killed at once; when that can't be asked
  // of the kernel (the thread that started it may end before the suite),
  // at the end of the control socket, which comes when the suite is gone.
  // The readers end with the server.
  if (die_with_parent) ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (::getppid() != parent) ::_exit(0);
  // Its name in a process listing, where a fork of the suite would show as
  // the suite.
  ::prctl(PR_SET_NAME, "spool-server", 0, 0, 0);
  // Nothing of the suite's held open (a fork of the suite has its stdout),
  // and stderr kept for what a sanitizer has to say.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0) ::_exit(1);
  keep_only({control});
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child_ended, nullptr);
  const os::UniqueFd signals(::signalfd(-1, &child_ended, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals) ::_exit(1);
  // SQLite's page cache takes 20 pages at the first read by default: each a
  // fresh page, and a fault, in a reader that needs three or four.
  sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
  // Once here rather than in every reader.
  prepare_confined_vfs();
  Server(::getpid(), 3, signals.get()).serve();
  ::_exit(0);
}

const char* const messages::server_argument = "--kivsuite-spool-server";

namespace {

__attribute__((constructor)) void run_server_if_asked(int argc, char** argv, char**) {
  if (argc < 2 || std::strcmp(argv[1], messages::server_argument) != 0) return;
  if (argc != 5) ::_exit(2);
  messages::serve_readers(static_cast<pid_t>(std::atoi(argv[2])), std::atoi(argv[3]), std::strcmp(argv[4], "1") == 0);
}

}  // namespace
}  // namespace spool
