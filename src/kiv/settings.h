#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fixtures/sandbox.h"
#include "tool/tool_command.h"

namespace kiv {

/// The two of the suite's variables that kiv's own messages name (the
/// suite's table of variables holds every name, its effect and its reader).
inline constexpr std::string_view output_cap_variable = "KIV_SUITE_OUTPUT_CAP";
inline constexpr std::string_view writable_paths_variable = "KIV_SUITE_WRITABLE_PATHS";

/// Whether kiv runs in namespaces of its own: where the system allows it
/// (falling back with a note otherwise), always, or never.
enum class ConfineMode { automatic, on, off };

/// The walls around each run of kiv: namespaces of its own with Landlock
/// inside them; Landlock alone, where namespaces are refused; or none but
/// the subreaper that every run has.
enum class Walls { none, landlock, namespaces };

/// Everything the cases need of the configuration, as values.
struct Settings {
  /// The kiv under test: an absolute path.
  std::string program;
  /// The suite's environment, which each run of kiv inherits beneath the
  /// variables that tool_command sets.
  std::vector<std::string> inherited_environment;
  /// Multiplies every time limit, for a slow build of kiv (under a
  /// sanitizer or valgrind). At least 1.
  double time_scale = 1.0;
  /// Bytes kept of each output stream of a run.
  std::size_t output_cap = tool::default_output_cap;
  /// Where Sandboxes are made and which are kept.
  fixtures::SandboxSettings sandbox;
  /// KIV_SUITE_CONFINE as given.
  ConfineMode confine_mode = ConfineMode::automatic;
  /// Decided from confine_mode just before the first case runs: the walls
  /// of every run, with its Sandbox and writable_paths the only writable
  /// directories. A run that can't have them fails its case.
  Walls walls = Walls::none;
  /// Further directories a walled-in kiv may write, each absolute with no
  /// link in it: the build tree of a kiv built for coverage, where its
  /// profile goes, and those of KIV_SUITE_WRITABLE_PATHS.
  std::vector<std::string> writable_paths;
};

/// The settings, or the error that refused one of their variables (naming
/// the variable and the value). Checked only before a run: listing the
/// cases or printing the help never looks at it.
using CheckedSettings = std::variant<Settings, std::string>;

}  // namespace kiv
