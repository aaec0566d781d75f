/*
 * Walks the case table once and drops a case at the first test that rejects it, so the cases kept
 * stay in table order and the others survive only as a count.
 */
#include "harness/selection.h"

#include <algorithm>
#include <string_view>

namespace harness {
namespace {

bool matches(std::string_view name, std::string_view pattern, bool exact) {
  // An empty pattern is found in every name, but with exact it equals only an empty name.
  return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
}

bool matches_any(std::string_view name, const std::vector<std::string>& patterns, bool exact) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return matches(name, p, exact); });
}

}  // namespace

Selection select_cases(const std::vector<const CaseDescriptor*>& table, const Options& options) {
  Selection selection;
  selection.cases.reserve(table.size());
  for (const CaseDescriptor* descriptor : table) {
    const std::string_view name = descriptor->name;
    // Without the emptiness test, a run with no filters would match nothing and drop every case.
    if (!options.filters.empty() && !matches_any(name, options.filters, options.exact)) continue;
    if (matches_any(name, options.skips, options.exact)) continue;
    if (options.exclude_expected_failures &&
        descriptor->expected_failure.kind != ExpectedFailure::Kind::none) {
      continue;
    }
    bool ignored = descriptor->ignored;
    switch (options.run_ignored) {
      case RunIgnored::no:
        break;
      case RunIgnored::also:
        ignored = false;
        break;
      case RunIgnored::only:
        if (!ignored) continue;
        ignored = false;
        break;
    }
    // Benchmark mode without --test runs nothing: every case is reported as
    // ignored.
    if (!options.run_tests) ignored = true;
    selection.cases.push_back({descriptor, ignored});
  }
  // Covers every reason for dropping a case: a table of 10 with 7 kept gives 3.
  selection.filtered_out = table.size() - selection.cases.size();
  return selection;
}

}  // namespace harness
