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

constexpr std::array kSuiteVariables = {
    harness::VariableDoc{temp_directory_variable,
                         "the directory that holds each case's home (`/tmp` when unset or empty), "
                         "resolved once at start; one that is missing, not a directory or not "
                         "writable stops a run before any case starts, as a bad value does"},
    harness::VariableDoc{kiv::time_scale_variable,
                         "a decimal number from 1 to 1000000 (such as `2.5`) that multiplies every "
                         "tool time limit, for a `kiv` built with a sanitizer or run under valgrind"},
    harness::VariableDoc{kiv::output_cap_variable,
                         "bytes kept of each output stream of a run (default 1 GiB); a whole "
                         "number above 0, optionally followed by `KiB`, `MiB` or `GiB`"},
    harness::VariableDoc{kiv::keep_sandboxes_variable,
                         "`failed` keeps the home of each failed case, `all` of every case that "
                         "ran, for looking at afterwards, with `<home>.replay` beside it to "
                         "replay each run of `kiv`; a failed case's output then ends with "
                         "`note: sandbox kept at \"<path>\"` (the path in the escaped form), and "
                         "a case that passed says `note: <case>: sandbox kept at \"<path>\"` on "
                         "stderr as it ends. An interrupt leaves the homes kept by cases that had "
                         "ended, and removes those of the cases it cuts short, which are never "
                         "named"},
    harness::VariableDoc{kiv::confine_variable,
                         "`auto` (default), `on` or `off`: the walls of each run of `kiv`, "
                         "namespaces and Landlock, Landlock alone, or none (see [Confined "
                         "runs](#confined-runs))"},
    harness::VariableDoc{kiv::writable_paths_variable,
                         "a colon-separated list of absolute paths of existing directories that a "
                         "walled-in `kiv` may write, beside its home (say, where a coverage build "
                         "writes its profile); at most 7"},
};

// A thousandfold slower tool already turns the 15-second listener limit into
// over four hours; far beyond that the limits stop meaning anything.
constexpr double largest_time_scale = 1000000.0;

std::string bad_value(std::string_view variable, const std::string& value, std::string_view why) {
  // Escaped: the error is one line, whatever the value holds.
  return std::string(variable) + " is " + tool::escaped(value) + ", which " + std::string(why);
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::variant<double, std::string> parse_time_scale(const std::string& value) {
  constexpr std::string_view variable = kiv::time_scale_variable;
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
  return scale;
}

std::variant<std::size_t, std::string> parse_output_cap(const std::string& value) {
  constexpr std::string_view variable = kiv::output_cap_variable;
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
  return static_cast<std::size_t>(std::get<std::uint64_t>(count) * unit);
}

std::variant<fixtures::KeepSandboxes, std::string> parse_keep(const std::string& value) {
  if (value == "failed") return fixtures::KeepSandboxes::failed;
  if (value == "all") return fixtures::KeepSandboxes::all;
  return bad_value(kiv::keep_sandboxes_variable, value,
                   "is neither \"failed\" nor \"all\"");
}

std::variant<kiv::ConfineMode, std::string> parse_confine(const std::string& value) {
  if (value == "auto") return kiv::ConfineMode::automatic;
  if (value == "on") return kiv::ConfineMode::on;
  if (value == "off") return kiv::ConfineMode::off;
  return bad_value(kiv::confine_variable, value, "is none of \"auto\", \"on\" and \"off\"");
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

/// KIV_SUITE_WRITABLE_PATHS: a colon-separated list of absolute paths of
/// directories, each resolved; at most `room` of them.
std::variant<std::vector<std::string>, std::string> parse_writable_paths(const std::string& value,
                                                                         std::size_t room) {
  constexpr std::string_view variable = kiv::writable_paths_variable;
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
  return paths;
}

/// The variable's value, or nothing when it is absent or empty.
std::optional<std::string> setting(const harness::EnvLookup& env, std::string_view variable) {
  std::optional<std::string> value = env(variable);
  if (value && value->empty()) value.reset();
  return value;
}

}  // namespace

std::span<const harness::VariableDoc> suite_variables() { return kSuiteVariables; }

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
  if (auto value = setting(env, kiv::time_scale_variable)) {
    auto scale = parse_time_scale(*value);
    if (auto* error = std::get_if<std::string>(&scale)) return *error;
    settings.time_scale = std::get<double>(scale);
  }
  if (auto value = setting(env, kiv::output_cap_variable)) {
    auto cap = parse_output_cap(*value);
    if (auto* error = std::get_if<std::string>(&cap)) return *error;
    settings.output_cap = std::get<std::size_t>(cap);
  }
  if (auto value = setting(env, kiv::keep_sandboxes_variable)) {
    auto keep = parse_keep(*value);
    if (auto* error = std::get_if<std::string>(&keep)) return *error;
    settings.sandbox.keep = std::get<fixtures::KeepSandboxes>(keep);
  }
  if (auto value = setting(env, temp_directory_variable)) settings.sandbox.temp_root = *value;
  if (auto value = setting(env, kiv::confine_variable)) {
    auto confine = parse_confine(*value);
    if (auto* error = std::get_if<std::string>(&confine)) return *error;
    settings.confine_mode = std::get<kiv::ConfineMode>(confine);
  }
  if (auto value = setting(env, kiv::writable_paths_variable)) {
    // The Sandbox takes one place.
    const std::size_t room = tool::max_writable_directories - 1 - settings.writable_paths.size();
    auto paths = parse_writable_paths(*value, room);
    if (auto* error = std::get_if<std::string>(&paths)) return *error;
    for (std::string& path : std::get<std::vector<std::string>>(paths)) {
      settings.writable_paths.push_back(std::move(path));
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
