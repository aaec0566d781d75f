// The help text, built from the option table: the options, their gates and
// the values of --format come from the rows the parser reads.
#include <array>

#include "harness/backtrace.h"
#include "harness/option_table.h"
#include "harness/options.h"

namespace harness {
namespace {

// Assembles the help from three sources: the rows of kOptions, a fixed block of prose, and lists
// of environment variables. help_text walks the rows and joins left_column (the option as typed)
// with help_of (what it does), then appends the prose and calls variables_help once for the
// harness's variables and once for the program's. The array here feeds that list and is also
// handed out by harness_variables as a span, which stays valid because the array has static
// storage. The functions share no mutable state, so the output depends only on the tables and the
// arguments.
constexpr std::array kHarnessVariables = {
    VariableDoc{kThreadsVariable,
                "worker count when `--test-threads` is absent (a whole number ≥ 1)"},
    VariableDoc{kNoCaptureVariable, "any value but `0` acts as `--no-capture`"},
    VariableDoc{kDevelopmentVariable,
                "when present, `-Z unstable-options` is accepted, which unlocks the options "
                "marked [unstable]"},
    VariableDoc{kBacktraceVariable, "any value but `0` adds a backtrace to each failure report"},
    VariableDoc{kTimeWarnVariable,
                "milliseconds after which `--ensure-time` reports a test as slow (default 60000)"},
    VariableDoc{kTimeCriticalVariable,
                "milliseconds after which `--ensure-time` fails a test that passed (default "
                "120000)"},
    VariableDoc{"NO_COLOR", "when not empty, `--color auto` colours nothing"},
};

/// `text` without its code marks, wrapped into lines of at most `width`
/// bytes after `indent`.
std::string wrapped(std::string_view text, std::string_view indent, std::size_t width) {
  // The code marks go first, so that they don't count towards the width of a line.
  std::string plain;
  for (const char c : text) {
    if (c != '`') plain += c;
  }
  std::string lines;
  std::string line;
  std::size_t at = 0;
  while (at < plain.size()) {
    std::size_t end = plain.find(' ', at);
    if (end == std::string::npos) end = plain.size();
    const std::string_view word = std::string_view(plain).substr(at, end - at);
    // The 1 is the space that would join the word to the line: at width 72, a line of 68 bytes and
    // a word of 4 make 73, so the word starts a new line. A word longer than the width is not cut;
    // it gets a line to itself.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines += std::string(indent) + line + "\n";
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
    // Steps over the space. After the last word this lands one past the end, which stops the loop.
    at = end + 1;
  }
  if (!line.empty()) lines += std::string(indent) + line + "\n";
  return lines;
}

// The row for --format has an empty value name, so its names are joined from kFormats as
// "pretty|terse|json|junit". An empty result means that the option takes no value, and left_column
// then adds nothing.
std::string value_name(const OptionSpec& spec) {
  if (spec.id != OptionId::format) return std::string(spec.value_name);
  std::string names;
  for (const FormatChoice& choice : kFormats) {
    if (!names.empty()) names += '|';
    names += choice.name;
  }
  return names;
}

/// "pretty (the default), terse (one character per test), json [unstable] or
/// junit [unstable]"
std::string format_choices() {
  std::string text;
  for (std::size_t i = 0; i < kFormats.size(); ++i) {
    const FormatChoice& choice = kFormats[i];
    if (i > 0) text += i + 1 == kFormats.size() ? " or " : ", ";
    text += choice.name;
    if (!choice.help.empty()) text += " (" + std::string(choice.help) + ")";
    if (choice.gate == Gate::unstable) text += " [unstable]";
  }
  return text;
}

// The table's text for --format ends in "Report format: ", ready for the list appended to it.
std::string help_of(const OptionSpec& spec) {
  std::string text;
  if (spec.gate == Gate::unstable) text += "[unstable] ";
  text += spec.help;
  if (spec.id == OptionId::format) text += format_choices();
  if (spec.gate == Gate::development) {
    text += std::string("; accepted only when ") + kDevelopmentVariable + " is set";
  }
  return text;
}

std::string left_column(const OptionSpec& spec) {
  std::string left = "  ";
  if (spec.short_name != 0) {
    left += '-';
    left += spec.short_name;
    if (!spec.long_name.empty()) left += ", ";
  } else {
    // As wide as "-q, ", so long names line up whether or not there is a short one: "  -q,
    // --quiet" and "      --list".
    left += "    ";
  }
  if (!spec.long_name.empty()) {
    left += "--";
    left += spec.long_name;
  }
  if (const std::string value = value_name(spec); !value.empty()) {
    left += ' ';
    left += value;
  }
  return left;
}

}  // namespace

std::span<const VariableDoc> harness_variables() { return kHarnessVariables; }

std::string variables_help(std::span<const VariableDoc> variables) {
  std::string text;
  for (const VariableDoc& variable : variables) {
    text += "  ";
    text += variable.name;
    text += '\n';
    text += wrapped(variable.effect, "      ", 72);
  }
  return text;
}

std::string help_text(std::string_view program, std::span<const VariableDoc> program_variables) {
  std::string text = "Usage: " + std::string(program) + " [OPTIONS] [FILTERS...]\n\nOptions:\n";
  constexpr std::size_t kColumn = 34;
  for (const auto& spec : kOptions) {
    // A hidden row, such as nocapture, is still parsed but not shown.
    if (spec.hidden) continue;
    const std::string left = left_column(spec);
    text += left;
    // At least one space must separate the columns. "      --exclude-expected-failures" is 33
    // bytes and just fits, with one space; --format with its values takes 38, so its help starts
    // on the next line, at the same column.
    if (left.size() + 1 > kColumn) {
      text += '\n';
      text += std::string(kColumn, ' ');
    } else {
      text += std::string(kColumn - left.size(), ' ');
    }
    text += help_of(spec);
    text += '\n';
  }
  // This prose spells out variable names and default limits itself, so a change to those constants
  // or defaults must be made here too. The line break after the opening bracket gives the blank
  // line below the options.
  text += R"(
The options marked [unstable] are refused unless -Z unstable-options is
given; -Z is accepted only when the environment variable HARNESS_DEV is set
(to any value).

Filters:
  Each FILTER selects the tests whose names contain it; with --exact, the
  tests whose names equal it. Without filters every test is selected. --skip
  drops the tests that match it in the same way. A lone "-", and every
  argument after "--", is a filter.

Parallel running:
  Tests run on worker threads, one thread per test and at most N at a time.
  N is --test-threads, else the environment variable HARNESS_TEST_THREADS (a
  whole number of at least 1), else the number of processors. Use
  --test-threads 1 to run the tests one after another.

Order:
  Tests start in the order in which they are registered, which is
  alphabetical by name. With more than one thread, results are reported as
  they arrive. --shuffle and --shuffle-seed start them in a random order
  that depends only on the seed.

Output capture:
  What a test writes to standard output or standard error while it runs is
  captured and shown only when it fails (or with --show-output). Use
  --no-capture, or set HARNESS_NOCAPTURE to any value other than "0", to
  let it through to the console as it is written.

Ignored tests:
  A test can be registered as ignored, with a reason. It is reported as
  ignored and does not run, unless --ignored (only ignored tests) or
  --include-ignored (all tests) is given.

Time limits (--ensure-time [unstable]):
  HARNESS_TIME_WARN_MS and HARNESS_TIME_CRITICAL_MS set, in milliseconds,
  when a test is reported as slow and when it fails for taking too long.
  Without them the limits are 60000 and 120000.

Backtraces:
  Set HARNESS_BACKTRACE to any value other than "0" to add a backtrace of
  the failing expectation to each failure report.

Environment variables:
)";
  text += variables_help(kHarnessVariables);
  text += variables_help(program_variables);
  return text;
}

}  // namespace harness
