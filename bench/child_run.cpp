/*
 * Starts child processes with posix_spawn, waits for them and turns what they leave behind into
 * results. run_child reads the child's stderr to its end and only then reaps it with wait4, which
 * yields the exit status, peak memory and CPU time together. run_child_checked builds on it and
 * throws unless the child exits with 0, and reported_value picks a number out of the captured
 * text. bare_spawn_and_wait is a separate path that discards the output and returns the raw wait
 * status. Both paths close their own write ends before reading, since end of file comes only once
 * no process holds one.
 */
#include "child_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace bench {
namespace {

std::string error_text(int error_number) { return std::strerror(error_number); }

// The result borrows the strings' buffers, so `strings` must outlive it unchanged. The closing
// null marks the end of the list for posix_spawn.
std::vector<char*> pointers_to(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Takes over `fd`. An interrupted read is tried again; end of file or another error ends the loop.
void drain_and_close(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  ::close(fd);
}

}  // namespace

ChildRun run_child(const std::vector<std::string>& argv,
                   const std::vector<std::string>& added_environment) {
  if (argv.empty()) throw std::logic_error("run_child without a program");
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // The added entries come first: getenv takes the first of a name.
  std::vector<char*> env;
  for (const std::string& entry : added_environment) env.push_back(const_cast<char*>(entry.c_str()));
  for (char** entry = environ; *entry != nullptr; ++entry) env.push_back(*entry);
  env.push_back(nullptr);

  int err_pipe[2];
  // O_CLOEXEC: a child that another thread starts meanwhile must not hold
  // this pipe open.
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe for " + argv[0] + ": " + error_text(errno));
  }
  // Both pipe ends are close-on-exec, but dup2 clears that flag on the copy, so the child keeps
  // the pipe as its stderr and nothing else of it.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);

  ChildRun run;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  // posix_spawn returns the error number instead of setting errno, hence error_text(rc).
  if (rc != 0) {
    ::close(err_pipe[0]);
    throw std::runtime_error("starting " + argv[0] + ": " + error_text(rc));
  }
  char buffer[4096];
  // Reading must come before the wait: a child with more stderr than the pipe holds blocks in
  // write until someone reads, and would never exit. The loop also lasts as long as a descendant
  // of the child keeps the inherited stderr open.
  for (;;) {
    const ssize_t n = ::read(err_pipe[0], buffer, sizeof buffer);
    if (n > 0) {
      run.stderr_text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(err_pipe[0]);
  int status = 0;
  rusage usage{};
  // Waiting by pid gives the usage of this child, not a total over the children run before it.
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) throw std::runtime_error("waiting for " + argv[0] + ": " + error_text(errno));
  }
  run.wall = std::chrono::steady_clock::now() - start;
  run.peak_rss_kib = usage.ru_maxrss;
  // Microseconds need no carry: 1 s 700000 us of user time and 0 s 500000 us of system time make 1
  // s + 1200000 us, so 2200000 us.
  run.cpu = std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

ChildRun run_child_checked(const std::vector<std::string>& argv,
                           const std::vector<std::string>& added_environment) {
  ChildRun run = run_child(argv, added_environment);
  // An empty optional compares unequal to 0, so a child ended by a signal throws here too.
  if (run.exit_code != 0) {
    std::string what = argv[0];
    for (std::size_t i = 1; i < argv.size(); ++i) what += " " + argv[i];
    throw std::runtime_error(what + " ended with " +
                             (run.exit_code ? "status " + std::to_string(*run.exit_code)
                                            : std::string("a signal")) +
                             "; its stderr:\n" + run.stderr_text);
  }
  return run;
}

long long reported_value(const std::string& text, const std::string& name) {
  const std::string key = name + "=";
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string_view line(text.data() + at,
                                (end == std::string::npos ? text.size() : end) - at);
    // The key must start the line: with name "elapsed_ns", "elapsed_ns=1500" gives 1500, while
    // "my_elapsed_ns=1500" is passed over. If what follows the key is no number or does not fit,
    // the exception of std::stoll goes to the caller.
    if (line.substr(0, key.size()) == key) {
      return std::stoll(std::string(line.substr(key.size())));
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  throw std::runtime_error("no " + name + " in the child's report:\n" + text);
}

// The directory change happens in the child before the exec, so a relative argv[0] is looked up
// from `work_dir`. The caller decodes the result with WIFEXITED and its kin.
int bare_spawn_and_wait(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
                        const std::string& work_dir) {
  if (argv.empty()) throw std::logic_error("bare_spawn_and_wait without a program");
  const std::vector<char*> args = pointers_to(argv);
  const std::vector<char*> env = pointers_to(envp);
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipes for " + argv[0] + ": " + error_text(errno));
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  ::posix_spawn_file_actions_addchdir_np(&actions, work_dir.c_str());
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  ::posix_spawn_file_actions_destroy(&actions);
  // Closing in[1] gives the child end of file on stdin at once; out[1] and err[1] must go so that
  // the drains below can end.
  for (const int fd : {in[0], in[1], out[1], err[1]}) ::close(fd);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("starting " + argv[0] + ": " + error_text(rc));
  }
  drain_and_close(out[0]);
  drain_and_close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace bench
