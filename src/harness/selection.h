#pragma once

#include <cstddef>
#include <vector>

#include "harness/case.h"
#include "harness/options.h"

namespace harness {

/// A selected case: the table's descriptor (not a copy: the table outlives
/// the run), with its ignored flag as the selection left it.
struct SelectedCase {
  const CaseDescriptor* descriptor;
  bool ignored;
};

struct Selection {
  std::vector<SelectedCase> cases;  // in table order
  std::size_t filtered_out = 0;
};

/// Applies filters, skips, the expected-failure filter and the ignored
/// options, keeping the order of `table`.
Selection select_cases(const std::vector<const CaseDescriptor*>& table, const Options& options);

}  // namespace harness
