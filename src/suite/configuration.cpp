#include "suite/configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <ostream>
#include <utility>

#include "harness/harness.h"
#include "os/decimal.h"
#include "os/os_error.h"
#include "tool/confinement.h"
#include "tool/text.h"

namespace suite {
namespace {

constexpr std::string_view temp_directory_variable = "TMPDIR";

// A thousandfold slower tool already turns the 15-second listener limit into
// over four hours; far beyond that the limits stop meaning anything.
constexpr double largest_time_scale = 1000000.0;

/// What a variable's reader returns: nothing, or the error that names the
/// variable and the value.
using ReadError = std::optional<std::string>;

std::string bad_value(std::string_view variable, const std::string& value, std::string_view why) {
  // Escaped: the error is one line, whatever the value holds.
  return std::string(variable) + " is " + tool::escaped(value) + ", which " + std::string(why);
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

ReadError read_temp_root(std::string_view, const std::string& value, kiv::Settings& settings) {
  // Checked only before a run (Configuration::prepare_run): resolving it
  // here would make --help and --list depend on it.
  settings.sandbox.temp_root = value;
  return std::nullopt;
}

ReadError read_time_scale(std::string_view variable, const std::string& value, kiv::Settings& settings) {
  // Plain decimal only: strtod alone would also take "inf", "0x10" or "1e3".
  const std::size_t point = value.find('.');
  const bool decimal = all_digits(std::string_view(value).substr(0, point)) &&
                       (point == std::string::npos || all_digits(std::string_view(value).substr(point + 1)));
  if (!decimal) return bad_value(variable, value, "is not a decimal number such as 2.5");
  const double scale = std::strtod(value.c_str(), nullptr);
  if (!std::isfinite(scale) || scale > largest_time_scale) {
    return bad_value(variable, value, "is too large (at most 1000000)");
  }
  if (scale < 1.0) return bad_value(variable, value, "is below 1: the time limits can only be lengthened");
  settings.time_scale = scale;
  return std::nullopt;
}

ReadError read_output_cap(std::string_view variable, const std::string& value, kiv::Settings& settings) {
  std::string_view digits = value;
  std::uint64_t unit = 1;
  for (const auto& [suffix, size] : {std::pair{"KiB", 1ULL << 10}, std::pair{"MiB", 1ULL << 20},
                                     std::pair{"GiB", 1ULL << 30}}) {
    if (digits.ends_with(suffix)) {
      digits.remove_suffix(3);
      unit = size;
      break;
    }
  }
  if (!all_digits(digits)) {
    return bad_value(variable, value,
                     "is not a whole number of bytes, optionally followed by KiB, MiB or GiB");
  }
  // all_digits leaves too_large as the only way to fail.
  const auto count = os::parse_u64(digits);
  if (!std::holds_alternative<std::uint64_t>(count) ||
      std::get<std::uint64_t>(count) > std::numeric_limits<std::size_t>::max() / unit) {
    return bad_value(variable, value, "is too large");
  }
  if (std::get<std::uint64_t>(count) == 0) {
    return bad_value(variable, value, "is zero: every run that prints anything would go past it");
  }
  settings.output_cap = static_cast<std::size_t>(std::get<std::uint64_t>(count) * unit);
  return std::nullopt;
}

ReadError read_keep(std::string_view variable, const std::string& value, kiv::Settings& settings) {
  if (value == "failed") {
    settings.sandbox.keep = fixtures::KeepSandboxes::failed;
  } else if (value == "all") {
    settings.sandbox.keep = fixtures::KeepSandboxes::all;
  } else {
    return bad_value(variable, value, "is neither \"failed\" nor \"all\"");
  }
  return std::nullopt;
}

ReadError read_confine(std::string_view variable, const std::string& value, kiv::Settings& settings) {
  if (value == "auto") {
    settings.confine_mode = kiv::ConfineMode::automatic;
  } else if (value == "on") {
    settings.confine_mode = kiv::ConfineMode::on;
  } else if (value == "off") {
    settings.confine_mode = kiv::ConfineMode::off;
  } else {
    return bad_value(variable, value, "is none of \"auto\", \"on\" and \"off\"");
  }
  return std::nullopt;
}

/// `directory` resolved (made absolute, every link followed) when it is a
/// directory; else the errno that says why not.
std::variant<std::filesystem::path, int> resolved_directory(const std::filesystem::path& directory) {
  char* resolved = ::realpath(directory.c_str(), nullptr);
  if (resolved == nullptr) return errno;
  std::filesystem::path path(resolved);
  std::free(resolved);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return errno;
  if (!S_ISDIR(status.st_mode)) return ENOTDIR;
  return path;
}

/// resolved_directory(), when this process may also make entries in it.
std::variant<std::filesystem::path, int> usable_directory(const std::filesystem::path& directory) {
  auto resolved = resolved_directory(directory);
  if (const auto* path = std::get_if<std::filesystem::path>(&resolved)) {
    // The effective ids, as mkdtemp will use; a read-only mount shows here
    // too (EROFS).
    if (::faccessat(AT_FDCWD, path->c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
  }
  return resolved;
}

/// A colon-separated list of absolute paths of directories, each resolved,
/// after those already in the settings (the profile's directory).
ReadError read_writable_paths(std::string_view variable, const std::string& value, kiv::Settings& settings) {
  // The Sandbox takes one place.
  const std::size_t room = tool::max_writable_directories - 1 - settings.writable_paths.size();
  std::vector<std::string> paths;
  for (std::size_t at = 0; at <= value.size();) {
    std::size_t end = value.find(':', at);
    if (end == std::string::npos) end = value.size();
    const std::string item = value.substr(at, end - at);
    at = end + 1;
    if (item.empty() || item.front() != '/') {
      return bad_value(variable, value, "is not a colon-separated list of absolute paths of directories");
    }
    auto resolved = resolved_directory(item);
    if (const int* error = std::get_if<int>(&resolved)) {
      return bad_value(variable, value, "names " + tool::escaped(item) + ": " + os::error_text(*error));
    }
    paths.push_back(std::get<std::filesystem::path>(resolved).native());
  }
  if (paths.size() > room) {
    return bad_value(variable, value,
                     "names " + std::to_string(paths.size()) + " directories, and a confined run can have " +
                         std::to_string(room) + " more writable ones at most");
  }
  for (std::string& path : paths) settings.writable_paths.push_back(std::move(path));
  return std::nullopt;
}

/// One of the suite's variables: its name and effect, as the help and the
/// README show them, and how a value that is set and not empty goes into
/// the settings. Read in this order, the order of the help.
struct SuiteVariable {
  harness::VariableDoc doc;
  ReadError (*read)(std::string_view variable, const std::string& value, kiv::Settings& settings);
};

constexpr std::array kSuiteVariables = {
    SuiteVariable{{temp_directory_variable,
                   "the directory that holds each case's home (`/tmp` when unset or empty), "
                   "resolved once at start; one that is missing, not a directory or not "
                   "writable stops a run before any case starts, as a bad value does"},
                  read_temp_root},
    SuiteVariable{{"KIV_SUITE_TIME_SCALE",
                   "a decimal number from 1 to 1000000 (such as `2.5`) that multiplies every "
                   "tool time limit, for a `kiv` built with a sanitizer or run under valgrind"},
                  read_time_scale},
    SuiteVariable{{kiv::output_cap_variable,
                   "bytes kept of each output stream of a run (default 1 GiB); a whole "
                   "number above 0, optionally followed by `KiB`, `MiB` or `GiB`"},
                  read_output_cap},
    SuiteVariable{{"KIV_SUITE_KEEP_SANDBOXES",
                   "`failed` keeps the home of each failed case, `all` of every case that "
                   "ran, for looking at afterwards, with `<home>.replay` beside it to "
                   "replay each run of `kiv`; a failed case's output then ends with "
                   "`note: sandbox kept at \"<path>\"` (the path in the escaped form), and "
                   "a case that passed says `note: <case>: sandbox kept at \"<path>\"` on "
                   "stderr as it ends. An interrupt leaves the homes kept by cases that had "
                   "ended, and removes those of the cases it cuts short, which are never "
                   "named"},
                  read_keep},
    SuiteVariable{{"KIV_SUITE_CONFINE",
                   "`auto` (default), `on` or `off`: the walls of each run of `kiv`, "
                   "namespaces and Landlock, Landlock alone, or none (see [Confined "
                   "runs](#confined-runs))"},
                  read_confine},
    SuiteVariable{{kiv::writable_paths_variable,
                   "a colon-separated list of absolute paths of existing directories that a "
                   "walled-in `kiv` may write, beside its home (say, where a coverage build "
                   "writes its profile); at most 7"},
                  read_writable_paths},
};

// The help and the README take the names and effects alone.
constexpr auto kSuiteVariableDocs = [] {
  std::array<harness::VariableDoc, kSuiteVariables.size()> docs{};
  for (std::size_t at = 0; at < kSuiteVariables.size(); ++at) docs[at] = kSuiteVariables[at].doc;
  return docs;
}();

/// The variable's value, or nothing when it is absent or empty.
std::optional<std::string> setting(const harness::EnvLookup& env, std::string_view variable) {
  std::optional<std::string> value = env(variable);
  if (value && value->empty()) value.reset();
  return value;
}

}  // namespace

std::span<const harness::VariableDoc> suite_variables() { return kSuiteVariableDocs; }

kiv::CheckedSettings read_kiv_settings(const harness::EnvLookup& env,
                                       std::vector<std::string> inherited,
                                       std::string_view kiv_path, std::string_view profile_dir) {
  kiv::Settings settings;
  settings.program = kiv_path;
  settings.inherited_environment = std::move(inherited);
  if (!profile_dir.empty()) {
    auto resolved = resolved_directory(std::string(profile_dir));
    if (const auto* path = std::get_if<std::filesystem::path>(&resolved)) {
      settings.writable_paths.push_back(path->native());
    }
  }
  for (const SuiteVariable& variable : kSuiteVariables) {
    if (const std::optional<std::string> value = setting(env, variable.doc.name)) {
      if (ReadError error = variable.read(variable.doc.name, *value, settings)) return *std::move(error);
    }
  }
  return settings;
}

kiv::Walls confine_runs(kiv::ConfineMode mode, const std::string& temp_root, std::ostream& notes,
                        const std::vector<std::string>& writable_paths) {
  if (mode == kiv::ConfineMode::on) return kiv::Walls::namespaces;
  if (mode == kiv::ConfineMode::off) return kiv::Walls::none;
  tool::Confinement trial{{temp_root}, true};
  trial.writable.insert(trial.writable.end(), writable_paths.begin(), writable_paths.end());
  const std::optional<std::string> refusal = tool::confinement_refusal(trial);
  if (!refusal) return kiv::Walls::namespaces;
  trial.namespaces = false;
  if (!tool::confinement_refusal(trial)) {
    notes << "note: kiv runs without namespaces (" << *refusal << "); Landlock keeps its writes inside its Sandbox\n";
    return kiv::Walls::landlock;
  }
  notes << "note: kiv runs unconfined: " << *refusal << '\n';
  return kiv::Walls::none;
}

Configuration Configuration::read(std::vector<std::string> environment, std::string_view kiv_path,
                                  std::string_view profile_dir) {
  Configuration configuration;
  configuration.kiv =
      read_kiv_settings(harness::environment_lookup(environment), environment, kiv_path, profile_dir);
  configuration.environment = std::move(environment);
  return configuration;
}

std::optional<std::string> Configuration::run_error() const {
  if (const auto* error = std::get_if<std::string>(&kiv)) return *error;
  return std::nullopt;
}

std::optional<std::string> Configuration::prepare_run(std::ostream& notes) {
  if (std::optional<std::string> error = run_error()) return error;
  kiv::Settings& settings = std::get<kiv::Settings>(kiv);
  if (!run_prepared_) {
    // Resolved once, before the trial: a confined run mounts its Sandbox
    // back at the Sandbox's own path, and a link on that path would be
    // mounted on (the link itself) or followed into a fresh /tmp where its
    // target is gone. Checked here, so that a typo shows as one line and
    // not as every case failing to make its home.
    auto resolved = usable_directory(settings.sandbox.temp_root);
    if (const int* error = std::get_if<int>(&resolved)) {
      const std::optional<std::string> given = setting(harness::environment_lookup(environment),
                                                       temp_directory_variable);
      return (given ? std::string(temp_directory_variable) + " is " + tool::escaped(*given) + ", which"
                    : std::string(temp_directory_variable) + " is unset, and " +
                          tool::escaped(settings.sandbox.temp_root.native())) +
             " can't hold the cases' homes: " + os::error_text(*error);
    }
    settings.sandbox.temp_root = std::move(std::get<std::filesystem::path>(resolved));
    settings.walls =
        confine_runs(settings.confine_mode, settings.sandbox.temp_root.native(), notes, settings.writable_paths);
    run_prepared_ = true;
  }
  return std::nullopt;
}

}  // namespace suite
