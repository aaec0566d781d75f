// Parsing in two steps: the argument list becomes occurrences of options
// and filters (tokenising), then the occurrences become Options
// (interpreting). Every refusal is made here, in a fixed order, so the same
// arguments always draw the same message. This file must build on its own:
// the options fuzzer compiles it without the rest of the harness.
#include <limits>
#include <optional>

#include "harness/option_table.h"
#include "harness/options.h"
#include "os/decimal.h"

namespace harness {
namespace {

using Refusal = std::optional<OptionError>;

// ---- Tokenising ----

struct Occurrence {
  const OptionSpec* spec;
  std::string value;  // empty for a flag
};

struct Tokens {
  std::vector<Occurrence> occurrences;  // in command-line order
  std::vector<std::string> filters;
};

const OptionSpec* find_long(std::string_view name) {
  for (const auto& spec : kOptions) {
    if (!spec.long_name.empty() && spec.long_name == name) return &spec;
  }
  return nullptr;
}

const OptionSpec* find_short(char letter) {
  for (const auto& spec : kOptions) {
    if (spec.short_name != 0 && spec.short_name == letter) return &spec;
  }
  return nullptr;
}

std::string display_name(const OptionSpec& spec) {
  if (!spec.long_name.empty()) return std::string(spec.long_name);
  return std::string(1, spec.short_name);
}

/// The arguments not yet read; an option that wants a value may take the
/// next one, whatever it looks like.
class Arguments {
 public:
  explicit Arguments(const std::vector<std::string>& args) : args_(args) {}
  bool more() const { return next_ < args_.size(); }
  const std::string& take() { return args_[next_++]; }

 private:
  const std::vector<std::string>& args_;
  std::size_t next_ = 1;  // args[0] is the program's path
};

/// `--name`, `--name=value` or `--name value`; `body` follows the dashes.
Refusal take_long(std::string_view body, Arguments& rest, Tokens& tokens) {
  const std::size_t eq = body.find('=');
  const std::string name(body.substr(0, eq));
  const OptionSpec* spec = find_long(name);
  if (spec == nullptr) return OptionError{"Unrecognized option: '" + name + "'"};
  if (spec->arity == Arity::flag) {
    if (eq != std::string_view::npos) {
      return OptionError{"Option '" + name + "' does not take an argument"};
    }
    tokens.occurrences.push_back({spec, {}});
  } else if (eq != std::string_view::npos) {
    tokens.occurrences.push_back({spec, std::string(body.substr(eq + 1))});
  } else if (rest.more()) {
    tokens.occurrences.push_back({spec, rest.take()});
  } else {
    return OptionError{"Argument to option '" + name + "' missing"};
  }
  return std::nullopt;
}

/// A group of short options after one dash: flags may share the group; an
/// option with a value takes the rest of the group, or else the next
/// argument.
Refusal take_short_group(std::string_view letters, Arguments& rest, Tokens& tokens) {
  for (std::size_t i = 0; i < letters.size(); ++i) {
    const OptionSpec* spec = find_short(letters[i]);
    if (spec == nullptr) {
      return OptionError{"Unrecognized option: '" + std::string(1, letters[i]) + "'"};
    }
    if (spec->arity == Arity::flag) {
      tokens.occurrences.push_back({spec, {}});
      continue;
    }
    if (i + 1 < letters.size()) {
      tokens.occurrences.push_back({spec, std::string(letters.substr(i + 1))});
    } else if (rest.more()) {
      tokens.occurrences.push_back({spec, rest.take()});
    } else {
      return OptionError{"Argument to option '" + std::string(1, letters[i]) + "' missing"};
    }
    break;
  }
  return std::nullopt;
}

/// Splits the arguments into options and filters. A lone "-", and every
/// argument after "--", is a filter. Stops at the first malformed option.
std::variant<Tokens, OptionError> tokenise(const std::vector<std::string>& args) {
  Tokens tokens;
  Arguments rest(args);
  bool options_ended = false;
  while (rest.more()) {
    const std::string& arg = rest.take();
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      tokens.filters.push_back(arg);
    } else if (arg == "--") {
      options_ended = true;
    } else {
      const std::string_view option(arg);
      const Refusal refused = option[1] == '-' ? take_long(option.substr(2), rest, tokens)
                                               : take_short_group(option.substr(1), rest, tokens);
      if (refused) return *refused;
    }
  }
  return tokens;
}

// ---- Interpreting ----

/// The values given for each option, one entry per occurrence (an empty
/// one for a flag).
class Given {
 public:
  explicit Given(const std::vector<Occurrence>& occurrences) {
    for (const Occurrence& occurrence : occurrences) {
      values_[static_cast<std::size_t>(occurrence.spec->id)].push_back(occurrence.value);
    }
  }
  bool has(OptionId id) const { return !values(id).empty(); }
  const std::string& value(OptionId id) const { return values(id).front(); }
  const std::vector<std::string>& values(OptionId id) const {
    return values_[static_cast<std::size_t>(id)];
  }

 private:
  std::array<std::vector<std::string>, kOptions.size()> values_;
};

/// Refuses the option given twice whose second occurrence comes first.
Refusal refuse_repeats(const std::vector<Occurrence>& occurrences) {
  std::array<std::size_t, kOptions.size()> seen{};
  for (const Occurrence& occurrence : occurrences) {
    const OptionSpec& spec = *occurrence.spec;
    if (spec.arity == Arity::repeated) continue;
    if (++seen[static_cast<std::size_t>(spec.id)] == 2) {
      return OptionError{"Option '" + display_name(spec) + "' given more than once"};
    }
  }
  return std::nullopt;
}

/// Whether -Z unstable-options unlocked the unstable options. -Z is judged
/// before them, and -Z itself needs the development switch.
std::variant<bool, OptionError> read_unlock(const Given& given, const EnvLookup& env) {
  for (const OptionSpec& spec : kOptions) {
    if (spec.gate == Gate::development && given.has(spec.id) && !env(kDevelopmentVariable)) {
      return OptionError{"the option `" + display_name(spec) +
                         "` is only accepted on a development build (set " + kDevelopmentVariable +
                         " to allow it)"};
    }
  }
  if (!given.has(OptionId::unstable)) return false;
  if (given.value(OptionId::unstable) != "unstable-options") {
    return OptionError{"Unrecognized option to `Z`"};
  }
  return true;
}

OptionError locked(std::string_view name, std::string_view kind) {
  return {"the \"" + std::string(name) + "\" " + std::string(kind) +
          " is only accepted on a development build with -Z unstable-options"};
}

Refusal refuse_locked(const Given& given, bool unstable) {
  if (unstable) return std::nullopt;
  for (const OptionSpec& spec : kOptions) {
    if (spec.gate == Gate::unstable && given.has(spec.id)) {
      return locked(display_name(spec), spec.arity == Arity::flag ? "flag" : "option");
    }
  }
  return std::nullopt;
}

bool capture_switched_off(const EnvLookup& env) {
  const auto value = env(kNoCaptureVariable);
  return value.has_value() && *value != "0";
}

/// Everything that can't be refused: presence flags and plain values.
Options read_switches(const Given& given, std::vector<std::string> filters, const EnvLookup& env) {
  Options options;
  options.filters = std::move(filters);
  options.skips = given.values(OptionId::skip);
  options.exact = given.has(OptionId::exact);
  options.list = given.has(OptionId::list);
  options.run_tests = !given.has(OptionId::bench) || given.has(OptionId::test);
  if (given.has(OptionId::logfile)) options.logfile = given.value(OptionId::logfile);
  options.no_capture = given.has(OptionId::no_capture) || given.has(OptionId::nocapture) ||
                       capture_switched_off(env);
  options.show_output = given.has(OptionId::show_output);
  options.exclude_expected_failures = given.has(OptionId::exclude_expected_failures);
  options.force_run_in_process = given.has(OptionId::force_run_in_process);
  options.fail_fast = given.has(OptionId::fail_fast);
  options.report_time = given.has(OptionId::report_time);
  options.ensure_time = given.has(OptionId::ensure_time);
  options.shuffle = given.has(OptionId::shuffle);
  return options;
}

Refusal read_shuffle_seed(const Given& given, Options& options) {
  if (!given.has(OptionId::shuffle_seed)) return std::nullopt;
  const auto seed = parse_u64(given.value(OptionId::shuffle_seed));
  if (const auto* error = std::get_if<NumberError>(&seed)) {
    return OptionError{
        "argument for --shuffle-seed must be a number (error: " + number_error_text(*error) + ")"};
  }
  options.shuffle_seed = std::get<std::uint64_t>(seed);
  return std::nullopt;
}

Refusal read_run_ignored(const Given& given, Options& options) {
  const bool only = given.has(OptionId::ignored);
  const bool also = given.has(OptionId::include_ignored);
  if (only && also) {
    return OptionError{"the options --include-ignored and --ignored are mutually exclusive"};
  }
  options.run_ignored = only ? RunIgnored::only : also ? RunIgnored::also : RunIgnored::no;
  return std::nullopt;
}

Refusal read_test_threads(const Given& given, Options& options) {
  if (!given.has(OptionId::test_threads)) return std::nullopt;
  const auto threads = parse_thread_count(given.value(OptionId::test_threads));
  if (const auto* error = std::get_if<NumberError>(&threads)) {
    if (*error == NumberError::zero) {
      return OptionError{"argument for --test-threads must not be 0"};
    }
    return OptionError{"argument for --test-threads must be a number > 0 (error: " +
                       number_error_text(*error) + ")"};
  }
  options.test_threads = std::get<std::size_t>(threads);
  return std::nullopt;
}

Refusal read_color(const Given& given, Options& options) {
  if (!given.has(OptionId::color)) return std::nullopt;
  const std::string& color = given.value(OptionId::color);
  if (color == "auto") {
    options.color = ColorChoice::automatic;
  } else if (color == "always") {
    options.color = ColorChoice::always;
  } else if (color == "never") {
    options.color = ColorChoice::never;
  } else {
    return OptionError{"argument for --color must be auto, always, or never (was " + color + ")"};
  }
  return std::nullopt;
}

/// "pretty, terse, json or junit"
std::string format_names() {
  std::string names;
  for (std::size_t i = 0; i < kFormats.size(); ++i) {
    if (i > 0) names += i + 1 == kFormats.size() ? " or " : ", ";
    names += kFormats[i].name;
  }
  return names;
}

/// --format wins over -q, whichever comes first.
Refusal read_format(const Given& given, bool unstable, Options& options) {
  if (given.has(OptionId::quiet)) options.format = Format::terse;
  if (!given.has(OptionId::format)) return std::nullopt;
  const std::string& name = given.value(OptionId::format);
  for (const FormatChoice& choice : kFormats) {
    if (choice.name != name) continue;
    if (choice.gate == Gate::unstable && !unstable) return locked(name, "format");
    options.format = choice.format;
    return std::nullopt;
  }
  return OptionError{"argument for --format must be " + format_names() + " (was " + name + ")"};
}

// A JUnit document records a run; a listing that looked like one would read
// as a run in which every test passed.
Refusal refuse_junit_listing(const Options& options) {
  if (!options.list || options.format != Format::junit) return std::nullopt;
  return OptionError{
      "the \"junit\" format cannot list tests; use --list with pretty, terse or json"};
}

/// The options' values, refused in a fixed order: the first refusal wins.
Refusal read_values(const Given& given, bool unstable, Options& options) {
  if (Refusal refused = read_shuffle_seed(given, options)) return refused;
  if (Refusal refused = read_run_ignored(given, options)) return refused;
  if (Refusal refused = read_test_threads(given, options)) return refused;
  if (Refusal refused = read_color(given, options)) return refused;
  if (Refusal refused = read_format(given, unstable, options)) return refused;
  return refuse_junit_listing(options);
}

ParseOutcome interpret(Tokens tokens, const EnvLookup& env) {
  if (Refusal refused = refuse_repeats(tokens.occurrences)) return *refused;
  const Given given(tokens.occurrences);
  if (given.has(OptionId::help)) return HelpRequested{};
  const auto unlocked = read_unlock(given, env);
  if (const auto* refused = std::get_if<OptionError>(&unlocked)) return *refused;
  const bool unstable = std::get<bool>(unlocked);
  if (Refusal refused = refuse_locked(given, unstable)) return *refused;
  Options options = read_switches(given, std::move(tokens.filters), env);
  if (Refusal refused = read_values(given, unstable, options)) return *refused;
  return options;
}

}  // namespace

std::string number_error_text(NumberError error) {
  switch (error) {
    case NumberError::empty:
      return "cannot parse integer from empty string";
    case NumberError::invalid_digit:
      return "invalid digit found in string";
    case NumberError::too_large:
      return "number too large to fit in target type";
    case NumberError::zero:
      break;
  }
  return "it must not be 0";
}

std::variant<std::uint64_t, NumberError> parse_u64(std::string_view text) {
  const auto value = os::parse_u64(text);
  if (const auto* number = std::get_if<std::uint64_t>(&value)) return *number;
  switch (std::get<os::DecimalError>(value)) {
    case os::DecimalError::empty:
      return NumberError::empty;
    case os::DecimalError::invalid_digit:
      break;
    case os::DecimalError::too_large:
      return NumberError::too_large;
  }
  return NumberError::invalid_digit;
}

std::variant<std::size_t, NumberError> parse_thread_count(std::string_view text) {
  const auto parsed = parse_u64(text);
  if (const auto* error = std::get_if<NumberError>(&parsed)) return *error;
  const std::uint64_t value = std::get<std::uint64_t>(parsed);
  if (value == 0) return NumberError::zero;
  if (value > std::numeric_limits<std::size_t>::max()) return NumberError::too_large;
  return static_cast<std::size_t>(value);
}

ParseOutcome parse_options(const std::vector<std::string>& args, const EnvLookup& env) {
  auto tokens = tokenise(args);
  if (auto* refused = std::get_if<OptionError>(&tokens)) return std::move(*refused);
  return interpret(std::move(std::get<Tokens>(tokens)), env);
}

}  // namespace harness
