/*
 * Turns the command line into one Command, runs the function that handles it and maps the outcome
 * to the process's exit status. Parsing and running sit in separate try blocks: a refused command
 * line ends in status 2 with the usage text on stderr, an exception during the work in status 1.
 */
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "arguments.h"
#include "commands.h"
#include "kiv_error.h"
#include "note.h"

namespace {

int status(ExitStatus exit_status) {
  return static_cast<int>(exit_status);
}

ExitStatus run(const Command& command) {
  return std::visit(
      [](const auto& parsed) -> ExitStatus {
        using T = std::decay_t<decltype(parsed)>;
        // Each alternative of Command needs a branch of its own, since the lambda has no return
        // after the last one.
        if constexpr (std::is_same_v<T, PollListen>) return poll_listen(parsed);
        if constexpr (std::is_same_v<T, PsycheDownload>) return psyche_download(parsed);
        if constexpr (std::is_same_v<T, LiveStart>) return live_start(parsed);
        if constexpr (std::is_same_v<T, ShowHelp>) {
          std::fputs(usage_text().data(), stdout);
          return ExitStatus::ok;
        }
      },
      command);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed stdout must show up as a failed write, which keeps the drop,
  // rather than as a SIGPIPE that kills kiv half-way.
  std::signal(SIGPIPE, SIG_IGN);

  Command command;
  try {
    command = parse_arguments(std::vector<std::string_view>(argv + 1, argv + argc));
  } catch (const UsageError& error) {
    note(error.what());
    std::fputs(usage_text().data(), stderr);
    return status(ExitStatus::usage);
  }
  try {
    return status(run(command));
  } catch (const KivError& error) {
    note(error.what());
  } catch (const std::exception& error) {
    note(std::string("unexpected failure: ") + error.what());
  }
  // Reached only from the two handlers above, after they have reported the error.
  return status(ExitStatus::failure);
}
