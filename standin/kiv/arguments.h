#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

/// kiv poll <agent> listen [--setup] [--timeout <s>] [--pulse-interval <s>]
struct PollListen {
  std::string agent;
  bool setup = false;
  std::optional<std::chrono::seconds> timeout;  // none: listen until a drop arrives
  std::chrono::seconds pulse_interval{1};
};

/// kiv live psyche-download <agent>
struct PsycheDownload {
  std::string agent;
};

/// kiv live start <agent> [--period <s>]
struct LiveStart {
  std::string agent;
  std::chrono::seconds period{1};
};

/// kiv --help
struct ShowHelp {};

using Command = std::variant<PollListen, PsycheDownload, LiveStart, ShowHelp>;

/// Parses the arguments after the program name. Throws UsageError, naming the
/// refused argument, for an unknown command or option, a missing or malformed
/// value, or an agent id that isn't one safe path component.
Command parse_arguments(const std::vector<std::string_view>& args);

/// The usage text: the commands, the units of their options and the exit statuses.
std::string_view usage_text();
