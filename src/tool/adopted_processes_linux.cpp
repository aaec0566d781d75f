#include "tool/adopted_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os/child_registry.h"
#include "os/os_error.h"
#include "os/pidfd.h"
#include "os/unique_fd.h"
#include "os/write_all.h"

namespace tool {
namespace {

using namespace std::chrono_literals;
using os::UniqueFd;

std::atomic<bool> adopting{false};
std::atomic<int> adoption_error{0};

/// What the sweeps remember between passes. Guarded by `mutex`: one sweep
/// at a time, so a process a sweep has chosen stays its own until it is
/// reaped, and an unreaped child's pid cannot be reused.
struct SweepState {
  std::mutex mutex;
  /// The children the suite had before its first tool, and every
  /// descendant of theirs seen since: never touched.
  std::set<int> foreign;
  /// Already warned about: no second line for the same process.
  std::set<int> warned;
  /// Could not be stopped: not tried again in every pass.
  std::set<int> unstoppable;
};

SweepState& state() {
  // Never destroyed: an interrupt may sweep while the process runs its exit
  // handlers, after function-local statics would have been torn down.
  static SweepState* const instance = new SweepState;
  return *instance;
}

/// One sweep: the state whose lock it holds, and the warnings it draws,
/// for the caller to hand to whoever ran the tool.
struct Sweep {
  SweepState& state;
  std::vector<std::string> warnings;
  /// A warning could not be stored for lack of memory.
  bool warning_lost = false;
};

struct CloseDir {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

/// The whole of a small /proc file; the errno when it can't be read.
int read_proc_file(const std::string& path, std::string& text) {
  text.clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
}

/// What /proc says of a process: its name, its parent and whether it has
/// ended (a zombie, with only the reap left); nothing when it is gone.
struct ProcessState {
  std::string name;
  int parent;
  bool ended;
};

std::optional<ProcessState> process_state(int pid) {
  // "pid (command) state ppid ...": the command may hold anything, so parse
  // from the last parenthesis.
  std::string stat;
  if (read_proc_file("/proc/" + std::to_string(pid) + "/stat", stat) != 0) return std::nullopt;
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open ||
      close + 4 > stat.size()) {
    return std::nullopt;
  }
  const char state = stat[close + 2];
  return ProcessState{stat.substr(open + 1, close - open - 1), std::atoi(stat.c_str() + close + 4),
                      state == 'Z' || state == 'X'};
}

/// The children of every thread of `pid` ("self" for this process), as the
/// kernel lists them: no scan of every process on the machine. Returns the
/// errno when the list can't be read at all; a process that is gone has
/// none.
int children_of(const std::string& pid, std::vector<int>& children) {
  children.clear();
  const std::string task = "/proc/" + pid + "/task";
  const std::unique_ptr<DIR, CloseDir> threads(::opendir(task.c_str()));
  if (!threads) return errno == ENOENT && pid != "self" ? 0 : errno;
  int error = 0;
  std::string text;
  while (const dirent* entry = ::readdir(threads.get())) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const int rc = read_proc_file(task + "/" + entry->d_name + "/children", text);
    // A thread that ended meanwhile has no file any more.
    if (rc == ENOENT || rc == ESRCH) continue;
    if (rc != 0) {
      error = rc;
      break;
    }
    const char* cursor = text.c_str();
    char* end = nullptr;
    for (long child = std::strtol(cursor, &end, 10); end != cursor;
         cursor = end, child = std::strtol(cursor, &end, 10)) {
      children.push_back(static_cast<int>(child));
    }
  }
  return error;
}

int children_of(int pid, std::vector<int>& children) {
  return children_of(std::to_string(pid), children);
}

/// A process chosen for stopping, held by a pidfd where the kernel has
/// them, so a signal can never reach a later process that reused its pid.
struct Held {
  int pid;
  UniqueFd pidfd;
  std::string name;
};

int send(const Held& held, int signal) { return os::send_signal(held.pidfd, held.pid, signal); }

void warn(Sweep& sweep, int pid, const std::string& name, const std::string& reason) noexcept {
  try {
    if (sweep.state.warned.count(pid) != 0) return;
    sweep.warnings.push_back("could not stop process " + std::to_string(pid) + " (" + name + "): " + reason);
    sweep.state.warned.insert(pid);
  } catch (...) {
    sweep.warning_lost = true;
  }
}

/// Whether a process that was killed is done with: reaped here, or gone.
/// Its pidfd, where there is one, tells its own end from a later process
/// that took its pid.
bool reaped_or_gone(const Held& held) {
  if (os::reap_if_ended(held.pid)) return true;
  if (held.pidfd) {
    pollfd exited{held.pidfd.get(), POLLIN, 0};
    if (::poll(&exited, 1, 0) != 1) return false;
  }
  const std::optional<ProcessState> now = process_state(held.pid);
  // A zombie of another parent is on its way here: its parent died too.
  return !now || (held.pidfd && !now->ended);
}

/// Remembers, among this process's `children`, those that are foreign and
/// everything below them, as they are now. What a foreign process starts
/// later is found here while its parent lives, and stays foreign once it is
/// adopted.
void refresh_foreign(SweepState& s, const std::vector<int>& children) {
  std::vector<int> walk;
  for (int pid : children) {
    if (s.foreign.count(pid) != 0) walk.push_back(pid);
  }
  std::set<int> foreign(walk.begin(), walk.end());
  std::vector<int> below;
  for (std::size_t i = 0; i < walk.size(); ++i) {
    children_of(walk[i], below);
    for (int pid : below) {
      if (foreign.insert(pid).second) walk.push_back(pid);
    }
  }
  s.foreign = std::move(foreign);
}

/// This process's children that no run is waiting for and that are not
/// foreign. Read while no tool or spool reader can start or be forgotten,
/// so one just spawned is never among them, and none is reaped behind the
/// back of the thread that waits for it. Returns the errno when /proc fails.
int adopted_children(SweepState& s, std::vector<int>& adopted) {
  adopted.clear();
  int error = 0;
  std::vector<int> children;
  // Under the sweep's lock, then the registry's (see child_registry.h).
  os::visit_recorded_children([&](std::span<const int> tools, std::span<const int> waited) {
    error = children_of("self", children);
    if (error != 0) return;
    for (int pid : children) {
      if (std::find(tools.begin(), tools.end(), pid) == tools.end() &&
          std::find(waited.begin(), waited.end(), pid) == waited.end()) {
        adopted.push_back(pid);
      }
    }
  });
  if (error != 0) return error;
  refresh_foreign(s, children);
  std::erase_if(adopted, [&](int pid) { return s.foreign.count(pid) != 0; });
  return 0;
}

enum class Judgement { theirs, not_theirs, unknown };

Judgement judge(int pid, std::string_view marker, int& error) {
  if (marker.empty()) return Judgement::theirs;
  std::string environment;
  error = read_proc_file("/proc/" + std::to_string(pid) + "/environ", environment);
  // Gone meanwhile: the next pass reaps it.
  if (error == ENOENT || error == ESRCH) return Judgement::not_theirs;
  if (error != 0) return Judgement::unknown;
  std::string_view rest = environment;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    if (rest.substr(0, end) == marker) return Judgement::theirs;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return Judgement::not_theirs;
}

/// Stops `root`, an adopted child, with everything below it: each process
/// is frozen with SIGSTOP before its children are listed, so none can fork
/// behind the walk, and none can reap a child the walk has found; then all
/// are killed at once and reaped as they fall to this process. True when it
/// did anything.
bool stop_tree(Sweep& sweep, int root, const std::string& root_name) {
  SweepState& s = sweep.state;
  std::vector<Held> tree;
  // The root is an unreaped child: its pid is still its own.
  tree.push_back(Held{root, os::open_pidfd(root), root_name});
  if (const int error = send(tree.front(), SIGSTOP); error != 0) {
    warn(sweep, root, root_name, os::error_text(error));
    s.unstoppable.insert(root);
    return false;
  }
  std::set<int> seen{root};
  std::vector<int> children;
  for (std::size_t i = 0; i < tree.size(); ++i) {
    children_of(tree[i].pid, children);
    for (int pid : children) {
      if (!seen.insert(pid).second) continue;
      Held held{pid, os::open_pidfd(pid), {}};
      // Held by its pidfd now; still the child of a frozen parent, so the
      // pidfd names the process the list named, not a reuse of its pid.
      const std::optional<ProcessState> now = process_state(pid);
      if (!now || now->parent != tree[i].pid) continue;
      held.name = now->name;
      if (const int error = send(held, SIGSTOP); error != 0) {
        warn(sweep, pid, held.name, os::error_text(error));
        continue;
      }
      tree.push_back(std::move(held));
    }
  }
  for (const Held& held : tree) send(held, SIGKILL);

  // Each one falls to this process once its parent has died: reap them as
  // they come. A thousand dying at once take a loaded machine a while, so
  // only a wait with no progress gives up: a process stuck in the kernel
  // may not die at once, and the final sweep tries again.
  std::vector<bool> reaped(tree.size(), false);
  auto give_up = std::chrono::steady_clock::now() + 2s;
  for (;;) {
    bool all = true;
    for (std::size_t i = 0; i < tree.size(); ++i) {
      if (!reaped[i] && (reaped[i] = reaped_or_gone(tree[i]))) {
        give_up = std::chrono::steady_clock::now() + 2s;
      }
      all = all && reaped[i];
    }
    if (all) break;
    if (std::chrono::steady_clock::now() > give_up) {
      for (std::size_t i = 0; i < tree.size(); ++i) {
        if (reaped[i]) continue;
        warn(sweep, tree[i].pid, tree[i].name, "it did not end after SIGKILL");
        if (i == 0) s.unstoppable.insert(root);
      }
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  for (std::size_t i = 0; i < tree.size(); ++i) {
    if (reaped[i]) s.warned.erase(tree[i].pid);
  }
  return true;
}

/// Reaps `pid` if it has ended, and forgets what was said of it. True when
/// it did.
bool reap_ended(SweepState& s, int pid) {
  if (!os::reap_if_ended(pid)) return false;
  s.warned.erase(pid);
  s.unstoppable.erase(pid);
  return true;
}

/// One pass: reaps the ended, stops the marked. True when it did anything.
/// `error` gets the errno when the children could not be listed.
bool sweep_once(Sweep& sweep, std::string_view marker, int& error) {
  SweepState& s = sweep.state;
  std::vector<int> adopted;
  error = adopted_children(s, adopted);
  if (error != 0) return false;
  bool acted = false;
  for (int pid : adopted) {
    const std::optional<ProcessState> process = process_state(pid);
    if (!process) continue;
    if (process->ended) {
      acted = reap_ended(s, pid) || acted;
      continue;
    }
    if (s.unstoppable.count(pid) != 0) continue;
    int judge_error = 0;
    switch (judge(pid, marker, judge_error)) {
      case Judgement::theirs:
        acted = stop_tree(sweep, pid, process->name) || acted;
        break;
      case Judgement::unknown:
        warn(sweep, pid, process->name,
             "cannot read its environment to tell which case started it (" +
                 os::error_text(judge_error) + "); it runs until the suite ends");
        break;
      case Judgement::not_theirs:
        break;
    }
  }
  return acted;
}

/// Sweeps until a pass finds nothing to do. Returns the errno when /proc
/// could not be read.
int sweep_until_done(Sweep& sweep, std::string_view marker) {
  int error = 0;
  while (sweep_once(sweep, marker, error)) {
  }
  return error;
}

/// The sweep's warnings, one that stands for those lost included.
std::vector<std::string> warnings_of(Sweep& sweep) noexcept {
  if (sweep.warning_lost) {
    try {
      sweep.warnings.push_back("could not stop a process that kiv left behind");
    } catch (...) {
      // Out of memory still: those stored are all there is.
    }
  }
  return std::move(sweep.warnings);
}

/// Whether a tool that a run is waiting for is still running: once killed,
/// it dies within moments, and only then are its children adopted.
bool a_tool_is_running() {
  bool running = false;
  os::visit_recorded_children([&](std::span<const int> tools, std::span<const int>) {
    for (int pid : tools) {
      const std::optional<ProcessState> process = process_state(pid);
      if (process && !process->ended) running = true;
    }
  });
  return running;
}

/// How far the final sweep got: a reason it could not vouch for every
/// adopted process, or an empty text.
std::string final_sweep(Sweep& sweep) {
  const auto give_up = std::chrono::steady_clock::now() + 2s;
  while (a_tool_is_running() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  std::lock_guard lock(sweep.state.mutex);
  if (const int error = sweep_until_done(sweep, {})) {
    return "the suite could not list its children in /proc (" + os::error_text(error) + ")";
  }
  if (!sweep.state.unstoppable.empty()) {
    return "process " + std::to_string(*sweep.state.unstoppable.begin()) + " could not be stopped";
  }
  return {};
}

}  // namespace

int adopt_orphaned_descendants() noexcept {
  try {
    SweepState& s = state();
    std::lock_guard lock(s.mutex);
    std::vector<int> children;
    if (const int error = children_of("self", children)) return error;
    s.foreign.insert(children.begin(), children.end());
    refresh_foreign(s, children);
  } catch (...) {
    return ENOMEM;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    adoption_error = errno;
    return errno;
  }
  adopting = true;
  return 0;
}

std::vector<std::string> stop_adopted_processes(std::string_view marker) noexcept {
  if (!adopting) return {};
  Sweep sweep{state(), {}};
  try {
    std::lock_guard lock(sweep.state.mutex);
    sweep_until_done(sweep, marker);
  } catch (...) {
    // Out of memory: the final sweep tries again.
  }
  return warnings_of(sweep);
}

std::string stop_all_adopted_processes() noexcept {
  if (!adopting) {
    try {
      const int error = adoption_error;
      return "the suite could not adopt them" +
             (error != 0 ? " (" + os::error_text(error) + ")" : std::string());
    } catch (...) {
      return "the suite ran out of memory";
    }
  }
  Sweep sweep{state(), {}};
  std::string problem;
  try {
    problem = final_sweep(sweep);
  } catch (...) {
    problem = "the suite ran out of memory";
  }
  // No case is left to hand these to.
  for (const std::string& warning : warnings_of(sweep)) {
    try {
      os::write_all(STDERR_FILENO, "warning: " + warning + "\n");
    } catch (...) {
      os::write_all(STDERR_FILENO, "warning: could not stop a process that kiv left behind\n");
    }
  }
  return problem;
}

void reap_ended_adopted_processes() noexcept {
  if (!adopting) return;
  try {
    SweepState& s = state();
    std::lock_guard lock(s.mutex);
    std::vector<int> adopted;
    if (adopted_children(s, adopted) != 0) return;
    for (int pid : adopted) {
      const std::optional<ProcessState> process = process_state(pid);
      if (process && process->ended) reap_ended(s, pid);
    }
  } catch (...) {
    // Out of memory: the next sweep reaps them.
  }
}

}  // namespace tool
