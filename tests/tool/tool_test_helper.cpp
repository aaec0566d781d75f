// A small program for the runner's tests. It performs its arguments as a
// list of steps, in order, writing with write(2) so nothing sits in a buffer:
//   env            every environment entry on stdout, one per line
//   cwd            "cwd=<working directory>" on stdout
//   stdin          reads stdin to its end, then "stdin=<bytes read>" on stdout
//   write N        N pattern bytes on stdout and N on stderr, interleaved
//   out TEXT       TEXT on stdout;  err TEXT: TEXT on stderr
//   sleep MS       sleeps
//   grandchild     forks a child that stays in the group, holds the pipes and
//                  sleeps for an hour; "grandchild=<pid>" on stdout
//   detached       the same, but the child leaves the group with setsid;
//                  "detached=<pid>" on stdout
//   flood          forks a detached child that writes to stdout without end;
//                  "flood=<pid>" on stdout
//   sigstate       the SigBlk and SigIgn lines of /proc/self/status on stdout
//   fds            "fds=<open descriptors, comma-separated>" on stdout
//   exit N         exits with N;  signal N: raises signal N
// Without an exit step it exits with 0.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) ::_exit(120);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  while (::nanosleep(&ts, &ts) != 0) {
  }
}

/// Byte i of the pattern for a stream: stdout lower case, stderr upper case.
char pattern_byte(std::size_t i, bool is_stderr) {
  return static_cast<char>((is_stderr ? 'A' : 'a') + i % 26);
}

void write_pattern(std::size_t total) {
  constexpr std::size_t block = 64 * 1024;
  std::string out(block, '\0');
  std::string err(block, '\0');
  for (std::size_t done = 0; done < total; done += block) {
    const std::size_t n = std::min(block, total - done);
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = pattern_byte(done + i, false);
      err[i] = pattern_byte(done + i, true);
    }
    write_all(STDOUT_FILENO, std::string_view(out).substr(0, n));
    write_all(STDERR_FILENO, std::string_view(err).substr(0, n));
  }
}

pid_t fork_sleeper(bool leave_group, bool flood) {
  // The helper goes on only once the child has left the group, so a run
  // that ends next finds it outside, not half-way.
  int left[2];
  if (::pipe(left) != 0) ::_exit(121);
  const pid_t pid = ::fork();
  if (pid < 0) ::_exit(121);
  if (pid == 0) {
    ::close(left[0]);
    if (leave_group) ::setsid();
    write_all(left[1], "l");
    ::close(left[1]);
    if (flood) {
      const std::string line(4096, 'f');
      for (;;) write_all(STDOUT_FILENO, line);
    }
    sleep_ms(3600 * 1000);
    ::_exit(0);
  }
  ::close(left[1]);
  char byte = 0;
  while (::read(left[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(left[0]);
  return pid;
}

std::string status_lines() {
  std::ifstream status("/proc/self/status");
  std::string line;
  std::string out;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) out += line + "\n";
  }
  return out;
}

std::string open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) ::_exit(122);
  std::vector<int> fds;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  std::string out = "fds=";
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (i != 0) out += ',';
    out += std::to_string(fds[i]);
  }
  return out + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view step = args[i];
    auto operand = [&]() -> std::string_view {
      if (i + 1 >= args.size()) ::_exit(123);
      return args[++i];
    };
    if (step == "env") {
      for (char** e = environ; *e != nullptr; ++e) write_all(STDOUT_FILENO, std::string(*e) + "\n");
    } else if (step == "cwd") {
      char buffer[4096];
      if (::getcwd(buffer, sizeof buffer) == nullptr) ::_exit(124);
      write_all(STDOUT_FILENO, std::string("cwd=") + buffer + "\n");
    } else if (step == "stdin") {
      char buffer[4096];
      long total = 0;
      ssize_t n;
      while ((n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0) total += n;
      write_all(STDOUT_FILENO, "stdin=" + std::to_string(total) + "\n");
    } else if (step == "write") {
      write_pattern(std::stoull(std::string(operand())));
    } else if (step == "out") {
      write_all(STDOUT_FILENO, operand());
    } else if (step == "err") {
      write_all(STDERR_FILENO, operand());
    } else if (step == "sleep") {
      sleep_ms(std::stol(std::string(operand())));
    } else if (step == "grandchild" || step == "detached" || step == "flood") {
      const pid_t pid = fork_sleeper(step != "grandchild", step == "flood");
      write_all(STDOUT_FILENO, std::string(step) + "=" + std::to_string(pid) + "\n");
    } else if (step == "sigstate") {
      write_all(STDOUT_FILENO, status_lines());
    } else if (step == "fds") {
      write_all(STDOUT_FILENO, open_descriptors());
    } else if (step == "exit") {
      ::_exit(std::stoi(std::string(operand())));
    } else if (step == "signal") {
      ::raise(std::stoi(std::string(operand())));
      ::_exit(125);  // the signal did not end the process
    } else {
      write_all(STDERR_FILENO, "unknown step: " + std::string(step) + "\n");
      ::_exit(126);
    }
  }
  return 0;
}
