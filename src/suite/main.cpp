// The suite's program entry: hands the arguments and the case table to the
// harness. Anything that escapes the harness, an exception or a terminate
// from any thread, ends the process with the harness's failure status; a
// signal ends it with 128 + the signal number. Either way no kiv process,
// nothing a kiv process started, and no Sandbox is left behind.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cases/case_table.h"
#include "harness/harness.h"
#include "kiv/replay.h"
#include "kiv/tool_exe_path.h"
#include "os/environment.h"
#include "os/os_error.h"
#include "os/write_all.h"
#include "harness/interruption.h"
#include "spool/reader_server.h"
#include "suite/child_signals.h"
#include "suite/configuration.h"
#include "suite/interrupt_watcher.h"
#include "suite/proc_check.h"
#include "suite/standard_descriptors.h"
#include "tool/adopted_processes.h"

namespace {

[[noreturn]] void die_with_failure_status() {
  // The registries' locks are never held across anything that throws, so
  // the sweep cannot deadlock here, whichever thread terminates.
  suite::stop_everything_live();
  os::write_all(STDERR_FILENO, "error: the suite stopped on an unhandled failure\n");
  std::_Exit(harness::kExitFailure);
}

/// Adopts whatever a tool leaves when it leaves its process group, for the
/// whole run, reaps it as it ends, and stops all of it when the run ends,
/// however it ends. The suite's own children from before (a service its
/// parent started, then exec'd the suite) are never touched.
class AdoptedProcesses {
 public:
  AdoptedProcesses() {
    if (const int error = tool::adopt_orphaned_descendants()) {
      std::cerr << "warning: cannot adopt the processes that kiv leaves behind ("
                << os::error_text(error) << "); a daemon it starts may outlive the run\n";
    }
  }
  ~AdoptedProcesses() { tool::stop_all_adopted_processes(); }
  AdoptedProcesses(const AdoptedProcesses&) = delete;
  AdoptedProcesses& operator=(const AdoptedProcesses&) = delete;

 private:
  suite::OrphanReaper reaper_;
};

/// The replay of one run of kiv that a kept Sandbox's script asks for: kiv
/// runs as the suite ran it, with the same care for an interrupt and for
/// what it leaves behind, and the process ends as kiv did.
int replay(int argc, char** argv) {
  kiv::ReplayEnd end;
  {
    const suite::InterruptWatcher interrupts;
    const AdoptedProcesses adopted;
    end = kiv::replay(std::vector<std::string>(argv + 2, argv + argc));
  }
  if (end.signal != 0) {
    // kiv's signal, with the watcher gone; no core of the suite's own.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(end.signal, SIG_DFL);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, end.signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(end.signal);
  }
  return end.exit_status;
}

}  // namespace

int main(int argc, char** argv) {
  // First of all: a closed stdout must not be taken over by the next file
  // opened, or the report would go into it.
  suite::open_missing_standard_descriptors();
  std::set_terminate(die_with_failure_status);
  // Before any thread, so that every thread inherits the blocked SIGCHLD.
  suite::take_charge_of_child_signals();
  try {
    // Only a run needs /proc: the help and the listing (and so CTest's
    // discovery in a build sandbox without it) work without.
    const std::optional<std::string> missing_proc = suite::missing_proc_entries();
    if (argc > 1 && argv[1] == kiv::replay_argument) {
      if (missing_proc) {
        std::cerr << "error: " << *missing_proc << '\n';
        // Handlers that run at exit may need /proc themselves (a
        // sanitizer's leak check does): leave at once.
        std::_Exit(harness::kExitFailure);
      }
      return replay(argc, argv);
    }
    // Only the cases read spools, not a replay. Before any thread: it
    // forks, and a fork inherits no lock only where no other thread could
    // hold one.
    spool::fork_reader_server();
    // Before the harness starts any thread, so that every thread inherits
    // the blocked signals.
    const suite::InterruptWatcher interrupts;
    // The one look at the environment: everything below gets values.
    // Not const: just before the first case runs, it decides whether kiv's
    // runs are confined.
    suite::Configuration configuration =
        suite::Configuration::read(os::process_environment(), kiv::tool_exe_path(), kiv::tool_profile_dir());
    const std::vector<harness::CaseDescriptor> descriptors = cases::case_table(configuration.kiv);
    std::vector<const harness::CaseDescriptor*> table;
    for (const harness::CaseDescriptor& descriptor : descriptors) table.push_back(&descriptor);

    harness::HarnessEnvironment environment =
        harness::HarnessEnvironment::from_process(configuration.environment);
    environment.program_variables = suite::suite_variables();
    environment.check_run = [&configuration, &missing_proc]() -> std::optional<std::string> {
      if (missing_proc) return missing_proc;
      return configuration.prepare_run(std::cerr);
    };
    // A closed stdout is reported as an error rather than killing the run.
    ::signal(SIGPIPE, SIG_IGN);
    // Without /proc no kiv runs, and nothing could be swept.
    std::optional<AdoptedProcesses> adopted;
    if (!missing_proc) adopted.emplace();
    const int status =
        harness::run_cases(std::vector<std::string>(argv, argv + argc), table, std::move(environment));
    // The interrupt watcher is stopping the run and ends the process itself;
    // returning now would race it with a status of our own.
    while (harness::run_interrupted()) std::this_thread::sleep_for(std::chrono::hours(1));
    if (missing_proc) {
      // Handlers that run at exit may need /proc themselves (a sanitizer's
      // leak check does, and turns the status into its own): leave at once,
      // the report written.
      std::cout.flush();
      std::cerr.flush();
      std::_Exit(status);
    }
    return status;
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << '\n';
  } catch (...) {
    std::cerr << "error: the suite stopped on an exception of unknown type\n";
  }
  return harness::kExitFailure;
}
