/*
 * Turns SIGCHLD into something a thread can poll for, and reaps adopted processes each time it
 * arrives. The signal has to be blocked first, because a signalfd delivers only signals that stay
 * pending. OrphanReaper then runs one thread over two descriptors, the signalfd and an eventfd
 * that its destructor writes to end the loop.
 */
#include "suite/child_signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

#include "os/unique_fd.h"
#include "tool/adopted_processes.h"

namespace suite {

void take_charge_of_child_signals() noexcept {
  // SIG_DFL with no flags also clears SA_NOCLDWAIT.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigemptyset(&default_action.sa_mask);
  ::sigaction(SIGCHLD, &default_action, nullptr);
  sigset_t child;
  ::sigemptyset(&child);
  ::sigaddset(&child, SIGCHLD);
  ::pthread_sigmask(SIG_BLOCK, &child, nullptr);
}

namespace {

void reap_on_signal(int signals, int stop) {
  for (;;) {
    pollfd ready[2] = {{signals, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready[1].revents != 0) return;
    // Several ends can share one signal: read it, then reap all there is.
    signalfd_siginfo info[8];
    // Non-blocking, so a read that finds nothing fails and the loop polls again.
    if (::read(signals, info, sizeof info) > 0) tool::reap_ended_adopted_processes();
  }
}

[[noreturn]] void throw_os_error(int error_number, const char* what) {
  throw std::system_error(error_number, std::generic_category(), what);
}

}  // namespace

struct OrphanReaper::State {
  os::UniqueFd signals;
  os::UniqueFd stop;
  std::thread thread;
};

OrphanReaper::OrphanReaper() : state_(std::make_unique<State>()) {
  State& s = *state_;
  sigset_t child;
  ::sigemptyset(&child);
  ::sigaddset(&child, SIGCHLD);
  s.signals.reset(::signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!s.signals) throw_os_error(errno, "opening a signalfd for SIGCHLD");
  s.stop.reset(::eventfd(0, EFD_CLOEXEC));
  if (!s.stop) throw_os_error(errno, "opening the orphan reaper's stop event");
  // Started last: the thread borrows both descriptors by number, and a throw above leaves no
  // thread behind.
  s.thread = std::thread(reap_on_signal, s.signals.get(), s.stop.get());
}

OrphanReaper::~OrphanReaper() {
  State& s = *state_;
  const std::uint64_t one = 1;
  // An eventfd takes an eight-byte count; adding 1 makes it readable, which wakes the poll.
  // Joining then ends the thread before state_ closes the descriptors.
  if (::write(s.stop.get(), &one, sizeof one) == static_cast<ssize_t>(sizeof one)) {
    s.thread.join();
  } else {
    s.thread.detach();
  }
}

}  // namespace suite
