#include "suite/interrupt_watcher.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "fixtures/live_sandboxes.h"
#include "os/unique_fd.h"
#include "os/write_all.h"
#include "tool/adopted_processes.h"
#include "tool/live_process_groups.h"

namespace suite {
namespace {

using os::UniqueFd;

// Every signal that ends the process by default and can be caught. The
// faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGTRAP) and SIGABRT are
// left alone: they come from this process's own state, where a sweep can't
// be trusted to run.
struct EndingSignal {
  int number;
  const char* name;
};
constexpr EndingSignal ending_signals[] = {
    {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},
    {SIGTERM, "SIGTERM"},     {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"},
    {SIGALRM, "SIGALRM"},     {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
    {SIGXCPU, "SIGXCPU"},     {SIGXFSZ, "SIGXFSZ"}, {SIGIO, "SIGIO"},
    {SIGPWR, "SIGPWR"},       {SIGSTKFLT, "SIGSTKFLT"},
};

std::string signal_name(int signal) {
  for (const EndingSignal& ending : ending_signals) {
    if (ending.number == signal) return ending.name;
  }
  if (signal == SIGRTMIN) return "SIGRTMIN";
  if (signal > SIGRTMIN && signal <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
  return "signal " + std::to_string(signal);
}

bool ignored_at_start(int signal) {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

[[noreturn]] void stop_run(int signal, const sigset_t& watched) {
  // From here on a second signal must end the process at once, even in the
  // middle of the sweep: give the signals their default action back and
  // unblock them in this thread, the only one that does not block them, so
  // the kernel delivers the next one here and its default action ends the
  // process.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigemptyset(&default_action.sa_mask);
  for (int watched_signal = 1; watched_signal < NSIG; ++watched_signal) {
    if (::sigismember(&watched, watched_signal) == 1) {
      ::sigaction(watched_signal, &default_action, nullptr);
    }
  }
  ::pthread_sigmask(SIG_UNBLOCK, &watched, nullptr);

  stop_everything_live();
  std::string line = "error: interrupted by ";
  line += signal_name(signal);
  line += "; stopped every kiv process and removed every sandbox\n";
  os::write_all(STDERR_FILENO, line);
  if (signal == SIGQUIT) {
    // Its default action, now unblocked in this thread, ends the process
    // with a core where the system keeps them.
    ::raise(SIGQUIT);
  }
  // _exit, not exit: the case threads are still running, and exit would run
  // static destructors under their feet.
  ::_exit(128 + signal);
}

void watch(int signals, int stop, sigset_t watched) {
  for (;;) {
    pollfd ready[2] = {{signals, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready[1].revents != 0) return;
    if ((ready[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        stop_run(static_cast<int>(info.ssi_signo), watched);
      }
    }
  }
}

[[noreturn]] void throw_os_error(int error_number, const char* what) {
  throw std::system_error(error_number, std::generic_category(), what);
}

}  // namespace

struct InterruptWatcher::State {
  sigset_t watched{};
  sigset_t previous_mask{};
  UniqueFd signals;
  UniqueFd stop;
  std::thread thread;
};

InterruptWatcher::InterruptWatcher() : state_(std::make_unique<State>()) {
  State& s = *state_;
  ::sigemptyset(&s.watched);
  // A signal ignored at start stays ignored: whoever started the suite
  // asked for it to outlive that signal (nohup, a background job).
  for (const EndingSignal& ending : ending_signals) {
    if (!ignored_at_start(ending.number)) ::sigaddset(&s.watched, ending.number);
  }
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
    if (!ignored_at_start(signal)) ::sigaddset(&s.watched, signal);
  }

  // A signalfd only sees signals that every thread blocks; blocking here,
  // before any other thread exists, makes every later thread inherit it.
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &s.watched, &s.previous_mask)) {
    throw_os_error(rc, "blocking the interrupt signals");
  }
  try {
    s.signals.reset(::signalfd(-1, &s.watched, SFD_CLOEXEC));
    if (!s.signals) throw_os_error(errno, "opening a signalfd for the interrupt signals");
    s.stop.reset(::eventfd(0, EFD_CLOEXEC));
    if (!s.stop) throw_os_error(errno, "opening the interrupt watcher's stop event");
    s.thread = std::thread(watch, s.signals.get(), s.stop.get(), s.watched);
  } catch (...) {
    ::pthread_sigmask(SIG_SETMASK, &s.previous_mask, nullptr);
    throw;
  }
}

InterruptWatcher::~InterruptWatcher() {
  State& s = *state_;
  const std::uint64_t one = 1;
  if (::write(s.stop.get(), &one, sizeof one) == static_cast<ssize_t>(sizeof one)) {
    s.thread.join();
  } else {
    // Cannot happen with a fresh eventfd; never leave a joinable thread.
    s.thread.detach();
  }
  // A signal that came after the watcher stopped is delivered now, with its
  // default action.
  ::pthread_sigmask(SIG_SETMASK, &s.previous_mask, nullptr);
}

void stop_everything_live() noexcept {
  // The tools first, then what escaped their groups, so that nothing is
  // still writing into a Sandbox while it is deleted.
  tool::close_live_process_groups();
  tool::stop_all_adopted_processes();
  fixtures::close_live_sandboxes();
}

}  // namespace suite
