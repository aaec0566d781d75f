#include "suite/configuration.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <utility>

#include "harness/harness.h"
#include "os/decimal.h"
#include "tool/confinement.h"

namespace suite {
namespace {

constexpr std::string_view temp_directory_variable = "TMPDIR";

constexpr std::array kSuiteVariables = {
    harness::VariableDoc{temp_directory_variable,
                         "the directory that holds each case's home (`/tmp` when unset or empty)"},
    harness::VariableDoc{kiv::time_scale_variable,
                         "a decimal number from 1 to 1000000 (such as `2.5`) that multiplies every "
                         "tool time limit, for a `kiv` built with a sanitizer or run under valgrind"},
    harness::VariableDoc{kiv::output_cap_variable,
                         "bytes kept of each output stream of a run (default 1 GiB); a whole "
                         "number, optionally followed by `KiB`, `MiB` or `GiB`"},
    harness::VariableDoc{kiv::keep_sandboxes_variable,
                         "`failed` keeps the home of each failed case, `all` of every case that "
                         "ran, for looking at afterwards, with `<home>.replay` beside it to "
                         "replay each run of `kiv`; the case's captured output then ends "
                         "with `note: sandbox kept at \"<path>\"` (the path in the escaped "
                         "form). An interrupt leaves the homes kept by cases that had ended, "
                         "and removes those of the cases it cuts short, which are never named"},
    harness::VariableDoc{kiv::confine_variable,
                         "`auto` (default), `on` or `off`: whether each run of `kiv` gets "
                         "namespaces of its own (see [Confined runs](#confined-runs))"},
};

// A thousandfold slower tool already turns the 15-second listener limit into
// over four hours; far beyond that the limits stop meaning anything.
constexpr double largest_time_scale = 1000000.0;

std::string bad_value(std::string_view variable, const std::string& value, std::string_view why) {
  return std::string(variable) + " is \"" + value + "\", which " + std::string(why);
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
                                       std::string_view kiv_path) {
  kiv::Settings settings;
  settings.program = kiv_path;
  settings.inherited_environment = std::move(inherited);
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
  return settings;
}

bool confine_runs(kiv::ConfineMode mode, const std::string& temp_root, std::ostream& notes) {
  if (mode != kiv::ConfineMode::automatic) return mode == kiv::ConfineMode::on;
  const std::optional<std::string> refusal = tool::confinement_refusal(tool::Confinement{{temp_root}});
  if (!refusal) return true;
  notes << "note: kiv runs unconfined: " << *refusal << '\n';
  return false;
}

Configuration Configuration::read(std::vector<std::string> environment, std::string_view kiv_path) {
  Configuration configuration;
  configuration.kiv = read_kiv_settings(harness::environment_lookup(environment), environment, kiv_path);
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
  if (!confinement_decided_) {
    settings.confine = confine_runs(settings.confine_mode, settings.sandbox.temp_root.native(), notes);
    confinement_decided_ = true;
  }
  return std::nullopt;
}

}  // namespace suite
