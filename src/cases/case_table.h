#pragma once

#include <vector>

#include "harness/case.h"

namespace cases {

/// The suite's nine cases, in byte order of name. Lives for the whole process.
const std::vector<const harness::CaseDescriptor*>& case_table();

}  // namespace cases
