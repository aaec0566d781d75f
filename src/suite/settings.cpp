/*
 * Turns three environment variables into typed settings and then hands them to the tool and
 * fixture code. Each variable has a parser that returns either the value or a finished error
 * message, and reading stops at the first message. Reading only fills a Settings value; applying
 * it is a separate call, so a caller can refuse a bad variable before anything is configured.
 */
#include "suite/settings.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace suite {
namespace {

// A thousandfold slower tool already turns the 15-second listener limit into
// over four hours; far beyond that the limits stop meaning anything.
constexpr double largest_time_scale = 1000000.0;

std::string bad_value(std::string_view variable, const std::string& value, std::string_view why) {
  return std::string(variable) + " is \"" + value + "\", which " + std::string(why);
}

// Empty text fails, and so do signs and spaces, which the number parsers below rely on.
bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::variant<double, std::string> parse_time_scale(const std::string& value) {
  constexpr std::string_view variable = tool::time_scale_variable;
  // Plain decimal only: strtod alone would also take "inf", "0x10" or "1e3".
  const std::size_t point = value.find('.');
  // Without a point, substr gets npos and checks the whole text. "2.5" is checked as "2" and "5";
  // ".5" and "2." fail on their empty half, and "1.2.3" fails because "2.3" still holds a point.
  const bool decimal = all_digits(std::string_view(value).substr(0, point)) &&
                       (point == std::string::npos || all_digits(std::string_view(value).substr(point + 1)));
  if (!decimal) return bad_value(variable, value, "is not a decimal number such as 2.5");
  const double scale = std::strtod(value.c_str(), nullptr);
  // A very long run of digits passes the check above but overflows strtod to infinity.
  if (!std::isfinite(scale) || scale > largest_time_scale) {
    return bad_value(variable, value, "is too large (at most 1000000)");
  }
  if (scale < 1.0) return bad_value(variable, value, "is below 1: the time limits can only be lengthened");
  return scale;
}

std::variant<std::size_t, std::string> parse_output_cap(const std::string& value) {
  constexpr std::string_view variable = tool::output_cap_variable;
  std::string_view digits = value;
  std::uint64_t unit = 1;
  // Case matters, and at most one suffix is removed: "4KiBKiB" leaves "4KiB", which the digit
  // check refuses, as it does the empty text left by a bare "KiB".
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
  const auto count = harness::parse_u64(digits);
  // Dividing the limit, rather than multiplying the count, keeps the test itself from wrapping.
  // With a 64-bit size_t, 17179869183GiB is the largest count that passes in that unit.
  if (std::holds_alternative<harness::NumberError>(count) ||
      std::get<std::uint64_t>(count) > std::numeric_limits<std::size_t>::max() / unit) {
    return bad_value(variable, value, "is too large");
  }
  return static_cast<std::size_t>(std::get<std::uint64_t>(count) * unit);
}

std::variant<fixtures::KeepSandboxes, std::string> parse_keep(const std::string& value) {
  if (value == "failed") return fixtures::KeepSandboxes::failed;
  if (value == "all") return fixtures::KeepSandboxes::all;
  return bad_value(fixtures::keep_sandboxes_variable, value,
                   "is neither \"failed\" nor \"all\"");
}

/// The variable's value, or nothing when it is absent or empty.
std::optional<std::string> setting(const harness::EnvLookup& env, std::string_view variable) {
  // An empty value counts as unset, so the parsers never see one and the default stays.
  std::optional<std::string> value = env(variable);
  if (value && value->empty()) value.reset();
  return value;
}

}  // namespace

std::variant<Settings, std::string> read_settings(const harness::EnvLookup& env) {
  Settings settings;
  if (auto value = setting(env, tool::time_scale_variable)) {
    auto scale = parse_time_scale(*value);
    if (auto* error = std::get_if<std::string>(&scale)) return *error;
    settings.runs.time_scale = std::get<double>(scale);
  }
  if (auto value = setting(env, tool::output_cap_variable)) {
    auto cap = parse_output_cap(*value);
    if (auto* error = std::get_if<std::string>(&cap)) return *error;
    settings.runs.output_cap = std::get<std::size_t>(cap);
  }
  if (auto value = setting(env, fixtures::keep_sandboxes_variable)) {
    auto keep = parse_keep(*value);
    if (auto* error = std::get_if<std::string>(&keep)) return *error;
    settings.keep = std::get<fixtures::KeepSandboxes>(keep);
  }
  return settings;
}

void apply_settings(const Settings& settings) noexcept {
  tool::configure_runs(settings.runs);
  fixtures::configure_keep_sandboxes(settings.keep);
}

}  // namespace suite
