// The suite's program entry: hands the arguments and the case table to the
// harness. Anything that escapes the harness, an exception or a terminate
// from any thread, ends the process with the harness's failure status.
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cases/case_table.h"
#include "harness/harness.h"

namespace {

[[noreturn]] void die_with_failure_status() {
  static const char message[] = "error: the suite stopped on an unhandled failure\n";
  // Async-signal-safe, since terminate may come from any thread at any time.
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, message, sizeof message - 1);
  std::_Exit(harness::kExitFailure);
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(die_with_failure_status);
  try {
    return harness::run_cases(std::vector<std::string>(argv, argv + argc), cases::case_table());
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << '\n';
  } catch (...) {
    std::cerr << "error: the suite stopped on an exception of unknown type\n";
  }
  return harness::kExitFailure;
}
