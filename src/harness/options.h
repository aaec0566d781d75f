#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace harness {

/// The harness's own environment variables. They share one prefix.
inline constexpr const char* kThreadsVariable = "HARNESS_TEST_THREADS";
inline constexpr const char* kNoCaptureVariable = "HARNESS_NOCAPTURE";
inline constexpr const char* kDevelopmentVariable = "HARNESS_DEV";
inline constexpr const char* kTimeWarnVariable = "HARNESS_TIME_WARN_MS";
inline constexpr const char* kTimeCriticalVariable = "HARNESS_TIME_CRITICAL_MS";

/// An environment variable as the help and the README list it. `effect` may
/// hold `code` spans, which the README shows as code and the help as plain
/// text.
struct VariableDoc {
  std::string_view name;
  std::string_view effect;
};

/// The variables the harness reads, in the order the help lists them.
std::span<const VariableDoc> harness_variables();

/// The lines of the help that list `variables`: the name, then its effect
/// wrapped and indented below it.
std::string variables_help(std::span<const VariableDoc> variables);

enum class Format { pretty, terse, json, junit };
enum class ColorChoice { automatic, always, never };
enum class RunIgnored { no, also, only };

struct Options {
  std::vector<std::string> filters;
  std::vector<std::string> skips;
  bool exact = false;
  RunIgnored run_ignored = RunIgnored::no;
  /// False with --bench and no --test: nothing runs, everything is ignored.
  bool run_tests = true;
  bool list = false;
  std::optional<std::size_t> test_threads;
  std::optional<std::string> logfile;
  bool no_capture = false;
  ColorChoice color = ColorChoice::automatic;
  Format format = Format::pretty;
  bool show_output = false;
  // Accepted only with -Z unstable-options.
  bool exclude_expected_failures = false;
  bool force_run_in_process = false;
  bool fail_fast = false;
  bool report_time = false;
  bool ensure_time = false;
  bool shuffle = false;
  std::optional<std::uint64_t> shuffle_seed;
};

/// -h or --help was given: the caller prints help_text().
struct HelpRequested {};

/// An option was refused. `message` follows "error: " on stderr.
struct OptionError {
  std::string message;
};

using ParseOutcome = std::variant<Options, HelpRequested, OptionError>;

/// Looks up an environment variable; nullopt when it is absent.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

/// Parses the argument list (args[0] is the program's path) into options.
/// Reads the development switch and the capture switch through `env`.
ParseOutcome parse_options(const std::vector<std::string>& args, const EnvLookup& env);

/// The help text; `program` is args[0], or "..." when there is none. Ends
/// with the harness's variables, then `program_variables`.
std::string help_text(std::string_view program,
                      std::span<const VariableDoc> program_variables = {});

/// Why a text was refused as a number.
enum class NumberError { empty, invalid_digit, too_large, zero };

/// The reason as the refusals word it: "cannot parse integer from empty
/// string", "invalid digit found in string", "number too large to fit in
/// target type", or "it must not be 0".
std::string number_error_text(NumberError error);

/// Parses a worker count: a whole number of at least 1.
std::variant<std::size_t, NumberError> parse_thread_count(std::string_view text);

/// Parses an unsigned 64-bit decimal number (zero included; a leading '+'
/// is allowed).
std::variant<std::uint64_t, NumberError> parse_u64(std::string_view text);

}  // namespace harness
