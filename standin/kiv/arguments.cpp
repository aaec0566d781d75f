/*
 * Turns the command line's words into one typed command, or throws a UsageError that says what was
 * refused. The first word picks a parser, which checks its fixed words and the agent id and then
 * lets an option reader walk the rest. Values are validated as they are read, so a returned
 * command holds only accepted ones. The reader's position is the only parsing state, along with
 * the options it has already seen.
 */
#include "arguments.h"

#include <charconv>
#include <cstdint>

#include "agent_id.h"
#include "kiv_error.h"

namespace {

constexpr std::string_view kUsage =
    "usage: kiv poll <agent> listen [--setup] [--timeout <seconds>] [--pulse-interval <seconds>]\n"
    "       kiv live psyche-download <agent>\n"
    "       kiv live start <agent> [--period <seconds>]\n"
    "       kiv --help\n"
    "Times are whole seconds: --timeout >= 0 (0 = scan once), --pulse-interval and --period >= 1\n"
    "(default 1). Exit status: 0 done, 1 failed (see stderr), 2 usage refused,\n"
    "3 listener timed out without a drop.\n";

std::string quoted(std::string_view text) {
  return "'" + printable(text) + "'";
}

// Returns an owned copy, so the finished command does not depend on the argument views.
std::string checked_agent(std::string_view id) {
  if (auto problem = agent_id_problem(id)) {
    throw UsageError("invalid agent id " + quoted(id) + ": " + *problem);
  }
  return std::string(id);
}

std::chrono::seconds parse_seconds(std::string_view option, std::string_view text,
                                   std::uint32_t minimum) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit, so "5s" is caught by the end
  // check, and "-1" fails at once because the target is unsigned. An overflowing "99999999999" is
  // consumed whole and passes on to the range check below.
  if (text.empty() || error == std::errc::invalid_argument || end != text.data() + text.size()) {
    throw UsageError(std::string(option) + " needs a whole number of seconds, got " + quoted(text));
  }
  if (error == std::errc::result_out_of_range) {
    throw UsageError(std::string(option) + " is out of range: " + quoted(text));
  }
  // A minimum of 0 can never fail here; with a minimum of 1, "0" is refused.
  if (value < minimum) {
    throw UsageError(std::string(option) + " must be at least " + std::to_string(minimum) +
                     " second, got " + quoted(text));
  }
  return std::chrono::seconds(value);
}

// Walks the options after a command's fixed words. Each option may be given
// once; a value-taking option must be followed by its value.
class OptionReader {
 public:
  OptionReader(const std::vector<std::string_view>& args, std::size_t first)
      : args_(args), next_(first) {}

  // Takes the next word as an option, whatever it looks like; the caller decides whether it is
  // known. For an option with a value, the caller must call value_of before asking for the next
  // one, or the value would be read as an option.
  std::optional<std::string_view> next_option() {
    if (next_ == args_.size()) return std::nullopt;
    const std::string_view option = args_[next_++];
    for (const auto seen : seen_) {
      if (seen == option) throw UsageError("option " + quoted(option) + " given twice");
    }
    seen_.push_back(option);
    return option;
  }

  // Takes the next word without looking at it, so in "--timeout --setup" the value is "--setup",
  // which parse_seconds then refuses.
  std::string_view value_of(std::string_view option) {
    if (next_ == args_.size()) throw UsageError("option " + quoted(option) + " needs a value");
    return args_[next_++];
  }

 private:
  // Held by reference: the argument vector must outlive the reader and keep its size.
  const std::vector<std::string_view>& args_;
  std::size_t next_;
  std::vector<std::string_view> seen_;
};

[[noreturn]] void unknown_option(std::string_view command, std::string_view option) {
  throw UsageError("unknown option " + quoted(option) + " for '" + std::string(command) + "'");
}

// Checks only for too few words. Surplus ones are left to the option reader, so in "poll a listen
// b" the "b" is reported as an unknown option.
void expect_words(const std::vector<std::string_view>& args, std::size_t count,
                  std::string_view what) {
  if (args.size() < count) throw UsageError("missing " + std::string(what));
}

PollListen parse_poll(const std::vector<std::string_view>& args) {
  expect_words(args, 2, "<agent> after 'poll'");
  // Checked apart from the agent so that the message names the word that is missing; it also makes
  // args[2] valid to read.
  expect_words(args, 3, "'listen' after 'poll <agent>'");
  if (args[2] != "listen") throw UsageError("unknown poll command " + quoted(args[2]));
  PollListen command;
  command.agent = checked_agent(args[1]);
  OptionReader options(args, 3);
  while (const auto option = options.next_option()) {
    if (*option == "--setup") {
      command.setup = true;
    } else if (*option == "--timeout") {
      // Zero is a set timeout, distinct from the unset optional that means no timeout.
      command.timeout = parse_seconds(*option, options.value_of(*option), 0);
    } else if (*option == "--pulse-interval") {
      command.pulse_interval = parse_seconds(*option, options.value_of(*option), 1);
    } else {
      unknown_option("poll listen", *option);
    }
  }
  return command;
}

Command parse_live(const std::vector<std::string_view>& args) {
  expect_words(args, 2, "'psyche-download' or 'start' after 'live'");
  const std::string_view sub = args[1];
  // Tested before the agent is required, so "live foo" is reported as an unknown command rather
  // than a missing agent.
  if (sub != "psyche-download" && sub != "start") {
    throw UsageError("unknown live command " + quoted(sub));
  }
  expect_words(args, 3, "<agent> after 'live " + std::string(sub) + "'");
  const std::string agent = checked_agent(args[2]);
  OptionReader options(args, 3);
  if (sub == "psyche-download") {
    // This command has no options, so the first word after the agent is refused.
    if (const auto option = options.next_option()) unknown_option("live psyche-download", *option);
    return PsycheDownload{.agent = agent};
  }
  LiveStart command;
  command.agent = agent;
  while (const auto option = options.next_option()) {
    if (*option != "--period") unknown_option("live start", *option);
    command.period = parse_seconds(*option, options.value_of(*option), 1);
  }
  return command;
}

}  // namespace

Command parse_arguments(const std::vector<std::string_view>& args) {
  if (args.empty()) throw UsageError("no command given");
  const std::string_view command = args[0];
  if ((command == "--help" || command == "-h") && args.size() == 1) return ShowHelp{};
  if (command == "poll") return parse_poll(args);
  if (command == "live") return parse_live(args);
  throw UsageError("unknown command " + quoted(command));
}

// The view refers to a string literal, so it stays valid for the whole run.
std::string_view usage_text() {
  return kUsage;
}
