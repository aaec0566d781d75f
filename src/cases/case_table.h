#pragma once

#include <vector>

#include "harness/case.h"
#include "kiv/settings.h"

namespace cases {

/// The suite's cases, in byte order of name. Their bodies read `settings`,
/// which must outlive the table and hold kiv::Settings (not an error) by
/// the time a case runs.
std::vector<harness::CaseDescriptor> case_table(const kiv::CheckedSettings& settings);

}  // namespace cases
