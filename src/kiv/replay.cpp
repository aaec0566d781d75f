/*
 * Carries one run of kiv from the suite into a bash script and back. prepare_replay copies the
 * home and then writes the script; replay_script supplies its text, with the command spelled out
 * by replay_arguments. Once started, the script puts the home back and executes the suite, where
 * replay reads those arguments with replayed_command and runs the result. replay_arguments and
 * replayed_command are two halves of one format, so a change to either needs the other.
 * prepare_replay has to come before the run itself, since it copies the home as it stands at the
 * call.
 */
#include "kiv/replay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <utility>

#include "fixtures/live_sandboxes.h"
#include "fixtures/tree_copy.h"
#include "kiv/run_log.h"
#include "os/os_error.h"
#include "os/unique_fd.h"
#include "os/write_all.h"
#include "tool/run_command.h"
#include "tool/text.h"

namespace kiv {
namespace {

/// Bytes that a bash word may hold unquoted, wherever they stand in it.
bool bare(char c) {
  // Leaves out what bash would act on, such as spaces, $, * and a leading ~; a character added
  // here goes into scripts with no quotes around it.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

bool printable_ascii(char c) { return c >= 0x20 && c <= 0x7e; }

// replay_arguments writes these names and replayed_command reads them. The two confinement options
// stand alone; the other five take the next argument as their value.
constexpr std::string_view confine_option = "--confine";
// Confined with Landlock alone, where namespaces were refused.
constexpr std::string_view landlock_option = "--landlock-only";
constexpr std::string_view writable_option = "--writable";
constexpr std::string_view sweep_option = "--sweep";
constexpr std::string_view limit_option = "--limit-ms";
constexpr std::string_view directory_option = "--directory";
constexpr std::string_view env_option = "--env";

/// Writes `text` to a new file at `path` with mode `mode`.
int write_new_file(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  os::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return errno;
  if (const int error = os::write_all(fd.get(), text)) return error;
  // The umask may have taken bits from the mode given to open: with umask 0177, 0700 becomes 0600
  // and the script could not be executed.
  if (::fchmod(fd.get(), mode) != 0) return errno;
  return 0;
}

}  // namespace

std::string shell_quoted(std::string_view bytes) {
  // An empty word can't stay bare, as bash would drop it; it counts as printable and comes out as
  // ''.
  bool all_bare = !bytes.empty();
  bool all_printable = true;
  for (const char c : bytes) {
    all_bare = all_bare && bare(c);
    // Single quotes have no escape for a quote inside them, so it's goes on to the last form and
    // becomes $'it\'s'.
    all_printable = all_printable && printable_ascii(c) && c != '\'';
  }
  if (all_bare) return std::string(bytes);
  if (all_printable) return "'" + std::string(bytes) + "'";
  std::string quoted = "$'";
  for (const char c : bytes) {
    if (c == '\\' || c == '\'') {
      quoted += '\\';
      quoted += c;
    } else if (printable_ascii(c)) {
      quoted += c;
    } else {
      // Always two digits: bash reads at most two, so a hex digit that
      // follows stays a byte of its own.
      char hex[5];
      // Without the cast a negative char would be widened to eight hex digits, while the buffer
      // holds four characters and the closing null.
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      quoted += hex;
    }
  }
  return quoted + "'";
}

std::vector<std::string> replay_arguments(const tool::ToolCommand& command) {
  std::vector<std::string> arguments;
  if (command.confinement) {
    arguments.emplace_back(command.confinement->namespaces ? confine_option : landlock_option);
    for (const std::string& directory : command.confinement->writable) {
      arguments.emplace_back(writable_option);
      arguments.push_back(directory);
    }
  } else if (!command.descendant_marker.empty()) {
    arguments.emplace_back(sweep_option);
    arguments.push_back(command.descendant_marker);
  }
  if (command.limit) {
    arguments.emplace_back(limit_option);
    arguments.push_back(std::to_string(command.limit->count()));
  }
  if (command.working_dir) {
    arguments.emplace_back(directory_option);
    arguments.push_back(command.working_dir->native());
  }
  for (const std::string& entry : command.environment) {
    arguments.emplace_back(env_option);
    arguments.push_back(entry);
  }
  arguments.emplace_back("--");
  arguments.push_back(command.program.native());
  arguments.insert(arguments.end(), command.args.begin(), command.args.end());
  return arguments;
}

std::variant<tool::ToolCommand, std::string> replayed_command(std::span<const std::string> arguments) {
  tool::ToolCommand command;
  std::size_t i = 0;
  // Looks for "--" only where an option may stand: a value is consumed by the ++i below, so a
  // directory named "--" doesn't end the options.
  for (; i < arguments.size() && arguments[i] != "--"; ++i) {
    const std::string& option = arguments[i];
    if (option == confine_option || option == landlock_option) {
      command.confinement.emplace();
      command.confinement->namespaces = option == confine_option;
      continue;
    }
    const bool known = option == writable_option || option == sweep_option || option == limit_option ||
                       option == directory_option || option == env_option;
    if (!known) return "unknown argument " + tool::escaped(option);
    if (++i == arguments.size()) return option + " needs a value";
    const std::string& value = arguments[i];
    if (option == writable_option) {
      if (!command.confinement) {
        return option + " comes after " + std::string(confine_option) + " or " + std::string(landlock_option);
      }
      command.confinement->writable.push_back(value);
    } else if (option == sweep_option) {
      command.descendant_marker = value;
    } else if (option == limit_option) {
      long long ms = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ms);
      // from_chars stops at the first byte that isn't part of the number, so the end is checked
      // too: 250ms is refused, as are an empty value and -5, while 0 passes.
      if (error != std::errc() || end != value.data() + value.size() || ms < 0) {
        return option + " needs a whole number of milliseconds, not " + tool::escaped(value);
      }
      command.limit = std::chrono::milliseconds(ms);
    } else if (option == directory_option) {
      command.working_dir = value;
    } else {
      command.environment.push_back(value);
    }
  }
  // Catches both a missing "--" (i is then the size) and one with nothing after it. For --limit-ms
  // 250 -- kiv x, i stops at 2, the program is argument 3 and its arguments start at 4.
  if (i + 1 >= arguments.size()) return "no program to run (it follows \"--\")";
  command.program = arguments[i + 1];
  command.args.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 2, arguments.end());
  return command;
}

std::string replay_script(const std::filesystem::path& suite, const std::filesystem::path& home,
                          const ReplayFiles& files, const tool::ToolCommand& command) {
  std::string script =
      "#!/usr/bin/env bash\n"
      "# Runs kiv once more as the suite ran it, from the home as that run found it.\n"
      "#\n"
      "# First the home is put back from the copy beside this script. What it\n"
      "# holds now is moved aside the first time (to as-left, beside this\n"
      "# script), so what the suite judged stays, and deleted on later replays.\n"
      "# Then the suite's own executable runs kiv: the same program, arguments,\n"
      "# working directory and whole environment (none of this shell's), stdin\n"
      "# at end of input, stdout and stderr captured and shown when kiv ends,\n";
  script += !command.confinement ? "# unconfined, as the suite ran it, with what kiv leaves behind stopped,\n"
             : command.confinement->namespaces
                 ? "# confined as the suite confined it (the machine read-only, the home\n"
                   "# writable, fresh /tmp, /var/tmp and /dev/shm, a /proc of its own),\n"
                 : "# walled in by Landlock alone as the suite ran it (writes only in the\n"
                   "# home and to harmless devices),\n";
  script += command.limit ? "# and stopped at the same time limit (the status is then 124; delete\n"
                            "# the --limit-ms line to run without one).\n"
                          : "# without a time limit.\n";
  // The order matters: cp would put the copy inside $home if that directory still existed, so it
  // is moved or removed first, and set -e stops the script if that fails. The -L tests catch a
  // dangling link, which -e reports as absent. exec replaces bash with the suite, so the suite's
  // exit code or signal is the script's own.
  script +=
      "# The script's status is kiv's: its exit code, or the signal that ended it.\n"
      "set -euo pipefail\n"
      "home=" + shell_quoted(home.native()) + "\n"
      "state=" + shell_quoted(files.state.native()) + "\n"
      "as_left=" + shell_quoted(files.as_left.native()) + "\n"
      "if [[ -e $home || -L $home ]]; then\n"
      "  if [[ -e $as_left || -L $as_left ]]; then\n"
      "    rm -rf --one-file-system -- \"$home\"\n"
      "  else\n"
      "    mv -- \"$home\" \"$as_left\"\n"
      "  fi\n"
      "fi\n"
      "cp -a -- \"$state\" \"$home\"\n"
      "exec " + shell_quoted(suite.native()) + " " + std::string(replay_argument);
  // One option per line, with its value; the program and its arguments on
  // the last.
  const std::vector<std::string> arguments = replay_arguments(command);
  bool options = true;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (options) {
      script += " \\\n  " + arguments[i];
      options = arguments[i] != "--";
      // Only the confinement options have no value. A new option without one must be named here
      // too, or the option after it would be printed as its value.
      if (options && arguments[i] != confine_option && arguments[i] != landlock_option) {
        script += " " + shell_quoted(arguments[++i]);
      }
      continue;
    }
    script += " " + shell_quoted(arguments[i]);
  }
  script += "\n";
  return script;
}

std::variant<std::filesystem::path, std::string> prepare_replay(const tool::ToolCommand& command,
                                                                 const std::filesystem::path& sandbox_root,
                                                                 std::size_t number,
                                                                 std::filesystem::path suite) {
  // Appended to the name, not joined as a path element, so the directory lies beside the Sandbox
  // and copy_tree doesn't meet its own copy.
  const std::filesystem::path directory = sandbox_root.native() + ".replay";
  if (const int error = fixtures::make_live_companion(sandbox_root, directory)) {
    return "making " + tool::escaped(directory.native()) + ": " + os::error_text(error);
  }
  const std::filesystem::path run = directory / ("run-" + std::to_string(number));
  if (::mkdir(run.c_str(), 0700) != 0) return "making " + tool::escaped(run.native()) + ": " + os::error_text(errno);
  const ReplayFiles files{run / "home", run / "as-left", run / "replay"};
  if (std::optional<std::string> problem = fixtures::copy_tree(sandbox_root, files.state)) {
    return "copying the home: " + *problem;
  }
  if (suite.empty()) {
    std::error_code error;
    // Resolved now, because /proc/self/exe names the program of whichever process looks it up,
    // which in the script would not be the suite.
    suite = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return "finding the suite's own executable: " + error.message();
  }
  // Written last, so a script is there only once the copy it depends on is complete.
  if (const int code = write_new_file(files.script, replay_script(suite, sandbox_root, files, command), 0700)) {
    return "writing " + tool::escaped(files.script.native()) + ": " + os::error_text(code);
  }
  return files.script;
}

ReplayEnd replay(std::span<const std::string> arguments) {
  std::variant<tool::ToolCommand, std::string> parsed = replayed_command(arguments);
  if (const std::string* error = std::get_if<std::string>(&parsed)) {
    os::write_all(STDERR_FILENO, "error: cannot replay the run: " + *error + "\n");
    return {101, 0};
  }
  const tool::ToolCommand& command = std::get<tool::ToolCommand>(parsed);
  const tool::RunResult run = tool::run_command(command);
  if (run.output) {
    os::write_all(STDOUT_FILENO, run.output->stdout_bytes);
    os::write_all(STDERR_FILENO, run.output->stderr_bytes);
  }
  // Comes before the error check, as the time limit is one of the error kinds and would otherwise
  // end with 101.
  if (run.limit_reached() && command.limit) {
    os::write_all(STDERR_FILENO, "note: kiv was stopped at its time limit of " + seconds_text(*command.limit) + " s\n");
    return {124, 0};
  }
  if (run.error || !run.end) {
    os::write_all(STDERR_FILENO, "error: " + (run.error ? run.error->text : std::string("kiv's end is unknown")) + "\n");
    return {101, 0};
  }
  // Tests whether there is an exit code, not its value: a kiv that exits with 0 returns here too.
  // Without a code, a signal ended it.
  if (run.end->exit_code) return {*run.end->exit_code, 0};
  os::write_all(STDERR_FILENO, "note: kiv " + tool::end_text(*run.end) + "\n");
  // The status follows the shell's convention, 137 for signal 9, and the signal goes along so that
  // the process can end by it.
  return {128 + run.end->signal, run.end->signal};
}

}  // namespace kiv
