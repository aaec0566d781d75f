#pragma once

// Runs a program as a child process for the format tests (the demo suite,
// xmllint) and collects its exit status, stdout and stderr.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "scratch_dir.h"

extern char** environ;

namespace harness::testing {

struct ProgramRun {
  /// The exit status; 1000 + the signal for a killed child; -1 when it could
  /// not be started.
  int status = -1;
  std::string out;
  std::string err;
};

/// A private temporary directory, removed with what it holds.
class TempDir {
 public:
  const std::string& path() const { return path_; }
  /// A path inside the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string write(const std::string& name, const std::string& content) const {
    const std::string path = file(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

 private:
  test_support::ScratchDir dir_{"harness-formats-"};
  std::string path_ = dir_.path().native();
};

inline std::string slurp_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Runs `program` with `args` and the current environment plus `extra_env`
/// ("NAME=value" entries), stdin from /dev/null, stdout to `stdout_fd` when
/// given (then `out` stays empty).
inline ProgramRun run_program(const std::string& program, std::vector<std::string> args,
                              const std::vector<std::string>& extra_env = {},
                              int stdout_fd = -1) {
  TempDir dir;
  const std::string out_path = dir.file("out");
  const std::string err_path = dir.file("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The harness's own variables are the test's to give: one exported where
  // the tests run (HARNESS_BACKTRACE=1, say) must not change the report.
  std::vector<std::string> env_strings(extra_env);
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).rfind("HARNESS_", 0) != 0) env_strings.emplace_back(*entry);
  }
  std::vector<char*> envp;
  for (std::string& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  ProgramRun run;
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (stdout_fd < 0) run.out = slurp_file(out_path);
  run.err = slurp_file(err_path);
  return run;
}

}  // namespace harness::testing
