#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "harness/options.h"
#include "kiv/settings.h"

namespace suite {

/// The suite's own environment variables, in the order the help lists them
/// (after the harness's). The README's table of variables is checked
/// against the same lists.
std::span<const harness::VariableDoc> suite_variables();

/// Everything the suite takes from its process, read once, in main, from
/// one snapshot of the environment; below main only these values are seen.
/// Each part is checked where it is needed: the harness reads its own
/// variables from `environment` when it needs them, and `kiv` is looked at
/// only before a run, so --help and --list work whatever a run setting
/// holds.
struct Configuration {
  /// The process's environment, "NAME=value" entries.
  std::vector<std::string> environment;
  /// The settings of kiv's runs and of the Sandboxes, or the error that
  /// names a bad variable.
  kiv::CheckedSettings kiv;

  /// The configuration of a suite that judges the kiv at `kiv_path`, in an
  /// environment of `environment`.
  static Configuration read(std::vector<std::string> environment, std::string_view kiv_path);

  /// Why a run must not start (a bad variable, named with its value), or
  /// nothing.
  std::optional<std::string> run_error() const;
};

/// Reads KIV_SUITE_TIME_SCALE, KIV_SUITE_OUTPUT_CAP, KIV_SUITE_KEEP_SANDBOXES
/// and TMPDIR through `env`. An absent or empty variable keeps its default.
/// On a bad value returns the error message, which names the variable and
/// quotes the value. `inherited` and `kiv_path` are passed on unchanged.
kiv::CheckedSettings read_kiv_settings(const harness::EnvLookup& env,
                                       std::vector<std::string> inherited,
                                       std::string_view kiv_path);

}  // namespace suite
