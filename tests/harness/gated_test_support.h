#pragma once

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "harness_test_support.h"

namespace harness::testing {

/// run_harness with the gated options allowed: the development switch set
/// and -Z unstable-options given.
inline HarnessRun run_gated(std::vector<std::string> args,
                            const std::vector<const CaseDescriptor*>& table,
                            std::map<std::string, std::string> env = {},
                            const Clock* clock = nullptr) {
  args.insert(args.begin(), "-Zunstable-options");
  env.emplace("HARNESS_DEV", "1");
  return run_harness(std::move(args), table, std::move(env), clock);
}

/// A case with `name` and `body`, registered like the suite's cases.
inline CaseDescriptor make_case(std::string name, std::function<CaseResult()> body) {
  CaseDescriptor descriptor;
  descriptor.name = std::move(name);
  descriptor.source_file = "tests/harness/gated_cases";
  descriptor.start_line = 1;
  descriptor.start_column = 1;
  descriptor.body = std::move(body);
  return descriptor;
}

inline std::vector<const CaseDescriptor*> table_of(const std::vector<CaseDescriptor>& cases) {
  std::vector<const CaseDescriptor*> table;
  for (const CaseDescriptor& descriptor : cases) table.push_back(&descriptor);
  return table;
}

/// The names in "test NAME ... " lines, in report order.
inline std::vector<std::string> reported_names(const std::string& report) {
  std::vector<std::string> names;
  static const std::regex line(R"((?:^|\n)test (\S+) \.\.\. )");
  for (auto it = std::sregex_iterator(report.begin(), report.end(), line);
       it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

}  // namespace harness::testing
