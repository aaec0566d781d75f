#pragma once

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "harness/options.h"
#include "kiv/settings.h"

namespace suite {

/// The suite's own environment variables, in the order the help lists them
/// (after the harness's), from the one table that also reads them. The
/// README's table of variables is checked against the same lists.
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

  /// The configuration of a suite that judges the kiv at `kiv_path`, whose
  /// profile (for a coverage build) goes to `profile_dir` (empty: none), in
  /// an environment of `environment`.
  static Configuration read(std::vector<std::string> environment, std::string_view kiv_path,
                            std::string_view profile_dir = {});

  /// Why a run must not start (a bad variable, named with its value), or
  /// nothing.
  std::optional<std::string> run_error() const;

  /// run_error(), and then, once: the temporary directory resolved (every
  /// link followed, made absolute), or the error that names it when it is
  /// missing, not a directory or not writable; and whether kiv's runs are
  /// confined (see confine_runs), with its note written to `notes`. For the
  /// harness to call just before the first case runs: never for --help or
  /// --list.
  std::optional<std::string> prepare_run(std::ostream& notes);

 private:
  bool run_prepared_ = false;
};

/// The walls of kiv's runs under `mode`. On (namespaces) and off (none)
/// decide alone; automatic sets up one trial run in namespaces, with a
/// writable directory `temp_root` as a Sandbox's parent and
/// `writable_paths` beside it, and where the system refuses them, one with
/// Landlock alone, writing one note to `notes`: "note: kiv runs without
/// namespaces (<reason>); Landlock keeps its writes inside its Sandbox",
/// or where that is refused too, "note: kiv runs unconfined: <reason>".
kiv::Walls confine_runs(kiv::ConfineMode mode, const std::string& temp_root, std::ostream& notes,
                        const std::vector<std::string>& writable_paths = {});

/// Reads the variables of suite_variables() through `env`, in that order. An
/// absent or empty variable keeps its default. On the first bad value
/// returns the error message, which names the variable and quotes the value.
/// `inherited` and `kiv_path` are passed on unchanged; `profile_dir`, when
/// it is an existing directory, leads the writable paths.
kiv::CheckedSettings read_kiv_settings(const harness::EnvLookup& env,
                                       std::vector<std::string> inherited,
                                       std::string_view kiv_path, std::string_view profile_dir = {});

}  // namespace suite
