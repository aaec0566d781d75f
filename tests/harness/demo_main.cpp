// A small executable built from the demo table, so the harness can be
// driven end to end as a child process.
#include "demo_cases.h"
#include "harness/harness.h"

int main(int argc, char** argv) {
  static const harness::testing::DemoCases demo;
  return harness::run_cases(std::vector<std::string>(argv, argv + argc), demo.table());
}
