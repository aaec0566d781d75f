#pragma once

// The environment a test gives a child: its own, with some variables set on
// top, as the suite gives kiv its environment.

#include <string>
#include <utility>
#include <vector>

#include "os/environment.h"
#include "tool/environment.h"

namespace test_support {

inline std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& overrides = {}) {
  return tool::merged_environment(os::process_environment(), overrides);
}

}  // namespace test_support
