#include "tool/adopted_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/unique_fd.h"
#include "tool/live_process_groups.h"

namespace tool {
namespace {

using namespace std::chrono_literals;

std::atomic<bool> adopting{false};

// One sweep at a time: a process a sweep has chosen stays its own until it
// is reaped, and an unreaped child's pid cannot be reused, so nothing it
// signals or waits for can be another process.
std::mutex& sweep_mutex() {
  static std::mutex* const instance = new std::mutex;
  return *instance;
}

struct Child {
  int pid;
  bool ended;  // a zombie: only the reap is left
};

/// The whole of a small /proc file, or empty when it can't be read.
std::string read_proc_file(const std::string& path) {
  std::string text;
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return text;
    }
  }
}

/// What /proc says of a process: its parent and whether it has ended (a
/// zombie, with only the reap left); nothing when it is gone.
struct ProcessState {
  int parent;
  bool ended;
};

std::optional<ProcessState> process_state(const std::string& pid) {
  // "pid (command) state ppid ...": the command may hold anything, so parse
  // from the last parenthesis.
  const std::string stat = read_proc_file("/proc/" + pid + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) return std::nullopt;
  const char state = stat[close + 2];
  return ProcessState{std::atoi(stat.c_str() + close + 4), state == 'Z' || state == 'X'};
}

/// This process's children that no run is waiting for. Read while no tool
/// can start or be forgotten, so a tool just spawned is never among them.
std::vector<Child> adopted_children() {
  std::vector<Child> children;
  const int self = ::getpid();
  visit_live_tools([&](std::span<const int> tools) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    while (const dirent* entry = ::readdir(proc)) {
      const char* name = entry->d_name;
      if (name[0] < '1' || name[0] > '9' || std::strspn(name, "0123456789") != std::strlen(name)) {
        continue;
      }
      const std::optional<ProcessState> state = process_state(name);
      const int pid = std::atoi(name);
      if (!state || state->parent != self ||
          std::find(tools.begin(), tools.end(), pid) != tools.end()) {
        continue;
      }
      children.push_back(Child{pid, state->ended});
    }
    ::closedir(proc);
  });
  return children;
}

bool carries(int pid, std::string_view marker) {
  if (marker.empty()) return true;
  const std::string environment = read_proc_file("/proc/" + std::to_string(pid) + "/environ");
  std::string_view rest = environment;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    if (rest.substr(0, end) == marker) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

/// Reaps `pid` if it has ended. False while it is still running.
bool reap(int pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0) {
    return errno != EINTR;  // ECHILD: someone else's now, or already gone
  }
  return info.si_pid == pid;
}

/// Kills `pid` and, when it leads one, its process group, then reaps it.
/// Gives up after a while on a process that does not die (one stuck in the
/// kernel): the final sweep tries again.
void kill_and_reap(int pid) {
  if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  const auto give_up = std::chrono::steady_clock::now() + 2s;
  while (!reap(pid) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
}

/// One pass: reaps the ended, stops the marked. True when it did anything.
bool sweep_once(std::string_view marker) {
  bool acted = false;
  for (const Child& child : adopted_children()) {
    if (child.ended) {
      reap(child.pid);
      acted = true;
    } else if (carries(child.pid, marker)) {
      kill_and_reap(child.pid);
      acted = true;
    }
  }
  return acted;
}

/// Whether a tool that a run is waiting for is still running: once killed,
/// it dies within moments, and only then are its children adopted.
bool a_tool_is_running() {
  bool running = false;
  visit_live_tools([&](std::span<const int> tools) {
    for (int pid : tools) {
      const std::optional<ProcessState> state = process_state(std::to_string(pid));
      if (state && !state->ended) running = true;
    }
  });
  return running;
}

// A pass that stops processes lets their children be adopted; so many
// passes in a row mean something keeps forking faster than it is killed.
constexpr int max_passes = 1000;

}  // namespace

int adopt_orphaned_descendants() noexcept {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return errno;
  adopting = true;
  return 0;
}

void stop_adopted_processes(std::string_view marker) noexcept {
  if (!adopting) return;
  try {
    std::lock_guard lock(sweep_mutex());
    for (int pass = 0; pass < max_passes && sweep_once(marker); ++pass) {
    }
  } catch (...) {
    // Out of memory: the final sweep tries again.
  }
}

void stop_all_adopted_processes() noexcept {
  if (!adopting) return;
  try {
    const auto give_up = std::chrono::steady_clock::now() + 2s;
    while (a_tool_is_running() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    stop_adopted_processes({});
  } catch (...) {
  }
}

}  // namespace tool
