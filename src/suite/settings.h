#pragma once

#include <optional>
#include <string>
#include <variant>

#include "fixtures/sandbox.h"
#include "harness/options.h"
#include "tool/run_settings.h"

namespace suite {

/// The suite's own environment variables (the harness reads its own).
struct Settings {
  tool::RunSettings runs;
  fixtures::KeepSandboxes keep = fixtures::KeepSandboxes::none;
};

/// Reads KIV_SUITE_TIME_SCALE, KIV_SUITE_OUTPUT_CAP and
/// KIV_SUITE_KEEP_SANDBOXES through `env`. An absent or empty variable keeps
/// its default. On a bad value returns the error message, which names the
/// variable and quotes the value.
std::variant<Settings, std::string> read_settings(const harness::EnvLookup& env);

/// Hands the settings to the subsystems that use them. Call before any case
/// starts.
void apply_settings(const Settings& settings) noexcept;

}  // namespace suite
