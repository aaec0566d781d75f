#pragma once

// Running one run of kiv again, exactly, from a kept Sandbox: a copy of the
// home as the run found it, and a script beside it that puts the home back
// and runs kiv through the suite's own executable, confined as the suite
// ran it.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tool/tool_command.h"

namespace kiv {

/// The first argument that makes the suite's executable replay a run
/// instead of running cases; what follows is replay_arguments().
inline constexpr std::string_view replay_argument = "--kivsuite-replay";

/// `bytes` as one word of a bash script, whatever they hold: bare when
/// nothing in them needs quoting, in single quotes when they are printable
/// ASCII, else in $'...' with every other byte as \xHH (non-UTF-8 bytes and
/// line feeds included).
std::string shell_quoted(std::string_view bytes);

/// The arguments after replay_argument that describe `command`: its
/// confinement and writable directories, or the marker of its sweep; its
/// limit, working directory and whole environment; then "--", the program
/// and its arguments.
std::vector<std::string> replay_arguments(const tool::ToolCommand& command);

/// The command that `arguments` (as replay_arguments made them) describe,
/// or why they don't describe one.
std::variant<tool::ToolCommand, std::string> replayed_command(std::span<const std::string> arguments);

/// Where a run's replay lies.
struct ReplayFiles {
  /// The copy of the home as the run found it.
  std::filesystem::path state;
  /// Where the first replay moves the home as the suite left it.
  std::filesystem::path as_left;
  std::filesystem::path script;
};

/// The script's text: puts the home at `home` back from `files.state`,
/// then starts `suite` with replay_argument and the arguments of `command`.
std::string replay_script(const std::filesystem::path& suite, const std::filesystem::path& home,
                          const ReplayFiles& files, const tool::ToolCommand& command);

/// For run `number` of `command` in the Sandbox at `sandbox_root`: copies
/// the home to <root>.replay/run-<number>/home (a directory that goes with
/// the Sandbox: kept with it, deleted with it) and writes the script
/// <root>.replay/run-<number>/replay, which replays through `suite` (empty:
/// this process's own executable). Returns the script, or why there is
/// none.
std::variant<std::filesystem::path, std::string> prepare_replay(const tool::ToolCommand& command,
                                                                 const std::filesystem::path& sandbox_root,
                                                                 std::size_t number,
                                                                 std::filesystem::path suite = {});

/// How a replay ended, for the process to end the same way.
struct ReplayEnd {
  int exit_status = 0;
  /// Nonzero: end by this signal instead.
  int signal = 0;
};

/// The replay itself, in the suite's executable: runs the command that
/// `arguments` describe as the suite ran it, writes kiv's stdout and stderr
/// (each whole, once kiv has ended) to its own, and ends as kiv did: its
/// exit code, or its signal. A run stopped at its limit ends with 124 and a
/// line on stderr; a run that could not be made, with 101 and the reason.
ReplayEnd replay(std::span<const std::string> arguments);

}  // namespace kiv
