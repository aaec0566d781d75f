#include "kiv_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace {

std::runtime_error system_failure(const std::string& what, int error) {
  return std::runtime_error(what + ": " + std::strerror(error));
}

// Inherited entries named in `changes` are left out first, and only changes with a value are added
// back. So nullopt removes a variable, and an inherited value can't stand beside its replacement.
std::vector<std::string> child_environment(const std::vector<EnvSetting>& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool changed = false;
    for (const auto& change : changes) changed = changed || change.name == name;
    if (!changed) entries.emplace_back(text);
  }
  for (const auto& change : changes) {
    if (change.value) entries.push_back(change.name + "=" + *change.value);
  }
  return entries;
}

// The result points into `texts`, so that vector must outlive it and stay unmodified until the
// spawn. The closing null is the end mark that argv and envp need.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

KivProcess::KivProcess(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                       const std::vector<EnvSetting>& env) {
  // pipe2(O_CLOEXEC): tests start several kiv at once, and a pipe end leaked
  // into a sibling would keep its reader from ever seeing end of stream.
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw system_failure("pipe2", errno);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(out[0]);
    ::close(out[1]);
    throw system_failure("pipe2", error);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  std::vector<std::string> argv_texts{KIV_STANDIN_EXE};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = child_environment(env);
  const auto argv = pointers(argv_texts);
  const auto envp = pointers(env_texts);
  const int spawned =
      ::posix_spawn(&pid_, KIV_STANDIN_EXE, &actions, nullptr, argv.data(), envp.data());
  // Next the parent gives up its write ends. While it held one, its own reads would never reach
  // end of stream, even after the child's exit.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (spawned != 0) {
    // The destructor doesn't run when a constructor throws, so the read ends have to be closed
    // here.
    pid_ = -1;
    close_fd(out_fd_);
    close_fd(err_fd_);
    throw system_failure("posix_spawn " KIV_STANDIN_EXE, spawned);
  }
}

KivProcess::KivProcess(KivProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)) {}

KivProcess::~KivProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close_fd(out_fd_);
  close_fd(err_fd_);
}

KivResult KivProcess::finish(std::chrono::seconds limit) {
  KivResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    // poll() skips a negative descriptor, so a stream already closed can stay in the array. Both
    // are watched together because a child blocked on one full pipe would never finish the other.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A deadline already past gives 0, not a negative timeout, which poll() would take as no
    // limit. After the kill, -1 asks for exactly that.
    const int ready =
        ::poll(fds, 2, killed ? -1 : static_cast<int>(std::max<long>(left.count(), 0)));
    if (ready < 0 && errno != EINTR) throw system_failure("poll", errno);
    if (ready == 0 && !killed) {
      ::kill(pid_, SIGKILL);  // ends the run; the pipes then reach end of stream
      killed = true;
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close_fd(i == 0 ? out_fd_ : err_fd_);
      }
    }
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) throw system_failure("waitpid", errno);
  }
  // The pid is reaped and may be reused, so the destructor must not signal it.
  pid_ = -1;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}
