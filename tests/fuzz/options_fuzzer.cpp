// Option parsing: the input, split on NUL bytes, is the argument list after
// the program's path. Every input gives options, help or one error message;
// with the development switch absent no gated option is ever on; and the
// harness adds no line break of its own to a message, so the error is one
// line unless the user put a line break into an argument.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_check.h"
#include "harness/options.h"

namespace {

void check(const std::vector<std::string>& args, bool development) {
  const harness::EnvLookup env = [development](std::string_view name) -> std::optional<std::string> {
    if (development && name == harness::kDevelopmentVariable) return "1";
    return std::nullopt;
  };
  const harness::ParseOutcome outcome = harness::parse_options(args, env);
  const harness::ParseOutcome again = harness::parse_options(args, env);
  fuzz_check(outcome.index() == again.index(), "parsing the same arguments twice differs");

  if (const auto* error = std::get_if<harness::OptionError>(&outcome)) {
    fuzz_check(!error->message.empty(), "an empty error message");
    fuzz_check(error->message == std::get<harness::OptionError>(again).message,
               "the same arguments give two messages");
    fuzz_check(error->message.rfind("error: ", 0) != 0, "the message repeats the error prefix");
    bool newline_in_args = false;
    for (const std::string& arg : args) newline_in_args |= arg.find('\n') != std::string::npos;
    fuzz_check(newline_in_args || error->message.find('\n') == std::string::npos,
               "a line break of the harness's own in an error message");
    return;
  }
  if (const auto* options = std::get_if<harness::Options>(&outcome)) {
    fuzz_check(!options->test_threads || *options->test_threads >= 1, "zero worker threads");
    if (!development) {
      fuzz_check(!options->exclude_expected_failures && !options->force_run_in_process &&
                     !options->fail_fast && !options->report_time && !options->ensure_time &&
                     !options->shuffle && !options->shuffle_seed,
                 "a gated option accepted without the development switch");
      fuzz_check(options->format == harness::Format::pretty ||
                     options->format == harness::Format::terse,
                 "a gated format accepted without the development switch");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args{"file_drop_integration"};
  args.emplace_back();
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  if (size == 0) args.pop_back();
  check(args, false);
  check(args, true);
  return 0;
}
