#pragma once

// The environment a test gives a child: its own, with some variables set on
// top, as the suite gives kiv its environment. The harness's and the
// suite's own variables are left out unless the test sets them: one
// exported where the tests run (HARNESS_BACKTRACE=1, a KIV_SUITE_ value)
// must not change what the child reports.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/environment.h"
#include "tool/environment.h"

namespace test_support {

inline std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& overrides = {}) {
  std::vector<std::string> inherited;
  for (std::string& entry : os::process_environment()) {
    const std::string_view view = entry;
    if (view.starts_with("HARNESS_") || view.starts_with("KIV_SUITE_")) continue;
    inherited.push_back(std::move(entry));
  }
  return tool::merged_environment(inherited, overrides);
}

}  // namespace test_support
