#include "suite/interrupt_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "fixtures/live_sandboxes.h"
#include "harness/interruption.h"
#include "os/child_registry.h"
#include "os/unique_fd.h"
#include "os/write_all.h"
#include "tool/adopted_processes.h"

namespace suite {
namespace {

using os::UniqueFd;

// Every signal that ends the process by default, can be caught, and only
// ever comes from outside (another process, a terminal, a timer).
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

// The signals a fault raises. Sent by another process (a person's kill, a
// CI runner, kiv itself) they are interrupts like the others; raised by a
// fault in this process they must end it at once, with its core, since
// nothing here can be trusted to run any more. They can't be blocked for
// the watcher's signalfd (a fault must reach its thread), so a handler
// tells the two apart and hands the first kind to the watcher.
constexpr EndingSignal fault_signals[] = {
    {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"},   {SIGILL, "SIGILL"},
    {SIGSEGV, "SIGSEGV"}, {SIGSYS, "SIGSYS"}, {SIGTRAP, "SIGTRAP"},
};

// The handler's side of the hand-over: the pipe it writes the signal to,
// and the actions it replaced, which a real fault gets back.
std::atomic<int> fault_forward{-1};
struct sigaction actions_before[NSIG];

void on_fault_signal(int signal, siginfo_t* info, void*) {
  const int saved_errno = errno;
  const bool sent_by_another = info != nullptr &&
                               (info->si_code == SI_USER || info->si_code == SI_QUEUE ||
                                info->si_code == SI_TKILL) &&
                               info->si_pid != ::getpid();
  const int forward = fault_forward.load();
  if (sent_by_another && forward >= 0) {
    const unsigned char number = static_cast<unsigned char>(signal);
    if (::write(forward, &number, 1) == 1) {
      errno = saved_errno;
      return;
    }
  }
  // A fault of this process: the action from before the suite's (the
  // default, or a sanitizer's) takes it. Returning re-runs the faulting
  // instruction; a signal this process sent itself (abort) is sent again,
  // and comes once this handler has returned.
  ::sigaction(signal, &actions_before[signal], nullptr);
  if (info == nullptr || info->si_code <= 0) ::raise(signal);
  errno = saved_errno;
}

std::string signal_name(int signal) {
  for (const EndingSignal& ending : ending_signals) {
    if (ending.number == signal) return ending.name;
  }
  for (const EndingSignal& fault : fault_signals) {
    if (fault.number == signal) return fault.name;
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
  fault_forward.store(-1);
  for (const EndingSignal& fault : fault_signals) {
    struct sigaction current {};
    if (::sigaction(fault.number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
      ::sigaction(fault.number, &default_action, nullptr);
    }
  }

  // Before anything is killed: a case cut short must not be reported.
  harness::interrupt_run();
  const LiveStop stopped = stop_everything_live();
  std::string line = "error: interrupted by ";
  line += signal_name(signal);
  if (stopped.sweep_problem.empty()) {
    line += "; stopped every kiv process and removed every sandbox";
  } else {
    line += "; killed every kiv process group and removed every sandbox, but processes that "
            "left their group may still run: " + stopped.sweep_problem;
  }
  if (stopped.kept_sandboxes > 0) {
    line += " (but the " + std::to_string(stopped.kept_sandboxes) +
            " kept on request by cases that had ended)";
  }
  line += '\n';
  os::write_all(STDERR_FILENO, line);
  if (signal == SIGQUIT) {
    // Its default action, now unblocked in this thread, ends the process
    // with a core where the system keeps them.
    ::raise(SIGQUIT);
  }
  // Not exit: the case threads are still there, some running, some ended
  // and never to be joined, and exit would run static destructors under
  // their feet. Not _exit either: a sanitizer's _exit reports those threads
  // as leaked, though leaving them is the point. The system call itself.
  ::syscall(SYS_exit_group, 128 + signal);
  __builtin_unreachable();
}

void watch(int signals, int faults, int stop, sigset_t watched) {
  for (;;) {
    pollfd ready[3] = {{signals, POLLIN, 0}, {faults, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(ready, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready[2].revents != 0) return;
    if ((ready[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        stop_run(static_cast<int>(info.ssi_signo), watched);
      }
    }
    if ((ready[1].revents & POLLIN) != 0) {
      unsigned char number = 0;
      if (::read(faults, &number, 1) == 1) stop_run(number, watched);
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
  UniqueFd faults_read;
  UniqueFd faults_write;
  std::vector<int> handled_faults;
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
    int faults[2];
    if (::pipe2(faults, O_CLOEXEC | O_NONBLOCK) != 0) {
      throw_os_error(errno, "opening the pipe for fault signals sent to the suite");
    }
    s.faults_read.reset(faults[0]);
    s.faults_write.reset(faults[1]);
    s.thread = std::thread(watch, s.signals.get(), s.faults_read.get(), s.stop.get(), s.watched);
  } catch (...) {
    ::pthread_sigmask(SIG_SETMASK, &s.previous_mask, nullptr);
    throw;
  }
  fault_forward.store(s.faults_write.get());
  struct sigaction handler {};
  handler.sa_sigaction = on_fault_signal;
  handler.sa_flags = SA_SIGINFO | SA_RESTART;
  ::sigemptyset(&handler.sa_mask);
  for (const EndingSignal& fault : fault_signals) {
    if (ignored_at_start(fault.number)) continue;
    if (::sigaction(fault.number, &handler, &actions_before[fault.number]) == 0) {
      s.handled_faults.push_back(fault.number);
    }
  }
}

InterruptWatcher::~InterruptWatcher() {
  State& s = *state_;
  fault_forward.store(-1);
  for (int fault : s.handled_faults) ::sigaction(fault, &actions_before[fault], nullptr);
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

LiveStop stop_everything_live() noexcept {
  // The tools first, then what escaped their groups, so that nothing is
  // still writing into a Sandbox while it is deleted.
  LiveStop stopped;
  // First of all: no case cut short may keep its Sandbox.
  fixtures::refuse_live_sandboxes();
  os::close_child_groups();
  stopped.sweep_problem = tool::stop_all_adopted_processes();
  stopped.kept_sandboxes = fixtures::close_live_sandboxes();
  return stopped;
}

}  // namespace suite
