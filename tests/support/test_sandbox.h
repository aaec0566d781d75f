#pragma once

// Sandboxes for tests that need a private home directory but no suite.

#include <source_location>
#include <string_view>

#include "fixtures/sandbox.h"
#include "scratch_dir.h"

namespace test_support {

/// As the suite sets them from its environment: roots in TMPDIR, else
/// /tmp; none kept.
inline fixtures::SandboxSettings sandbox_settings() {
  fixtures::SandboxSettings settings;
  settings.temp_root = temp_parent();
  return settings;
}

/// A Sandbox whose settings.json names `tool_path`.
inline fixtures::Sandbox make_sandbox(std::string_view tool_path = "/nonexistent/kiv",
                                      std::source_location where = std::source_location::current()) {
  return fixtures::make_sandbox(sandbox_settings(), tool_path, where);
}

}  // namespace test_support
