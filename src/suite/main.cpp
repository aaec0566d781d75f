// The suite's program entry: hands the arguments and the case table to the
// harness. Anything that escapes the harness, an exception or a terminate
// from any thread, ends the process with the harness's failure status; an
// interrupt ends it with 128 + the signal number. Either way no kiv process
// and no Sandbox is left behind.
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cases/case_table.h"
#include "harness/harness.h"
#include "suite/interrupt_watcher.h"

namespace {

[[noreturn]] void die_with_failure_status() {
  // The registries' locks are never held across anything that throws, so
  // the sweep cannot deadlock here, whichever thread terminates.
  suite::stop_everything_live();
  static const char message[] = "error: the suite stopped on an unhandled failure\n";
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, message, sizeof message - 1);
  std::_Exit(harness::kExitFailure);
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(die_with_failure_status);
  try {
    // Before the harness starts any thread, so that every thread inherits
    // the blocked interrupt signals.
    const suite::InterruptWatcher interrupts;
    return harness::run_cases(std::vector<std::string>(argv, argv + argc), cases::case_table());
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << '\n';
  } catch (...) {
    std::cerr << "error: the suite stopped on an exception of unknown type\n";
  }
  return harness::kExitFailure;
}
