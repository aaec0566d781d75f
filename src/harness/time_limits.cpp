/*
 * Reads the two time limits from the environment and later judges finished cases against them.
 * read_time_limits stops at the first bad variable, so one message is returned even if both are
 * bad. apply_time_limits then rewrites a finished case's result in place.
 */
#include "harness/time_limits.h"

#include <cstdio>

namespace harness {
namespace {

// The largest limit that can still be compared with a duration in
// nanoseconds without overflowing it (about 292 years).
constexpr std::uint64_t kMaxLimitMs =
    static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000);

std::variant<std::chrono::milliseconds, std::string> read_limit(
    const EnvLookup& env, const char* variable, std::chrono::milliseconds fallback) {
  const std::optional<std::string> value = env(variable);
  if (!value) return fallback;
  const auto parsed = parse_u64(*value);
  // Stands when the text parses but the number is above kMaxLimitMs; a parse failure replaces it
  // with its own reason.
  NumberError error = NumberError::too_large;
  if (const auto* refused = std::get_if<NumberError>(&parsed)) {
    error = *refused;
  } else if (std::get<std::uint64_t>(parsed) <= kMaxLimitMs) {
    // The cast can't change the value, because kMaxLimitMs was derived from a signed 64-bit count.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::get<std::uint64_t>(parsed)));
  }
  return std::string("the environment variable ") + variable + " is \"" + *value +
         "\", which is not a whole number of milliseconds (" + number_error_text(error) + ")";
}

}  // namespace

std::variant<TimeLimits, std::string> read_time_limits(const EnvLookup& env) {
  TimeLimits limits;
  auto warn = read_limit(env, kTimeWarnVariable, limits.warn);
  if (auto* error = std::get_if<std::string>(&warn)) return *error;
  auto critical = read_limit(env, kTimeCriticalVariable, limits.critical);
  if (auto* error = std::get_if<std::string>(&critical)) return *error;
  limits.warn = std::get<std::chrono::milliseconds>(warn);
  limits.critical = std::get<std::chrono::milliseconds>(critical);
  return limits;
}

void apply_time_limits(const TimeLimits& limits, CaseEnd& end) {
  if (end.outcome.kind == OutcomeKind::ignored) return;
  // The limit itself is still within bounds: with warn at 60000 ms, a case of exactly 60000 ms is
  // not slow. A failed case can be marked slow too.
  end.slow = end.duration > limits.warn;
  // A case that already failed keeps its own message, however long it took.
  if (end.outcome.kind != OutcomeKind::passed || end.duration <= limits.critical) return;
  // Milliseconds with three decimals, so a time just past the limit never
  // reads as equal to it.
  char taken[64];
  std::snprintf(taken, sizeof taken, "%.3fms",
                std::chrono::duration<double, std::milli>(end.duration).count());
  std::string message = std::string("the test took ") + taken +
                        ", over its critical time limit of " +
                        std::to_string(limits.critical.count()) + "ms";
  end.outcome = {OutcomeKind::failed, message, message};
}

}  // namespace harness
